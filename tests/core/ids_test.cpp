/*
 * Checks file hashing, id generation, random strings and the small text, path and list helpers by
 * calling them and comparing results. Expected file hashes come from two other sources: the
 * sha1sum program for whole-file hashing and a slow reference that reads every block for the
 * sampled form. Sparse files stand in for large inputs, and the process's own read counter shows
 * how much a hash really reads. Much of the rest is tables of input and expected result, with the
 * input printed on failure.
 */
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "router/referer.h"
#include "settings/config.h"
#include "support/support.h"
#include "utils/subprocess.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace utils = dravo::utils;
namespace utils = dravo::utils;
namespace router = dravo::router;
using dravo::test::TempDir;

namespace {

// The block length in bytes, 5 * 1024 * 1024. Ten blocks make exactly 52428800, the largest size
// still hashed whole.
constexpr int64_t kB = 5242880;

// The content hash as the clients compute it: read every block and feed the first and last whole,
// six bytes of every other.
std::string ReferenceSampledSha1(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(0, std::ios::end);
  const int64_t size = in.tellg();
  in.seekg(0);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  // Rounds up so that a partial tail counts as a block: 11 * kB + 3 bytes give 12 blocks, the last
  // one 3 bytes long. An empty file gives 0 and the loop does not run.
  const int64_t n = (size + kB - 1) / kB;
  std::vector<char> buf(kB);
  for (int64_t b = 0; b < n; ++b) {
    in.read(buf.data(), kB);
    const auto got = in.gcount();
    // The last block may be short, so only the bytes actually read are fed. A one-block file meets
    // both conditions but is still fed once.
    if (b == 0 || b == n - 1) {
      EVP_DigestUpdate(ctx, buf.data(), got);
    } else {
      // Two bytes each from the start, the middle and the end of the block. Blocks that get here
      // are never the last, so the buffer is full up to kB - 1.
      for (int64_t at : {int64_t{0}, kB / 2, kB - 2}) EVP_DigestUpdate(ctx, buf.data() + at, 2);
    }
  }
  unsigned char out[20];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
  char hex[41];
  // Each call writes two digits and a terminator that the next call overwrites; the last
  // terminator lands in hex[40], hence 41 characters.
  for (int i = 0; i < 20; ++i) std::snprintf(hex + 2 * i, 3, "%02x", out[i]);
  return hex;
}

std::string Sha1sum(const std::string& path) {
  auto r = utils::RunProgram({"sha1sum", path}, std::chrono::seconds(60), "");
  // sha1sum prints the 40 hex digits first and the file name after them.
  return r.out.substr(0, 40);
}

// A sparse file of `size` bytes with a few marked bytes at the sample offsets and elsewhere.
void MakeSparse(const std::string& path, int64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // ASSERT macros return from the function they stand in, so this helper must return void; a
  // failure ends the helper but not the calling test.
  ASSERT_GE(fd, 0);
  // Growing the file this way leaves holes that read as zeros, so even 1 GiB takes up little disk
  // space.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  // In the second block the marks at kB + 1, kB + kB / 2 and 2 * kB - 1 fall on sampled bytes,
  // while 3 * kB + 7 falls on one that sampling skips.
  const int64_t marks[] = {0, 1, kB + 1, kB + kB / 2, 2 * kB - 1, 3 * kB + 7, size - 1, size / 2};
  for (int64_t at : marks) {
    // Without this check a small file would grow, since writing past the end extends it. For size
    // 0 every mark is skipped, size - 1 being -1.
    if (at < 0 || at >= size) continue;
    char c = static_cast<char>('a' + at % 26);
    ASSERT_EQ(::pwrite(fd, &c, 1, at), 1);
  }
  ::close(fd);
}

// rchar counts the bytes the whole process has got through read calls, cached data included, so
// only the difference between two readings means anything. The result is -1 if the counter can't
// be read.
int64_t BytesReadByProcess() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

// Up to 50 MiB the whole file is hashed (as sha1sum does); above it the sampling rule applies.
TEST(GetSha1, WholeBelowLimitSampledAbove) {
  TempDir dir("dravo-sha1");
  // The sizes lie on both sides of the limit: one byte past ten full blocks is enough to switch to
  // sampling.
  struct Case {
    int64_t size;
    bool whole;
  } cases[] = {{0, true}, {1000, true}, {52428800, true}, {52428801, false}, {11 * kB + 3, false}};
  for (const auto& tc : cases) {
    const std::string path = dir.str() + "/f" + std::to_string(tc.size);
    MakeSparse(path, tc.size);
    utils::Error err;
    const std::string got = utils::GetSha1(path, &err);
    ASSERT_FALSE(err) << *err;
    if (tc.whole) {
      EXPECT_EQ(got, Sha1sum(path)) << tc.size;
    } else {
      EXPECT_NE(got, Sha1sum(path)) << tc.size;
      EXPECT_EQ(got, ReferenceSampledSha1(path)) << tc.size;
    }
  }
  // The SHA-1 of empty input. This line and the next use files the loop has left in the folder.
  EXPECT_EQ(utils::GetSha1(dir.str() + "/f0"), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // FileSha1 hashes the whole content even above the limit, where GetSha1 samples.
  EXPECT_EQ(utils::FileSha1(dir.str() + "/f52428801"), Sha1sum(dir.str() + "/f52428801"));

  utils::Error err;
  EXPECT_EQ(utils::GetSha1(dir.str() + "/missing", &err), "");
  EXPECT_TRUE(err.has_value());
}

// A 1 GiB file: the hash follows the rule and reads only the first and last block and the samples.
TEST(GetSha1, BigFileReadsOnlySamples) {
  TempDir dir("dravo-sha1big");
  const std::string path = dir.str() + "/big";
  const int64_t size = int64_t{1} << 30;
  MakeSparse(path, size);
  const int64_t before = BytesReadByProcess();
  const std::string got = utils::GetSha1(path);
  const int64_t read = BytesReadByProcess() - before;
  // 1 GiB is 204.8 blocks, so 205 at six bytes each bound the samples; 4096 leaves room for small
  // reads in between, such as reading the counter itself. The total is about 1% of the file.
  EXPECT_LE(read, 2 * kB + 6 * 205 + 4096) << "bytes read";
  // The reference reads the whole file, so it has to run after the second counter reading.
  EXPECT_EQ(got, ReferenceSampledSha1(path));
}

// Snowflake ids of one node never repeat and are unique across threads; bad nodes are refused.
TEST(Identifiers, SnowflakesAndUUIDs) {
  std::set<std::string> seen;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Ids are gathered per thread and merged under the lock once, so the GetUUID calls can
      // overlap instead of being serialised by the mutex.
      std::vector<std::string> local;
      for (int i = 0; i < 5000; ++i) local.push_back(utils::GetUUID(7));
      std::lock_guard lock(mu);
      seen.insert(local.begin(), local.end());
    });
  }
  for (auto& th : threads) th.join();
  // The set drops duplicates, so a single repeated id among the 4 * 5000 would make it smaller.
  EXPECT_EQ(seen.size(), 20000u);
  const std::string id = *seen.begin();
  EXPECT_EQ(id.size(), 40u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  const int64_t sn = std::stoll(utils::GetSn(1019));
  // The node number takes the ten bits above the lowest twelve; 1019 comes back only if shift and
  // mask match that layout.
  EXPECT_EQ((sn >> 12) & 1023, 1019);
  EXPECT_GT(sn >> 22, 0);
  for (int64_t bad : {-1, 1024}) {
    utils::Error err;
    EXPECT_EQ(utils::GetUUID(bad, &err), "");
    EXPECT_EQ(err, "Node number must be between 0 and 1023");
  }
}

// Random secrets: lengths, alphabets and ranges.
TEST(Random, ShapesAndRanges) {
  const std::string s = utils::GetRandomString(64);
  EXPECT_EQ(s.size(), 64u);
  EXPECT_EQ(s.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
            std::string::npos);
  EXPECT_NE(utils::GetRandomString(32), utils::GetRandomString(32));
  // Longer than one read of the source, and every character of the alphabet comes up.
  const std::string many = utils::GetRandomString(20000);
  EXPECT_EQ(many.size(), 20000u);
  // 10 digits and 2 * 26 letters make 62. An even draw gives each about 322 hits in 20000, so a
  // missing one is no accident.
  EXPECT_EQ(std::set<char>(many.begin(), many.end()).size(), 62u);
  const std::string guid = utils::CreateGUID();
  // 32 bytes in padded Base64 give 44 characters with one '=' at the end; the URL-safe alphabet
  // has no '+' or '/'.
  EXPECT_EQ(guid.size(), 44u);
  EXPECT_EQ(guid.back(), '=');
  EXPECT_EQ(guid.find_first_of("+/"), std::string::npos);
  EXPECT_EQ(utils::RandString(10).size(), 10u);
  // Asking for more than 44 characters yields 44, so callers can't rely on getting the length they
  // ask for.
  EXPECT_EQ(utils::RandString(100).size(), 44u);
  std::set<int64_t> values;
  for (int i = 0; i < 2000; ++i) {
    // The upper bound is excluded: only 1, 2 and 3 may come up, and the set's size shows that each
    // does.
    int64_t v = utils::RandInt64(1, 4);
    ASSERT_GE(v, 1);
    ASSERT_LT(v, 4);
    values.insert(v);
  }
  EXPECT_EQ(values.size(), 3u);
}

// Category lookup ignores case but content type lookup does not: "JPG" is an image yet gets the
// default type. The two are also independent, as "jpe" has a content type but no category of its
// own.
TEST(Categories, ByExtension) {
  struct Case {
    const char *ext, *category, *album, *type;
  } cases[] = {
      {"JPG", "images", "image", "application/octet-stream"},
      {"jpg", "images", "image", "image/jpeg"},
      {"ogg", "video", "video", "application/octet-stream"},
      {"mp4", "video", "video", "video/mp4"},
      {"mp3", "audio", "image", "audio/mp3"},
      {"pdf", "doc", "image", "application/pdf"},
      {"", "others", "image", "application/octet-stream"},
      {"exe", "others", "image", "application/octet-stream"},
      {"jpe", "others", "image", "image/jpeg"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(utils::GetCategory(tc.ext), tc.category) << tc.ext;
    EXPECT_EQ(utils::GetAlbumCategory(tc.ext), tc.album) << tc.ext;
    EXPECT_EQ(utils::GetContentType(tc.ext), tc.type) << tc.ext;
  }
}

TEST(Checks, ExtensionListAndFileNames) {
  const std::vector<std::string> list = {"jpg", "png"};
  // Only a dot in the last path element counts, so "a.b/c" has no extension, and a trailing dot
  // leaves an empty one. A backslash separates folders too.
  struct {
    const char* name;
    bool in;
  } ext_cases[] = {{"a/b.JPG", true}, {"x.png", true}, {"a.b/c", false}, {"a.jpg.", false},
                   {"a\\b.jpg", true}, {"jpg", false}, {"a.jpeg", false}};
  for (const auto& tc : ext_cases) EXPECT_EQ(utils::InExtensionList(list, tc.name), tc.in) << tc.name;

  struct {
    // A std::string, not a C string, so that the name with an embedded NUL keeps its 8 bytes.
    std::string name;
    bool ok;
  } name_cases[] = {{"report.txt", true}, {"a:b", false}, {"trail ", false}, {std::string(256, 'a'), false},
                    {std::string(255, 'a'), true}, {"", false}, {".", false}, {"..", false},
                    {"...", true}, {"a/b", false}, {"a\\b", false}, {"q?", false}, {"中文.doc", true},
                    {"a\r\nSet-Cookie: x=1", false}, {"line\nbreak", false}, {std::string("nul\0.txt", 8), false},
                    {"tab\there", true}};
  for (const auto& tc : name_cases) EXPECT_EQ(utils::ValidateFileName(tc.name), tc.ok) << tc.name;
}

TEST(Checks, VersionsPatternsAndJoins) {
  // True means the second version is newer. Absent parts count as zero, so "2.6" equals "2.6.0".
  struct {
    const char *a, *b;
    bool newer;
  } versions[] = {{"2.5.10", "2.6.1", true}, {"2.6.1", "2.6.1", false}, {"", "2.0.5", true},
                  {"2.6", "2.6.0", false}, {"2.6.1", "2.5.10", false}, {"x.1", "0.2", true}};
  for (const auto& tc : versions) EXPECT_EQ(utils::CheckVersion(tc.a, tc.b), tc.newer) << tc.a << " " << tc.b;

  // Pairs come out sorted by key, and the last flag decides whether empty values such as c are
  // kept.
  EXPECT_EQ(utils::JoinStringsInASCII({{"b", "2"}, {"a", "1"}, {"c", ""}}, "&", false, false), "a=1&b=2");
  EXPECT_EQ(utils::JoinStringsInASCII({{"b", "2"}, {"a", "1"}, {"c", ""}}, "&", false, true), "a=1&b=2&c=");
  // With the first flag set only the values are joined, and the listed key is left out: "1" and
  // "2" give "12".
  EXPECT_EQ(utils::JoinStringsInASCII({{"b", "2"}, {"a", "1"}, {"sign", "x"}}, "", true, false, {"sign"}), "12");

  EXPECT_TRUE(utils::IsMobileStrict("13812345678"));
  EXPECT_TRUE(utils::IsMobileStrict("14,12345678"));  // the class "[5,7]" admits a comma
  EXPECT_FALSE(utils::IsMobileStrict("15412345678"));
  EXPECT_FALSE(utils::IsMobileStrict("16612345678"));
  EXPECT_TRUE(utils::IsMobile("16612345678"));
  EXPECT_TRUE(utils::IsMobile("1991234567890"));  // no "$" on the last alternatives
  EXPECT_FALSE(utils::IsMobile("1381234567"));
  // An address anywhere in the text is enough; the whole string need not be one.
  EXPECT_TRUE(utils::IsEmail("say a.b@c.d.com please"));
  EXPECT_FALSE(utils::IsEmail("a@b"));

  EXPECT_TRUE(utils::IsEmpty(std::string()));
  EXPECT_TRUE(utils::IsEmpty(0));
  EXPECT_FALSE(utils::IsEmpty(std::string("0")));
  EXPECT_TRUE(utils::IsEmpty(std::optional<std::string>()));
  const std::string* null_text = nullptr;
  EXPECT_TRUE(utils::IsEmpty(null_text));
  EXPECT_TRUE(utils::IsEmpty(std::vector<int>{}));

  EXPECT_EQ(utils::Md5Str("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(utils::Sha1s("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // The result is 20 raw bytes, not 40 hex digits.
  EXPECT_EQ(utils::HmacSha1("key", "The quick brown fox jumps over the lazy dog").size(), 20u);
  EXPECT_EQ(utils::HmacSha1("", ""),
            std::string("\xfb\xdb\x1d\x1b\x18\xaa\x6c\x08\x32\x4b\x7d\x64\xb7\x1f\xb7\x63\x70\x69\x0e\x1d", 20));
}

TEST(Checks, RefererPathsAndLists) {
  dravo::settings::RefererConfig r;
  EXPECT_TRUE(router::CheckReferer(r, "http://evil.com/"));  // off
  r.open = true;
  r.referers = {"a.com", "b.com:8080"};
  EXPECT_FALSE(router::CheckReferer(r, ""));
  r.canempty = true;
  // The host must equal an entry, port included: "b.com:8080" does not admit plain b.com. A user
  // part is ignored, but an address without a scheme is refused.
  struct {
    const char* address;
    bool ok;
  } cases[] = {{"", true}, {"http://a.com/x?y", true}, {"https://b.com:8080", true},
               {"http://b.com/", false}, {"http://a.com.evil.net/", false}, {"http://user@a.com/", true},
               {"a.com", false}, {"http://a.com\n/", false}};
  for (const auto& tc : cases) EXPECT_EQ(router::CheckReferer(r, tc.address), tc.ok) << tc.address;

  EXPECT_EQ(utils::GetDomainURL("", "h:3030"), "http://h:3030");
  EXPECT_EQ(utils::GetDomainURL("https", "h"), "https://h");

  struct {
    const char *path, *dir, *name;
  } paths[] = {{"a/b/c", "a/b", "c"}, {"/a", "", "a"}, {"a", "", "a"}, {"a/b/", "a", "b"},
               {"", "", ""}, {"/a/b", "/a", "b"}};
  for (const auto& tc : paths) {
    EXPECT_EQ(utils::GetDir(tc.path), tc.dir) << tc.path;
    EXPECT_EQ(utils::GetFileName(tc.path), tc.name) << tc.path;
  }
  // The first occurrence of each value stays in its place.
  EXPECT_EQ(utils::RemoveRep({"b", "a", "b", "c", "a"}), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(utils::IntSliceToString({1, 22, 3}), "1,22,3");
  EXPECT_EQ(utils::Difference({1, 2, 3, 4}, {4, 2}), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(utils::Intersection({1, 2, 3, 4}, {4, 2}), (std::vector<int64_t>{2, 4}));
}

}  // namespace
