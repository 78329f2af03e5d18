// Editor saves on the local drive: the file replaced whole, the row's hash, size and time, the
// "saveeditor" notice, the refusals and the capacity check.
#include <openssl/sha.h>

#include <fstream>
#include <sstream>

#include "tree_fixture.h"

namespace dravo::test::files {
namespace {

namespace fs = std::filesystem;

// Works out the expected content_hash apart from the server. Each byte gives two lower-case
// digits, high half first, so 0x0a becomes "0a" and the 20 digest bytes always make 40 characters.
std::string Sha1Hex(const std::string& s) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Binary mode compares the bytes exactly as stored. A file that can't be opened reads as an empty
// string, so a lost file fails the comparison with its text instead of throwing.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using EditorTest = TreeTest;

TEST_F(EditorTest, LocalSaveReplacesFileAndRow) {
  Add({"d1", "root", "docs", "folder", "/docs"});
  Add({"f1", "d1", "a.txt", "file", "/docs/a.txt", 2, 1, 13});
  // The client must be connected before the save to receive its notice; its folder id "s1" comes
  // back below as syncfolderid because the saved file lies under /docs.
  auto ws = SyncClient({{"s1", "/docs"}});
  const std::string text = "new text\nsecond line";
  auto r = Call("saveeditor", {{"content", text}, {"fileid", "f1"}, {"driveid", "1"}, {"libid", ""}});
  ASSERT_EQ(r, (json{{"status", 1}, {"msg", "保存成功"}}));
  EXPECT_EQ(Slurp(root_ / "docs/a.txt"), text);
  auto row = Row("f1");
  EXPECT_EQ(row["content_hash"], Sha1Hex(text));
  EXPECT_EQ(row["size"], text.size());
  EXPECT_GT(row["updatetime"].get<long long>(), 1000);
  EXPECT_EQ(row["name"], "a.txt");
  EXPECT_EQ(row["path"], "/docs/a.txt");
  // Counts whatever lies in the folder, under any name, so the check needs no knowledge of how a
  // temporary file would be called.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_ / "docs")) ++files;
  EXPECT_EQ(files, 1u);  // no temporary file left beside it
  auto notices = Notices(*ws, 1);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["message"], "saveeditor");
  EXPECT_EQ(notices[0]["data"]["size"], text.size());
  EXPECT_EQ(notices[0]["data"]["content_hash"], Sha1Hex(text));
  EXPECT_EQ(notices[0]["data"]["syncfolderid"], "s1");
}

TEST_F(EditorTest, Refusals) {
  Add({"d1", "root", "docs", "folder", "/docs"});
  Add({"f1", "d1", "a.txt", "file", "/docs/a.txt", 2, 1, 13});
  int http = 0;
  // The drive id is a JSON number here, not a string, which fails as a malformed request with HTTP
  // 400. The cases below are well formed and answer 200 with status -1.
  auto r = Call("saveeditor", {{"content", "x"}, {"fileid", "f1"}, {"driveid", 1}}, &http);
  EXPECT_EQ(http, 400);
  EXPECT_EQ(r["msg"], "数据提交错误");
  struct Case {
    json body;
    const char* msg;
  } cases[] = {
      {{{"content", ""}, {"fileid", "f1"}, {"driveid", "1"}}, "参数错误"},
      {{{"content", "x"}, {"fileid", "f1"}}, "参数错误"},
      {{{"content", "x"}, {"fileid", "f1"}, {"driveid", "99"}}, "获取存储空间失败"},
      {{{"content", "x"}, {"fileid", "d1"}, {"driveid", "1"}}, "获取文件信息失败"},
      {{{"content", "x"}, {"fileid", "nope"}, {"driveid", "1"}}, "获取文件信息失败"},
  };
  for (const auto& tc : cases) {
    r = Call("saveeditor", tc.body, &http);
    EXPECT_EQ(http, 200);
    EXPECT_EQ(r["status"], -1) << tc.body;
    EXPECT_EQ(r["msg"], tc.msg) << tc.body;
  }
  // Growing past the drive's capacity is refused and leaves the file as it was.
  Sql("update dravo_drive set capacity=100, addition=0 where id=1");
  // The file holds 16 bytes and the new text 200, beyond the 100 bytes the drive has with no
  // addition.
  r = Call("saveeditor", {{"content", std::string(200, 'x')}, {"fileid", "f1"}, {"driveid", "1"}});
  EXPECT_EQ(r["msg"], "存储空间容量不足");
  EXPECT_EQ(Slurp(root_ / "docs/a.txt"), "content of a.txt");
  // Five bytes replace sixteen while the same limit is in force.
  r = Call("saveeditor", {{"content", "short"}, {"fileid", "f1"}, {"driveid", "1"}});
  EXPECT_EQ(r["status"], 1) << r;  // shrinking is always allowed
}

}  // namespace
}  // namespace dravo::test::files
