// Saving entries shared with a user (shares addressed to users and groups) into that user's own
// drive over HTTP: rows, content on disk and in the bucket, the audience, expiry, policy and quota
// refusals, and a save that fails part-way leaving nothing behind.
#include <regex>
#include <set>

#include "../onedrive/graph_standin.h"
#include "support/moto_bucket.h"
#include "tree_fixture.h"

namespace dravo::test::files {
namespace {

namespace fs = std::filesystem;

// The administrator (user 1) shares from its local drive 1; bob (user 2, member of group 5, with
// group 51 below it) saves into his drive 2 on the same policy; carol (user 3) is addressed by
// nothing. Bob's drive 3 is on another local policy.
class ZhuancunTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    if (IsSkipped()) return;
    Sql("insert into dravo_users (id,username,status) values (2,'bob',1),(3,'carol',1);"
        "insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) values "
        "(2,'bob-dev',0,'t','web','',0),(3,'carol-dev',0,'t','web','',0);"
        "insert into dravo_auth_group (id,pid,title,status,path) values (5,0,'g5',1,'/5'),(51,5,'g51',1,'/5/51'),"
        "(15,0,'g15',1,'/15');"
        "insert into dravo_auth_user (uid,groupid,status) values (2,5,1);"
        "insert into dravo_ploy (id,title,name,status,path) values (7,'other','local',1," +
        Quote((server_->home() / "other").string()) +
        ");"
        "insert into dravo_drive (id,uid,ployid,name,type,capacity) values (2,2,1,'bob','local',1000000),"
        "(3,2,7,'bob-other','local',1000000),(4,3,1,'carol','local',1000000)");
    bob_ = server_->MakeToken("2", "bob-dev");
    carol_ = server_->MakeToken("3", "carol-dev");
    bob_root_ = server_->home() / "files" / "2";
    Add({.file_id = "d1", .parent = "root", .name = "docs", .type = "folder", .path = "/docs"});
    Add({.file_id = "f1", .parent = "d1", .name = "a.txt", .type = "file", .path = "/docs/a.txt", .deep = 2,
         .size = 100, .hash = "h1"});
    Add({.file_id = "d2", .parent = "d1", .name = "sub", .type = "folder", .path = "/docs/sub", .deep = 2});
    Add({.file_id = "f2", .parent = "d2", .name = "b.txt", .type = "file", .path = "/docs/sub/b.txt", .deep = 3,
         .size = 20, .hash = "h2"});
    Add({.file_id = "f3", .parent = "root", .name = "c.txt", .type = "file", .path = "/c.txt", .size = 3});
    Add({.file_id = "f4", .parent = "root", .name = "e.txt", .type = "file", .path = "/e.txt", .size = 4});
    Add({.file_id = "d9", .parent = "root", .name = "outside", .type = "folder", .path = "/outside"});
    // d1 to bob by name, f3 to a group below bob's, f4 to a group bob is not in.
    Sql("insert into dravo_share (uid,drive_id,file_id,share_id,useuser,userid,usegroup,groupid) values "
        "(1,1,'d1','sh-docs',1,'7,2',0,''),(1,1,'f3','sh-c',0,'',1,'3,51'),(1,1,'f4','sh-e',0,'12',1,'15')");
  }

  json Save(const json& body, const std::string& token, int* http = nullptr) const {
    auto r = server_->Post("/api/file/zhuancun", body, {{"Authorization", "Bearer " + token}});
    if (http) *http = r.status;
    return r.Json();
  }
  json Save(const json& body) const { return Save(body, bob_); }
  static json Body(const std::vector<std::string>& ids, const std::string& to = "root", const std::string& share = "",
                   const std::string& pfid = "x", const std::string& drive = "2") {
    return {{"file_ids", ids}, {"driveid", drive}, {"p_file_id", pfid}, {"to_file_id", to}, {"shareid", share}};
  }
  // Bob's rows of drive 2 by path: {path, name, type, deep, size, parent path}.
  json BobRows() const {
    return Rows(
        "select f.path,f.name,f.type,f.deep,f.size,f.status,f.content_hash,coalesce(p.path,'') as parent from "
        "dravo_files f left join dravo_files p on p.file_id=f.p_file_id where f.uid=2 and f.drive_id=2 "
        "order by f.path");
  }
  static json Ok() { return {{"status", 1}, {"msg", "转存文件成功"}}; }
  static json Refused(const std::string& msg) { return {{"status", -1}, {"msg", msg}}; }

  std::string bob_, carol_;
  fs::path bob_root_;
};

// A shared folder is saved with its whole tree and a shared file beside it; ids not shared to the
// caller are left out; rows, paths, depths and the bytes on disk follow; a second save of the
// same entries takes timestamp renames.
TEST_F(ZhuancunTest, SavesSharedEntriesWithTheirTreeOnDisk) {
  EXPECT_FALSE(fs::exists(bob_root_));
  // Bob's desktop client mirrors /docs of drive 2.
  WsClient ws(server_->port(), "/ws", bob_);
  ws.Send(json{{"type", "synclist"},
               {"synclist", json::array({{{"leixing", "myfile"}, {"localpath", "/home/bob/docs"}, {"driveid", 2},
                                          {"folderid", "x"}, {"folderpath", "/docs"}}})
                                .dump()}});
  ASSERT_TRUE(ws.NextOfType("synclistret").has_value());
  ASSERT_EQ(Save(Body({"d1", "f3", "f4", "nope"})), Ok());
  std::set<std::string> noticed;
  for (const auto& n : Notices(ws, 4)) {
    EXPECT_EQ(n["message"], "download");
    noticed.insert(n["data"]["path"].get<std::string>());
  }
  EXPECT_EQ(noticed, (std::set<std::string>{"/docs", "/docs/a.txt", "/docs/sub", "/docs/sub/b.txt"}));
  const json rows = BobRows();
  const json expected = json::parse(R"([
    {"path":"/c.txt","name":"c.txt","type":"file","deep":1,"size":3,"status":1,"content_hash":"","parent":""},
    {"path":"/docs","name":"docs","type":"folder","deep":1,"size":0,"status":1,"content_hash":"","parent":""},
    {"path":"/docs/a.txt","name":"a.txt","type":"file","deep":2,"size":100,"status":1,"content_hash":"h1",
     "parent":"/docs"},
    {"path":"/docs/sub","name":"sub","type":"folder","deep":2,"size":0,"status":1,"content_hash":"","parent":"/docs"},
    {"path":"/docs/sub/b.txt","name":"b.txt","type":"file","deep":3,"size":20,"status":1,"content_hash":"h2",
     "parent":"/docs/sub"}])");
  EXPECT_EQ(rows, expected);
  // Top-level copies hang below the root; every copy has an id of its own.
  EXPECT_EQ(Rows("select count(*) as n from dravo_files where uid=2 and p_file_id='root'")[0]["n"], 2);
  EXPECT_EQ(Rows("select count(*) as n from dravo_files where uid=2 and file_id in ('d1','f1','d2','f2','f3')")[0]["n"],
            0);
  EXPECT_EQ(ReadFile(bob_root_ / "docs/a.txt"), "content of a.txt");
  EXPECT_EQ(ReadFile(bob_root_ / "docs/sub/b.txt"), "content of b.txt");
  EXPECT_EQ(ReadFile(bob_root_ / "c.txt"), "content of c.txt");
  EXPECT_FALSE(fs::exists(bob_root_ / "e.txt"));
  // The sharer's tree is untouched.
  EXPECT_EQ(ReadFile(root_ / "docs/sub/b.txt"), "content of b.txt");
  EXPECT_EQ(Rows("select count(*) as n from dravo_files where uid=1")[0]["n"], 7);

  ASSERT_EQ(Save(Body({"d1", "f3"})), Ok());
  auto top = Rows("select name,path from dravo_files where uid=2 and p_file_id='root' order by name");
  ASSERT_EQ(top.size(), 4u) << top;
  const std::regex stamped_c(R"(c_\d{8}_\d{6}\.txt)"), stamped_docs(R"(docs_\d{8}_\d{6})");
  EXPECT_TRUE(std::regex_match(top[1]["name"].get<std::string>(), stamped_c)) << top;
  EXPECT_TRUE(std::regex_match(top[3]["name"].get<std::string>(), stamped_docs)) << top;
  const std::string docs2 = top[3]["name"];
  EXPECT_EQ(ReadFile(bob_root_ / docs2 / "sub/b.txt"), "content of b.txt");
  EXPECT_EQ(Rows("select path from dravo_files where uid=2 and name='b.txt' order by path")[1]["path"],
            "/" + docs2 + "/sub/b.txt");
}

// Browsing inside a shared folder: entries of a folder at any depth below it are saved into a
// folder of the caller; a folder outside the shared one, or entries not in the given folder, are
// refused.
TEST_F(ZhuancunTest, SharedFolderMode) {
  Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status) values "
      "(2,2,'mine','root','mine','folder','/mine',1,1)");
  fs::create_directories(bob_root_ / "mine");
  ASSERT_EQ(Save(Body({"f2"}, "mine", "sh-docs", "d2")), Ok());
  EXPECT_EQ(Rows("select path,deep from dravo_files where uid=2 and name='b.txt'"),
            json::parse(R"([{"path":"/mine/b.txt","deep":2}])"));
  EXPECT_EQ(ReadFile(bob_root_ / "mine/b.txt"), "content of b.txt");

  const struct {
    const char* what;
    json body;
    std::string msg;
  } cases[] = {
      {"p_file_id outside the shared folder", Body({"f3"}, "root", "sh-docs", "root"), "获取分享文件失败2"},
      {"a sibling folder outside", Body({"d9"}, "root", "sh-docs", "d9"), "获取分享文件失败2"},
      {"entry not in p_file_id", Body({"f2"}, "root", "sh-docs", "d1"), "文件错误2"},
      {"share not addressed to bob", Body({"f4"}, "root", "sh-e", "f4"), "获取分享文件失败1"},
      {"unknown share", Body({"f2"}, "root", "nope", "d2"), "获取分享文件失败1"},
      {"another policy", Body({"f2"}, "root", "sh-docs", "d2", "3"), "暂不支持跨策略转存"},
  };
  for (const auto& c : cases) EXPECT_EQ(Save(c.body), Refused(c.msg)) << c.what;
  Sql("update dravo_share set endtime=1 where share_id='sh-docs'");
  EXPECT_EQ(Save(Body({"f2"}, "root", "sh-docs", "d2")), Refused("分享已过期"));
  EXPECT_EQ(Rows("select count(*) as n from dravo_files where uid=2")[0]["n"], 2);
}

// Refusals answer their message and write nothing.
TEST_F(ZhuancunTest, RefusalsWriteNothing) {
  Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status) values "
      "(3,4,'carols','root','c','folder','/c',1,1)");
  const struct {
    const char* what;
    json body;
    std::string token;  // bob's when empty
    std::string msg;
  } cases[] = {
      {"a stranger", Body({"d1", "f3"}, "root", "", "x", "4"), carol_, "获取分享文件失败"},
      {"only an id shared to others", Body({"f4"}), "", "获取分享文件失败"},
      {"another policy", Body({"f3"}, "root", "", "x", "3"), "", "有其他存储策略的文件，暂不支持跨策略转存"},
      {"another user's drive", Body({"f3"}, "root", "", "x", "4"), "", "获取存储空间失败"},
      {"another user's folder", Body({"f3"}, "carols"), "", "移入文件夹错误"},
      {"a file as target", Body({"f3"}, "f3"), "", "移入文件夹错误"},
      {"no shareid", {{"file_ids", {"f3"}}, {"driveid", "2"}, {"p_file_id", "x"}, {"to_file_id", "root"}}, "",
       "参数错误"},
      {"no file ids", Body({}), "", "参数错误"},
      {"no p_file_id", Body({"f3"}, "root", "", ""), "", "参数错误"},
      {"empty target", Body({"f3"}, ""), "", "请选择转存文件夹"},
      {"number target", {{"file_ids", {"f3"}}, {"driveid", "2"}, {"p_file_id", "x"}, {"to_file_id", 5},
                         {"shareid", ""}}, "", "参数错误"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Save(c.body, c.token.empty() ? bob_ : c.token), Refused(c.msg)) << c.what;
  }
  // A user list left behind while only the group half is on admits nobody.
  Sql("update dravo_share set userid='12,2' where share_id='sh-e'");
  EXPECT_EQ(Save(Body({"f4"})), Refused("获取分享文件失败"));
  auto r = server_->Request("POST", "/api/file/zhuancun", "[1]",
                            {{"Authorization", "Bearer " + bob_}, {"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json(), Refused("数据提交错误"));
  // An ended share decides for the request.
  Sql("update dravo_share set endtime=1 where share_id='sh-c'");
  EXPECT_EQ(Save(Body({"d1", "f3"})), Refused("有分享文件已过期，请刷新页面重试"));
  EXPECT_EQ(Rows("select count(*) as n from dravo_files where uid<>1")[0]["n"], 1);
  EXPECT_FALSE(fs::exists(bob_root_ / "c.txt"));
}

// The quota counts every file below a saved folder and the caller's use of the drive; reaching
// the capacity exactly is allowed.
TEST_F(ZhuancunTest, Quota) {
  Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status,size) values "
      "(2,2,'old','trash','old.bin','file','/trash/old.bin',0,0,1000)");
  // used 1000 (trash counts) + docs 120 + c.txt 3
  Sql("update dravo_drive set capacity=1100, addition=22 where id=2");
  EXPECT_EQ(Save(Body({"d1", "f3"})), Refused("存储空间容量不足"));
  EXPECT_EQ(Rows("select count(*) as n from dravo_files where uid=2")[0]["n"], 1);
  Sql("update dravo_drive set addition=23 where id=2");
  EXPECT_EQ(Save(Body({"d1", "f3"})), Ok());
  EXPECT_EQ(Rows("select count(*) as n from dravo_files where uid=2")[0]["n"], 6);
}

// A save that fails part-way, in a later entry or deep in a folder's tree, answers the failure
// and leaves neither rows nor copied files.
TEST_F(ZhuancunTest, FailurePartWayLeavesNothing) {
  fs::remove(root_ / "c.txt");
  EXPECT_EQ(Save(Body({"d1", "f3"})), Refused("转存文件失败3"));
  EXPECT_EQ(Rows("select count(*) as n from dravo_files where uid=2")[0]["n"], 0);
  EXPECT_FALSE(fs::exists(bob_root_ / "docs"));

  WriteFile(root_ / "c.txt", "back");
  fs::remove(root_ / "docs/sub/b.txt");
  EXPECT_EQ(Save(Body({"f3", "d1"})), Refused("转存文件失败3"));
  EXPECT_EQ(Rows("select count(*) as n from dravo_files where uid=2")[0]["n"], 0);
  EXPECT_FALSE(fs::exists(bob_root_ / "docs"));
  EXPECT_FALSE(fs::exists(bob_root_ / "c.txt"));

  // Nothing in the way of a copy is ever replaced.
  WriteFile(root_ / "docs/sub/b.txt", "content of b.txt");
  WriteFile(bob_root_ / "c.txt", "bob's own bytes");
  EXPECT_EQ(Save(Body({"f3"})), Refused("转存文件失败3"));
  EXPECT_EQ(ReadFile(bob_root_ / "c.txt"), "bob's own bytes");
}

// On an S3 policy a copy names the source's object; the object stays in the bucket while a copy
// still names it, also after the sharer deleted its own entry for good.
class ZhuancunS3Test : public ZhuancunTest {
 protected:
  void SetUp() override {
    ZhuancunTest::SetUp();
    if (IsSkipped()) return;
    std::string why;
    if (!s3_.Open("zhuancun", why)) GTEST_SKIP() << why;
    Sql(s3_.PloySql(2, "s3root"));
    Sql(MotoBucket::DrivesSql(2, {{5, 1, "mine"}, {6, 2, "bobs"}}));
    for (const auto& [id, parent, name, type, path, deep, key] :
         std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string, int, std::string>>{
             {"s1", "root", "pics", "folder", "/pics", 1, ""},
             {"s2", "s1", "p.jpg", "file", "/pics/p.jpg", 2, "s3root/2026/1/1/k1_p.jpg"},
             {"s3", "s1", "deeper", "folder", "/pics/deeper", 2, ""},
             {"s4", "s3", "q.jpg", "file", "/pics/deeper/q.jpg", 3, "s3root/2026/1/1/k2_q.jpg"}}) {
      Add({.file_id = id, .parent = parent, .name = name, .type = type, .path = path, .deep = deep, .size = 5,
           .object = key, .drive = 5},
          false);
      if (!key.empty()) s3_.client().PutObject(s3_.name(), key, drive::s3::Body::FromText("bytes of " + name));
    }
    Sql("insert into dravo_share (uid,drive_id,file_id,share_id,usegroup,groupid) values (1,5,'s1','sh-pics',1,'5')");
  }
  std::string Object(const std::string& key) const { return s3_.Object(key); }

  MotoBucket s3_;
};

TEST_F(ZhuancunS3Test, CopiesShareTheStoredObjects) {
  // Not onto a drive of another policy.
  EXPECT_EQ(Save(Body({"s1"})), Refused("有其他存储策略的文件，暂不支持跨策略转存"));
  ASSERT_EQ(Save(Body({"s1"}, "root", "", "x", "6")), Ok());
  const json rows = Rows("select path,type,object from dravo_files where uid=2 and drive_id=6 order by path");
  EXPECT_EQ(rows, json::parse(R"([
    {"path":"/pics","type":"folder","object":""},
    {"path":"/pics/deeper","type":"folder","object":""},
    {"path":"/pics/deeper/q.jpg","type":"file","object":"s3root/2026/1/1/k2_q.jpg"},
    {"path":"/pics/p.jpg","type":"file","object":"s3root/2026/1/1/k1_p.jpg"}])"));
  for (const auto& r : rows) {
    if (r["type"] != "file") continue;
    const std::string path = r["path"];
    EXPECT_EQ(Object(r["object"]), "bytes of " + path.substr(path.rfind('/') + 1)) << path;
  }
  // The sharer deletes its folder for good: the objects stay for bob's copies.
  ASSERT_EQ(Call("delete", {{"fileids", {"s1"}}, {"driveid", "5"}})["status"], 1);
  ASSERT_EQ(Call("truedelete", {{"fileids", {"s1"}}, {"driveid", "5"}})["status"], 1);
  EXPECT_TRUE(Rows("select id from dravo_files where uid=1 and drive_id=5").empty());
  EXPECT_EQ(Object("s3root/2026/1/1/k1_p.jpg"), "bytes of p.jpg");
  EXPECT_EQ(Object("s3root/2026/1/1/k2_q.jpg"), "bytes of q.jpg");
}

// On OneDrive every file is copied inside the drive by Graph into the caller's folder; folders are
// made there and name no item; a refused copy fails the whole save.
class ZhuancunOneDriveTest : public ZhuancunTest {
 protected:
  void SetUp() override {
    graph_.SetRefreshToken("rt-0");
    ZhuancunTest::SetUp();
    if (IsSkipped()) return;
    Sql("insert into dravo_ploy (id,title,name,status,path,endpoint,domain,bucket,accesskeysecret,accesskeyid) "
        "values (8,'od','onedrive',1,'od'," + Quote(graph_.origin()) + "," + Quote(graph_.graph()) +
        ",'app-1','secret','rt-0');"
        "insert into dravo_drive (id,uid,ployid,name,type,capacity) values (8,1,8,'cloud','onedrive',1000000),"
        "(9,2,8,'bob-cloud','onedrive',1000000);"
        "insert into dravo_share (uid,drive_id,file_id,share_id,useuser,userid) values "
        "(1,8,'o1','sh-od',1,'2'),(1,8,'o4','sh-od2',1,'2')");
    graph_.AddFolder("od/2");
    for (const auto& [id, parent, name, type, path, deep] :
         std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string, int>>{
             {"o1", "root", "notes", "folder", "/notes", 1},
             {"o2", "o1", "x.txt", "file", "/notes/x.txt", 2},
             {"o3", "o1", "in", "folder", "/notes/in", 2},
             {"o5", "o3", "y.txt", "file", "/notes/in/y.txt", 3},
             {"o4", "root", "z.txt", "file", "/z.txt", 1}}) {
      const std::string object = "od/1" + path;
      Add({.file_id = id, .parent = parent, .name = name, .type = type, .path = path, .deep = deep, .size = 1,
           .object = object, .drive = 8},
          false);
      if (type == "folder") graph_.AddFolder(object);
      else graph_.AddFile(object, "bytes of " + name);
    }
  }
  std::string ServerConfig() const override { return "onedrive:\n  global_login: " + graph_.origin() + "\n"; }

  onedrive::GraphStandin graph_;
};

TEST_F(ZhuancunOneDriveTest, FilesAreCopiedByGraph) {
  ASSERT_EQ(Save(Body({"o1", "o4"}, "root", "", "x", "9")), Ok());
  EXPECT_EQ(Rows("select path,type,object from dravo_files where uid=2 and drive_id=9 order by path"),
            json::parse(R"([
    {"path":"/notes","type":"folder","object":""},
    {"path":"/notes/in","type":"folder","object":""},
    {"path":"/notes/in/y.txt","type":"file","object":"od/2/notes/in/y.txt"},
    {"path":"/notes/x.txt","type":"file","object":"od/2/notes/x.txt"},
    {"path":"/z.txt","type":"file","object":"od/2/z.txt"}])"));
  EXPECT_EQ(graph_.Content("od/2/notes/in/y.txt"), "bytes of y.txt");
  EXPECT_EQ(graph_.Content("od/2/notes/x.txt"), "bytes of x.txt");
  EXPECT_EQ(graph_.Content("od/2/z.txt"), "bytes of z.txt");
  EXPECT_TRUE(graph_.IsFolder("od/2/notes/in"));

  // A taken name: the copy goes under its timestamp rename, which its row names.
  ASSERT_EQ(Save(Body({"o4"}, "root", "", "x", "9")), Ok());
  auto renamed = Rows("select name,object from dravo_files where uid=2 and drive_id=9 and name<>'z.txt' and "
                      "p_file_id='root' and type='file'");
  ASSERT_EQ(renamed.size(), 1u);
  const std::string name = renamed[0]["name"];
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(z_\d{8}_\d{6}\.txt)"))) << name;
  EXPECT_EQ(renamed[0]["object"], "od/2/" + name);
  EXPECT_EQ(graph_.Content("od/2/" + name), "bytes of z.txt");

  graph_.refuse_copy = true;
  EXPECT_EQ(Save(Body({"o1"}, "root", "", "x", "9")), Refused("转存文件失败3"));
  EXPECT_EQ(Rows("select count(*) as n from dravo_files where uid=2 and drive_id=9")[0]["n"], 6);
}

}  // namespace
}  // namespace dravo::test::files
