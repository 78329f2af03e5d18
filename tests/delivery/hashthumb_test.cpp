// Hash thumbnails after a local upload, in-process on a private program folder: a 250-pixel
// picture for every picture wider than that, a 1200-pixel one for wider ones, once per hash.
#include <filesystem>

#include <gtest/gtest.h>

#include "controller/apis/delivery/delivery.h"
#include "database/database.h"
#include "fixture.h"
#include "support/support.h"
#include "utils/paths.h"
#include "utils/subprocess.h"

namespace dravo::test::delivery {
namespace {

namespace fs = std::filesystem;
using controller::apis::delivery::Setlocalfilethumb;

class HashThumb : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    home_ = new TempDir("dravo-hashthumb");
    fs::create_directories(home_->path() / "conf");
    WriteFile(home_->path() / "conf/config.yaml",
              "passwordkey: 0123456789abcdef0123456789abcdef01234567\nthumbpath: " + (home_->path() / "thumb").string() + "\n");
    dravo::utils::SetExeDir(home_->path());
    database::Settings s;
    s.sqltype = "sqlite";
    s.sqlite_path = home_->path() / "data/dravo.db";
    ASSERT_FALSE(database::Init(s).has_value());
    database::GetDB().Exec(
        "CREATE TABLE dravo_thumb (id integer NOT NULL PRIMARY KEY AUTOINCREMENT, hash text(64) NOT NULL DEFAULT '', "
        "thumb text NOT NULL DEFAULT '', middle text NOT NULL DEFAULT '')");
  }

 protected:
  static std::string Hash(int n) {
    std::string h = std::to_string(n);
    return std::string(40 - h.size(), 'c') + h;
  }
  static std::optional<database::Row> RowOf(const std::string& hash) {
    return database::GetDB().QueryOne("select thumb,middle from dravo_thumb where hash=?", hash);
  }
  // Width of a picture, read back with vips.
  static int Width(const std::string& path) {
    auto r = utils::RunProgram({"vipsheader", "-f", "width", path}, std::chrono::seconds(30));
    return std::atoi(r.out.c_str());
  }

  static inline TempDir* home_ = nullptr;
};

// Only the width counts; 250 and 1200 are the boundaries (not wider: nothing of that size).
TEST_F(HashThumb, SizesByWidth) {
  struct Case {
    int w, h;
    const char* ext;
    bool row, middle;
  } cases[] = {
      {250, 100, "png", false, false},  {251, 100, "png", true, false},  {1200, 300, "jpg", true, false},
      {1201, 300, "jpg", true, true},   {200, 5000, "png", false, false}, {600, 400, "gif", true, false},
      {600, 400, "tif", true, false},   {600, 400, "bmp", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string hash = Hash(++n);
    const auto src = home_->path() / "up" / (hash + "." + c.ext);
    MakePicture(src, c.w, c.h);
    ASSERT_NO_THROW(Setlocalfilethumb(src.string(), hash, "id" + std::to_string(n))) << c.w << c.ext;
    auto row = RowOf(hash);
    ASSERT_EQ(row.has_value(), c.row) << c.w << "x" << c.h << " " << c.ext;
    if (!row) continue;
    const std::string small = row->Text("thumb"), middle = row->Text("middle");
    EXPECT_EQ(fs::path(small).filename(), hash + ".jpg");
    EXPECT_EQ(fs::path(small).parent_path().parent_path().parent_path().parent_path(), home_->path() / "thumb");
    EXPECT_EQ(Width(small), 250) << c.ext;
    if (c.middle) {
      EXPECT_EQ(fs::path(middle).filename(), hash + "_mid.jpg");
      EXPECT_EQ(Width(middle), 1200);
    } else {
      EXPECT_EQ(middle, "");
    }
  }
}

// A WebP picture is not read: the failure is thrown and nothing is recorded.
TEST_F(HashThumb, UnreadableFormatsRecordNothing) {
  const std::string hash = Hash(100);
  const auto src = home_->path() / "up/p.webp";
  MakePicture(src, 800, 600);
  EXPECT_ANY_THROW(Setlocalfilethumb(src.string(), hash, "idw"));
  EXPECT_FALSE(RowOf(hash).has_value());
  WriteFile(home_->path() / "up/not-a-picture.png", "text");
  EXPECT_ANY_THROW(Setlocalfilethumb((home_->path() / "up/not-a-picture.png").string(), Hash(101), "idt"));
  EXPECT_FALSE(RowOf(Hash(101)).has_value());
}

// The same content again makes nothing; a hash that is not 40 hexadecimal characters never
// becomes a file name (the file id does).
TEST_F(HashThumb, OncePerHashAndSafeNames) {
  const std::string hash = Hash(200);
  const auto src = home_->path() / "up/once.png";
  MakePicture(src, 400, 300);
  Setlocalfilethumb(src.string(), hash, "id200");
  const std::string small = RowOf(hash)->Text("thumb");
  fs::remove(small);
  Setlocalfilethumb(src.string(), hash, "id200");
  EXPECT_FALSE(fs::exists(small));
  EXPECT_EQ(database::GetDB().QueryOne("select count(*) n from dravo_thumb where hash=?", hash)->Int("n"), 1);

  const std::string odd = "../../escape";
  Setlocalfilethumb(src.string(), odd, "fileid201");
  auto row = RowOf(odd);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(fs::path(row->Text("thumb")).filename(), "fileid201.jpg");
  EXPECT_FALSE(fs::exists(home_->path() / "escape.jpg"));
  EXPECT_ANY_THROW(Setlocalfilethumb(src.string(), "../x", "../y"));
}

}  // namespace
}  // namespace dravo::test::delivery
