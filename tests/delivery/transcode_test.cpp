#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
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
                    // a held run: its first tag, then nothing until the test opens its gate
                    "case \"$2\" in *held*)\n"
                    "  n=" + dir.string() + "/$(basename \"$2\")\n"
                    "  echo \"start $(basename \"$2\")\" >> " + (dir / "events").string() + "\n"
                    "  cat \"$n.flv1\" > \"${32}\"\n"
                    "  read go < \"$n.gate\"\n"
                    "  cat \"$n.flv2\" >> \"${32}\"\n"
                    "  echo \"mp4 of $(basename \"$2\")\" > \"${17}\"\n"
                    "  echo \"end $(basename \"$2\")\" >> " + (dir / "events").string() + "\n"
                    "  exit 0;;\n"
                    "esac\n"
                    "exec ffmpeg -nostdin -re \"$@\"\n");
  ::chmod(script.c_str(), 0755);
  return script.string();
}

// A client that reads a streamed reply until `until` has come (or the server ends it).
class Reader {
 public:
  Reader(int port, const std::string& target) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd_, req.data(), req.size(), 0);
  }
  ~Reader() { ::close(fd_); }
  // Reads until `until` is in what came or `wait` passes without a byte; false when the server
  // ended the reply first.
  bool ReadUntil(const std::string& until, std::chrono::seconds wait = std::chrono::seconds(120)) {
    timeval tv{static_cast<time_t>(wait.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    while (got_.find(until) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) closed_ = true;
      if (n <= 0) return false;
      got_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  bool closed() const { return closed_; }
  const std::string& got() const { return got_; }

 private:
  int fd_;
  std::string got_;
  bool closed_ = false;
};

// An FLV script tag of three data bytes with its back-pointer (18 bytes).
std::string Tag(const std::string& three) {
  return std::string("\x12\0\0\x03\0\0\0\0\0\0\0", 11) + three + std::string("\0\0\0\x0e", 4);
}
const std::string kFlvHead("FLV\x01\x05\0\0\0\x09\0\0\0\0", 13);

class Transcode : public DeliveryTest {
 public:
  static void SetUpTestSuite() {
    tools_ = new TempDir("dravo-ffmpeg-tools");
    config_yaml = "thumb:\n  ffmpeg:\n    enable: true\n    transcode: true\n    path: " + PacedFfmpeg(tools_->path()) +
                  "\n    exts: mp4\n";
    // One run at a time: a second one waits for the first to end.
    server_env = {"DRAVO_TRANSCODES=1"};
    DeliveryTest::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    DeliveryTest::TearDownTestSuite();
    server_env.clear();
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

  // A video whose run the stand-in holds after the live stream's first tag, until Release.
  models::Files HeldVideo(const std::string& file_id, const std::string& name) const {
    auto v = Entry(file_id, name);
    AddFile(v, "source of " + name);
    const auto at = tools_->path() / name;
    WriteFile(at.string() + ".flv1", kFlvHead + Tag("abc"));
    WriteFile(at.string() + ".flv2", Tag("xyz"));
    EXPECT_EQ(::mkfifo((at.string() + ".gate").c_str(), 0600), 0);
    return v;
  }
  // Opens the gate of a held run once the stand-in waits at it.
  void Release(const std::string& name) const {
    const std::string gate = (tools_->path() / (name + ".gate")).string();
    int fd = -1;
    for (int i = 0; i < 1200 && fd < 0; ++i) {
      fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) std::this_thread::sleep_for(100ms);
    }
    ASSERT_GE(fd, 0) << "no run waits at " << gate;
    ASSERT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);
  }
  std::string Events() const { return ReadFile(tools_->path() / "events"); }
  // Waits for the server to log a line holding `what` and, after it, `about` (the program
  // folder is named as the server resolved it).
  bool Logged(const std::string& what, const std::string& about) const {
    for (int i = 0; i < 1200; ++i) {
      std::istringstream lines(server_->Output());
      for (std::string line; std::getline(lines, line);) {
        auto at = line.find(what);
        if (at != std::string::npos && line.find(about, at) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // Waits for a file to appear.
  static bool Appears(const std::filesystem::path& p) {
    for (int i = 0; i < 1200; ++i) {
      if (std::filesystem::exists(p)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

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

// A run outlives its viewers: the last one leaving does not stop ffmpeg, a viewer arriving
// meanwhile joins the same run, and once it ends its MP4 is kept and served to later viewers.
TEST_F(Transcode, RunOutlivesItsViewersAndServesTheNext) {
  auto v = HeldVideo("th1", "held-leave.mp4");
  const std::string target = Signed("/getfile/th1/held-leave.mp4") + "&q=720";
  const auto before = Pids().size();
  {
    Reader first(server_->port(), target);
    ASSERT_TRUE(first.ReadUntil("abc")) << first.got().substr(0, 300);
    EXPECT_NE(first.got().find("video/x-flv"), std::string::npos);
  }
  ASSERT_TRUE(Logged("视频转码继续，已无观看者: ", "/videotmp/th1/720")) << server_->Output();
  {
    Reader joining(server_->port(), target);
    ASSERT_TRUE(joining.ReadUntil("abc"));
  }
  EXPECT_EQ(Pids().size(), before + 1) << "one run for the file and quality";
  // The file id is the key when the row has no hash; the run's files stay while it works.
  EXPECT_TRUE(std::filesystem::exists(Folder("th1") / "720_temp.flv"));
  Release("held-leave.mp4");
  ASSERT_TRUE(Appears(Folder("th1") / "720.mp4"));
  EXPECT_EQ(ReadFile(Folder("th1") / "720.mp4"), "mp4 of held-leave.mp4\n");

  EXPECT_EQ(Get(target + "&method=head").Header("Content-Type"), "video/mp4");
  auto later = Get(target);
  ASSERT_EQ(later.status, 302);
  EXPECT_EQ(Get(Target(later.Header("Location"))).body, "mp4 of held-leave.mp4\n");
  EXPECT_EQ(Pids().size(), before + 1);
}

// A run that stops writing for longer than the stream's idle checks (ffmpeg slowed by a busy
// machine) keeps its reader: the stream stays open and goes on when ffmpeg does.
TEST_F(Transcode, SlowRunKeepsItsReader) {
  HeldVideo("th2", "held-slow.mp4");
  Reader viewer(server_->port(), Signed("/getfile/th2/held-slow.mp4") + "&q=480");
  ASSERT_TRUE(viewer.ReadUntil("abc")) << viewer.got().substr(0, 300);
  // Seven seconds without a byte, beyond the five checks of a second each.
  const auto stalled = std::chrono::steady_clock::now();
  EXPECT_FALSE(viewer.ReadUntil("xyz", std::chrono::seconds(7)));
  EXPECT_FALSE(viewer.closed()) << "the stream ended while ffmpeg was still working";
  std::cout << "stream held open through a stall of "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stalled).count()
            << " ms\n";
  Release("held-slow.mp4");
  EXPECT_TRUE(viewer.ReadUntil("xyz")) << "the tag written after the stall did not arrive";
  EXPECT_TRUE(Appears(Folder("th2") / "480.mp4"));
}

// Runs beyond DRAVO_TRANSCODES (1 here) wait their turn: the second starts only when the first
// has ended, and its viewer, kept waiting, then gets its stream.
TEST_F(Transcode, RunsBeyondTheLimitWaitTheirTurn) {
  HeldVideo("tw1", "held-first.mp4");
  HeldVideo("tw2", "held-second.mp4");
  Reader first(server_->port(), Signed("/getfile/tw1/held-first.mp4") + "&q=480");
  ASSERT_TRUE(first.ReadUntil("abc"));
  Reader second(server_->port(), Signed("/getfile/tw2/held-second.mp4") + "&q=480");
  ASSERT_TRUE(Logged("视频转码排队: ", "/videotmp/tw2/480 (1 个等待)")) << server_->Output();
  Release("held-first.mp4");
  ASSERT_TRUE(second.ReadUntil("abc")) << second.got().substr(0, 300);
  Release("held-second.mp4");
  EXPECT_TRUE(second.ReadUntil("xyz"));
  ASSERT_TRUE(Appears(Folder("tw2") / "480.mp4"));
  const std::string events = Events();
  const auto end_first = events.find("end held-first.mp4"), start_second = events.find("start held-second.mp4");
  ASSERT_NE(start_second, std::string::npos) << events;
  EXPECT_LT(end_first, start_second) << events;
}

// What a run that died left behind (a stale live file and partial MP4) is not joined: a new run
// starts and streams.
TEST_F(Transcode, LeftoversOfADeadRunAreReplaced) {
  HeldVideo("ts1", "held-stale.mp4");
  std::filesystem::create_directories(Folder("ts1"));
  WriteFile(Folder("ts1") / "720_temp.flv", "FLV stale");
  WriteFile(Folder("ts1") / "720", "half");
  const auto before = Pids().size();
  Reader viewer(server_->port(), Signed("/getfile/ts1/held-stale.mp4") + "&q=720");
  ASSERT_TRUE(viewer.ReadUntil("abc")) << viewer.got().substr(0, 300);
  EXPECT_EQ(viewer.got().find("stale"), std::string::npos);
  EXPECT_EQ(Pids().size(), before + 1);
  Release("held-stale.mp4");
  EXPECT_TRUE(Appears(Folder("ts1") / "720.mp4"));
}

}  // namespace
}  // namespace dravo::test::delivery
