// Libraries on an S3 store (moto) and on OneDrive (the loopback Graph stand-in): content lies at
// library path + entry path, follows renames and moves, and deletes remove content before rows.
#include <algorithm>
#include <thread>

#include "../objstore/standin.h"
#include "../onedrive/graph_standin.h"
#include "drive/s3/transport.h"
#include "drive/upyun/upyun.h"
#include "lib_fixture.h"
#include "support/moto_bucket.h"
#include "utils/utils.h"

namespace dravo::test::library {
namespace {

class S3LibraryTest : public LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    if (IsSkipped()) return;
    std::string why;
    if (!s3_.Open("lib", why)) GTEST_SKIP() << why;
    Sql(s3_.PloySql(2, "s3root"));
    Sql("insert into dravo_library (id,uid,name,path,status,ployid,type) values "
        "(7,5,'cloud','lib7',1,2,'s3'),(8,5,'cloud2','lib8',1,2,'s3')");
    Grant(7, 2, 0, 2);
    Grant(8, 2, 0, 2);
    Grant(5, 2, 0, 2);
  }
  void AddObject(LibEntry e) {
    e.object = "lib" + std::to_string(e.libid) + e.path;
    if (e.type == "file") s3_.client().PutObject(s3_.name(), e.object, drive::s3::Body::FromText("o " + e.path));
    AddLib(e, false);
  }
  bool Stored(const std::string& key) const {
    try {
      s3_.Object(key);
      return true;
    } catch (const drive::s3::StoreError& e) {
      if (e.status() == 404) return false;
      throw;
    }
  }
  MotoBucket s3_;
};

// New entries, a folder rename and moves carry the objects to library path + entry path.
TEST_F(S3LibraryTest, ObjectsFollowTheirPaths) {
  auto r = As("bob", "createfolder", {{"libid", "7"}, {"p_file_id", "root"}, {"name", "docs"}});
  ASSERT_EQ(r["status"], 1) << r;
  const std::string docs = r["fileid"];
  r = As("bob", "addnewfile", {{"libid", "7"}, {"p_file_id", docs}, {"name", "a.txt"}});
  ASSERT_EQ(r["status"], 1) << r;
  const std::string a = r["fileid"];
  EXPECT_EQ(LibRow(a)["object"], "lib7/docs/a.txt");
  EXPECT_EQ(s3_.Object("lib7/docs/a.txt"), "新建文件");
  r = As("bob", "createfolder", {{"libid", "7"}, {"p_file_id", docs}, {"name", "sub"}});
  const std::string sub = r["fileid"];
  AddObject({.file_id = "b", .parent = sub, .name = "b.txt", .type = "file", .path = "/docs/sub/b.txt", .deep = 3,
             .libid = 7});
  auto ws = LibSyncClient("bob", 7, {{"all", ""}});
  EXPECT_EQ(As("bob", "renamefile", {{"libid", "7"}, {"fileid", docs}, {"name", "papers"}}), Ok("成功"));
  EXPECT_EQ(LibRow("b")["object"], "lib7/papers/sub/b.txt");
  EXPECT_EQ(s3_.Object("lib7/papers/sub/b.txt"), "o /docs/sub/b.txt");
  EXPECT_TRUE(Stored("lib7/papers/a.txt"));
  EXPECT_FALSE(Stored("lib7/docs/a.txt"));
  EXPECT_FALSE(Stored("lib7/docs/sub/b.txt"));
  EXPECT_EQ(Notices(*ws, 4).size(), 4u);
  // A file renamed.
  EXPECT_EQ(As("bob", "renamefile", {{"libid", "7"}, {"fileid", a}, {"name", "c.md"}}), Ok("成功"));
  EXPECT_EQ(LibRow(a)["object"], "lib7/papers/c.md");
  EXPECT_TRUE(Stored("lib7/papers/c.md"));
  // Inside the library, by either route.
  EXPECT_EQ(As("bob", "filesmoveto", {{"libid", "7"}, {"file_ids", {sub}}, {"to_file_id", "root"}}), Ok("移动成功"));
  EXPECT_EQ(LibRow("b")["object"], "lib7/sub/b.txt");
  EXPECT_TRUE(Stored("lib7/sub/b.txt"));
  EXPECT_FALSE(Stored("lib7/papers/sub/b.txt"));
  // Into another library on the same policy.
  EXPECT_EQ(As("bob", "libfilesmoveto", {{"libid", "7"}, {"tolibid", "8"}, {"file_ids", {sub}}, {"to_file_id", "root"}}),
            Ok("移动成功"));
  EXPECT_EQ(LibRow("b")["object"], "lib8/sub/b.txt");
  EXPECT_EQ(LibRow("b")["libid"], 8);
  EXPECT_TRUE(Stored("lib8/sub/b.txt"));
  EXPECT_FALSE(Stored("lib7/sub/b.txt"));
  // Not across storages.
  EXPECT_EQ(As("bob", "libfilesmoveto", {{"libid", "8"}, {"tolibid", "5"}, {"file_ids", {sub}}, {"to_file_id", "root"}}),
            Fail("不可夸资料库移动"));
  EXPECT_EQ(As("bob", "libfilesmoveto", {{"libid", "5"}, {"tolibid", "8"}, {"file_ids", {"x"}}, {"to_file_id", "root"}}),
            Fail("不可夸资料库移动"));
  // No trash on a store: restore into it is refused.
  EXPECT_EQ(As("bob", "restore", {{"file_ids", {"x"}}, {"p_file_id", "trash"}, {"to_file_id", "root"}, {"tolibid", "7"}}),
            Fail("暂不支持还原到云策略"));
}

// Uploads on an S3 library: presigned parts sent as a browser would, completed into the object
// at library path + entry path; an instant upload copies the object to its own key; another
// user's or another library's completion finds no upload.
TEST_F(S3LibraryTest, PresignedUploadAndInstantCopy) {
  AddObject({.file_id = "d", .parent = "root", .name = "docs", .type = "folder", .path = "/docs", .libid = 7});
  std::string content(5242880 + 10, 'x');
  for (size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>('a' + i % 26);
  const std::string hash = utils::Sha1s(content), size = std::to_string(content.size());
  auto r = As("bob", "createfile", {{"type", "file"}, {"name", "v a.bin"}, {"libid", "7"}, {"p_file_id", "d"},
                                    {"filehash", hash}, {"filesize", size}});
  ASSERT_EQ(r["status"], 2) << r;
  EXPECT_EQ(r["drivetype"], "s3");
  ASSERT_EQ(r["partlist"].size(), 2u);
  json parts = json::array();
  for (const auto& p : r["partlist"]) {
    const int n = p["part_number"];
    drive::s3::StoreRequest put;
    put.method = "PUT";
    put.url = p["upload_url"];
    put.body = drive::s3::Body::FromText(content.substr(static_cast<size_t>(n - 1) * 5242880, 5242880));
    auto resp = drive::s3::Perform(put);
    ASSERT_EQ(resp.status, 200) << resp.body;
    parts.push_back({{"etag", resp.headers["ETag"]}, {"part_number", n}});
  }
  json done = {{"hash", hash}, {"filename", "v a.bin"}, {"filesize", size}, {"p_file_id", "d"}, {"libid", "7"},
               {"fileid", r["fileid"]}, {"uploadid", r["uploadid"]}, {"partlist", parts}};
  Grant(7, 4, 0, 2);
  json theirs = done;
  EXPECT_EQ(As("dave", "complateupload", theirs), Fail("获取缓存数据失败"));
  theirs["libid"] = "8";
  theirs["p_file_id"] = "root";
  EXPECT_EQ(As("bob", "complateupload", theirs), Fail("获取缓存数据失败"));
  r = As("bob", "complateupload", done);
  ASSERT_EQ(r["status"], 1) << r;
  EXPECT_EQ(LibRow(r["fileid"])["object"], "lib7/docs/v a.bin");
  EXPECT_EQ(s3_.Object("lib7/docs/v a.bin"), content);
  // The same content again: copied by the store to the new entry's key, the source untouched.
  r = As("bob", "createfile", {{"type", "file"}, {"name", "w.bin"}, {"libid", "7"}, {"p_file_id", "root"},
                               {"filehash", hash}, {"filesize", size}});
  ASSERT_EQ(r["status"], 1) << r;
  EXPECT_EQ(r["msg"], "秒传成功");
  EXPECT_EQ(LibRow(r["fileid"])["object"], "lib7/w.bin");
  EXPECT_EQ(s3_.Object("lib7/w.bin"), content);
  EXPECT_EQ(s3_.Object("lib7/docs/v a.bin"), content);
}

// The editor's save on S3 writes over the entry's own object; the row keeps its key.
TEST_F(S3LibraryTest, EditorSaveWritesTheEntrysObject) {
  AddObject({.file_id = "e1", .parent = "root", .name = "e.md", .type = "file", .path = "/e.md", .libid = 7});
  auto ws = LibSyncClient("bob", 7, {{"all", ""}});
  EXPECT_EQ(As("bob", "saveeditor", {{"content", "# edited"}, {"fileid", "e1"}, {"libid", "7"}}), Ok("保存成功"));
  EXPECT_EQ(s3_.Object("lib7/e.md"), "# edited");
  auto row = LibRow("e1");
  EXPECT_EQ(row["object"], "lib7/e.md");
  EXPECT_EQ(row["content_hash"], utils::Sha1s("# edited"));
  EXPECT_EQ(row["size"], 8);
  auto n = Notices(*ws, 1);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0]["message"], "saveeditor");
  EXPECT_EQ(Rows("select id from dravo_libfiles where libid=7").size(), 1u);
}

// Public links by the policy's form: its domain, else the bucket's own address (path style and
// plain HTTP as the policy says); live files of this library only; refusals for local libraries,
// private policies and kinds without public addresses.
TEST_F(S3LibraryTest, PublicLinks) {
  AddObject({.file_id = "p1", .parent = "root", .name = "p.txt", .type = "file", .path = "/p.txt", .libid = 7});
  AddObject({.file_id = "p2", .parent = "root", .name = "q.txt", .type = "file", .path = "/q.txt", .libid = 7});
  AddObject({.file_id = "t1", .parent = "root", .name = "t.txt", .type = "file", .path = "/t.txt", .status = 0,
             .libid = 7});
  AddObject({.file_id = "x1", .parent = "root", .name = "x.txt", .type = "file", .path = "/x.txt", .libid = 8});
  Sql("insert into dravo_ploy (id,title,name,status,path,domain,region,bucket,alc) values "
      "(4,'up','upyun',1,'u','https://cdn.example','secret','svc','public'),"
      "(5,'up2','upyun',1,'u','https://cdn.example','','svc','public'),(6,'up3','upyun',1,'u','','','svc','public'),"
      "(7,'od','onedrive',1,'o','','','','public')");
  Sql("insert into dravo_library (id,uid,name,path,status,ployid,type) values "
      "(10,5,'u1','lu',1,4,'upyun'),(11,5,'u2','lu',1,5,'upyun'),(12,5,'u3','lu',1,6,'upyun'),(13,5,'o','lo',1,7,'onedrive')");
  Sql("insert into dravo_libfiles (uid,libid,file_id,p_file_id,name,type,path,deep,status,object) values "
      "(5,10,'u1','root','u.txt','file','/u.txt',1,1,'lu/u.txt'),(5,11,'u2','root','u.txt','file','/u.txt',1,1,'lu/u.txt'),"
      "(5,12,'u3','root','u.txt','file','/u.txt',1,1,'lu/u.txt'),(5,13,'o1','root','o.txt','file','/o.txt',1,1,'lo/o.txt')");
  for (int lib : {10, 11, 12, 13}) Grant(lib, 2, 0, 3);
  Grant(7, 3, 0, 4);  // carol only views
  auto links = [&](const std::string& libid, const json& ids, const std::string& who = "bob") {
    return As(who, "getpubliclink", {{"libid", libid}, {"fileids", ids}});
  };
  const std::string bucket = "http://" + s3_.endpoint() + "/" + s3_.name();
  auto r = links("7", {"p1", "t1", "x1", "p2"});
  ASSERT_EQ(r["status"], 1) << r;
  EXPECT_FALSE(r.contains("msg"));
  std::vector<std::string> got = r["data"];
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{bucket + "/lib7/p.txt", bucket + "/lib7/q.txt"}));
  EXPECT_EQ(links("7", {"t1", "x1"}), (json{{"status", 1}, {"data", nullptr}}));
  Sql("update dravo_ploy set forcepathstyle=0,disablessl=0 where id=2");
  EXPECT_EQ(links("7", {"p1"})["data"], json({"https://" + s3_.name() + "." + s3_.endpoint() + "/lib7/p.txt"}));
  Sql("update dravo_ploy set domain='https://files.example' where id=2");
  EXPECT_EQ(links("7", {"p1"})["data"], json({"https://files.example/lib7/p.txt"}));
  const std::string upt = links("10", {"u1"})["data"][0];
  EXPECT_EQ(upt.rfind("https://cdn.example/lu/u.txt?_upt=", 0), 0u) << upt;
  EXPECT_EQ(links("11", {"u2"})["data"], json({"https://cdn.example/lu/u.txt"}));
  int http = 0;
  const std::vector<std::pair<json, json>> refusals = {
      {{{"libid", "12"}, {"fileids", {"u3"}}}, Fail("upyun domain为空")},
      {{{"libid", "13"}, {"fileids", {"o1"}}}, Fail("空间暂不支持")},
      {{{"libid", "5"}, {"fileids", {"p1"}}}, Fail("本地不支持直链")},
      {{{"libid", "7"}, {"fileids", json::array()}}, Fail("数据错误")},
      {{{"libid", "99"}, {"fileids", {"p1"}}}, Fail("资料库错误")},
  };
  for (const auto& [body, want] : refusals) EXPECT_EQ(As("bob", "getpubliclink", body), want) << body;
  EXPECT_EQ(As("carol", "getpubliclink", {{"libid", "7"}, {"fileids", {"p1"}}}, &http), Refused());
  EXPECT_EQ(http, 403);
  EXPECT_EQ(RawAs("bob", "getpubliclink", "{", &http), Fail("数据提交错误"));
  EXPECT_EQ(http, 400);
  Sql("update dravo_ploy set alc='private' where id=2");
  EXPECT_EQ(links("7", {"p1"}), Fail("该策略非公开"));
}

// Views and downloads of S3 library files: the signed link of /getlibfile sends the browser on
// to a short-lived store address of the entry's object.
TEST_F(S3LibraryTest, ViewAndDownReachTheObject) {
  AddObject({.file_id = "v1", .parent = "root", .name = "v.txt", .type = "file", .path = "/v.txt", .libid = 7});
  for (const char* route : {"view", "down"}) {
    SCOPED_TRACE(route);
    auto r = server_->Get(std::string("/api/library/") + route + "/v1", {{"Authorization", "Bearer " + tokens_.at("bob")}});
    ASSERT_EQ(r.status, 302) << r.body;
    std::string link = r.Header("Location");
    link = link.substr(link.find('/', link.find("://") + 3));
    auto signed_reply = server_->Get(link);
    ASSERT_EQ(signed_reply.status, 302) << signed_reply.body;
    drive::s3::StoreRequest get;
    get.url = signed_reply.Header("Location");
    auto object = drive::s3::Perform(get);
    EXPECT_EQ(object.status, 200);
    EXPECT_EQ(object.body, "o /v.txt");
  }
}

// A delete of a folder holding 1,001 files removes every object (in three requests) and then the
// rows; no trash is kept.
TEST_F(S3LibraryTest, DeleteManyKeys) {
  AddObject({.file_id = "big", .parent = "root", .name = "big", .type = "folder", .path = "/big", .libid = 7});
  std::string values;
  for (int i = 0; i < 1001; ++i) {
    const std::string key = "lib7/big/" + std::to_string(i);
    s3_.client().PutObject(s3_.name(), key, drive::s3::Body::FromText("x"));
    values += std::string(i ? "," : "") + "(5,7,'k" + std::to_string(i) + "','big','" + std::to_string(i) +
              "','file','/big/" + std::to_string(i) + "',2,1,'" + key + "','h" + std::to_string(i) + "')";
  }
  Sql("insert into dravo_libfiles (uid,libid,file_id,p_file_id,name,type,path,deep,status,object,content_hash) values " +
      values);
  EXPECT_EQ(As("bob", "deletefiles", {{"libid", "7"}, {"fileids", {"big"}}}), Ok("删除成功"));
  EXPECT_TRUE(Rows("select id from dravo_libfiles where libid=7").empty());
  for (int i : {0, 499, 500, 999, 1000}) EXPECT_FALSE(Stored("lib7/big/" + std::to_string(i))) << i;
}

// In a library every row owns its key: a delete removes the entry's object even when another
// row has the same content (an instant upload copied it to a key of its own, and the entry was
// renamed since); only a row that names the very key keeps it.
TEST_F(S3LibraryTest, DeleteComparesKeysNotContent) {
  AddObject({.file_id = "s", .parent = "root", .name = "s.txt", .type = "file", .path = "/s.txt", .libid = 7});
  AddObject({.file_id = "dir", .parent = "root", .name = "dir", .type = "folder", .path = "/dir", .libid = 7});
  AddObject({.file_id = "s2", .parent = "dir", .name = "s2.txt", .type = "file", .path = "/dir/s2.txt", .deep = 2,
             .libid = 7});
  // The same key named from another library on the policy (a copy saved across).
  AddObject({.file_id = "k", .parent = "root", .name = "k.txt", .type = "file", .path = "/k.txt", .libid = 7});
  Sql("insert into dravo_libfiles (uid,libid,file_id,p_file_id,name,type,path,deep,status,object,content_hash) values "
      "(5,8,'k8','root','k.txt','file','/k.txt',1,1,'lib7/k.txt','other')");
  Sql("update dravo_libfiles set content_hash='same' where libid=7 and type='file'");
  EXPECT_EQ(As("bob", "renamefile", {{"libid", "7"}, {"fileid", "s"}, {"name", "r.txt"}}), Ok("成功"));
  ASSERT_TRUE(Stored("lib7/r.txt"));
  EXPECT_EQ(As("bob", "deletefiles", {{"libid", "7"}, {"fileids", {"s", "k"}}}), Ok("删除成功"));
  EXPECT_TRUE(LibRow("s").is_null());
  EXPECT_TRUE(LibRow("k").is_null());
  EXPECT_FALSE(Stored("lib7/r.txt"));
  EXPECT_TRUE(Stored("lib7/dir/s2.txt"));
  EXPECT_TRUE(Stored("lib7/k.txt"));
  // The last row of the content: its key goes with it, and so does the folder.
  EXPECT_EQ(As("bob", "deletefiles", {{"libid", "7"}, {"fileids", {"dir"}}}), Ok("删除成功"));
  EXPECT_FALSE(Stored("lib7/dir/s2.txt"));
  EXPECT_TRUE(Rows("select id from dravo_libfiles where libid=7").empty());
}

// An Upyun library on the stand-in (which checks every signature): the start hands out the signed
// form for library path + entry path, the browser stores the file there, the completion records
// the decoded key once; the editor's save writes over that object.
class UpyunLibraryTest : public LibTest {};

TEST_F(UpyunLibraryTest, FormUploadAndEditorSave) {
  objstore::Standin store(
      [](const objstore::StandinRequest& r) -> std::string {
        const std::string date = r.headers.count("x-date") ? r.headers.at("x-date")
                                 : r.headers.count("date") ? r.headers.at("date")
                                                           : "";
        if (!r.headers.count("authorization")) return "unsigned";
        const std::string want =
            dravo::drive::upyun::UpyunSign("op", utils::Md5s("pw"), r.method, r.raw_path, date, "", "");
        return r.headers.at("authorization") == want ? "" : "bad signature";
      },
      [](const objstore::StandinRequest& r) { return r.decoded_path.substr(5); });
  Sql("insert into dravo_ploy (id,title,name,status,path,endpoint,accesskeyid,accesskeysecret,bucket) values "
      "(4,'up','upyun',1,'up'," + Quote(store.origin()) + ",'op','pw','svc')");
  Sql("insert into dravo_library (id,uid,name,path,status,ployid,type) values (10,5,'up','lu',1,4,'upyun')");
  Grant(10, 2, 0, 2);
  AddLib({.file_id = "ud", .parent = "root", .name = "docs", .type = "folder", .path = "/docs", .libid = 10}, false);
  auto r = As("bob", "createfile", {{"type", "file"}, {"name", "a+b c.md"}, {"libid", "10"}, {"p_file_id", "ud"},
                                    {"filehash", "hu"}, {"filesize", "11"}});
  ASSERT_EQ(r["status"], 2) << r;
  EXPECT_EQ(r["drivetype"], "upyun");
  const json conf = r["upyunconf"];
  EXPECT_EQ(conf["savepath"], "lu/docs/a%20b%20c.md");
  drive::s3::StoreRequest put;
  put.method = "PUT";
  put.url = conf["upyunbaseurl"].get<std::string>() + "/" + conf["bucket"].get<std::string>() + "/" +
            conf["savepath"].get<std::string>();
  put.headers = {{"Authorization", conf["upyunsign"]}, {"X-Date", conf["date"]}};
  put.body = drive::s3::Body::FromText("upyun bytes");
  ASSERT_EQ(drive::s3::Perform(put).status, 200);
  json done = {{"hash", "hu"}, {"filename", "a+b c.md"}, {"filesize", "11"}, {"p_file_id", "ud"}, {"libid", "10"},
               {"fileid", r["fileid"]}};
  Grant(10, 4, 0, 2);
  EXPECT_EQ(As("dave", "complateupload", done), Fail("获取缓存数据失败"));  // not dave's upload
  auto ok = As("bob", "complateupload", done);
  ASSERT_EQ(ok["status"], 1) << ok;
  const std::string id = ok["fileid"];
  EXPECT_EQ(LibRow(id)["object"], "lu/docs/a b c.md");
  EXPECT_EQ(LibRow(id)["path"], "/docs/a+b c.md");
  EXPECT_EQ(store.Content("lu/docs/a b c.md"), "upyun bytes");
  EXPECT_EQ(As("bob", "complateupload", done), Fail("获取缓存数据失败"));
  EXPECT_EQ(As("bob", "saveeditor", {{"content", "edited"}, {"fileid", id}, {"libid", "10"}}), Ok("保存成功"));
  EXPECT_EQ(store.Content("lu/docs/a b c.md"), "edited");
  EXPECT_EQ(LibRow(id)["object"], "lu/docs/a b c.md");
  EXPECT_EQ(store.Rejected(), 0);
}

class OneDriveLibraryTest : public LibTest {
 protected:
  void SetUp() override {
    graph_.SetRefreshToken("rt-0");
    LibTest::SetUp();
    if (IsSkipped()) return;
    Sql("insert into dravo_ploy (id,title,name,status,path,endpoint,domain,bucket,accesskeysecret,accesskeyid) "
        "values (3,'od','onedrive',1,'team'," + Quote(graph_.origin()) + "," + Quote(graph_.graph()) +
        ",'app-1','secret','rt-0')");
    Sql("insert into dravo_library (id,uid,name,path,status,ployid,type) values (9,5,'od','team/lib9',1,3,'onedrive')");
    Grant(9, 2, 0, 2);
    graph_.AddFolder("team/lib9/docs");
    graph_.AddFile("team/lib9/docs/a.txt", "A");
    graph_.AddFile("team/lib9/b.txt", "B");
    AddLib({.file_id = "d1", .parent = "root", .name = "docs", .type = "folder", .path = "/docs",
            .object = "team/lib9/docs", .libid = 9}, false);
    AddLib({.file_id = "f1", .parent = "d1", .name = "a.txt", .type = "file", .path = "/docs/a.txt", .deep = 2,
            .object = "team/lib9/docs/a.txt", .libid = 9}, false);
    AddLib({.file_id = "f2", .parent = "root", .name = "b.txt", .type = "file", .path = "/b.txt",
            .object = "team/lib9/b.txt", .libid = 9}, false);
  }
  std::string ServerConfig() const override { return "onedrive:\n  global_login: " + graph_.origin() + "\n"; }
  bool Arrived(const std::string& file_id, const std::string& path) const {
    for (int i = 0; i < 100; ++i) {
      if (graph_.Exists(path) && LibRow(file_id)["object"] == path) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  onedrive::GraphStandin graph_;
};

// Items follow renames and moves after the commit; a delete removes items first, and an item
// Graph refuses keeps its rows and fails the request.
TEST_F(OneDriveLibraryTest, ItemsFollowTheTree) {
  auto r = As("bob", "addnewfile", {{"libid", "9"}, {"p_file_id", "d1"}, {"name", "n"}});
  ASSERT_EQ(r["status"], 1) << r;
  EXPECT_EQ(graph_.Content("team/lib9/docs/n.md"), "新建文件");
  EXPECT_EQ(As("bob", "renamefile", {{"libid", "9"}, {"fileid", "d1"}, {"name", "x"}}), Ok("成功"));
  EXPECT_EQ(LibRow("f1")["object"], "team/lib9/x/a.txt");
  EXPECT_TRUE(Arrived("d1", "team/lib9/x"));
  EXPECT_TRUE(graph_.Exists("team/lib9/x/a.txt"));
  EXPECT_EQ(As("bob", "libfilesmoveto", {{"libid", "9"}, {"tolibid", "9"}, {"file_ids", {"f2"}}, {"to_file_id", "d1"}}),
            Ok("移动成功"));
  EXPECT_TRUE(Arrived("f2", "team/lib9/x/b.txt"));
  graph_.delete_status["team/lib9/x/b.txt"] = 500;
  EXPECT_EQ(As("bob", "deletefiles", {{"libid", "9"}, {"fileids", {"f2", "d1"}}}), Fail("删除失败"));
  EXPECT_FALSE(LibRow("f2").is_null());
  EXPECT_FALSE(LibRow("d1").is_null());  // the folder holding the refused item stays too
  graph_.delete_status.clear();
  EXPECT_EQ(As("bob", "deletefiles", {{"libid", "9"}, {"fileids", {"d1"}}}), Ok("删除成功"));
  EXPECT_FALSE(graph_.Exists("team/lib9/x"));
  EXPECT_TRUE(Rows("select id from dravo_libfiles where libid=9").empty());
  EXPECT_EQ(graph_.TokensLeaked(), 0);
}

// A form of text fields and the file part, as the browser sends /api/library/uploadonedrive.
std::string Form(const std::vector<std::pair<std::string, std::string>>& fields, const std::string* file,
                 const std::string& boundary) {
  std::string form;
  for (const auto& [k, v] : fields)
    form += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  if (file)
    form += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"blob\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" + *file + "\r\n";
  return form + "--" + boundary + "--\r\n";
}

class OneDriveLibraryUploadTest : public OneDriveLibraryTest {
 protected:
  json Direct(const std::string& who, const std::vector<std::pair<std::string, std::string>>& fields,
              const std::string* file, int* http = nullptr) const {
    const std::string b = "----dravo-od";
    auto r = server_->Request("POST", "/api/library/uploadonedrive", Form(fields, file, b),
                              {{"Authorization", "Bearer " + tokens_.at(who)},
                               {"Content-Type", "multipart/form-data; boundary=" + b}});
    if (http) *http = r.status;
    return r.Json();
  }
  static std::vector<std::pair<std::string, std::string>> Fields(const std::string& name, const std::string& bytes,
                                                                 const std::string& parent = "d1",
                                                                 const std::string& libid = "9") {
    return {{"filename", name}, {"filesize", std::to_string(bytes.size())}, {"filehash", utils::Sha1s(bytes)},
            {"filetype", "image/png"}, {"pfileid", parent}, {"libid", libid}, {"driveid", "0"}};
  }
};

// Large files: the start opens a session at library path + entry path, the browser fills it, and
// the finish callback writes the library's row from the upload state (once); small files are
// sent through the server.
TEST_F(OneDriveLibraryUploadTest, SessionFinishWritesTheLibraryRow) {
  auto ws = LibSyncClient("bob", 9, {{"docs", "/docs"}});
  const std::string small_hash = "0123456789abcdef0123456789abcdef01234567";
  auto r = As("bob", "createfile", {{"type", "file"}, {"name", "s.bin"}, {"libid", "9"}, {"p_file_id", "d1"},
                                    {"filehash", small_hash}, {"filesize", "4194304"}});
  EXPECT_EQ(r, (json{{"status", 2}, {"msg", "小于4M本地上传"}, {"drivetype", "onedrive"}, {"fileid", ""}}));
  std::string content(4194304 + 1000, 'q');
  content[77] = 'z';
  const std::string hash = utils::Sha1s(content), size = std::to_string(content.size());
  r = As("bob", "createfile", {{"type", "file"}, {"name", "big.bin"}, {"libid", "9"}, {"p_file_id", "d1"},
                               {"filehash", hash}, {"filesize", size}});
  ASSERT_EQ(r["status"], 2) << r;
  EXPECT_EQ(r["msg"], "直传");
  const std::string callback = r["callback"];
  for (size_t at = 0; at < content.size(); at += 3000000) {
    const size_t n = std::min<size_t>(3000000, content.size() - at);
    drive::s3::StoreRequest put;
    put.method = "PUT";
    put.url = r["authurl"];
    put.headers = {{"Content-Range", "bytes " + std::to_string(at) + "-" + std::to_string(at + n - 1) + "/" + size}};
    put.body = drive::s3::Body::FromText(content.substr(at, n));
    EXPECT_EQ(drive::s3::Perform(put).status, at + n == content.size() ? 201 : 202);
  }
  EXPECT_EQ(graph_.Content("team/lib9/docs/big.bin"), content);
  const std::string path = callback.substr(callback.find("/api/"));
  const json finish = {{"hash", hash}, {"filetype", "application/octet-stream"}, {"driveid", "0"}};
  auto done = server_->Post(path, finish).Json();
  ASSERT_EQ(done["status"], 1) << done;
  EXPECT_EQ(done["filename"], "big.bin");
  auto row = LibRow(r["fileid"]);
  EXPECT_EQ(row["libid"], 9);
  EXPECT_EQ(row["uid"], 2);
  EXPECT_EQ(row["object"], "team/lib9/docs/big.bin");
  EXPECT_EQ(row["path"], "/docs/big.bin");
  EXPECT_EQ(row["deep"], 2);
  EXPECT_EQ(row["size"], static_cast<long long>(content.size()));
  EXPECT_EQ(row["content_hash"], hash);
  EXPECT_TRUE(Rows("select id from dravo_files where name='big.bin'").empty());
  auto n = Notices(*ws, 1);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0]["data"]["libid"], 9);
  EXPECT_EQ(n[0]["data"]["path"], "/docs/big.bin");
  auto again = server_->Post(path, finish);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.Json()["msg"], "获取缓存数据失败");
  EXPECT_EQ(Rows("select id from dravo_libfiles where name='big.bin'").size(), 1u);
  EXPECT_EQ(graph_.TokensLeaked(), 0);
}

// The direct upload streams the part to library path + entry path, checks the hash of what came,
// makes the row, tells the sync folders (not for a sync client's own upload), and registers a
// hosted image of the caller's configuration with a fresh serial.
TEST_F(OneDriveLibraryUploadTest, DirectUploadSyncAndHostedImages) {
  Sql("insert into dravo_tuchuang (id,uid,title) values (1,2,'mine'),(2,4,'daves')");
  auto ws = LibSyncClient("bob", 9, {{"all", ""}});
  const std::string bytes = "\x89PNG picture bytes";
  auto r = Direct("bob", Fields("a.jpg", bytes, "root"), &bytes);
  ASSERT_EQ(r["status"], 1) << r;
  EXPECT_EQ(r["msg"], "上传文件成功");
  EXPECT_EQ(r["tcsn"], "");
  EXPECT_EQ(r["filename"], "a.jpg");
  EXPECT_EQ(graph_.Content("team/lib9/a.jpg"), bytes);
  auto row = LibRow(r["fileid"]);
  EXPECT_EQ(row["object"], "team/lib9/a.jpg");
  EXPECT_EQ(row["path"], "/a.jpg");
  EXPECT_EQ(row["deep"], 1);
  EXPECT_EQ(row["libid"], 9);
  EXPECT_EQ(row["content_type"], "image/png");
  EXPECT_EQ(row["file_extension"], "jpg");
  EXPECT_EQ(row["category"], "images");
  EXPECT_EQ(row["size"], static_cast<long long>(bytes.size()));
  EXPECT_EQ(Notices(*ws, 1).size(), 1u);

  auto fields = Fields("s.txt", bytes);
  fields.push_back({"uploadtype", "sync"});
  r = Direct("bob", fields, &bytes);
  ASSERT_EQ(r["status"], 1) << r;
  EXPECT_EQ(graph_.Content("team/lib9/docs/s.txt"), bytes);
  EXPECT_TRUE(Notices(*ws, 0).empty());

  // "tuchuang": the serial of the new hosted-image row, ten characters.
  fields = Fields("t1.png", bytes);
  fields.insert(fields.end(), {{"uploadtype", "tuchuang"}, {"tcid", "1"}});
  r = Direct("bob", fields, &bytes);
  ASSERT_EQ(r["status"], 1) << r;
  const std::string sn = r["tcsn"];
  EXPECT_EQ(sn.size(), 10u);
  auto hosted = Rows("select uid,tcid,file_id,name,hasview from dravo_tuchuangfile where sn=" + Quote(sn));
  ASSERT_EQ(hosted.size(), 1u);
  EXPECT_EQ(hosted[0], (json{{"uid", 2}, {"tcid", 1}, {"file_id", r["fileid"]}, {"name", "t1.png"}, {"hasview", 0}}));
  // Another user's configuration is refused before anything is stored: no entry without its serial.
  fields = Fields("t2.png", bytes);
  fields.insert(fields.end(), {{"uploadtype", "tuchuang"}, {"tcid", "2"}});
  EXPECT_EQ(Direct("bob", fields, &bytes), Fail("图床错误"));
  EXPECT_EQ(Rows("select id from dravo_libfiles where name='t2.png'").size(), 0u);
  EXPECT_FALSE(graph_.Exists("team/lib9/docs/t2.png"));
  EXPECT_EQ(Rows("select id from dravo_tuchuangfile").size(), 1u);
}

// The editor's save of a OneDrive library file replaces the item's content; 4 MiB and more are
// refused.
TEST_F(OneDriveLibraryUploadTest, EditorSave) {
  EXPECT_EQ(As("bob", "saveeditor", {{"content", "new A"}, {"fileid", "f1"}, {"libid", "9"}}), Ok("保存成功"));
  EXPECT_EQ(graph_.Content("team/lib9/docs/a.txt"), "new A");
  EXPECT_EQ(LibRow("f1")["object"], "team/lib9/docs/a.txt");
  const std::string largest(4194303, 'l');
  EXPECT_EQ(As("bob", "saveeditor", {{"content", largest}, {"fileid", "f1"}, {"libid", "9"}}), Ok("保存成功"));
  EXPECT_EQ(LibRow("f1")["size"], 4194303);
  EXPECT_EQ(As("bob", "saveeditor", {{"content", largest + "l"}, {"fileid", "f1"}, {"libid", "9"}}),
            Fail("大于4M文件无法编辑"));
  EXPECT_EQ(graph_.Content("team/lib9/docs/a.txt"), largest);
}

// Refusals before any row: the part, the fields, the rights, the library's kind, the parent, a
// hash the received bytes do not have, and a name Graph already holds.
TEST_F(OneDriveLibraryUploadTest, DirectUploadRefusals) {
  Grant(9, 3, 0, 3);  // carol only downloads
  const std::string bytes = "some bytes";
  auto fields = [&](const std::string& key, const std::string& value) {
    auto f = Fields("n.txt", bytes);
    for (auto& [k, v] : f)
      if (k == key) v = value;
    return f;
  };
  struct Case {
    std::string who;
    std::vector<std::pair<std::string, std::string>> fields;
    const std::string* file;
    json want;
  };
  const std::vector<Case> cases = {
      {"bob", Fields("n.txt", bytes), nullptr, Fail("请上传文件")},
      {"bob", fields("filehash", ""), &bytes, Fail("参数错误")},
      {"bob", fields("libid", ""), &bytes, Fail("参数错误")},
      {"bob", fields("filesize", "3"), &bytes, Fail("参数错误")},
      {"bob", fields("filename", "a\\b"), &bytes, Fail("不能包含特殊字符")},
      {"carol", Fields("n.txt", bytes), &bytes, Refused()},
      {"bob", fields("libid", "5"), &bytes, Fail("获取策略错误")},  // a local library
      {"bob", fields("pfileid", "nope"), &bytes, Fail("获取数据失败")},
      {"bob", fields("pfileid", "f1"), &bytes, Fail("获取数据失败")},  // a file is no folder
      {"bob", fields("filehash", utils::Sha1s("other bytes")), &bytes, Fail("文件校验失败")},
      {"bob", Fields("a.txt", bytes), &bytes, Fail("上传文件错误")},  // Graph holds docs/a.txt
  };
  Grant(5, 2, 0, 2);
  for (const auto& k : cases) {
    SCOPED_TRACE(json(k.fields).dump());
    int http = 0;
    EXPECT_EQ(Direct(k.who, k.fields, k.file, &http), k.want);
    EXPECT_EQ(http, k.want["status"] == 403 ? 403 : 200);
  }
  EXPECT_EQ(graph_.Content("team/lib9/docs/a.txt"), "A");
  EXPECT_FALSE(graph_.Exists("team/lib9/docs/n.txt"));
  EXPECT_FALSE(graph_.Exists("team/lib9/n.txt"));
  EXPECT_EQ(Rows("select id from dravo_libfiles").size(), 3u);
}

}  // namespace
}  // namespace dravo::test::library
