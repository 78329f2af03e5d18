#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "files/stores/drivecommon/kind.h"
#include "files/stores/local/local.h"
#include "files/stores/newhandler.h"
#include "support/support.h"
#include "utils/paths.h"

namespace dravo::files::stores {
namespace {

namespace fs = std::filesystem;
using drivecommon::DriveInfo;
using drivecommon::ErrNotExist;
using drivecommon::ErrThumbDisabled;
using drivecommon::ThumbFields;
namespace response = drive::response;

// A kind word parses to its value and back; the groups say which road a kind takes (the S3 API
// for cos and qiniu too, browser multipart for the S3 API kinds, OSS and OBS, object keys for
// those and Upyun). Anything but the exact lower-case word is Unknown.
TEST(StoreKindTest, WordsAndGroups) {
  using drivecommon::StoreKind;
  struct Case {
    const char* word;
    StoreKind kind;
    bool s3, multipart, object;
  };
  const Case cases[] = {
      {"local", StoreKind::Local, false, false, false},    {"onedrive", StoreKind::OneDrive, false, false, false},
      {"s3", StoreKind::S3, true, true, true},             {"cos", StoreKind::Cos, true, true, true},
      {"qiniu", StoreKind::Qiniu, true, true, true},       {"oss", StoreKind::Oss, false, true, true},
      {"obs", StoreKind::Obs, false, true, true},          {"upyun", StoreKind::Upyun, false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(drivecommon::ParseStoreKind(c.word), c.kind) << c.word;
    EXPECT_STREQ(drivecommon::KindWord(c.kind), c.word);
    EXPECT_EQ(drivecommon::SpeaksS3(c.kind), c.s3) << c.word;
    EXPECT_EQ(drivecommon::Multipart(c.kind), c.multipart) << c.word;
    EXPECT_EQ(drivecommon::ObjectStore(c.kind), c.object) << c.word;
  }
  for (const char* word : {"", "S3", "Local", "local ", "ftp"})
    EXPECT_EQ(drivecommon::ParseStoreKind(word), StoreKind::Unknown) << "\"" << word << "\"";
  EXPECT_STREQ(drivecommon::KindWord(StoreKind::Unknown), "");
}

DriveInfo LocalDrive() {
  DriveInfo d;
  d.type = "local";
  return d;
}

// The dispatch knows the storage words exactly; local and upyun build from any record; every
// other word (letter case included) is "策略错误".
TEST(NewHandlerTest, DispatchesOnTheExactKind) {
  for (std::string kind : {"local", "upyun"}) {
    DriveInfo d;
    d.type = kind;
    d.endpoint = "::not a url::";
    auto h = NewHandler(d);
    ASSERT_NE(h, nullptr) << kind;
    EXPECT_TRUE(h->List(Context(), "/", true).empty()) << kind;
    EXPECT_EQ(h->Token(Context(), 60), "") << kind;
  }
  EXPECT_NE(dynamic_cast<local::Driver*>(NewHandler(LocalDrive()).get()), nullptr);

  for (std::string kind : {"s3", "cos", "obs", "oss", "qiniu"}) {
    DriveInfo d;
    d.type = kind;
    d.region = "us-east-1";
    d.endpoint = "127.0.0.1:9000";
    d.bucket = "bucket-one";
    d.accesskeyid = "id";
    d.accesskeysecret = "secret";
    std::unique_ptr<Handler> h;
    try {
      h = NewHandler(d);
    } catch (const PolicyError&) {
      ADD_FAILURE() << kind << " is not dispatched";
      continue;
    }
    ASSERT_NE(h, nullptr) << kind;
    EXPECT_EQ(dynamic_cast<local::Driver*>(h.get()), nullptr) << kind;
  }

  for (std::string kind : {"S3", "", "Local", "OneDrive", "ftp", "local "}) {
    DriveInfo d;
    d.type = kind;
    try {
      NewHandler(d);
      ADD_FAILURE() << "\"" << kind << "\" was accepted";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "策略错误") << kind;
    }
  }
}

class LocalDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "files";
    thumbs = dir.path() / "thumb";
    fs::create_directories(root / "1" / "docs");
    fs::create_directories(thumbs / "2025-3" / "5");
    fs::create_directories(dir.path() / "outside");
    test::WriteFile(root / "1" / "docs" / "a.txt", "0123456789abcdef");
    test::WriteFile(dir.path() / "outside" / "secret.txt", "secret");
    test::WriteFile(thumbs / "2025-3" / "5" / "thumb_F_300x300.jpg", "thumb-bytes");
    test::WriteFile(thumbs / "2025-3" / "5" / "thumb_F_1200x1200.jpg", "view-bytes");
    DriveInfo d;
    d.type = "local";
    d.path = root.string();
    driver = std::make_unique<local::Driver>(d, thumbs.string());
  }

  ThumbFields Fields(const std::string& leixing, const std::string& thumbnail, const std::string& url = "") {
    ThumbFields f;
    f.Type = "file";
    f.Size = {300, 300};
    f.Leixing = leixing;
    f.Info.file_id = "F";
    f.Info.name = "a.png";
    f.Info.thumbnail = thumbnail;
    f.Info.url = url;
    return f;
  }

  test::TempDir dir;
  fs::path root, thumbs;
  std::unique_ptr<local::Driver> driver;
};

// Get and GetForThumb open the file beneath the drive's folder; the stream seeks, so callers can
// serve ranges; a missing file is the system's "no such file".
TEST_F(LocalDriverTest, GetOpensFilesAndSeeks) {
  std::string path = (root / "1" / "docs" / "a.txt").string();
  auto s = driver->Get(Context(), path);
  char buf[8];
  ASSERT_EQ(s->Read(buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(s->Seek(10, 0), 10);
  ASSERT_EQ(s->Read(buf, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(s->Seek(-2, 2), 14);
  EXPECT_EQ(s->Read(buf, 8), 2u);
  EXPECT_EQ(s->Read(buf, 8), 0u);
  s->Close();
  s->Close();

  auto t = driver->GetForThumb(Context(), path, 16, "a.txt");
  EXPECT_EQ(response::ReadAll(*t), "0123456789abcdef");

  try {
    driver->Get(Context(), (root / "1" / "missing.txt").string());
    ADD_FAILURE() << "opened a missing file";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

// A path that leaves the drive's folder, by ".." or by a symbolic link, is refused; a link that
// stays inside is followed.
TEST_F(LocalDriverTest, RefusesPathsThatEscapeTheRoot) {
  fs::create_symlink(dir.path() / "outside", root / "1" / "out");
  fs::create_symlink(root / "1" / "docs" / "a.txt", root / "1" / "inside.txt");
  for (const fs::path& p : {root / "1" / ".." / ".." / "outside" / "secret.txt", root / "1" / "out" / "secret.txt",
                            dir.path() / "outside" / "secret.txt", fs::path("/etc/passwd")}) {
    try {
      driver->Get(Context(), p.string());
      ADD_FAILURE() << "opened " << p;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "path escapes storage root") << p;
    }
  }
  EXPECT_EQ(response::ReadAll(*driver->Get(Context(), (root / "1" / "inside.txt").string())), "0123456789abcdef");
  EXPECT_EQ(response::ReadAll(*driver->Get(Context(), (root / "1" / "docs" / ".." / "docs" / "a.txt").string())),
            "0123456789abcdef");
}

// A drive without a folder holds nothing on disk: no path opens through it, absolute or relative.
TEST_F(LocalDriverTest, DriveWithoutAFolderOpensNothing) {
  DriveInfo d;
  d.type = "local";
  local::Driver bare(d, thumbs.string());
  for (const std::string& p : {(root / "1" / "docs" / "a.txt").string(), std::string("1/docs/a.txt"),
                              std::string("/etc/passwd"), std::string("")}) {
    try {
      bare.Get(Context(), p);
      ADD_FAILURE() << "opened " << p;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "path escapes storage root") << p;
    }
    EXPECT_THROW(local::FileBeneath("", p), std::runtime_error) << p;
  }
}

// The operations this kind leaves to the server change nothing and report success.
TEST_F(LocalDriverTest, StubsChangeNothing) {
  std::string path = (root / "1" / "docs" / "a.txt").string();
  driver->Delete(Context(), {path});
  driver->CancelToken(Context(), "token");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(driver->List(Context(), root.string(), true).empty());
  EXPECT_EQ(driver->Token(Context(), 3600), "");
  EXPECT_EQ(driver->Source(Context(), path, 900, true, 0, "a.txt"), "");
  response::StringRSCloser stream("content");
  char c;
  stream.Read(&c, 1);
  driver->Put(Context(), stream, Fields("thumb", ""), "key");
  EXPECT_FALSE(stream.closed());
  EXPECT_EQ(stream.Seek(0, 1), 1);
}

// Thumb serves the recorded rendition of its kind; not made yet or removed is ErrNotExist;
// "unsupport" or another kind is ErrThumbDisabled; a recorded path may not leave the folder.
TEST_F(LocalDriverTest, ThumbServesRecordedRenditions) {
  auto content = [&](const ThumbFields& f) {
    auto r = driver->Thumb(Context(), f);
    EXPECT_FALSE(r.Redirect);
    EXPECT_EQ(r.MaxAge, 0);
    return response::ReadAll(*r.Content);
  };
  EXPECT_EQ(content(Fields("thumb", "2025-3/5/thumb_F_300x300.jpg", "2025-3/5/thumb_F_1200x1200.jpg")), "thumb-bytes");
  EXPECT_EQ(content(Fields("view", "2025-3/5/thumb_F_300x300.jpg", "2025-3/5/thumb_F_1200x1200.jpg")), "view-bytes");

  struct Case {
    std::string leixing, thumbnail, url;
    enum { NotExist, Disabled, Refused } want;
  } cases[] = {
      {"thumb", "", "", Case::NotExist},
      {"view", "2025-3/5/thumb_F_300x300.jpg", "", Case::NotExist},
      {"thumb", "2025-3/5/removed.jpg", "", Case::NotExist},
      {"thumb", "unsupport", "", Case::Disabled},
      {"view", "", "unsupport", Case::Disabled},
      {"preview", "2025-3/5/thumb_F_300x300.jpg", "", Case::Disabled},
      {"thumb", "../outside/secret.txt", "", Case::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leixing + " " + c.thumbnail + " " + c.url);
    try {
      driver->Thumb(Context(), Fields(c.leixing, c.thumbnail, c.url));
      ADD_FAILURE() << "answered content";
    } catch (const ErrNotExist& e) {
      EXPECT_EQ(c.want, Case::NotExist);
      EXPECT_STREQ(e.what(), "not exist");
    } catch (const ErrThumbDisabled& e) {
      EXPECT_EQ(c.want, Case::Disabled);
      EXPECT_STREQ(e.what(), "thumb disabled");
    } catch (const std::exception& e) {
      EXPECT_EQ(c.want, Case::Refused) << e.what();
    }
  }
}

// Without a folder given, Thumb finds renditions under the configured "thumbpath".
TEST_F(LocalDriverTest, ThumbReadsTheConfiguredFolder) {
  fs::create_directories(dir.path() / "conf");
  test::WriteFile(dir.path() / "conf" / "config.yaml", "thumbpath: " + thumbs.string() + "\n");
  dravo::utils::SetExeDir(dir.path());
  local::Driver configured(LocalDrive());
  auto r = configured.Thumb(Context(), Fields("thumb", "2025-3/5/thumb_F_300x300.jpg"));
  EXPECT_EQ(response::ReadAll(*r.Content), "thumb-bytes");
}

}  // namespace
}  // namespace dravo::files::stores

#include "models/storage.h"

namespace dravo::files::stores {
namespace {

// The shared records convert into what the drivers read, column by column.
TEST(DriveCommonTest, ConvertsSharedRecords) {
  models::Drive d;
  d.type = "s3";
  d.ployid = 7;
  d.path = "files";
  d.bucket = "b";
  d.forcepathstyle = 1;
  d.alc = "public";
  drivecommon::DriveInfo info = drivecommon::ToDriveInfo(d);
  EXPECT_EQ(info.type, "s3");
  EXPECT_EQ(info.ployid, 7);
  EXPECT_EQ(info.path, "files");
  EXPECT_EQ(info.bucket, "b");
  EXPECT_EQ(info.forcepathstyle, 1);
  EXPECT_EQ(info.alc, "public");

  models::Files f;
  f.file_id = "F";
  f.name = "a.png";
  f.size = 42;
  f.object = "k";
  f.thumbnail = "unsupport";
  f.url = "v";
  drivecommon::FileInfo fi = drivecommon::ToFileInfo(f);
  EXPECT_EQ(fi.file_id, "F");
  EXPECT_EQ(fi.name, "a.png");
  EXPECT_EQ(fi.size, 42);
  EXPECT_EQ(fi.object, "k");
  EXPECT_EQ(fi.thumbnail, "unsupport");
  EXPECT_EQ(fi.url, "v");
}

}  // namespace
}  // namespace dravo::files::stores
