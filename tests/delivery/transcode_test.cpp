#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "fixture.h"

namespace dravo::test::delivery {
namespace {

using namespace std::chrono_literals;

// An ffmpeg that reads its input at the video's own pace (-re), so a run lasts as long as the
// video, and notes the pid of every transcoding run.
std::string PacedFfmpeg(const std::filesystem::path& dir) {
  const auto script = dir / "ffmpeg-paced.sh";
  WriteFile(script, "#!/bin/sh\n"
                    "case \"$*\" in *_temp.flv*) echo $$ >> " + (dir / "pids").string() + ";; esac\n"
                    // a short video: the run ends, its MP4 in place, before any live output is seen
                    "case \"$2\" in *quick.mp4) cp \"$2\" \"${17}\"; exit 0;; esac\n"
                    "exec ffmpeg -nostdin -re \"$@\"\n");
  ::chmod(script.c_str(), 0755);
  return script.string();
}

bool Alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// A client that reads the head and a little of a streamed reply, then hangs up.
std::string ReadSomeThenLeave(int port, const std::string& target, std::size_t want) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "";
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(fd, req.data(), req.size(), 0);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[4096];
  while (got.size() < want) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

class Transcode : public DeliveryTest {
 public:
  static void SetUpTestSuite() {
    tools_ = new TempDir("dravo-ffmpeg-tools");
    config_yaml = "thumb:\n  ffmpeg:\n    enable: true\n    transcode: true\n    path: " + PacedFfmpeg(tools_->path()) +
                  "\n    exts: mp4\n";
    DeliveryTest::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    DeliveryTest::TearDownTestSuite();
    delete tools_;
  }

 protected:
  std::vector<int> Pids() const {
    std::vector<int> out;
    std::ifstream in(tools_->path() / "pids");
    for (int pid; in >> pid;) out.push_back(pid);
    return out;
  }
  std::filesystem::path Folder(const std::string& key) const { return server_->home() / "tmp" / "videotmp" / key; }

  static inline TempDir* tools_ = nullptr;
};

const std::string kHashA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// Only the three qualities are transcoded; anything else is refused before a folder is made.
TEST_F(Transcode, QualitiesOtherThanTheThreeAreRefused) {
  auto v = Entry("tq1", "v.mp4");
  v.content_hash = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  AddFile(v, "not really a video");
  for (const char* q : {"360", "../480", "1080p"}) {
    auto r = Get(Signed("/getfile/tq1/v.mp4") + "&q=" + q);
    EXPECT_EQ(r.Json(), json({{"status", -1}, {"msg", "转换错误"}})) << q;
  }
  EXPECT_FALSE(std::filesystem::exists(Folder(v.content_hash)));
  // Without q the video is delivered as it is.
  EXPECT_EQ(Get(Signed("/getfile/tq1/v.mp4")).body, "not really a video");
}

// The first request streams the live FLV while ffmpeg writes the MP4; once the run is complete
// the quality is a 302 to its signed MP4, shared by files of the same content, and the probe
// changes from FLV to MP4.
TEST_F(Transcode, LiveStreamThenFinishedMp4) {
  auto a = Entry("tv1", "a.mp4");
  a.content_hash = kHashA;
  MakeVideo(Disk(a), 2);
  Add(a);
  auto twin = Entry("tv2", "twin.mp4");
  twin.content_hash = kHashA;
  AddFile(twin, ReadFile(Disk(a)));
  const std::string link = Signed("/getfile/tv1/a.mp4");

  auto probe = Get(link + "&q=480&method=head");
  EXPECT_EQ(probe.Header("Content-Type"), "video/x-flv");
  auto live = Get(link + "&q=480");
  ASSERT_EQ(live.status, 200);
  EXPECT_EQ(live.Header("Content-Type"), "video/x-flv");
  ASSERT_GT(live.body.size(), 13u);
  EXPECT_EQ(live.body.substr(0, 3), "FLV");

  // The run ends shortly after the stream.
  const auto mp4 = Folder(kHashA) / "480.mp4";
  for (int i = 0; i < 100 && !std::filesystem::exists(mp4); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(std::filesystem::exists(mp4));
  EXPECT_FALSE(std::filesystem::exists(Folder(kHashA) / "480_temp.flv"));

  EXPECT_EQ(Get(link + "&q=480&method=head").Header("Content-Type"), "video/mp4");
  auto redirect = Get(Signed("/getfile/tv2/twin.mp4") + "&q=480");
  ASSERT_EQ(redirect.status, 302);
  const std::string target = Target(redirect.Header("Location"));
  EXPECT_EQ(target.rfind("/videotmp/" + kHashA + "/480.mp4?expires=", 0), 0u) << target;
  auto got = Get(target, {{"Range", "bytes=0-7"}});
  EXPECT_EQ(got.status, 206);
  EXPECT_EQ(got.Header("Content-Type"), "video/mp4");
  EXPECT_EQ(got.body.substr(4, 4), "ftyp");
  // Another quality's name fails the signature; a name that climbs is not a file.
  std::string other = target;
  other.replace(other.find("480.mp4"), 3, "720");
  EXPECT_EQ(Get(other).Json(), json({{"status", -1}, {"msg", "非法请求"}}));
  EXPECT_EQ(Get(Signed("/videotmp/" + kHashA + "/..")).status, 404);
  EXPECT_EQ(Get(Signed("/videotmp/" + kHashA + "/720.mp4")).status, 404);
}

// A run that ends before the first look for its live file answers with the finished MP4, not
// with an empty failure.
TEST_F(Transcode, RunEndingBeforeTheFirstLookServesTheMp4) {
  auto v = Entry("tf1", "quick.mp4");
  v.content_hash = "cccccccccccccccccccccccccccccccccccccccc";
  MakeVideo(Disk(v), 1);
  Add(v);
  auto r = Get(Signed("/getfile/tf1/quick.mp4") + "&q=720");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "video/mp4");
  EXPECT_EQ(r.body, ReadFile(Disk(v)));
  EXPECT_TRUE(std::filesystem::exists(Folder(v.content_hash) / "720.mp4"));
}

// A viewer that leaves early stops ffmpeg within seconds and leaves no partial files; the next
// request starts a new run instead of joining what is left.
TEST_F(Transcode, ClientLeavingStopsFfmpeg) {
  auto v = Entry("tl1", "long.mp4");
  MakeVideo(Disk(v), 30);
  Add(v);
  const std::string target = Signed("/getfile/tl1/long.mp4") + "&q=720";
  const auto before = Pids().size();
  std::string head = ReadSomeThenLeave(server_->port(), target, 2000);
  ASSERT_NE(head.find("video/x-flv"), std::string::npos) << head.substr(0, 300);
  auto pids = Pids();
  ASSERT_EQ(pids.size(), before + 1);
  const int pid = pids.back();
  bool gone = false;
  // The server notices the leaving client at its next write, which a loaded machine may take long
  // to reach: the waits are generous, the outcome is what counts.
  for (int i = 0; i < 600 && !gone; ++i) {
    gone = !Alive(pid);
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone) << "ffmpeg " << pid << " still runs";
  // The file id is the key when the row has no hash.
  for (int i = 0; i < 300 && std::filesystem::exists(Folder("tl1") / "720_temp.flv"); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(std::filesystem::exists(Folder("tl1") / "720_temp.flv"));
  EXPECT_FALSE(std::filesystem::exists(Folder("tl1") / "720"));

  // A stale live file of a run that died does not block: a new run starts and streams.
  WriteFile(Folder("tl1") / "720_temp.flv", "FLV stale");
  head = ReadSomeThenLeave(server_->port(), target, 2000);
  EXPECT_NE(head.find("FLV\x01"), std::string::npos);
  EXPECT_EQ(Pids().size(), before + 2);
}

}  // namespace
}  // namespace dravo::test::delivery
