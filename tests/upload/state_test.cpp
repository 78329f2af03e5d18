/*
 * Checks the record that ties an upload's start to its finish, the OneDrive start that writes it,
 * and the arithmetic for part counts and object keys. Save files a record in the cache under
 * "cacheupload_" plus the upload's id, Load reads it back, and Take claims it. The fixture
 * installs a new memory store before each of its tests, so ids such as "f1" can be used again; the
 * part and key tests need no store.
 */
#include <gtest/gtest.h>

#include <regex>

#include "drive/cache/cache.h"
#include "files/upload/common.h"
#include "files/upload/multipart.h"
#include "files/upload/session.h"
#include "files/upload/state.h"

namespace dravo::files::upload {
namespace {

// Returns the text of an UploadError, or "no refusal" when nothing was thrown, so a missing
// refusal shows up as a text mismatch. Other exception types pass through and fail the test.
std::string Message(const std::function<void()>& f) {
  try {
    f();
  } catch (const UploadError& e) {
    return e.what();
  }
  return "no refusal";
}

class CacheStore : public ::testing::Test {
 protected:
  void SetUp() override { drive::cache::Install(drive::cache::MakeMemoryStore()); }
  void TearDown() override { drive::cache::Install(nullptr); }
};

// Both shapes come back with every field; the state names its owner and can be taken only once.
TEST_F(CacheStore, UploadStateShapesOwnerAndOneTake) {
  // `m` carries a store's multipart upload and no file name or size, while `d` carries the name,
  // size and save path instead. After loading, Multipart() and Direct() must tell the two apart.
  UploadState m;
  m.userid = "7";
  m.driveid = "3";
  m.kind = "s3";
  m.pfileid = "root";
  m.mult = drive::s3::MultipartUpload{"bkt", "p/2026/5/9/abc_a.txt", "up-1"};
  ASSERT_NO_THROW(m.Save("f1"));
  UploadState d;
  d.userid = "7";
  d.driveid = "4";
  d.libid = "5";
  d.kind = "onedrive";
  d.pfileid = "folder";
  d.filename = "a b.txt";
  d.filesize = "4194305";
  d.savepath = "/od/7/a b.txt";
  ASSERT_NO_THROW(d.Save("f2"));
  EXPECT_TRUE(drive::cache::Get("cacheupload_f1").has_value());

  auto lm = UploadState::Load("f1");
  ASSERT_TRUE(lm);
  ASSERT_TRUE(lm->Multipart());
  EXPECT_EQ(lm->mult->bucket, "bkt");
  EXPECT_EQ(lm->mult->key, "p/2026/5/9/abc_a.txt");
  EXPECT_EQ(lm->mult->upload_id, "up-1");
  EXPECT_EQ(lm->kind, "s3");
  EXPECT_EQ(lm->pfileid, "root");
  auto ld = UploadState::Load("f2");
  ASSERT_TRUE(ld);
  EXPECT_TRUE(ld->Direct());
  EXPECT_EQ(ld->filename, "a b.txt");
  EXPECT_EQ(ld->filesize, "4194305");
  EXPECT_EQ(ld->savepath, "/od/7/a b.txt");
  EXPECT_EQ(ld->libid, "5");

  // User and drive must both match; one right half is not enough, and empty ids match nothing
  // here.
  const std::pair<std::pair<const char*, const char*>, bool> owners[] = {
      {{"7", "3"}, true}, {{"8", "3"}, false}, {{"7", "4"}, false}, {{"", ""}, false}};
  for (auto [who, ok] : owners) EXPECT_EQ(lm->BelongsTo(who.first, who.second), ok) << who.first << "/" << who.second;

  EXPECT_TRUE(UploadState::Take("f1"));
  EXPECT_FALSE(UploadState::Take("f1"));
  EXPECT_FALSE(UploadState::Load("f1"));
  EXPECT_FALSE(UploadState::Load("missing"));
  // A record that does not parse, or whose "mult" lacks the bucket and upload id, loads as absent
  // instead of throwing.
  drive::cache::Set("cacheupload_bad", "not json", std::chrono::seconds(60));
  EXPECT_FALSE(UploadState::Load("bad"));
  drive::cache::Set("cacheupload_half", R"({"userid":"7","mult":{"key":"k"}})", std::chrono::seconds(60));
  EXPECT_FALSE(UploadState::Load("half"));
}

// A store that cannot take the state makes the start the server's failure (the cache's
// Unavailable, answered 503), not a refusal of the upload's own.
TEST_F(CacheStore, StateTheStoreCannotTakeIsTheServersFailure) {
  // Every operation of this store fails. The error pointer may be null, so it is tested before
  // being written.
  struct Refusing : drive::cache::Store {
    bool Set(const std::string&, const std::string&, std::chrono::seconds, std::string* error) override {
      if (error) *error = "缓存服务器无法连接 127.0.0.1:1: Connection refused";
      return false;
    }
    // An empty result together with an error text means the store failed, while an empty result
    // alone means the key is missing. Load has to keep the two apart: it throws for the first and
    // returns nothing for the second.
    std::optional<std::string> Get(const std::string&, std::string* error) override {
      if (error) *error = "缓存服务器无法连接 127.0.0.1:1: Connection refused";
      return std::nullopt;
    }
    bool Delete(const std::string&) override { return false; }
    Swapped Swap(const std::string&, const std::optional<std::string>&, const std::string&, std::chrono::seconds,
                 std::string* error) override {
      if (error) *error = "缓存服务器无法连接 127.0.0.1:1: Connection refused";
      return Swapped::kFailed;
    }
  };
  drive::cache::Install(std::make_unique<Refusing>());
  UploadState st;
  st.userid = "7";
  st.driveid = "3";
  st.kind = "onedrive";
  st.filename = "a.bin";
  // One byte above the 4 MiB that still go through the server, so the start below gets as far as
  // saving its state.
  st.filesize = "4194305";
  EXPECT_THROW(st.Save("f1"), drive::cache::Unavailable);
  SessionOpener open = [](const std::string&) { return std::string("https://graph.example.com/up/abc"); };
  // The opener succeeds here, so the exception can only come from recording the state.
  EXPECT_THROW(StartOneDriveUpload(open, st, "f2", "/od/7/a.bin", "", "http://site"), drive::cache::Unavailable);
  EXPECT_THROW(UploadState::Load("f2"), drive::cache::Unavailable);
}

// The OneDrive start: small files go through the server and leave nothing; larger ones open a
// session, record the direct state and get the finish address; `region` moves the upload address.
TEST_F(CacheStore, OneDriveStart) {
  UploadState base;
  base.userid = "7";
  base.driveid = "3";
  base.kind = "onedrive";
  base.pfileid = "root";
  base.filename = "a.bin";
  std::vector<std::string> opened;
  SessionOpener open = [&](const std::string& path) {
    opened.push_back(path);
    return std::string("https://graph.example.com/up/abc?sig=1");
  };

  // 4 * 1024 * 1024 = 4194304 is the largest size sent through the server; one byte more, as
  // below, opens a session.
  base.filesize = "4194304";
  auto small = StartOneDriveUpload(open, base, "f1", "/od/7/a.bin", "", "http://site");
  EXPECT_TRUE(small.through_server);
  EXPECT_TRUE(opened.empty());
  EXPECT_FALSE(UploadState::Load("f1"));

  base.filesize = "4194305";
  auto big = StartOneDriveUpload(open, base, "f2", "/od/7/a.bin", "", "https://site:8080");
  EXPECT_FALSE(big.through_server);
  EXPECT_EQ(opened, std::vector<std::string>{"/od/7/a.bin"});
  EXPECT_EQ(big.callback, "https://site:8080/api/callback/onedrive/finish/f2");
  EXPECT_EQ(big.authurl, "https://graph.example.com/up/abc?sig=1");
  auto st = UploadState::Load("f2");
  ASSERT_TRUE(st);
  // `base` has no save path, so the start must have filled it in from its path argument.
  EXPECT_EQ(st->savepath, "/od/7/a.bin");
  EXPECT_EQ(st->filesize, "4194305");
  EXPECT_TRUE(st->BelongsTo("7", "3"));

  // Only scheme, host and port come from the region: its "/ignored" is dropped, and the session's
  // own path and query stay.
  auto moved = StartOneDriveUpload(open, base, "f3", "/od/7/a.bin", "http://proxy.local:81/ignored", "http://s");
  EXPECT_EQ(moved.authurl, "http://proxy.local:81/up/abc?sig=1");

  EXPECT_EQ(Message([&] { StartOneDriveUpload(open, base, "f4", "/p", "no address", "http://s"); }), "解析url错误");
  EXPECT_TRUE(UploadState::Load("f4"));  // recorded before the address was rewritten
  // The opener's runtime_error must come out as an UploadError with a fixed text, or it would
  // escape Message. The session is opened before the state is recorded, so a failed opening leaves
  // no record.
  SessionOpener refuses = [](const std::string&) -> std::string { throw std::runtime_error("nameAlreadyExists"); };
  EXPECT_EQ(Message([&] { StartOneDriveUpload(refuses, base, "f5", "/p", "", "http://s"); }), "生成上传错误");
  EXPECT_FALSE(UploadState::Load("f5"));
  for (const char* size : {"-1", "abc", "1e9", "", "inf"}) {
    base.filesize = size;
    EXPECT_EQ(Message([&] { StartOneDriveUpload(open, base, "f6", "/p", "", "http://s"); }), "参数错误") << size;
  }
}

// The part plan: 5 MiB parts rounded up, bounded, and only for whole non-negative sizes.
TEST(PartPlan, CountsAndRefusals) {
  // A part is 5 * 1024 * 1024 = 5242880 bytes, so 5242881 needs a second part for its last byte.
  // The largest size taken is 10000 * 5242880 = 52428800000.
  const std::pair<const char*, std::int64_t> counts[] = {
      {"0", 0}, {"1", 1}, {"5242880", 1}, {"5242881", 2}, {"10485760", 2}, {"10485761", 3}, {"52428800000", 10000}};
  for (auto [size, want] : counts) EXPECT_EQ(PartCount(size), want) << size;
  // The first size would need part 10001 and the last does not fit in 64 bits. "1e9", "inf" and
  // "nan" are texts that a floating-point parser would accept.
  for (const char* bad : {"52428800001", "-1", "abc", "1.5", "1e9", "", "inf", "nan", " 1", "99999999999999999999"})
    EXPECT_EQ(Message([&] { PartCount(bad); }), "参数错误") << bad;

  // The limit is 50 MiB, 50 * 1024 * 1024 = 52428800, and belongs to the range; a negative size
  // does not count as covered.
  EXPECT_TRUE(HashCoversWholeFile(0));
  EXPECT_TRUE(HashCoversWholeFile(52428800));
  EXPECT_FALSE(HashCoversWholeFile(52428801));
  EXPECT_FALSE(HashCoversWholeFile(-1));
}

// The dated key: policy path, local date without leading zeros, ten random characters, the name.
TEST(PartPlan, DatedObjectKey) {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so 4 is May. Noon, with daylight saving left to
  // mktime, keeps the local date on the 9th in any time zone.
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 9;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  const std::string key = DatedObjectKey("pol", "报告 a+b.pdf", false, t);
  EXPECT_TRUE(std::regex_match(key, std::regex("pol/2026/5/9/[0-9a-zA-Z]{10}_报告 a\\+b\\.pdf"))) << key;
  // With the flag set, the space and the plus sign both become "%20"; without it the name goes
  // into the key unchanged.
  const std::string up = DatedObjectKey("pol", "a+b c.txt", true, t);
  EXPECT_TRUE(std::regex_match(up, std::regex("pol/2026/5/9/[0-9a-zA-Z]{10}_a%20b%20c\\.txt"))) << up;
  // Name and time are the same in both calls, so only the random characters keep the two keys
  // apart.
  EXPECT_NE(DatedObjectKey("pol", "x", false, t), DatedObjectKey("pol", "x", false, t));
}

}  // namespace
}  // namespace dravo::files::upload
