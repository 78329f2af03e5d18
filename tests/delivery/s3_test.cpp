// Delivery of files kept in an S3 store (moto): downloads are 302s to short-lived store links
// carrying the attachment name; thumbnails are made by the server, stored beside the file and
// answered with links.
#include <unistd.h>

#include "fixture.h"
#include "support/moto_bucket.h"

namespace dravo::test::delivery {
namespace {

std::string Unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

class S3Delivery : public DeliveryTest {
 public:
  static void SetUpTestSuite() {
    config_yaml = "thumb:\n  ffmpeg:\n    enable: true\n    path: ffmpeg\n    exts: mp4\n    seek: \"1\"\n";
    DeliveryTest::SetUpTestSuite();
  }

 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    if (IsSkipped()) return;
    // One bucket and its policies for the suite's server.
    if (!s3_) {
      auto s3 = std::make_unique<MotoBucket>();
      std::string why;
      if (!s3->Open("delivery", why)) GTEST_SKIP() << why;
      // Policy 2 lets the server make thumbnails (thumb 1), policy 3 does not.
      for (int id : {2, 3}) {
        db_->Exec(s3->PloySql(id, "s3root", {{"thumb", id == 2 ? "1" : "0"}}));
        db_->Exec(MotoBucket::DrivesSql(id, {{id, 1, "bucket", 1000000000}}));
      }
      s3_ = std::move(s3);
    }
  }
  // An entry of drive `drive` whose content is the object `key`, uploaded from `file`.
  void AddObject(models::Files f, int drive, const std::string& key, const std::filesystem::path& file) {
    f.drive_id = drive;
    f.object = key;
    f.size = static_cast<long long>(std::filesystem::file_size(file));
    s3_->client().PutObject(s3_->name(), key, drive::s3::Body::FromFile(file.string()));
    Add(f);
  }
  // GET of a store link on moto.
  HttpReply Fetch(const std::string& link) const { return HttpRequest(s3_->moto().port(), "GET", Target(link)); }
  std::string Thumbnail(const std::string& file_id) const {
    return db_->QueryOne("select thumbnail from dravo_files where file_id=?", file_id)->Text("thumbnail");
  }

  static inline std::unique_ptr<MotoBucket> s3_;
  TempDir scratch_;
};

// Store files never pass through the server: the signed link is a 302 (never a cached 301) to a
// store link that answers with the attachment name.
TEST_F(S3Delivery, DownloadsRedirectToTheStore) {
  const auto file = scratch_.path() / "doc.txt";
  WriteFile(file, "stored text");
  AddObject(Entry("s3f1", "季度 report.txt"), 2, "s3root/2026/1/1/abc_doc.txt", file);
  auto r = Get(Signed("/getfile/s3f1") + "&type=download");
  ASSERT_EQ(r.status, 302);
  const std::string link = r.Header("Location");
  EXPECT_NE(link.find(s3_->moto().endpoint()), std::string::npos) << link;
  auto got = Fetch(link);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "stored text");
  // The store is asked to answer with the one disposition form (moto does not echo it back).
  EXPECT_EQ(Unescape(QueryOf(link, "response-content-disposition")),
            "attachment;filename=\"__ report.txt\";filename*=UTF-8''%E5%AD%A3%E5%BA%A6%20report.txt");
  auto view = Get(Signed("/getfile/s3f1"));
  ASSERT_EQ(view.status, 302);
  EXPECT_EQ(QueryOf(view.Header("Location"), "response-content-disposition"), "");
  EXPECT_EQ(Fetch(view.Header("Location")).body, "stored text");
}

// With the policy's thumb switch on, the first request makes the picture, stores it under the
// file's key + ".thumb", records that key and answers a 301 with max-age=0; later requests only
// make a new link. Videos get theirs the same way.
TEST_F(S3Delivery, ThumbnailsStoredBesideTheFile) {
  const auto pic = scratch_.path() / "p.png";
  MakePicture(pic, 900, 700);
  AddObject(Entry("s3t1", "p.png"), 2, "s3root/2026/1/1/k_p.png", pic);
  const auto vid = scratch_.path() / "v.mp4";
  MakeVideo(vid, 2);
  AddObject(Entry("s3t2", "v.mp4"), 2, "s3root/2026/1/1/k_v.mp4", vid);
  for (const char* id : {"s3t1", "s3t2"}) {
    auto r = UserGet(std::string("/api/file/thumb/") + id);
    ASSERT_EQ(r.status, 301) << id << r.body;
    EXPECT_EQ(r.Header("Cache-Control"), "max-age=0");
    const std::string key = Thumbnail(id);
    EXPECT_EQ(key, (std::string(id) == "s3t1" ? "s3root/2026/1/1/k_p.png" : "s3root/2026/1/1/k_v.mp4") + std::string(".thumb"));
    auto picture = Fetch(r.Header("Location"));
    EXPECT_EQ(picture.status, 200) << id;
    EXPECT_GT(picture.body.size(), 100u) << id;
    auto again = UserGet(std::string("/api/file/thumb/") + id);
    EXPECT_EQ(again.status, 301);
    EXPECT_EQ(Thumbnail(id), key);
  }
}

// A picture stored beside the file but not recorded (the row's update fails) is removed from the
// bucket again, and the request fails instead of linking to it.
TEST_F(S3Delivery, UnrecordedThumbnailLeavesNoObject) {
  const auto pic = scratch_.path() / "u.png";
  MakePicture(pic, 400, 300);
  const std::string key = "s3root/2026/1/1/k_u.png";
  AddObject(Entry("s3u1", "u.png"), 2, key, pic);
  db_->Exec("create trigger refuse_thumb before update of thumbnail on dravo_files when new.thumbnail like '%.thumb' "
            "begin select raise(abort, 'refused'); end");
  auto r = UserGet("/api/file/thumb/s3u1");
  db_->Exec("drop trigger refuse_thumb");
  EXPECT_EQ(r.Json(), json({{"status", -1}, {"msg", "failed"}})) << r.status << r.body;
  EXPECT_EQ(Thumbnail("s3u1"), "");
  EXPECT_EQ(Fetch(s3_->client().PresignGetObject(s3_->name(), key + ".thumb", 60)).status, 404);
  EXPECT_EQ(Fetch(s3_->client().PresignGetObject(s3_->name(), key, 60)).status, 200);
}

// Without the switch, a picture the store cannot render itself is marked "unsupport".
TEST_F(S3Delivery, NoServerThumbnailsWithoutTheSwitch) {
  const auto pic = scratch_.path() / "q.png";
  MakePicture(pic, 300, 300);
  AddObject(Entry("s3n1", "q.png"), 3, "s3root/q.png", pic);
  EXPECT_EQ(UserGet("/api/file/thumb/s3n1").Json(), json({{"status", -1}, {"msg", "failed"}}));
  EXPECT_EQ(Thumbnail("s3n1"), "unsupport");
  EXPECT_EQ(UserGet("/api/file/thumb/s3n1").Json(), json({{"status", -1}, {"msg", "no thumbnail"}}));
}

}  // namespace
}  // namespace dravo::test::delivery
