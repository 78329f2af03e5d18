// Uploads over HTTP against the built server: instant upload, a chunked local upload interrupted
// and resumed, the refusals, a presigned multipart upload to moto, the Upyun form against its
// stand-in, and new empty files.
#include <random>
#include <set>
#include <thread>

#include "../files/tree_fixture.h"
#include "../objstore/peers.h"
#include "../objstore/standin.h"
#include "../onedrive/graph_standin.h"
#include "drive/s3/client.h"
#include "drive/s3/digest.h"
#include "drive/s3/transport.h"
#include "drive/upyun/upyun.h"
#include "support/moto_bucket.h"
#include "utils/utils.h"

namespace dravo::test::files {
namespace {

namespace s3c = drive::s3;

std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 gen(seed);
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

class UploadTest : public TreeTest {
 protected:
  json Start(const std::string& name, const std::string& hash, const std::string& size, int drive = 1,
             const std::string& parent = "root", int* http = nullptr) const {
    return Call("create", {{"type", "file"}, {"name", name}, {"driveid", std::to_string(drive)},
                           {"p_file_id", parent}, {"filehash", hash}, {"filesize", size}},
                http);
  }
  // A raw chunk, as the browser sends it.
  json PutChunk(const std::string& name, const std::string& hash, int index, const std::string& body,
                int* http = nullptr, const std::string& savename = "", const std::string& parent = "root") const {
    const std::string target = "/api/file/putfilechunk?hash=" + hash + "&filename=" + name + "&p_file_id=" + parent +
                               "&driveid=1&savename=" + (savename.empty() ? std::to_string(index) : savename) +
                               "&len=" + std::to_string(body.size()) + "&md5name=" + utils::Md5(name);
    auto r = server_->Request("PUT", target, body, {{"Authorization", "Bearer " + token_}});
    if (http) *http = r.status;
    return r.Json();
  }
  // A chunk through the multipart form route.
  json FormChunk(const std::string& name, const std::string& hash, int index, const std::string& body,
                 const std::string& parent = "root") const {
    const std::string b = "----dravo-boundary";
    std::string form;
    for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"hash", hash}, {"filename", name}, {"p_file_id", parent}, {"driveid", "1"}})
      form += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    form += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + std::to_string(index) +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + body + "\r\n--" + b + "--\r\n";
    auto r = server_->Request("POST", "/api/file/uploadchunkv2", form,
                              {{"Authorization", "Bearer " + token_},
                               {"Content-Type", "multipart/form-data; boundary=" + b}});
    return r.Json();
  }
  json Complete(const json& body, int* http = nullptr) const { return Call("complateuploadv2", body, http); }
};

// Instant upload: a start whose hash (over the whole file) matches a file of the drive writes the
// row at once with the source's content columns; a hash of a larger file (sampled) never does.
TEST_F(UploadTest, InstantUploadOnlyOnWholeFileHashes) {
  const std::string content = "content of b.md";
  Add({.file_id = "src", .parent = "root", .name = "b.md", .type = "file", .path = "/b.md",
       .size = static_cast<long long>(content.size()), .hash = "H1"});
  auto ws = SyncClient({{"sync-root", ""}});
  auto r = Start("a.txt", "H1", std::to_string(content.size()));
  EXPECT_EQ(r["status"], 1) << r;
  EXPECT_EQ(r["msg"], "秒传成功");
  EXPECT_EQ(r["drivetype"], "local");
  auto row = Row(r["fileid"]);
  EXPECT_EQ(row["name"], "a.txt");
  EXPECT_EQ(row["file_extension"], "md");
  EXPECT_EQ(row["content_hash"], "H1");
  EXPECT_EQ(row["path"], "/a.txt");
  EXPECT_EQ(ReadFile(root_ / "a.txt"), content);
  auto notices = Notices(*ws, 1);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["message"], "download");
  EXPECT_EQ(notices[0]["data"]["path"], "/a.txt");

  // Above 50 MiB the hash is sampled: the same hash is no proof of the same content.
  Sql("update dravo_files set size=60000000 where file_id='src'");
  r = Start("c.txt", "H1", "60000000");
  EXPECT_EQ(r["status"], 2) << r;
  EXPECT_EQ(r["chunkList"], json::array());
  // The name is taken: the start answers with the entry.
  r = Start("a.txt", "H1", "15");
  EXPECT_EQ(r["msg"], "文件已存在");
  EXPECT_EQ(r["fileid"], row["file_id"]);
}

// A chunked upload interrupted and resumed: the start lists what arrived, the completion refuses
// while a chunk is missing, and the file is right byte for byte once every chunk is in.
TEST_F(UploadTest, ChunkedUploadResumesFromTheChunkList) {
  const std::string content = Bytes(3 * 5242880 + 1000, 1);
  const std::string hash = utils::Sha1s(content);
  auto chunk = [&](int i) { return content.substr(static_cast<size_t>(i) * 5242880, 5242880); };
  Add({.file_id = "d1", .parent = "root", .name = "docs", .type = "folder", .path = "/docs"});
  auto ws = SyncClient({{"sync-docs", "/docs"}});
  auto start = [&] { return Call("create", {{"type", "file"}, {"name", "v.bin"}, {"driveid", "1"}, {"p_file_id", "d1"},
                                            {"filehash", hash}, {"filesize", std::to_string(content.size())}}); };
  auto r = start();
  ASSERT_EQ(r["status"], 2) << r;
  EXPECT_EQ(r["chunkList"], json::array());
  for (int i : {0, 2}) EXPECT_EQ(PutChunk("v.bin", hash, i, chunk(i), nullptr, "", "d1")["status"], 1);
  EXPECT_EQ(start()["chunkList"], json({"0", "2"}));
  json done = {{"hash", hash}, {"filename", "v.bin"}, {"filesize", std::to_string(content.size())},
               {"p_file_id", "d1"}, {"driveid", "1"}};
  EXPECT_EQ(Complete(done)["msg"], "分片不完整");
  r = FormChunk("v.bin", hash, 1, chunk(1));
  EXPECT_EQ(r["status"], 1) << r;
  // The form route for "root" is another upload; the one of "docs" continues by the raw route.
  EXPECT_EQ(PutChunk("v.bin", hash, 1, chunk(1), nullptr, "", "d1")["status"], 1);
  EXPECT_EQ(PutChunk("v.bin", hash, 3, chunk(3), nullptr, "", "d1")["status"], 1);
  r = Complete(done);
  ASSERT_EQ(r["status"], 1) << r;
  EXPECT_EQ(ReadFile(root_ / "docs" / "v.bin"), content);
  auto row = Row(r["fileid"]);
  EXPECT_EQ(row["size"], static_cast<long long>(content.size()));
  EXPECT_EQ(row["content_hash"], hash);
  EXPECT_EQ(row["path"], "/docs/v.bin");
  EXPECT_EQ(row["deep"], 2);
  auto notices = Notices(*ws, 1);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["data"]["path"], "/docs/v.bin");
  // The notice passes on the client's size text.
  EXPECT_EQ(notices[0]["data"]["size"], std::to_string(content.size()));
  // Completed once: a repeated completion finds no upload (once the staging folder is gone) or
  // refuses to replace the file.
  r = Complete(done);
  EXPECT_EQ(r["status"], -1);
}

// The capacity holds whatever the start announced: chunks beyond the drive's free capacity are
// refused on both chunk routes (bodies below the size the server reads away, so the connection
// stays), and the completion checks the assembled size again (here the
// drive shrank after the chunks were in), leaving neither file nor row.
TEST_F(UploadTest, CapacityHoldsAgainstTheRealSize) {
  Sql("update dravo_drive set capacity=500000, addition=0 where id=1");
  const std::string content = Bytes(300000, 7);
  const std::string hash = utils::Sha1s(content);
  ASSERT_EQ(Start("q.bin", hash, "1")["status"], 2);
  int http = 0;
  auto r = PutChunk("q.bin", hash, 0, Bytes(900000, 8), &http);
  EXPECT_EQ(http, 203);
  EXPECT_EQ(r["msg"], "存储空间容量不足");
  EXPECT_EQ(FormChunk("q.bin", hash, 0, Bytes(900000, 8))["msg"], "存储空间容量不足");
  ASSERT_EQ(PutChunk("q.bin", hash, 0, content)["status"], 1);
  // What is staged counts: a second chunk of the same size no longer fits.
  r = PutChunk("q.bin", hash, 1, content, &http);
  EXPECT_EQ(http, 203);
  EXPECT_EQ(r["msg"], "存储空间容量不足");

  Sql("update dravo_drive set capacity=250000 where id=1");
  json done = {{"hash", hash}, {"filename", "q.bin"}, {"filesize", std::to_string(content.size())},
               {"p_file_id", "root"}, {"driveid", "1"}};
  r = Complete(done);
  EXPECT_EQ(r["status"], -1);
  EXPECT_EQ(r["msg"], "存储空间容量不足");
  EXPECT_FALSE(std::filesystem::exists(root_ / "q.bin"));
  EXPECT_EQ(Rows("select file_id from dravo_files where name='q.bin'"), json::array());
  Sql("update dravo_drive set capacity=500000 where id=1");
  r = Complete(done);
  EXPECT_EQ(r["status"], 1) << r;
  EXPECT_EQ(ReadFile(root_ / "q.bin"), content);
}

// The trash folder's name is no entry's, whatever road would make it: a chunked upload completed
// as "trash" (at the top or deeper) and a rename to it are refused before anything reaches the
// disk, and deleting to the trash keeps working.
TEST_F(UploadTest, NameRuleOnEveryRoadThatMakesAnEntry) {
  Add({.file_id = "d1", .parent = "root", .name = "docs", .type = "folder", .path = "/docs"});
  Add({.file_id = "f1", .parent = "d1", .name = "a.txt", .type = "file", .path = "/docs/a.txt", .deep = 2});
  const std::string content = "bytes of trash";
  const std::string hash = utils::Sha1s(content);
  for (const std::string parent : {"root", "d1"}) {
    SCOPED_TRACE(parent);
    ASSERT_EQ(PutChunk("trash", hash, 0, content, nullptr, "", parent)["status"], 1);
    EXPECT_EQ(Complete({{"hash", hash}, {"filename", "trash"}, {"filesize", std::to_string(content.size())},
                        {"p_file_id", parent}, {"driveid", "1"}}),
              (json{{"status", -1}, {"msg", "名称不能为trash"}}));
  }
  EXPECT_EQ(Call("rename", {{"name", "trash"}, {"driveid", "1"}, {"fileid", "f1"}}),
            (json{{"status", -1}, {"msg", "名称不能为trash"}}));
  EXPECT_EQ(Rows("select count(*) as n from dravo_files where name='trash'")[0]["n"], 0);
  EXPECT_FALSE(std::filesystem::exists(root_ / "trash"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "docs/trash"));
  EXPECT_EQ(Call("delete", {{"fileids", {"f1"}}, {"driveid", "1"}}), (json{{"status", 1}, {"msg", "删除成功"}}));
  EXPECT_TRUE(std::filesystem::exists(root_ / "trash/a.txt"));
}

// Names longer than the disks take (255 bytes of UTF-8) are refused with one text of our own on
// every road that makes or renames an entry, before anything is written; 255 bytes are taken.
TEST_F(UploadTest, NamesOverTheDiskLimitAreRefused) {
  Add({.file_id = "f1", .parent = "root", .name = "a.txt", .type = "file", .path = "/a.txt"});
  std::string fits;
  for (int i = 0; i < 85; ++i) fits += "名";  // 255 bytes
  const std::string over = fits + "x";
  const std::string bare(253, 'n');  // "addnewfile" adds ".md": 256 bytes
  struct Case {
    const char* what;
    const char* route;
    json body;
  } cases[] = {
      {"new folder", "create", {{"type", "folder"}, {"name", over}, {"driveid", "1"}, {"p_file_id", "root"}}},
      {"upload start", "create", {{"type", "file"}, {"name", over}, {"driveid", "1"}, {"p_file_id", "root"},
                                  {"filehash", "h"}, {"filesize", "1"}}},
      {"completion", "complateuploadv2", {{"hash", "h"}, {"filename", over}, {"filesize", "1"}, {"p_file_id", "root"},
                                          {"driveid", "1"}}},
      {"new file", "addnewfile", {{"name", bare}, {"p_file_id", "root"}, {"driveid", "1"}}},
      {"rename", "rename", {{"name", over}, {"driveid", "1"}, {"fileid", "f1"}}},
  };
  auto listing = [&] {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root_, ec)) names.insert(e.path().filename().string());
    return names;
  };
  const auto before = listing();
  for (const auto& c : cases) {
    auto r = Call(c.route, c.body);
    EXPECT_EQ(r, (json{{"status", -1}, {"msg", "名称过长"}})) << c.what;
  }
  EXPECT_EQ(Row("f1")["name"], "a.txt");
  EXPECT_EQ(listing(), before);
  auto made = Call("create", {{"type", "folder"}, {"name", fits}, {"driveid", "1"}, {"p_file_id", "root"}});
  EXPECT_EQ(made["status"], 1) << made;
  EXPECT_TRUE(std::filesystem::is_directory(root_ / fits));
}

// Every refusal of the start, the chunk routes and the completion, with its status.
TEST_F(UploadTest, Refusals) {
  Add({.file_id = "f1", .parent = "root", .name = "a.txt", .type = "file", .path = "/a.txt"});
  Sql("update dravo_drive set capacity=1000, addition=0 where id=1");
  Sql("insert into dravo_users (id,username,email,password,regtime,status) values (2,'u2','u2@x','p',0,1)");
  Sql("insert into dravo_drive (id,uid,ployid,name,type,capacity) values (5,2,1,'theirs','local',1000000)");
  struct Case {
    const char* what;
    json body;
    int http;
    const char* msg;
  } cases[] = {
      {"slash", {{"type", "file"}, {"name", "a/b"}, {"driveid", "1"}, {"p_file_id", "root"}}, 200, "不能包含特殊字符"},
      {"dots", {{"type", "folder"}, {"name", ".."}, {"driveid", "1"}, {"p_file_id", "root"}}, 200, "不能包含特殊字符"},
      {"trash", {{"type", "folder"}, {"name", "trash"}, {"driveid", "1"}, {"p_file_id", "root"}}, 200, "名称不能为trash"},
      {"no name", {{"type", "file"}, {"name", ""}, {"driveid", "1"}, {"p_file_id", "root"}}, 200, "参数错误"},
      {"number size", {{"type", "file"}, {"name", "n"}, {"driveid", "1"}, {"p_file_id", "root"}, {"filesize", 100}},
       400, "数据提交错误"},
      {"negative size", {{"type", "file"}, {"name", "n"}, {"driveid", "1"}, {"p_file_id", "root"},
                         {"filehash", "h"}, {"filesize", "-1"}}, 200, "参数错误"},
      {"no hash", {{"type", "file"}, {"name", "n"}, {"driveid", "1"}, {"p_file_id", "root"}, {"filesize", "1"}},
       200, "参数错误"},
      {"capacity", {{"type", "file"}, {"name", "n"}, {"driveid", "1"}, {"p_file_id", "root"}, {"filehash", "h"},
                    {"filesize", "1001"}}, 200, "存储空间容量不足"},
      {"another user's drive", {{"type", "file"}, {"name", "n"}, {"driveid", "5"}, {"p_file_id", "root"},
                                {"filehash", "h"}, {"filesize", "1"}}, 200, "获取存储空间失败"},
      {"parent is a file", {{"type", "file"}, {"name", "n"}, {"driveid", "1"}, {"p_file_id", "f1"},
                            {"filehash", "h"}, {"filesize", "1"}}, 200, "获取数据失败"},
      {"other type", {{"type", "link"}, {"name", "n"}, {"driveid", "1"}, {"p_file_id", "root"}}, 200, "其他类型暂不支持"},
      {"completion with a number size", {{"hash", "h"}, {"filename", "n"}, {"filesize", 1}, {"p_file_id", "root"},
                                         {"driveid", "1"}}, 200, "参数错误"},
      {"completion without chunks", {{"hash", "h"}, {"filename", "n"}, {"filesize", "1"}, {"p_file_id", "root"},
                                     {"driveid", "1"}}, 200, "文件夹不存在"},
  };
  for (const auto& c : cases) {
    int http = 0;
    const bool completion = c.body.contains("hash");
    auto r = Call(completion ? "complateuploadv2" : "create", c.body, &http);
    EXPECT_EQ(http, c.http) << c.what;
    EXPECT_EQ(r["status"], -1) << c.what;
    EXPECT_EQ(r["msg"], c.msg) << c.what << " " << r;
  }
  // A full drive still takes a file that fills it exactly.
  EXPECT_EQ(Start("fits.bin", "hfits", "1000 ")["msg"], "参数错误");
  EXPECT_EQ(Start("fits.bin", "hfits", std::to_string(1000 - 0))["status"], 2);

  // Chunk names and parents of the raw route: HTTP 203, nothing written.
  for (const char* bad : {"01", "-1", "a", "1%2F2", "..%2Fx"}) {
    int http = 0;
    auto r = PutChunk("n.bin", "hh", 0, "x", &http, bad);
    EXPECT_EQ(http, 203) << bad;
    EXPECT_EQ(r["msg"], "参数错误") << bad;
  }
  int http = 0;
  EXPECT_EQ(PutChunk("n.bin", "hh", 0, "x", &http, "", "f1")["msg"], "获取数据失败");
  EXPECT_EQ(http, 203);
  EXPECT_EQ(PutChunk("n.bin", "h/h", 0, "x", &http)["msg"], "参数错误");
  // A parent that breaks the path-element rule is refused as such before it is looked up.
  EXPECT_EQ(PutChunk("n.bin", "hh", 0, "x", &http, "", "a%5Cb")["msg"], "参数错误");
  EXPECT_EQ(http, 203);
  EXPECT_EQ(FormChunk("n.bin", "hh", 0, "x", "a\\b")["msg"], "参数错误");
  EXPECT_FALSE(std::filesystem::exists(server_->home() / "tmp" / "u1d1_roothh"));
  // The probe answers 201 and keeps nothing.
  auto probe = server_->Request("PUT", "/putfiletest", std::string(100000, 'p'));
  EXPECT_EQ(probe.status, 201);
  EXPECT_EQ(probe.Json()["status"], 1);
}

// The storage callbacks take no token: the OneDrive finish needs the upload's recorded state, the
// OSS callback a valid OSS signature, before anything is read.
TEST_F(UploadTest, StorageCallbacksRefuseStrangers) {
  struct Case {
    const char* what;
    std::string target, body;
    std::map<std::string, std::string> headers;
    const char* msg;
  } cases[] = {
      {"finish, body not a text map", "/api/callback/onedrive/finish/x", R"({"hash":1})", {}, "解析返回callback数据失败"},
      {"finish, no such upload", "/api/callback/onedrive/finish/nope", R"({"hash":"h","driveid":"1"})", {},
       "获取缓存数据失败"},
      {"oss, unsigned", "/api/callback/oss/k1", R"({"pathname":"a","size":1,"mimeType":"t"})", {}, "签名验证失败"},
      {"oss, key off the key host", "/api/callback/oss/k1", R"({"pathname":"a","size":1,"mimeType":"t"})",
       {{"authorization", "c2lnbmF0dXJl"}, {"x-oss-pub-key-url", "aHR0cHM6Ly9ldmlsLmV4YW1wbGUuY29tL2sucGVt"}},
       "签名验证失败"},
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    headers["Content-Type"] = "application/json";
    auto r = server_->Request("POST", c.target, c.body, headers);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(r.Json()["msg"], c.msg) << c.what << " " << r.body;
  }
}

// New empty files on local disk: a bare name becomes Markdown, an existing file keeps its content,
// a name already in the folder is refused.
TEST_F(UploadTest, NewEmptyFilesOnLocalDisk) {
  auto r = Call("addnewfile", {{"name", "notes"}, {"p_file_id", "root"}, {"driveid", "1"}});
  ASSERT_EQ(r["status"], 1) << r;
  EXPECT_FALSE(r.contains("msg"));
  auto row = Row(r["fileid"]);
  EXPECT_EQ(row["name"], "notes.md");
  EXPECT_EQ(row["file_extension"], "md");
  EXPECT_EQ(row["category"], "doc");
  EXPECT_EQ(row["size"], 0);
  EXPECT_EQ(ReadFile(root_ / "notes.md"), "");
  EXPECT_EQ(Call("addnewfile", {{"name", "notes.md"}, {"p_file_id", "root"}, {"driveid", "1"}})["msg"], "文件已存在");
  WriteFile(root_ / "kept.JPG", "old bytes");
  r = Call("addnewfile", {{"name", "kept.JPG"}, {"p_file_id", "root"}, {"driveid", "1"}});
  ASSERT_EQ(r["status"], 1);
  EXPECT_EQ(Row(r["fileid"])["file_extension"], "jpg");
  EXPECT_EQ(Row(r["fileid"])["content_type"], "image/jpeg");
  EXPECT_EQ(ReadFile(root_ / "kept.JPG"), "old bytes");
  int http = 0;
  EXPECT_EQ(CallRaw("addnewfile", R"({"name":1})", &http)["msg"], "绑定数据失败");
  EXPECT_EQ(http, 400);
  EXPECT_EQ(Call("addnewfile", {{"name", "a\\b"}, {"p_file_id", "root"}, {"driveid", "1"}})["msg"], "不能包含特殊字符");
}

// Object stores: a presigned multipart upload to moto with the parts sent by plain HTTP, the
// completion checked against the caller, and new empty files stored as objects.
class StoreUploadTest : public UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    if (IsSkipped()) return;
    std::string why;
    if (!s3_.Open("upload", why)) GTEST_SKIP() << why;
    Sql(s3_.PloySql(2, "s3root"));
    Sql("insert into dravo_users (id,username,email,password,regtime,status) values (2,'u2','u2@x','p',0,1)");
    Sql(MotoBucket::DrivesSql(2, {{2, 1, "bucket", 100000000}, {3, 2, "theirs", 100000000}}));
    Sql("insert into dravo_drive (id,uid,ployid,name,type,capacity) values (4,1,2,'cos','cos',100000000)");
    Sql("insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) values (2,'d2',0,'x','web','l',0)");
    token2_ = server_->MakeToken("2", "d2");
  }
  std::string Object(const std::string& key) const { return s3_.Object(key); }
  MotoBucket s3_;
  std::string token2_;
};

TEST_F(StoreUploadTest, PresignedMultipartUploadCompletes) {
  const std::string content = Bytes(2 * 5242880 + 1, 2);
  const std::string hash = utils::Sha1s(content);
  auto r = Start("视频 a+b.bin", hash, std::to_string(content.size()), 2);
  ASSERT_EQ(r["status"], 2) << r;
  EXPECT_EQ(r["drivetype"], "s3");
  ASSERT_EQ(r["partlist"].size(), 3u);
  json parts = json::array();
  for (const auto& p : r["partlist"]) {
    EXPECT_EQ(p["uploaded"], false);
    const int n = p["part_number"];
    s3c::StoreRequest put;
    put.method = "PUT";
    put.url = p["upload_url"];
    put.body = s3c::Body::FromText(content.substr(static_cast<size_t>(n - 1) * 5242880, 5242880));
    auto resp = s3c::Perform(put);
    ASSERT_EQ(resp.status, 200) << resp.body;
    parts.push_back({{"etag", resp.headers["ETag"]}, {"part_number", n}, {"uploaded", true}});
  }
  json done = {{"hash", hash}, {"filename", "视频 a+b.bin"}, {"filesize", std::to_string(content.size())},
               {"p_file_id", "root"}, {"driveid", "2"}, {"fileid", r["fileid"]}, {"uploadid", r["uploadid"]},
               {"partlist", parts}};
  // Another user, with a drive of their own, cannot complete this upload.
  json theirs = done;
  theirs["driveid"] = "3";
  auto other = server_->Post("/api/file/complateuploadv2", theirs, {{"Authorization", "Bearer " + token2_}}).Json();
  EXPECT_EQ(other["msg"], "获取缓存数据失败");
  json wrong = done;
  wrong["partlist"][1]["etag"] = "\"0123456789abcdef0123456789abcdef\"";
  EXPECT_EQ(Complete(wrong)["msg"], "保存数据失败");
  auto ok = Complete(done);
  ASSERT_EQ(ok["status"], 1) << ok;
  EXPECT_EQ(ok["fileid"], r["fileid"]);
  auto row = Row(ok["fileid"]);
  EXPECT_EQ(row["size"], static_cast<long long>(content.size()));
  const std::string key = row["object"];
  EXPECT_EQ(key.rfind("s3root/", 0), 0u) << key;
  EXPECT_EQ(Object(key), content);
  EXPECT_EQ(Complete(done)["msg"], "获取缓存数据失败");

  // A cos drive goes through the S3 API and answers "s3".
  EXPECT_EQ(Start("c.bin", "hc", "10", 4)["drivetype"], "s3");
  // New empty files are empty objects under a dated key.
  auto nf = Call("addnewfile", {{"name", "空 文件.txt"}, {"p_file_id", "root"}, {"driveid", "2"}});
  ASSERT_EQ(nf["status"], 1) << nf;
  const std::string nkey = Row(nf["fileid"])["object"];
  EXPECT_NE(nkey.find("_空 文件.txt"), std::string::npos) << nkey;
  EXPECT_EQ(Object(nkey), "");
}

// Upyun: the start hands out the form, the browser stores the file straight at Upyun (the
// stand-in checks the signature), and the completion records the decoded key.
TEST_F(UploadTest, UpyunFormUpload) {
  objstore::Standin store(
      [](const objstore::StandinRequest& r) -> std::string {
        const std::string date = r.headers.count("x-date") ? r.headers.at("x-date")
                                 : r.headers.count("date") ? r.headers.at("date")
                                                           : "";
        if (!r.headers.count("authorization")) return "unsigned";
        std::string want = dravo::drive::upyun::UpyunSign("op", utils::Md5s("pw"), r.method, r.raw_path, date, "", "");
        return r.headers.at("authorization") == want ? "" : "bad signature";
      },
      [](const objstore::StandinRequest& r) { return r.decoded_path.substr(5); });
  Sql("insert into dravo_ploy (id,title,name,status,path,endpoint,accesskeyid,accesskeysecret,bucket) values "
      "(3,'up','upyun',1,'up'," + Quote(store.origin()) + ",'op','pw','svc')");
  Sql("insert into dravo_drive (id,uid,ployid,name,type,capacity) values (6,1,3,'upyun','upyun',1000000)");
  auto r = Start("a+b c.txt", "hu", "11", 6);
  ASSERT_EQ(r["status"], 2) << r;
  EXPECT_EQ(r["drivetype"], "upyun");
  const json conf = r["upyunconf"];
  const std::string savepath = conf["savepath"];
  EXPECT_EQ(savepath.substr(savepath.size() - 14), "_a%20b%20c.txt");
  s3c::StoreRequest put;
  put.method = "PUT";
  // The stand-in speaks plain HTTP, so its endpoint carries the scheme the browser would add.
  EXPECT_EQ(conf["upyunbaseurl"], store.origin());
  put.url = conf["upyunbaseurl"].get<std::string>() + "/" + conf["bucket"].get<std::string>() + "/" + savepath;
  put.headers = {{"Authorization", conf["upyunsign"]}, {"X-Date", conf["date"]}};
  put.body = s3c::Body::FromText("upyun bytes");
  ASSERT_EQ(s3c::Perform(put).status, 200);
  auto done = Complete({{"hash", "hu"}, {"filename", "a+b c.txt"}, {"filesize", "11"}, {"p_file_id", "root"},
                        {"driveid", "6"}, {"fileid", r["fileid"]}});
  ASSERT_EQ(done["status"], 1) << done;
  const std::string object = Row(done["fileid"])["object"];
  EXPECT_EQ(object, s3c::PercentDecode(savepath));
  EXPECT_EQ(store.Content(object), "upyun bytes");
  auto nf = Call("addnewfile", {{"name", "e.txt"}, {"p_file_id", "root"}, {"driveid", "6"}});
  ASSERT_EQ(nf["status"], 1) << nf;
  EXPECT_TRUE(store.Has(Row(nf["fileid"])["object"]));

  // The completion records what Upyun holds (its HEAD), whatever the start declared: fewer bytes
  // are taken at their own size; more than declared, or more than the room left by the time of
  // the completion, are refused and the object is removed.
  struct Case {
    const char* name;
    const char* declared;
    long long capacity;  // the drive's at the completion (22 bytes used before the last case)
    const char* msg;     // "" for success
  } cases[] = {
      {"short.txt", "20", 1000000, ""},
      {"long.txt", "5", 1000000, "保存数据失败"},
      {"roomy.txt", "11", 30, "存储空间容量不足"},
  };
  const std::string bytes = "eleven byte";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Sql("update dravo_drive set capacity=1000000 where id=6");
    auto st = Start(tc.name, std::string("h") + tc.name, tc.declared, 6);
    ASSERT_EQ(st["status"], 2) << st;
    const json form = st["upyunconf"];
    put.url = form["upyunbaseurl"].get<std::string>() + "/" + form["bucket"].get<std::string>() + "/" +
              form["savepath"].get<std::string>();
    put.headers = {{"Authorization", form["upyunsign"]}, {"X-Date", form["date"]}};
    put.body = s3c::Body::FromText(bytes);
    ASSERT_EQ(s3c::Perform(put).status, 200);
    const std::string key = s3c::PercentDecode(form["savepath"].get<std::string>());
    ASSERT_TRUE(store.Has(key));
    Sql("update dravo_drive set capacity=" + std::to_string(tc.capacity) + " where id=6");
    auto end = Complete({{"hash", std::string("h") + tc.name}, {"filename", tc.name}, {"filesize", tc.declared},
                         {"p_file_id", "root"}, {"driveid", "6"}, {"fileid", st["fileid"]}});
    if (*tc.msg == '\0') {
      ASSERT_EQ(end["status"], 1) << end;
      EXPECT_EQ(Row(end["fileid"])["size"], static_cast<long long>(bytes.size()));
      EXPECT_TRUE(store.Has(key));
    } else {
      EXPECT_EQ(end["msg"], tc.msg) << end;
      EXPECT_FALSE(store.Has(key));
      EXPECT_TRUE(Rows("select id from dravo_files where name=" + Quote(tc.name)).empty());
    }
  }
}

// OneDrive: folders and new empty files are made in Graph, instant upload copies the item, small
// files go through the server, larger ones into an upload session that the finish records.
class OneDriveUploadTest : public UploadTest {
 protected:
  void SetUp() override {
    graph_.SetRefreshToken("rt-0");
    UploadTest::SetUp();
    if (IsSkipped()) return;
    Sql("insert into dravo_ploy (id,title,name,status,path,endpoint,domain,bucket,accesskeysecret,accesskeyid) "
        "values (2,'od','onedrive',1,'files'," + Quote(graph_.origin()) + "," + Quote(graph_.graph()) +
        ",'app-1','secret','rt-0')");
    Sql("insert into dravo_drive (id,uid,ployid,name,type,capacity) values (2,1,2,'cloud','onedrive',100000000)");
    graph_.AddFolder("files/1");
  }
  std::string ServerConfig() const override { return "onedrive:\n  global_login: " + graph_.origin() + "\n"; }
  onedrive::GraphStandin graph_;
};

TEST_F(OneDriveUploadTest, FoldersSessionsFinishAndEmptyFiles) {
  auto ws = SyncClient({{"sync-root", ""}}, 2);
  auto folder = Call("create", {{"type", "folder"}, {"name", "docs"}, {"driveid", "2"}, {"p_file_id", "root"}});
  ASSERT_EQ(folder["status"], 1) << folder;
  EXPECT_TRUE(graph_.IsFolder("files/1/docs"));
  EXPECT_EQ(Row(folder["fileid"])["object"], "files/1/docs");

  EXPECT_EQ(Start("small.bin", "hs", "4194304", 2)["msg"], "小于4M本地上传");

  const std::string content = Bytes(4194305 + 5242880, 3);
  auto r = Start("big.bin", "hb", std::to_string(content.size()), 2, folder["fileid"]);
  ASSERT_EQ(r["status"], 2) << r;
  EXPECT_EQ(r["msg"], "直传");
  const std::string callback = r["callback"];
  EXPECT_EQ(callback, "http://127.0.0.1:" + std::to_string(server_->port()) + "/api/callback/onedrive/finish/" +
                          r["fileid"].get<std::string>());
  // The browser sends the slices straight to the session, 202 until the last one.
  for (size_t at = 0; at < content.size(); at += 5242880) {
    const size_t n = std::min<size_t>(5242880, content.size() - at);
    s3c::StoreRequest put;
    put.method = "PUT";
    put.url = r["authurl"];
    put.headers = {{"Content-Range", "bytes " + std::to_string(at) + "-" + std::to_string(at + n - 1) + "/" +
                                         std::to_string(content.size())}};
    put.body = s3c::Body::FromText(content.substr(at, n));
    EXPECT_EQ(s3c::Perform(put).status, at + n == content.size() ? 201 : 202);
  }
  EXPECT_EQ(graph_.Content("files/1/docs/big.bin"), content);
  Notices(*ws, 0);
  const std::string path = callback.substr(callback.find("/api/"));
  const json finish = {{"hash", "hb"}, {"filetype", "application/octet-stream"}, {"driveid", "2"}};
  auto done = server_->Post(path, finish).Json();
  ASSERT_EQ(done["status"], 1) << done;
  EXPECT_EQ(done["filename"], "big.bin");
  auto row = Row(r["fileid"]);
  EXPECT_EQ(row["object"], "files/1/docs/big.bin");
  EXPECT_EQ(row["path"], "/docs/big.bin");
  EXPECT_EQ(row["size"], static_cast<long long>(content.size()));
  EXPECT_EQ(Notices(*ws, 1).size(), 1u);
  auto again = server_->Post(path, finish);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.Json()["msg"], "获取缓存数据失败");

  // Instant upload copies the item in Graph.
  graph_.AddFile("files/1/s.txt", "S");
  Add({.file_id = "s1", .parent = "root", .name = "s.txt", .type = "file", .path = "/s.txt", .size = 1,
       .hash = "hS", .object = "files/1/s.txt", .drive = 2},
      false);
  auto inst = Start("s2.txt", "hS", "1", 2);
  ASSERT_EQ(inst["msg"], "秒传成功") << inst;
  EXPECT_EQ(Row(inst["fileid"])["object"], "files/1/s2.txt");
  bool copied = false;
  for (int i = 0; i < 50 && !copied; ++i) {
    copied = graph_.Exists("files/1/s2.txt");
    if (!copied) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(copied);

  // A new empty file replaces nothing but makes an empty item.
  auto nf = Call("addnewfile", {{"name", "todo"}, {"p_file_id", "root"}, {"driveid", "2"}});
  ASSERT_EQ(nf["status"], 1) << nf;
  EXPECT_TRUE(graph_.Exists("files/1/todo.md"));
  EXPECT_EQ(graph_.Content("files/1/todo.md"), "");
  // The completion route does not serve OneDrive.
  EXPECT_EQ(Complete({{"hash", "h"}, {"filename", "n"}, {"filesize", "1"}, {"p_file_id", "root"}, {"driveid", "2"}})["msg"],
            "策略错误");
}

// The finish ends in the row-writing step of every upload road: a name taken meanwhile by other
// content is overwritten in place (the entry keeps its id, type, content type and labels), and
// the notice passes on the record's size text as the completion's does.
TEST_F(OneDriveUploadTest, FinishOverwritesAndTellsAsEveryRoad) {
  auto ws = SyncClient({{"sync-root", ""}}, 2);
  const std::string size = "4194305";
  auto r = Start("n.bin", "h-new", size, 2);
  ASSERT_EQ(r["status"], 2) << r;
  Add({.file_id = "n0", .parent = "root", .name = "n.bin", .type = "file", .path = "/n.bin", .size = 3,
       .hash = "h-old", .object = "files/1/old", .drive = 2},
      false);
  Sql("update dravo_files set content_type='text/old',labels='keep' where file_id='n0'");
  const std::string callback = r["callback"];
  const json finish = {{"hash", "h-new"}, {"filetype", "application/x-new"}, {"driveid", "2"}};
  auto done = server_->Post(callback.substr(callback.find("/api/")), finish).Json();
  ASSERT_EQ(done["status"], 1) << done;
  EXPECT_EQ(done["fileid"], "n0");
  auto row = Row("n0");
  EXPECT_EQ(row["type"], "file");
  EXPECT_EQ(row["content_hash"], "h-new");
  EXPECT_EQ(row["size"], 4194305);
  EXPECT_EQ(row["object"], "files/1/n.bin");
  EXPECT_EQ(row["content_type"], "text/old");
  EXPECT_EQ(row["labels"], "keep");
  EXPECT_TRUE(Row(r["fileid"]).is_null());
  auto notices = Notices(*ws, 1);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["message"], "download");
  EXPECT_EQ(notices[0]["data"]["file_id"], "n0");
  EXPECT_EQ(notices[0]["data"]["content_hash"], "h-new");
  EXPECT_EQ(notices[0]["data"]["size"], size);
}

}  // namespace
}  // namespace dravo::test::files
