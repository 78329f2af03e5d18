// The desktop sync routes over HTTP, driven by a small sync client that calls them in a client's
// order: folders top down, upload start, chunks or parts, completion, deletion. Local, S3, Upyun
// and OneDrive drives, and local libraries.
#include <random>
#include <thread>

#include "../library/lib_fixture.h"
#include "../objstore/standin.h"
#include "../onedrive/graph_standin.h"
#include "drive/s3/escape.h"
#include "drive/s3/transport.h"
#include "drive/upyun/upyun.h"
#include "support/moto_bucket.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::test::sync {
namespace {

using files::Entry;
using files::Quote;
using library::LibEntry;
using nlohmann::json;
namespace s3c = drive::s3;

constexpr size_t kChunk = 5242880;

std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 gen(seed);
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Where a client syncs: a personal drive, or a library when `libid` is set.
struct Where {
  int driveid = 1;
  int libid = 0;
  std::string folderid = "root";
  std::string who = "admin";
};

class SyncTest : public library::LibTest {
 protected:
  // POST /api/sync/<route> as `who`.
  json Sync(const std::string& route, const json& body, int* http = nullptr, const std::string& who = "admin") const {
    auto r = server_->Post("/api/sync/" + route, body, {{"Authorization", "Bearer " + tokens_.at(who)}});
    if (http) *http = r.status;
    return r.Json();
  }
  json SyncRaw(const std::string& route, const std::string& body, int* http) const {
    auto r = server_->Request("POST", "/api/sync/" + route, body,
                              {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}});
    *http = r.status;
    return r.Json();
  }
  // One chunk through the form route.
  json Chunk(const Where& w, const std::map<std::string, std::string>& fields, const std::string& body) const {
    const std::string b = "----sync-boundary";
    std::string form;
    for (const auto& [k, v] : fields)
      form += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    form += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"blob\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" + body + "\r\n--" + b + "--\r\n";
    auto r = server_->Request("POST", w.libid ? "/api/sync/uploadlibfilechunk" : "/api/sync/uploadfilechunk", form,
                              {{"Authorization", "Bearer " + tokens_.at(w.who)},
                               {"Content-Type", "multipart/form-data; boundary=" + b}});
    return r.Json();
  }
  json Scoped(const Where& w, json body) const {
    if (w.libid) body["libid"] = w.libid;
    else body["driveid"] = w.driveid;
    return body;
  }
  json Folder(const std::string& truepath, const Where& w = {}) const {
    return Sync(w.libid ? "createlibfolder" : "createfolder", Scoped(w, {{"folderid", w.folderid}, {"truepath", truepath}}),
                nullptr, w.who);
  }
  json Delete(const std::string& truepath, const Where& w = {}) const {
    return Sync(w.libid ? "deletelibfile" : "deletefile", Scoped(w, {{"folderid", w.folderid}, {"truepath", truepath}}),
                nullptr, w.who);
  }
  // The system's content hash, as a client computes it.
  std::string Hash(const std::string& content) const {
    const auto p = server_->home() / "client-hash.bin";
    WriteFile(p, content);
    return dravo::utils::GetSha1(p.string());
  }
  json Start(const std::string& truepath, const std::string& content, const Where& w = {}) const {
    return Sync(w.libid ? "createlibfile" : "createfile",
                Scoped(w, {{"folderid", w.folderid}, {"truepath", truepath}, {"filehash", Hash(content)},
                           {"filesize", content.size()}}),
                nullptr, w.who);
  }
  json Complete(const json& start, const std::string& content, const Where& w, json extra = json::object()) const {
    json body = Scoped(w, {{"filehash", Hash(content)}, {"filesize", content.size()}, {"filename", start["filename"]},
                           {"pfileid", start["pfileid"]}});
    body.update(extra);
    return Sync(w.libid ? "complatelibfileupload" : "complatefileupload", body, nullptr, w.who);
  }
  // Sends the chunks `which` (all when empty) of a local upload; the last reply.
  json SendChunks(const json& start, const std::string& content, const Where& w, std::vector<size_t> which = {}) const {
    const size_t n = (content.size() + kChunk - 1) / kChunk;
    if (which.empty())
      for (size_t i = 0; i < n; ++i) which.push_back(i);
    json last;
    const std::string hash = Hash(content);
    for (size_t i : which) {
      std::map<std::string, std::string> f = {{"filehash", hash},
                                              {"filename", start["filename"].get<std::string>()},
                                              {"pfileid", start["pfileid"].get<std::string>()},
                                              {"chunkname", std::to_string(i)}};
      f[w.libid ? "libid" : "driveid"] = std::to_string(w.libid ? w.libid : w.driveid);
      last = Chunk(w, f, content.substr(i * kChunk, kChunk));
    }
    return last;
  }

  // The whole client road for one file: start, then what the answer asks for, then the
  // completion. The reply that ends it (the start's when nothing is to be sent).
  json Upload(const std::string& truepath, const std::string& content, const Where& w = {}) const {
    json start = Start(truepath, content, w);
    if (start["status"] != 2) return start;
    const std::string kind = start["drivetype"];
    if (kind == "local") {
      std::set<std::string> held;
      for (const auto& c : start["chunkList"]) held.insert(c.get<std::string>());
      std::vector<size_t> missing;
      for (size_t i = 0; i * kChunk < content.size(); ++i)
        if (!held.count(std::to_string(i))) missing.push_back(i);
      if (!missing.empty()) {
        auto r = SendChunks(start, content, w, missing);
        if (r["status"] != 1) return r;
      }
      return Complete(start, content, w);
    }
    if (kind == "s3") {
      json parts = json::array();
      for (const auto& p : start["partlist"]) {
        const int n = p["part_number"];
        s3c::StoreRequest put;
        put.method = "PUT";
        put.url = p["upload_url"];
        put.body = s3c::Body::FromText(content.substr(static_cast<size_t>(n - 1) * kChunk, kChunk));
        auto resp = s3c::Perform(put);
        EXPECT_EQ(resp.status, 200) << resp.body;
        parts.push_back({{"etag", resp.headers["ETag"]}, {"part_number", n}});
      }
      return Complete(start, content, w,
                      {{"fileid", start["fileid"]}, {"uploadid", start["uploadid"]}, {"partlist", parts}});
    }
    if (kind == "upyun") {
      const json conf = start["upyunconf"];
      s3c::StoreRequest put;
      put.method = "PUT";
      put.url = conf["upyunbaseurl"].get<std::string>() + "/" + conf["bucket"].get<std::string>() + "/" +
                conf["savepath"].get<std::string>();
      put.headers = {{"Authorization", conf["upyunsign"]}, {"X-Date", conf["date"]}};
      put.body = s3c::Body::FromText(content);
      EXPECT_EQ(s3c::Perform(put).status, 200);
      return Complete(start, content, w, {{"fileid", start["fileid"]}});
    }
    if (kind == "onedrive" && start["msg"] == "直传") {
      for (size_t at = 0; at < content.size(); at += kChunk) {
        const size_t n = std::min(kChunk, content.size() - at);
        s3c::StoreRequest put;
        put.method = "PUT";
        put.url = start["authurl"];
        put.headers = {{"Content-Range", "bytes " + std::to_string(at) + "-" + std::to_string(at + n - 1) + "/" +
                                             std::to_string(content.size())}};
        put.body = s3c::Body::FromText(content.substr(at, n));
        s3c::Perform(put);
      }
      const std::string cb = start["callback"];
      return server_->Post(cb.substr(cb.find("/api/")), {{"hash", Hash(content)}, {"filetype", "application/octet-stream"},
                                                         {"driveid", std::to_string(w.driveid)}, {"uploadtype", "sync"}})
          .Json();
    }
    return start;
  }
  std::string IdAt(const std::string& path, int drive = 1) const {
    auto rows = Rows("select file_id from dravo_files where status=1 and drive_id=" + std::to_string(drive) +
                     " and path=" + Quote(path));
    return rows.empty() ? "" : rows[0]["file_id"].get<std::string>();
  }
};

// Folders by path in a client's order: top down, below a sync root, missing middle folders never
// made, a taken name answered without change; no notice reaches the user's sync folders.
TEST_F(SyncTest, FoldersByPath) {
  auto ws = SyncClient({{"sync-root", ""}});
  auto a = Folder("/A");
  ASSERT_EQ(a["status"], 1) << a;
  EXPECT_EQ(a["msg"], "添加成功");
  EXPECT_EQ(a["data"], (json{{"fileid", a["fileid"]}, {"pfileid", "root"}, {"type", "folder"}, {"name", "A"}}));
  auto row = Row(a["fileid"]);
  EXPECT_EQ(row["path"], "/A");
  EXPECT_EQ(row["deep"], 1);
  // Below the sync root /A, with a trailing "/".
  auto b = Folder("/B/", {.folderid = a["fileid"].get<std::string>()});
  ASSERT_EQ(b["status"], 1) << b;
  EXPECT_EQ(Row(b["fileid"])["path"], "/A/B");
  EXPECT_EQ(Row(b["fileid"])["p_file_id"], a["fileid"]);
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "A" / "B"));
  EXPECT_EQ(Folder("/X/Y"), Fail("获取数据失败"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "X"));
  EXPECT_EQ(Folder("/A"), Ok("文件夹已存在"));
  EXPECT_EQ(Folder("/A/Trash")["status"], 1);
  EXPECT_EQ(Rows("select count(*) as n from dravo_files where name='A'")[0]["n"], 1);
  EXPECT_TRUE(Notices(*ws, 0).empty());
}

// New, unchanged and changed files on local disk: a new file by chunks, the same content answered
// "文件已存在", a changed (shorter) file overwritten in place keeping its id, the capacity counting
// only the growth, an instant upload onto a changed file, a folder never turned into a file.
TEST_F(SyncTest, NewUnchangedAndChangedFilesOnLocalDisk) {
  auto ws = SyncClient({{"sync-root", ""}});
  ASSERT_EQ(Folder("/docs")["status"], 1);
  const std::string first = Bytes(2 * kChunk + 300, 1);
  auto r = Upload("/docs/v.bin", first);
  ASSERT_EQ(r["status"], 1) << r;
  const std::string id = r["fileid"];
  EXPECT_EQ(ReadFile(root_ / "docs" / "v.bin"), first);
  auto row = Row(id);
  EXPECT_EQ(row["size"], static_cast<long long>(first.size()));
  EXPECT_EQ(row["content_hash"], Hash(first));
  EXPECT_EQ(row["deep"], 2);
  EXPECT_EQ(Start("/docs/v.bin", first), Ok("文件已存在"));

  // A changed file: the drive could not take it whole beside the old one, only its growth.
  const std::string second = Bytes(2 * kChunk + 100 + 5000, 2);
  Sql("update dravo_drive set capacity=" + std::to_string(first.size() + 6000) + ", addition=0 where id=1");
  const json addtime = row["addtime"];
  auto start = Start("/docs/v.bin", second);
  ASSERT_EQ(start["status"], 2) << start;
  EXPECT_EQ(start["pfileid"], row["p_file_id"]);
  EXPECT_EQ(start["filename"], "v.bin");
  r = Upload("/docs/v.bin", second);
  ASSERT_EQ(r, (json{{"status", 1}, {"fileid", id}}));
  EXPECT_EQ(ReadFile(root_ / "docs" / "v.bin"), second);
  row = Row(id);
  EXPECT_EQ(row["size"], static_cast<long long>(second.size()));
  EXPECT_EQ(row["content_hash"], Hash(second));
  EXPECT_EQ(row["addtime"], addtime);
  EXPECT_EQ(Rows("select count(*) as n from dravo_files where name='v.bin'")[0]["n"], 1);
  // Growth beyond the room left.
  EXPECT_EQ(Start("/docs/v.bin", second + std::string(20000, 'x')), Fail("存储空间容量不足"));
  Sql("update dravo_drive set capacity=100000000 where id=1");

  // Shorter content found elsewhere in the drive: an instant upload onto the changed file.
  const std::string small = "a small file";
  ASSERT_EQ(Upload("/small.txt", small)["status"], 1);
  r = Start("/docs/v.bin", small);
  ASSERT_EQ(r["msg"], "秒传成功") << r;
  EXPECT_EQ(r["fileid"], id);
  EXPECT_EQ(ReadFile(root_ / "docs" / "v.bin"), small);
  EXPECT_EQ(Row(id)["size"], static_cast<long long>(small.size()));

  // A folder of the name stays a folder at the start and the completion.
  EXPECT_EQ(Start("/docs", small), Fail("文件夹已存在"));
  EXPECT_EQ(Complete({{"filename", "docs"}, {"pfileid", "root"}}, small, {}), Fail("文件夹已存在"));
  EXPECT_EQ(Row(IdAt("/docs"))["type"], "folder");
  EXPECT_TRUE(Notices(*ws, 0).empty());
}

// A file over 50 MiB is hashed by samples: changed between the sampled bytes it keeps its hash,
// yet it is uploaded (not "文件已存在"). The upload resumes from the chunks the server holds.
TEST_F(SyncTest, SampledHashNeverStandsForTheContent) {
  const std::string first = Bytes(60u << 20, 3);
  std::string second = first;
  second[kChunk + 1000] ^= 0x5a;  // inside the second block, between the sampled offsets
  ASSERT_EQ(Hash(first), Hash(second));
  auto start = Start("/big.bin", first);
  ASSERT_EQ(start["status"], 2) << start;
  EXPECT_EQ(SendChunks(start, first, {}, {0, 2})["chunkList"], json({"0", "2"}));
  EXPECT_EQ(Complete(start, first, {})["msg"], "分片不完整");
  EXPECT_EQ(Start("/big.bin", first)["chunkList"], json({"0", "2"}));
  auto r = Upload("/big.bin", first);
  ASSERT_EQ(r["status"], 1) << r;
  const std::string id = r["fileid"];
  start = Start("/big.bin", second);
  ASSERT_EQ(start["status"], 2) << start;
  // The completed upload's chunks are no longer offered, though parent, hash and name are the same.
  EXPECT_EQ(start["chunkList"], json::array());
  r = Upload("/big.bin", second);
  ASSERT_EQ(r, (json{{"status", 1}, {"fileid", id}}));
  EXPECT_TRUE(ReadFile(root_ / "big.bin") == second);
}

// Refusals of the personal routes, each with its message and nothing written.
TEST_F(SyncTest, Refusals) {
  Sql("insert into dravo_users (id,username,email,password,regtime,status) values (7,'u7','u7@x','p',0,1)");
  Sql("insert into dravo_drive (id,uid,ployid,name,type,capacity) values (9,7,1,'theirs','local',1000000)");
  Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,addtime,updatetime,status,type,path,deep) "
      "values (7,9,'theirs','root','t',0,0,1,'folder','/t',1)");
  ASSERT_EQ(Folder("/A")["status"], 1);
  const std::string content = "chunked content";
  struct Case {
    const char* what;
    std::string route;
    json body;
    int http;
    std::string msg;
  } cases[] = {
      {"dots", "createfolder", {{"driveid", 1}, {"folderid", "root"}, {"truepath", "/A/.."}}, 200, "不能包含特殊字符"},
      {"trash", "createfile", {{"driveid", 1}, {"folderid", "root"}, {"truepath", "/A/trash"}, {"filehash", "h"}},
       200, "名称不能为trash"},
      {"backslash", "createfolder", {{"driveid", 1}, {"folderid", "root"}, {"truepath", "/a\\b"}}, 200, "不能包含特殊字符"},
      {"another user's folder", "createfolder", {{"driveid", 1}, {"folderid", "theirs"}, {"truepath", "/x"}}, 200,
       "获取错误"},
      {"another user's drive", "createfile", {{"driveid", 9}, {"folderid", "root"}, {"truepath", "/x"}, {"filehash", "h"}},
       200, "获取存储空间失败"},
      {"drive id as text", "createfolder", {{"driveid", "1"}, {"folderid", "root"}, {"truepath", "/x"}}, 400,
       "数据提交错误"},
      {"size as text", "complatefileupload", {{"driveid", 1}, {"filehash", "h"}, {"filesize", "1"}, {"filename", "x"},
                                               {"pfileid", "root"}}, 400, "参数错误"},
      {"no path", "deletefile", {{"driveid", 1}, {"folderid", "root"}}, 200, "参数错误"},
      {"empty size at completion", "complatefileupload", {{"driveid", 1}, {"filehash", "h"}, {"filesize", 0},
                                                           {"filename", "x"}, {"pfileid", "root"}}, 200, "参数错误"},
      {"backslash parent at completion", "complatefileupload", {{"driveid", 1}, {"filehash", "h"}, {"filesize", 1},
                                                                 {"filename", "x"}, {"pfileid", "a\\b"}}, 200, "参数错误"},
      {"another user's parent", "complatefileupload", {{"driveid", 1}, {"filehash", "h"}, {"filesize", 1},
                                                        {"filename", "x"}, {"pfileid", "theirs"}}, 200, "获取数据失败"},
      {"no such entry", "deletefile", {{"driveid", 1}, {"folderid", "root"}, {"truepath", "/A/"}}, 200, "信息错误"},
  };
  for (const auto& c : cases) {
    int http = 0;
    auto r = Sync(c.route, c.body, &http);
    EXPECT_EQ(http, c.http) << c.what;
    EXPECT_EQ(r, Fail(c.msg)) << c.what;
  }
  int http = 0;
  EXPECT_EQ(SyncRaw("createfile", "", &http), Fail("数据提交错误"));
  EXPECT_EQ(http, 400);

  // Chunks: a name that is no decimal index, a parent holding a separator, a gap, a wrong hash.
  auto start = Start("/A/c.txt", content);
  ASSERT_EQ(start["status"], 2) << start;
  std::map<std::string, std::string> f = {{"filehash", Hash(content)}, {"filename", "c.txt"},
                                          {"pfileid", start["pfileid"].get<std::string>()}, {"driveid", "1"}};
  for (const char* bad : {"01", "a", "../0", ""}) {
    f["chunkname"] = bad;
    EXPECT_EQ(Chunk({}, f, content), Fail("参数错误")) << bad;
  }
  f["chunkname"] = "0";
  f["pfileid"] = "a\\b";
  EXPECT_EQ(Chunk({}, f, content), Fail("参数错误"));
  f["pfileid"] = start["pfileid"].get<std::string>();
  f["chunkname"] = "1";
  EXPECT_EQ(Chunk({}, f, content)["chunkList"], json({"1"}));
  EXPECT_EQ(Complete(start, content, {})["msg"], "分片不完整");
  f["chunkname"] = "0";
  EXPECT_EQ(Chunk({}, f, "other bytes of a chunk")["status"], 1);
  auto wrong = Complete(start, content, {}, {{"filesize", std::string("other bytes of a chunk").size() + content.size()}});
  EXPECT_EQ(wrong, Fail("文件校验失败"));
  EXPECT_EQ(IdAt("/A/c.txt"), "");
  EXPECT_FALSE(std::filesystem::exists(root_ / "A" / "c.txt"));
}

// Deletion by path into the trash: a clash with a trashed entry of the name gets the stamped
// name, two clashes in one second get distinct names, a folder takes its subtree, entries marked
// special stay, the content moves on disk.
TEST_F(SyncTest, DeletionIntoTheTrash) {
  Add({.file_id = "old", .parent = "trash", .name = "b.txt", .type = "file", .path = "/trash/b.txt", .deep = 0,
       .status = 0});
  Add({.file_id = "d", .parent = "root", .name = "A", .type = "folder", .path = "/A"});
  Add({.file_id = "b1", .parent = "d", .name = "b.txt", .type = "file", .path = "/A/b.txt", .deep = 2});
  Add({.file_id = "b2", .parent = "root", .name = "b.txt", .type = "file", .path = "/b.txt"});
  Add({.file_id = "s", .parent = "d", .name = "S", .type = "folder", .path = "/A/S", .deep = 2, .special = 1});
  Add({.file_id = "k", .parent = "d", .name = "K", .type = "folder", .path = "/A/K", .deep = 2});
  Add({.file_id = "k1", .parent = "k", .name = "in.txt", .type = "file", .path = "/A/K/in.txt", .deep = 3});
  Sql("insert into dravo_share (uid,drive_id,file_id,share_id) values (1,1,'b1','sh1')");
  EXPECT_EQ(Delete("/A/S"), Fail("包含特殊文件(夹)，不可删除"));
  EXPECT_EQ(Row("s")["status"], 1);
  EXPECT_EQ(Delete("/b.txt", {.folderid = "d"}), Ok("删除成功"));
  EXPECT_EQ(Delete("/b.txt"), Ok("删除成功"));
  const std::string n1 = Row("b1")["name"], n2 = Row("b2")["name"];
  EXPECT_NE(n1, n2);
  for (const auto& n : {n1, n2}) {
    EXPECT_EQ(n.rfind("b_", 0), 0u) << n;
    EXPECT_TRUE(std::filesystem::exists(root_ / "trash" / n)) << n;
  }
  EXPECT_EQ(Row("b1")["path"], "/trash/" + n1);
  EXPECT_EQ(Row("b1")["p_file_id"], "trash");
  EXPECT_EQ(Row("b1")["deep"], 0);
  EXPECT_EQ(Rows("select count(*) as n from dravo_share where file_id='b1'")[0]["n"], 0);
  EXPECT_EQ(ReadFile(root_ / "trash" / "b.txt"), "content of b.txt");
  EXPECT_EQ(Delete("/A/K"), Ok("删除成功"));
  EXPECT_EQ(Row("k1")["path"], "/trash/K/in.txt");
  EXPECT_EQ(Row("k1")["status"], 0);
  EXPECT_TRUE(std::filesystem::exists(root_ / "trash" / "K" / "in.txt"));
  EXPECT_EQ(Delete("/A/K"), Fail("信息错误"));
}

// Object stores: a new file through presigned parts on moto, a changed file overwriting its entry
// (the new object's key, the same id), and an upload id of another user refused.
TEST_F(SyncTest, S3DriveOverwritesByNewObject) {
  MotoBucket s3;
  std::string why;
  if (!s3.Open("sync", why)) GTEST_SKIP() << why;
  Sql(s3.PloySql(2, "s3root"));
  Sql(MotoBucket::DrivesSql(2, {{2, 1, "bucket", 100000000}, {3, 2, "bobs", 100000000}}));
  const Where w{.driveid = 2};
  ASSERT_EQ(Folder("/F", w)["status"], 1);
  EXPECT_EQ(Row(IdAt("/F", 2))["object"], "");
  const std::string first = Bytes(kChunk + 10, 4), second = Bytes(kChunk + 20, 5);
  auto r = Upload("/F/a.bin", first, w);
  ASSERT_EQ(r["status"], 1) << r;
  const std::string id = r["fileid"];
  const std::string key1 = Row(id)["object"];
  EXPECT_EQ(s3.Object(key1), first);

  auto start = Start("/F/a.bin", second, w);
  ASSERT_EQ(start["drivetype"], "s3");
  // Bob cannot complete the administrator's upload into his own drive.
  Sql("insert into dravo_auth_group (id,pid,title,status,rules,level,path) values (20,0,'sync',1,'114',0,'/20');"
      "insert into dravo_auth_user (uid,groupid,status,def) values (2,20,1,0)");
  json theirs = {{"driveid", 3}, {"filehash", Hash(second)}, {"filesize", second.size()}, {"filename", "a.bin"},
                 {"pfileid", "root"}, {"fileid", start["fileid"]}, {"uploadid", start["uploadid"]},
                 {"partlist", json::array()}};
  EXPECT_EQ(Sync("complatefileupload", theirs, nullptr, "bob"), Fail("获取缓存数据失败"));
  r = Upload("/F/a.bin", second, w);
  ASSERT_EQ(r, (json{{"status", 1}, {"fileid", id}}));
  const std::string key2 = Row(id)["object"];
  EXPECT_NE(key2, key1);
  EXPECT_EQ(s3.Object(key2), second);
  EXPECT_EQ(Row(id)["size"], static_cast<long long>(second.size()));
  EXPECT_EQ(Upload("/F/a.bin", second, w), Ok("文件已存在"));
  EXPECT_EQ(Delete("/F/a.bin", w), Ok("删除成功"));
  EXPECT_EQ(Row(id)["status"], 0);
  EXPECT_EQ(s3.Object(key2), second);
}

// Upyun: the form upload into the stand-in, recorded at the completion (which asks Upyun the
// stored size, signed as the server's own requests are); a change overwrites.
TEST_F(SyncTest, UpyunDriveFormUpload) {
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
  const Where w{.driveid = 6};
  auto r = Upload("/a b.txt", "upyun bytes", w);
  ASSERT_EQ(r["status"], 1) << r;
  const std::string id = r["fileid"];
  EXPECT_EQ(store.Content(Row(id)["object"]), "upyun bytes");
  r = Upload("/a b.txt", "changed upyun bytes", w);
  ASSERT_EQ(r, (json{{"status", 1}, {"fileid", id}}));
  EXPECT_EQ(store.Content(Row(id)["object"]), "changed upyun bytes");
}

// OneDrive: folders in Graph, a session finished by the callback with the upload type "sync" (no
// notice), a changed file replacing the item in place, small files sent through the server.
class SyncOneDriveTest : public SyncTest {
 protected:
  void SetUp() override {
    graph_.SetRefreshToken("rt-0");
    SyncTest::SetUp();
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

TEST_F(SyncOneDriveTest, SessionsEndInTheFinishCallback) {
  auto ws = SyncClient({{"sync-root", ""}}, 2);
  const Where w{.driveid = 2};
  auto folder = Folder("/docs", w);
  ASSERT_EQ(folder["status"], 1) << folder;
  EXPECT_TRUE(graph_.IsFolder("files/1/docs"));
  EXPECT_EQ(Row(folder["fileid"])["object"], "files/1/docs");
  EXPECT_EQ(Start("/docs/small.bin", std::string(4194304, 's'), w)["msg"], "小于4M本地上传");

  const std::string first = Bytes(4194305, 6), second = Bytes(4194305 + 100, 7);
  auto r = Upload("/docs/big.bin", first, w);
  ASSERT_EQ(r["status"], 1) << r;
  const std::string id = r["fileid"];
  EXPECT_EQ(graph_.Content("files/1/docs/big.bin"), first);
  EXPECT_EQ(Row(id)["object"], "files/1/docs/big.bin");
  r = Upload("/docs/big.bin", second, w);
  ASSERT_EQ(r["status"], 1) << r;
  EXPECT_EQ(r["fileid"], id);
  EXPECT_EQ(graph_.Content("files/1/docs/big.bin"), second);
  EXPECT_EQ(Row(id)["size"], static_cast<long long>(second.size()));
  EXPECT_EQ(Rows("select count(*) as n from dravo_files where name='big.bin'")[0]["n"], 1);
  // A small changed file replaces its item through a session too: the server's own upload of
  // small files never replaces an item.
  graph_.AddFile("files/1/docs/s.txt", "old");
  Add({.file_id = "s1", .parent = folder["fileid"].get<std::string>(), .name = "s.txt", .type = "file", .path = "/docs/s.txt", .deep = 2,
       .size = 3, .hash = "h-old", .object = "files/1/docs/s.txt", .drive = 2},
      false);
  r = Upload("/docs/s.txt", "new small", w);
  ASSERT_EQ(r["status"], 1) << r;
  EXPECT_EQ(r["fileid"], "s1");
  EXPECT_EQ(graph_.Content("files/1/docs/s.txt"), "new small");
  EXPECT_EQ(Row("s1")["size"], 9);
  // The completion route does not serve OneDrive.
  EXPECT_EQ(Complete({{"filename", "n"}, {"pfileid", "root"}}, "x", w), Fail("策略类型暂不支持"));
  EXPECT_TRUE(Notices(*ws, 0).empty());
}

// Libraries: the sync right first (HTTP 200), then the library's own right (HTTP 403); folders,
// uploads with overwrite and deletion in a local library; libraries on other kinds refused.
TEST_F(SyncTest, LocalLibraries) {
  // bob's groups hold the sync rule; dave's default group does not.
  Sql("update dravo_auth_group set rules='26,114' where id=10");
  const Where bob{.libid = 5, .who = "bob"};
  int http = 0;
  EXPECT_EQ(Sync("createlibfolder", {{"libid", 5}, {"folderid", "root"}, {"truepath", "/A"}}, &http, "dave"),
            Fail("您没有文件同步权限"));
  EXPECT_EQ(http, 200);
  EXPECT_EQ(Sync("createlibfolder", {{"libid", 5}, {"folderid", "root"}, {"truepath", "/A"}}, &http, "bob"), Refused());
  EXPECT_EQ(http, 403);
  Grant(5, 2, 0, 2);

  auto a = Folder("/A", bob);
  ASSERT_EQ(a["status"], 1) << a;
  EXPECT_TRUE(std::filesystem::is_directory(LibRoot(5) / "A"));
  EXPECT_EQ(Folder("/A", bob), Fail("文件夹已存在"));
  const Where in_a{.libid = 5, .folderid = a["fileid"].get<std::string>(), .who = "bob"};
  const std::string first = Bytes(kChunk + 7, 8), second = "short";
  auto r = Upload("/f.bin", first, in_a);
  ASSERT_EQ(r["status"], 1) << r;
  const std::string id = r["fileid"];
  EXPECT_EQ(ReadFile(LibRoot(5) / "A" / "f.bin"), first);
  EXPECT_EQ(LibRow(id)["path"], "/A/f.bin");
  EXPECT_EQ(Start("/f.bin", first, in_a), Ok("文件已存在"));
  r = Upload("/f.bin", second, in_a);
  ASSERT_EQ(r, (json{{"status", 1}, {"fileid", id}}));
  EXPECT_EQ(ReadFile(LibRoot(5) / "A" / "f.bin"), second);
  EXPECT_EQ(LibRow(id)["size"], 5);
  // Instant upload in the library answers the place too.
  r = Start("/copy.bin", second, in_a);
  EXPECT_EQ(r["msg"], "秒传成功");
  EXPECT_EQ(r["pfileid"], a["fileid"]);
  EXPECT_EQ(r["filename"], "copy.bin");
  EXPECT_EQ(ReadFile(LibRoot(5) / "A" / "copy.bin"), second);

  // Deletion, with a clash in the library's trash.
  AddLib({.file_id = "t", .parent = "trash", .name = "f.bin", .type = "file", .path = "/trash/f.bin", .deep = 0,
          .status = 0});
  EXPECT_EQ(Delete("/f.bin", in_a), Ok("删除成功"));
  const std::string n = LibRow(id)["name"];
  EXPECT_EQ(n.rfind("f_", 0), 0u) << n;
  EXPECT_EQ(ReadFile(LibRoot(5) / "trash" / n), second);
  EXPECT_EQ(Delete("/A", bob), Ok("删除成功"));
  EXPECT_EQ(LibRow(a["fileid"])["status"], 0);

  // A library on an object store keeps no folder on this disk.
  Sql("insert into dravo_library (id,uid,name,path,status,type,ployid) values (7,2,'s3lib','prefix',1,'s3',1)");
  const Where s3lib{.libid = 7, .who = "bob"};
  EXPECT_EQ(Folder("/A", s3lib), Fail("其他类型暂不支持"));
  EXPECT_EQ(Start("/a.txt", "x", s3lib), Fail("其他类型暂不支持"));
  EXPECT_EQ(Delete("/a.txt", s3lib), Fail("其他类型暂不支持"));
}

}  // namespace
}  // namespace dravo::test::sync
