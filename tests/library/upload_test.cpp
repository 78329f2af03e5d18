// Uploads into a local library over HTTP: instant upload copies the content, a chunked upload
// interrupted and resumed through both chunk routes, and the refusals of the completion.
#include <filesystem>
#include <random>

#include "lib_fixture.h"
#include "utils/utils.h"

namespace dravo::test::library {
namespace {

namespace fs = std::filesystem;

std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 gen(seed);
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

class LibUploadTest : public LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    if (IsSkipped()) return;
    Grant(5, 2, 0, 2);  // bob reads and writes in alpha
    Grant(5, 3, 0, 3);  // carol only downloads
    Grant(6, 2, 0, 2);
    AddLib({.file_id = "d1", .parent = "root", .name = "docs", .type = "folder", .path = "/docs"});
    AddLib({.file_id = "f1", .parent = "d1", .name = "a.txt", .type = "file", .path = "/docs/a.txt", .deep = 2});
  }
  json Start(const std::string& who, const std::string& name, const std::string& hash, const std::string& size,
             const std::string& parent = "d1", int* http = nullptr, const std::string& libid = "5") const {
    return As(who, "createfile",
              {{"type", "file"}, {"name", name}, {"libid", libid}, {"p_file_id", parent}, {"filehash", hash},
               {"filesize", size}},
              http);
  }
  json PutChunk(const std::string& who, const std::string& name, const std::string& hash, int index,
                const std::string& body, const std::string& parent = "d1", int* http = nullptr) const {
    const std::string target = "/api/library/putfilechunk?hash=" + hash + "&filename=" + name +
                               "&p_file_id=" + parent + "&libid=5&savename=" + std::to_string(index) +
                               "&len=" + std::to_string(body.size());
    auto r = server_->Request("PUT", target, body, {{"Authorization", "Bearer " + tokens_.at(who)}});
    if (http) *http = r.status;
    return r.Json();
  }
  json FormChunk(const std::string& who, const std::string& name, const std::string& hash, int index,
                 const std::string& body, const std::string& parent = "d1", int* http = nullptr) const {
    const std::string b = "----dravo-boundary";
    std::string form;
    for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"hash", hash}, {"filename", name}, {"p_file_id", parent}, {"libid", "5"}})
      form += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    form += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + std::to_string(index) +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + body + "\r\n--" + b + "--\r\n";
    auto r = server_->Request("POST", "/api/library/uploadchunk", form,
                              {{"Authorization", "Bearer " + tokens_.at(who)},
                               {"Content-Type", "multipart/form-data; boundary=" + b}});
    if (http) *http = r.status;
    return r.Json();
  }
};

// Instant upload: the same content already in the library is copied to the new entry's own place;
// the source stays as it was. A taken name answers without an id, and nothing is written.
TEST_F(LibUploadTest, InstantUploadCopiesTheContent) {
  const std::string content = "content of a.txt";
  Sql("update dravo_libfiles set size=" + std::to_string(content.size()) + " where file_id='f1'");
  auto ws = LibSyncClient("bob", 5, {{"all", ""}});
  auto r = Start("bob", "b.md", "h-f1", std::to_string(content.size()), "root");
  ASSERT_EQ(r["status"], 1) << r;
  EXPECT_EQ(r["msg"], "秒传成功");
  EXPECT_EQ(r["drivetype"], "local");
  auto row = LibRow(r["fileid"]);
  EXPECT_EQ(row["path"], "/b.md");
  EXPECT_EQ(row["deep"], 1);
  EXPECT_EQ(row["uid"], 2);
  EXPECT_EQ(row["file_extension"], "txt");  // the source's
  EXPECT_EQ(ReadFile(LibRoot(5) / "b.md"), content);
  EXPECT_EQ(ReadFile(LibRoot(5) / "docs/a.txt"), content);
  // Each entry owns its content: changing the copy leaves the source alone.
  WriteFile(LibRoot(5) / "b.md", "changed");
  EXPECT_EQ(ReadFile(LibRoot(5) / "docs/a.txt"), content);
  auto n = Notices(*ws, 1);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0]["data"]["path"], "/b.md");
  EXPECT_EQ(n[0]["data"]["libid"], 5);

  EXPECT_EQ(Start("bob", "a.txt", "h-f1", "16"), Ok("文件已存在"));
  // Above 50 MiB the hash is sampled and proves nothing: the bytes are asked for.
  Sql("update dravo_libfiles set size=60000000 where file_id='f1'");
  r = Start("bob", "big.txt", "h-f1", "60000000");
  EXPECT_EQ(r["status"], 2) << r;
  EXPECT_EQ(r["chunkList"], json::array());
  EXPECT_FALSE(fs::exists(LibRoot(5) / "docs/big.txt"));
}

// A chunked upload interrupted and resumed: the start lists what arrived; the file is complete
// byte for byte once every chunk is in, and the staging folder is gone.
TEST_F(LibUploadTest, ChunkedUploadResumes) {
  const size_t kChunk = 5242880;
  const std::string content = Bytes(2 * kChunk + 777, 3);
  const std::string hash = utils::Sha1s(content);
  auto chunk = [&](int i) { return content.substr(static_cast<size_t>(i) * kChunk, kChunk); };
  auto ws = LibSyncClient("bob", 5, {{"docs", "/docs"}});
  const std::string size = std::to_string(content.size());
  auto r = Start("bob", "v.bin", hash, size);
  ASSERT_EQ(r["status"], 2) << r;
  EXPECT_EQ(r, (json{{"status", 2}, {"chunkList", json::array()}, {"drivetype", "local"}}));
  r = FormChunk("bob", "v.bin", hash, 2, chunk(2));
  ASSERT_EQ(r["status"], 1) << r;
  EXPECT_EQ(r["chunkList"], json({"2"}));
  EXPECT_EQ(PutChunk("bob", "v.bin", hash, 0, chunk(0))["status"], 1);
  // Interrupted: a new start lists what is there.
  EXPECT_EQ(Start("bob", "v.bin", hash, size)["chunkList"], json({"0", "2"}));
  const json done = {{"hash", hash}, {"filename", "v.bin"}, {"filesize", size}, {"p_file_id", "d1"}, {"libid", "5"}};
  EXPECT_EQ(As("bob", "complateupload", done), Fail("分片不完整"));
  EXPECT_EQ(PutChunk("bob", "v.bin", hash, 1, chunk(1))["status"], 1);
  r = As("bob", "complateupload", done);
  ASSERT_EQ(r["status"], 1) << r;
  EXPECT_FALSE(r.contains("msg"));
  EXPECT_EQ(ReadFile(LibRoot(5) / "docs/v.bin"), content);
  auto row = LibRow(r["fileid"]);
  EXPECT_EQ(row["size"], static_cast<long long>(content.size()));
  EXPECT_EQ(row["content_hash"], hash);
  EXPECT_EQ(row["libid"], 5);
  EXPECT_EQ(row["path"], "/docs/v.bin");
  EXPECT_EQ(row["deep"], 2);
  auto n = Notices(*ws, 1);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0]["data"]["size"], size);
  // Done once: the same completion again finds nothing to merge.
  EXPECT_EQ(As("bob", "complateupload", done)["status"], -1);
  EXPECT_EQ(ReadFile(LibRoot(5) / "docs/v.bin"), content);
}

// Refusals: whose upload it is, which library, the parent, gaps, the hash, the rights.
TEST_F(LibUploadTest, Refusals) {
  const std::string content = Bytes(3000, 5);
  const std::string hash = utils::Sha1s(content);
  const std::string size = std::to_string(content.size());
  ASSERT_EQ(Start("bob", "r.bin", hash, size)["status"], 2);
  ASSERT_EQ(PutChunk("bob", "r.bin", hash, 0, content)["status"], 1);
  const json done = {{"hash", hash}, {"filename", "r.bin"}, {"filesize", size}, {"p_file_id", "d1"}, {"libid", "5"}};
  auto with = [&](const json& patch) {
    json b = done;
    b.merge_patch(patch);
    return b;
  };
  Grant(5, 4, 0, 2);  // dave may write too, but the staged chunks are bob's
  int http = 0;
  struct Case {
    std::string who;
    json body;
    json want;
  };
  const std::vector<Case> cases = {
      {"dave", done, Fail("文件夹不存在")},                                  // another user's upload
      {"bob", with({{"libid", "6"}}), Fail("获取数据失败")},                 // another library (d1 is not in it)
      {"bob", with({{"p_file_id", "nope"}}), Fail("获取数据失败")},          // a bogus parent
      {"bob", with({{"p_file_id", "f1"}}), Fail("获取数据失败")},            // a file is no parent
      {"bob", with({{"hash", std::string(40, 'e')}}), Fail("文件夹不存在")},  // another upload's staging
      {"bob", with({{"filesize", "-1"}}), Fail("参数错误")},
      {"bob", with({{"filesize", "abc"}}), Fail("参数错误")},
      {"bob", with({{"filename", "a/b"}}), Fail("不能包含特殊字符")},
      {"bob", with({{"p_file_id", "../x"}}), Fail("参数错误")},
      {"bob", with({{"hash", nullptr}}), Fail("参数错误")},
      {"carol", done, Refused()},
  };
  for (const auto& k : cases) EXPECT_EQ(As(k.who, "complateupload", k.body), k.want) << k.body;
  EXPECT_EQ(As("carol", "complateupload", done, &http), Refused());
  EXPECT_EQ(http, 403);
  // A wrong hash: the staged bytes differ from what was declared.
  const std::string other = Bytes(3000, 6);
  ASSERT_EQ(PutChunk("bob", "w.bin", hash, 0, other)["status"], 1);
  EXPECT_EQ(As("bob", "complateupload", with({{"filename", "w.bin"}})), Fail("文件校验失败"));
  EXPECT_FALSE(fs::exists(LibRoot(5) / "docs/w.bin"));
  // A size other than the staged one (the staging starts afresh then).
  ASSERT_EQ(PutChunk("bob", "s.bin", hash, 0, content)["status"], 1);
  EXPECT_EQ(As("bob", "complateupload", with({{"filename", "s.bin"}, {"filesize", "2999"}})), Fail("文件大小不一致"));
  EXPECT_FALSE(fs::exists(LibRoot(5) / "docs/s.bin"));
  // A gap: chunk 1 never came.
  ASSERT_EQ(PutChunk("bob", "g.bin", hash, 0, content.substr(0, 1000))["status"], 1);
  ASSERT_EQ(PutChunk("bob", "g.bin", hash, 2, content.substr(2000))["status"], 1);
  EXPECT_EQ(As("bob", "complateupload", with({{"filename", "g.bin"}})), Fail("分片不完整"));
  // Starts and chunks: the bogus parent, the rights of each route.
  EXPECT_EQ(Start("bob", "x.bin", hash, size, "nope"), Fail("获取数据失败"));
  EXPECT_EQ(Start("bob", "x.bin", hash, size, "d1", nullptr, "6"), Fail("获取数据失败"));
  EXPECT_EQ(Start("bob", "trash", hash, size, "root"), Fail("名称不能为trash"));
  EXPECT_EQ(Start("bob", "x.bin", hash, "-5"), Fail("参数错误"));
  EXPECT_EQ(Start("carol", "x.bin", hash, size, "d1", &http), Refused());
  EXPECT_EQ(http, 403);
  EXPECT_EQ(FormChunk("carol", "x.bin", hash, 0, "x", "d1", &http), Refused());
  EXPECT_EQ(http, 403);
  EXPECT_EQ(PutChunk("carol", "x.bin", hash, 0, "x", "d1", &http)["status"], 403);
  EXPECT_EQ(FormChunk("bob", "x.bin", hash, 0, "x", "nope"), Fail("获取数据失败"));
  // Nothing of the refused requests reached the library's folder; the original upload still completes.
  auto r = As("bob", "complateupload", done);
  ASSERT_EQ(r["status"], 1) << r;
  EXPECT_EQ(ReadFile(LibRoot(5) / "docs/r.bin"), content);
  EXPECT_EQ(Rows("select id from dravo_libfiles where libid=5").size(), 3u);
}

}  // namespace
}  // namespace dravo::test::library
