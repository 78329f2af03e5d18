#include <sys/stat.h>

#include <future>
#include <thread>
#include <vector>

#include "fixture.h"

namespace dravo::test::delivery {
namespace {

// A vips in front of the real one that counts how many run at once (under flock) and takes at
// least a second, so that concurrent generations overlap.
std::string CountingVips(const std::filesystem::path& dir) {
  const auto script = dir / "vips-counting.sh";
  const std::string d = dir.string();
  WriteFile(script, "#!/bin/sh\n"
                    "exec 9>>" + d + "/lock\n"
                    "flock 9; n=$(( $(cat " + d + "/now 2>/dev/null || echo 0) + 1 )); echo $n > " + d + "/now\n"
                    "m=$(cat " + d + "/max 2>/dev/null || echo 0); [ $n -gt $m ] && echo $n > " + d + "/max\n"
                    "flock -u 9\n"
                    "sleep 1\n"
                    "vips \"$@\"; rc=$?\n"
                    "flock 9; n=$(( $(cat " + d + "/now) - 1 )); echo $n > " + d + "/now; flock -u 9\n"
                    "exit $rc\n");
  ::chmod(script.c_str(), 0755);
  return script.string();
}

class Thumbs : public DeliveryTest {
 public:
  static void SetUpTestSuite() {
    tools_ = new TempDir("dravo-thumb-tools");
    config_yaml = "thumb:\n  libvips:\n    enable: true\n    path: " + CountingVips(tools_->path()) +
                  "\n    exts: png,tif\n  ffmpeg:\n    enable: true\n    path: ffmpeg\n    exts: mp4\n    seek: \"1\"\n";
    DeliveryTest::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    DeliveryTest::TearDownTestSuite();
    delete tools_;
  }

 protected:
  json Row(const std::string& file_id) const {
    auto row = db_->QueryOne("select thumbnail,url from dravo_files where file_id=?", file_id);
    return row ? json{{"thumbnail", row->Text("thumbnail")}, {"url", row->Text("url")}} : json();
  }
  // The makers write JPEG (built-in, ffmpeg) or WebP (vips) under the ".jpg" name.
  static bool IsPicture(const std::string& b) {
    return (b.size() > 3 && b.substr(0, 3) == "\xFF\xD8\xFF") || (b.size() > 12 && b.substr(8, 4) == "WEBP");
  }

  static inline TempDir* tools_ = nullptr;
};

// A picture's first thumbnail request makes the JPEG and records its path; later requests are
// answered from the record, and a recorded file that disappeared is made again.
TEST_F(Thumbs, LocalPicturesAndVideos) {
  auto pic = Entry("th1", "photo.png");
  MakePicture(Disk(pic), 800, 600);
  Add(pic);
  auto r = UserGet("/api/file/thumb/th1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "image/jpeg");
  EXPECT_TRUE(IsPicture(r.body));
  const std::string recorded = Row("th1")["thumbnail"];
  ASSERT_FALSE(recorded.empty());
  const auto made = server_->home() / "thumb" / recorded;
  ASSERT_TRUE(std::filesystem::exists(made)) << made;
  EXPECT_EQ(UserGet("/api/file/thumb/th1").body, r.body);
  std::filesystem::remove(made);
  EXPECT_TRUE(IsPicture(UserGet("/api/file/thumb/th1").body));
  EXPECT_TRUE(std::filesystem::exists(server_->home() / "thumb" / Row("th1")["thumbnail"].get<std::string>()));
  // Range and conditional requests are honoured on the rendition too.
  auto part = server_->Get("/api/file/thumb/th1", {{"Authorization", "Bearer " + token_}, {"Range", "bytes=0-1"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, r.body.substr(0, 2));

  auto video = Entry("th2", "clip.mp4");
  MakeVideo(Disk(video), 2);
  Add(video);
  auto v = UserGet("/api/file/thumb/th2");
  ASSERT_EQ(v.status, 200) << v.body;
  EXPECT_TRUE(IsPicture(v.body));
}

// A file no maker takes gets "unsupport" at its first request ("failed") and is refused at once
// afterwards ("no thumbnail").
TEST_F(Thumbs, UnsupportedFilesAreMarked) {
  AddFile(Entry("th3", "notes.txt"), "just text");
  EXPECT_EQ(UserGet("/api/file/thumb/th3").Json(), json({{"status", -1}, {"msg", "failed"}}));
  EXPECT_EQ(Row("th3")["thumbnail"], "unsupport");
  EXPECT_EQ(UserGet("/api/file/thumb/th3").Json(), json({{"status", -1}, {"msg", "no thumbnail"}}));
  EXPECT_EQ(UserGet("/api/file/thumb/nosuch").Json(), json({{"status", -1}, {"msg", "文件不存在"}}));
}

// Images over 2 MiB, and images browsers may not show, are viewed through the 1200-pixel rendition.
TEST_F(Thumbs, ViewRendition) {
  struct Case {
    const char* id;
    const char* name;
    long long size;
    bool rendition;
  } cases[] = {
      {"vr1", "exact.png", 2097152, false},
      {"vr2", "bigger.png", 2097153, true},
      {"vr3", "scan.tif", 0, true},
  };
  for (const auto& c : cases) {
    auto f = Entry(c.id, c.name);
    MakePicture(Disk(f), 1600, 900);
    if (c.size) f.size = c.size;
    Add(f);
    auto r = UserGet(std::string("/api/file/view/") + c.id);
    if (c.rendition) {
      EXPECT_EQ(r.status, 200) << c.name << r.body;
      EXPECT_EQ(r.Header("Content-Type"), "image/jpeg") << c.name;
      EXPECT_TRUE(IsPicture(r.body)) << c.name;
      EXPECT_FALSE(Row(c.id)["url"].get<std::string>().empty()) << c.name;
    } else {
      EXPECT_EQ(r.status, 302) << c.name;
    }
  }
  // A rendition marked "unsupport" sends the viewer to the file itself.
  auto marked = Entry("vr4", "marked.tif");
  marked.url = "unsupport";
  MakePicture(Disk(marked), 100, 100);
  Add(marked);
  EXPECT_EQ(UserGet("/api/file/view/vr4").status, 302);
}

// At most five generations run at once; the others wait for a slot and all are answered.
TEST_F(Thumbs, PoolNeverRunsSixAtOnce) {
  constexpr int kRequests = 12;
  for (int i = 0; i < kRequests; ++i) {
    auto f = Entry("pool" + std::to_string(i), "p" + std::to_string(i) + ".png");
    MakePicture(Disk(f), 400, 300);
    Add(f);
  }
  std::vector<std::future<HttpReply>> replies;
  for (int i = 0; i < kRequests; ++i)
    replies.push_back(std::async(std::launch::async, [this, i] { return UserGet("/api/file/thumb/pool" + std::to_string(i)); }));
  for (auto& r : replies) {
    auto reply = r.get();
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(IsPicture(reply.body));
  }
  EXPECT_EQ(ReadFile(tools_->path() / "max"), "5\n");
}

}  // namespace
}  // namespace dravo::test::delivery
