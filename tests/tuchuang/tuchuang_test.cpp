// Image hosting over HTTP against the built server: who holds the right, configurations and their
// folder flags, uploads to local disk (bytes compared), the refusals, the public link under the
// anti-hotlink rule, lists, groups and deletion. The other storage kinds: tuchuang_stores_test.cpp.
#include "tc_fixture.h"

namespace dravo::test::tuchuang {
namespace {

// The right: an active user named in auth_admin_user exactly as written, or one whose groups grant
// "cantuchuang"; everyone else gets HTTP 403 on every route.
TEST_F(TcTest, HostingRight) {
  SetAdmins("admin, bob,gone");
  struct Case {
    int uid;
    int http;
  } cases[] = {{1, 200}, {4, 200}, {2, 403}, {3, 403}, {5, 401}};  // the token check turns an inactive account away first
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    int http = 0;
    auto r = Tc("gettuchuanglist", json::object(), &http, c.uid);
    EXPECT_EQ(http, c.http) << r;
    if (c.http == 403) { EXPECT_EQ(r, json({{"status", 403}, {"msg", "您没有权限"}})); }
    for (const char* route : {"createfile", "gettuchuangfile", "deletefiles", "getgrouplist", "complatefileupload"}) {
      Tc(route, {{"fileids", {"x"}}}, &http, c.uid);
      if (c.http == 403) { EXPECT_EQ(http, 403) << route; }
    }
  }
  // The groups grant it (rule 115 "cantuchuang").
  Sql("insert into dravo_auth_group (id,pid,title,status,rules,level,path) values (10,0,'hosts',1,'115',0,'/10');"
      "insert into dravo_auth_user (uid,groupid,status,def) values (2,10,1,1)");
  int http = 0;
  Tc("gettuchuanglist", json::object(), &http, 2);
  EXPECT_EQ(http, 200);
  // Each handler's bind message with HTTP 400.
  struct Bind {
    const char* route;
    const char* msg;
  } binds[] = {{"gettuchuanglist", "参数错误"}, {"deltuchuang", "绑定数据失败"}, {"settuchuangoutput", "数据提交错误"},
               {"gettuchuangfile", "绑定数据失败"}, {"createfile", "数据提交错误"}, {"complatefileupload", "参数错误"},
               {"savegroup", "参数错误"}};
  for (const auto& b : binds) {
    SCOPED_TRACE(b.route);
    auto r = server_->Request("POST", std::string("/api/tuchuang/") + b.route, "",
                              {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Json(), json({{"status", -1}, {"msg", b.msg}}));
  }
  auto r = Tc("complatefileupload", {{"tcid", "1"}}, &http);
  EXPECT_EQ(http, 400);
  EXPECT_EQ(r["msg"], "参数错误");
}

// Configurations: titles and folders unique per user (folders per drive), bindings only to the
// caller's drives and live folders, one default, the folder flag following the binding.
TEST_F(TcTest, Configurations) {
  Add({.file_id = "fa", .parent = "root", .name = "A", .type = "folder", .path = "/A"});
  Add({.file_id = "fb", .parent = "root", .name = "B", .type = "folder", .path = "/B"});
  Sql("insert into dravo_drive (id,uid,ployid,name,type,capacity) values (2,1,1,'second','local',1000)");
  const int64_t a = Config("one", 1, "fa", 1);
  struct Refusal {
    json body;
    const char* msg;
  } refusals[] = {
      {{{"title", "one"}, {"driveid", 1}, {"folderid", "fb"}}, "该图库名称或文件夹已存在"},
      {{{"title", "two"}, {"driveid", 1}, {"folderid", "fa"}}, "该图库名称或文件夹已存在"},
      {{{"title", "two"}, {"driveid", 1}, {"folderid", "nope"}}, "参数错误"},
      {{{"title", "two"}, {"driveid", 9}, {"folderid", "root"}}, "参数错误"},
      {{{"title", "two"}, {"driveid", "1"}, {"folderid", "root"}}, "参数错误"},
      // The clash is answered before the binding is looked at.
      {{{"title", "one"}, {"driveid", 9}, {"folderid", "root"}}, "该图库名称或文件夹已存在"},
      {{{"title", "two"}, {"driveid", 1}, {"folderid", "fa"}, {"id", 999}}, "该图库名称或文件夹已存在"},
      {{{"title", "one"}, {"driveid", 1}, {"folderid", "nope"}, {"id", 999}}, "该图库名称或文件夹已存在"},
  };
  for (const auto& r : refusals) EXPECT_EQ(Tc("savetuchuang", r.body)["msg"], r.msg) << r.body;
  // The tops of two drives are two folders.
  const int64_t r1 = Config("root1", 1, "root", 1);
  const int64_t r2 = Config("root2", 2, "root");
  auto defs = Rows("select id from dravo_tuchuang where def=1");
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0]["id"], r1);
  // Another user may use the same title.
  EXPECT_EQ(Tc("savetuchuang", {{"title", "one"}, {"driveid", 9}, {"folderid", "root"}}, nullptr, 3)["msg"], "保存成功");
  EXPECT_EQ(Row("fa")["special"], 1);
  // Editing A to B moves the flag.
  EXPECT_EQ(Tc("savetuchuang", {{"id", a}, {"title", "one"}, {"driveid", 1}, {"folderid", "fb"}, {"def", 0}})["msg"],
            "保存成功");
  EXPECT_EQ(Row("fa")["special"], 0);
  EXPECT_EQ(Row("fb")["special"], 1);
  EXPECT_EQ(Tc("settuchuangdef", {{"id", r2}})["msg"], "保存成功");
  EXPECT_EQ(Rows("select id from dravo_tuchuang where def=1"), json({{{"id", r2}}}));
  auto list = Tc("gettuchuanglist", json::object());
  ASSERT_EQ(list["status"], 1) << list;
  EXPECT_EQ(list["outputfmt"], "Markdown");
  ASSERT_EQ(list["data"].size(), 3u);
  EXPECT_EQ(list["data"][0]["title"], "root2");
  EXPECT_EQ(list["data"][0]["folderpath"], nullptr);
  EXPECT_EQ(list["data"][2]["folderpath"], "/B");
  EXPECT_EQ(list["data"][2]["drivename"], Rows("select name from dravo_drive where id=1")[0]["name"]);
  // The output format is one for the server, written with the other keys kept.
  EXPECT_EQ(Tc("settuchuangoutput", {{"outputfmt", "BBCode"}})["msg"], "设置成功");
  EXPECT_EQ(Tc("gettuchuanglist", json::object())["outputfmt"], "BBCode");
  EXPECT_NE(ReadFile(server_->home() / "conf" / "config.yaml").find("auth_admin_user"), std::string::npos);
  Tc("settuchuangoutput", {{"outputfmt", ""}});
  EXPECT_EQ(Tc("gettuchuanglist", json::object())["outputfmt"], "Markdown");
  // Deleting drops its hosted rows with their memberships and clears the flag.
  Sql("insert into dravo_tuchuangfile (id,uid,tcid,sn,file_id,name) values (50,1," + std::to_string(a) +
      ",'s50','x','x');insert into dravo_tuchuang_group (id,uid,title) values (7,1,'g');"
      "insert into dravo_tuchuang_group_file (groupid,tcfileid) values (7,50)");
  EXPECT_EQ(Tc("deltuchuang", {{"id", 0}})["msg"], "参数错误");
  EXPECT_EQ(Tc("deltuchuang", {{"id", a}}, nullptr, 3)["msg"], "信息错误");
  EXPECT_EQ(Tc("deltuchuang", {{"id", a}})["msg"], "删除成功");
  EXPECT_EQ(Row("fb")["special"], 0);
  EXPECT_EQ(Rows("select id from dravo_tuchuangfile").size(), 0u);
  EXPECT_EQ(Rows("select id from dravo_tuchuang_group_file").size(), 0u);
}

// A local upload end to end: the stored name in the month folder, chunks by both routes, the
// completion's measured hash, one month folder per month, the public link with ranges and views,
// instant upload, the overwrite in place and the same-name answers.
TEST_F(TcTest, LocalUploadAndPublicLink) {
  Add({.file_id = "fp", .parent = "root", .name = "pics", .type = "folder", .path = "/pics"});
  const int64_t tc = Config("pics", 1, "fp");
  const std::string content = Bytes(5242880 + 1000, 1), hash = utils::Sha1s(content);
  auto s = Start(tc, "photos/2024/cat.png", content);
  ASSERT_EQ(s["status"], 2) << s;
  EXPECT_FALSE(s.contains("msg"));
  EXPECT_EQ(s["drivetype"], "local");
  EXPECT_EQ(s["chunkList"], json::array());
  const std::string stored = s["filename"];
  EXPECT_TRUE(std::regex_match(stored, std::regex("[0-9]{8}_[0-9A-Za-z]{10}_cat\\.png"))) << stored;
  auto month = Rows("select file_id,path,deep,type from dravo_files where p_file_id='fp' and name=" + Quote(Month()));
  ASSERT_EQ(month.size(), 1u);
  EXPECT_EQ(month[0]["file_id"], s["pfileid"]);
  EXPECT_EQ(month[0]["path"], "/pics/" + Month());
  EXPECT_EQ(FormChunk(tc, s, hash, 0, content.substr(0, 5242880))["chunkList"], json({"0"}));
  EXPECT_EQ(PutChunk(tc, s, hash, "1", content.substr(5242880))["status"], 1);
  auto done = Complete(tc, s, content);
  ASSERT_EQ(done["status"], 1) << done;
  EXPECT_EQ(done["filename"], stored);
  const std::string sn = done["tcsn"];
  EXPECT_EQ(sn.size(), 10u);
  EXPECT_EQ(ReadFile(root_ / "pics" / Month() / stored), content);
  auto row = Row(done["fileid"]);
  EXPECT_EQ(row["content_hash"], hash);
  EXPECT_EQ(row["content_type"], "image/png");
  EXPECT_EQ(row["deep"], month[0]["deep"].get<int>() + 1);
  EXPECT_EQ(Rows("select tcid,file_id,name from dravo_tuchuangfile where sn=" + Quote(sn)),
            json({{{"tcid", tc}, {"file_id", done["fileid"]}, {"name", stored}}}));

  // A second start this month finds the same month folder.
  Start(tc, "dog.png", "dog");
  EXPECT_EQ(Rows("select id from dravo_files where p_file_id='fp'").size(), 1u);

  auto got = Public(sn);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.Header("Content-Type"), "image/png");
  EXPECT_TRUE(got.body == content);
  auto part = Public(sn, {{"Range", "bytes=10-19"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == content.substr(10, 10));
  EXPECT_EQ(Rows("select hasview from dravo_tuchuangfile where sn=" + Quote(sn))[0]["hasview"], 2);
  EXPECT_EQ(server_->Get("/tc/nothing").Json(), json({{"status", -1}, {"msg", "不存在"}}));

  // Instant upload: a new entry with its own copy and serial.
  auto inst = Start(tc, "again.png", content);
  ASSERT_EQ(inst["msg"], "秒传成功") << inst;
  EXPECT_EQ(inst["drivetype"], "local");
  EXPECT_NE(inst["tcsn"], sn);
  EXPECT_TRUE(ReadFile(root_ / "pics" / Month() / inst["filename"].get<std::string>()) == content);
  EXPECT_EQ(Rows("select id from dravo_tuchuangfile where file_id=" + Quote(inst["fileid"])).size(), 1u);

  // The same name and hash again is the file that is there; other content replaces it in place.
  EXPECT_EQ(Complete(tc, s, content), json({{"status", 1}, {"msg", "文件已存在"}}));
  const std::string other = Bytes(3000, 2);
  EXPECT_EQ(PutChunk(tc, s, utils::Sha1s(other), "0", other)["status"], 1);
  auto over = Complete(tc, s, other);
  ASSERT_EQ(over["status"], 1) << over;
  EXPECT_EQ(over["fileid"], done["fileid"]);
  EXPECT_NE(over["tcsn"], sn);
  EXPECT_TRUE(ReadFile(root_ / "pics" / Month() / stored) == other);
  EXPECT_EQ(Row(done["fileid"])["size"], 3000);
  // A same-named folder is no file to replace.
  Add({.file_id = "ff", .parent = s["pfileid"], .name = "box.png", .type = "folder",
       .path = "/pics/" + Month() + "/box.png", .deep = 3});
  json box = s;
  box["filename"] = "box.png";
  EXPECT_EQ(Complete(tc, box, other)["msg"], "文件夹已存在");
}

// Refusals of the start, the chunk routes and the completion, each with its message.
TEST_F(TcTest, Refusals) {
  const int64_t tc = Config("top", 1, "root");
  ASSERT_EQ(Tc("savetuchuang", {{"title", "hers"}, {"driveid", 9}, {"folderid", "root"}}, nullptr, 3)["msg"], "保存成功");
  const int64_t hers = Rows("select id from dravo_tuchuang where uid=3")[0]["id"];
  const std::string content = Bytes(2 * 5242880 + 5, 3), hash = utils::Sha1s(content);
  auto s = Start(tc, "a.png", content);
  ASSERT_EQ(s["status"], 2) << s;
  struct StartCase {
    json body;
    const char* msg;
  } starts[] = {
      {{{"tcid", hers}, {"truepath", "a.png"}, {"folderid", "x"}, {"filehash", "h"}, {"filesize", 1}}, "图床错误"},
      {{{"tcid", tc}, {"truepath", "a.png"}, {"filehash", "h"}, {"filesize", 1}}, "参数错误"},
      {{{"tcid", tc}, {"truepath", "C:\\pics\\a.png"}, {"folderid", "x"}, {"filehash", "h"}, {"filesize", 1}}, "不能包含特殊字符"},
      {{{"tcid", tc}, {"truepath", "a/trash"}, {"folderid", "x"}, {"filehash", "h"}, {"filesize", 1}}, "名称不能为trash"},
      {{{"tcid", tc}, {"truepath", "a.png"}, {"folderid", "x"}, {"filehash", "../h"}, {"filesize", 1}}, "参数错误"},
  };
  for (const auto& c : starts) {
    auto r = server_->Post("/api/tuchuang/createfile", c.body, {{"Authorization", "Bearer " + token_}});
    EXPECT_EQ(r.Json()["msg"], c.msg) << c.body << r.status << r.body;
  }
  int http = 0;
  EXPECT_EQ(PutChunk(tc, s, hash, "..", "x", &http)["msg"], "参数错误");
  EXPECT_EQ(http, 203);
  json slash = s;
  slash["filename"] = "a\\b.png";
  EXPECT_EQ(PutChunk(tc, slash, hash, "0", "x", &http)["msg"], "参数错误");
  EXPECT_EQ(PutChunk(hers, s, hash, "0", "x", &http)["msg"], "图床错误");
  EXPECT_EQ(http, 200);
  EXPECT_EQ(FormChunk(hers, s, hash, 0, "x")["msg"], "图床错误");
  // A chunk shorter than announced is refused before the reply, and not kept.
  EXPECT_EQ(PutChunk(tc, s, hash, "0", "short", &http, "10")["msg"], "文件错误");
  EXPECT_EQ(http, 203);
  // A gap, then a wrong hash.
  EXPECT_EQ(PutChunk(tc, s, hash, "0", content.substr(0, 5242880))["status"], 1);
  EXPECT_EQ(PutChunk(tc, s, hash, "2", content.substr(2 * 5242880))["status"], 1);
  EXPECT_EQ(Complete(tc, s, content)["msg"], "分片不完整");
  json bogus = s;
  bogus["pfileid"] = "no-such-folder";
  EXPECT_EQ(Complete(tc, bogus, content)["msg"], "参数错误");
  EXPECT_EQ(Complete(hers, s, content)["msg"], "图床错误");
  EXPECT_EQ(Complete(tc, s, content, {{"filesize", 0}})["msg"], "参数错误");
  EXPECT_EQ(PutChunk(tc, s, hash, "1", content.substr(5242880, 5242880))["status"], 1);
  EXPECT_EQ(Complete(tc, s, content, {{"filesize", content.size() + 1}})["msg"], "文件大小不一致");
  // Chunks whose bytes are not those of the declared hash.
  const std::string liar = utils::Sha1s("other");
  auto w = Start(tc, "w.png", "other");
  EXPECT_EQ(PutChunk(tc, w, liar, "0", "abcde")["status"], 1);
  EXPECT_EQ(Complete(tc, w, "other", {{"filehash", liar}})["msg"], "文件校验失败");
  EXPECT_EQ(Rows("select id from dravo_files where type='file'").size(), 0u);
  EXPECT_EQ(Rows("select id from dravo_tuchuangfile").size(), 0u);

  // A month name held by a file is no folder.
  Add({.file_id = "mf", .parent = "root", .name = "held", .type = "folder", .path = "/held"});
  const int64_t held = Config("held", 1, "mf");
  Add({.file_id = "mfile", .parent = "mf", .name = Month(), .type = "file", .path = "/held/" + Month(), .deep = 2});
  EXPECT_EQ(Start(held, "b.png", "b")["msg"], "创建文件夹失败");

  // Capacity: equality passes.
  Sql("update dravo_drive set capacity=100,addition=0 where id=1;delete from dravo_files where file_id='mfile'");
  auto cap = [&](int size) {
    return Tc("createfile", {{"tcid", tc}, {"truepath", "c.png"}, {"folderid", "x"}, {"filehash", "hc"}, {"filesize", size}});
  };
  EXPECT_EQ(cap(100)["status"], 2);
  EXPECT_EQ(cap(101)["msg"], "存储空间容量不足");
}

// The anti-hotlink rule of the public link.
TEST_F(TcTest, RefererRule) {
  const int64_t tc = Config("top", 1, "root");
  auto done = UploadLocal(tc, "r.jpg", "jpeg bytes");
  ASSERT_EQ(done["status"], 1) << done;
  const std::string sn = done["tcsn"];
  EXPECT_EQ(Public(sn).status, 200);
  SaveReferer(true, {"a.example"}, false);
  struct Case {
    const char* referer;
    int http;
  } cases[] = {{"", 403}, {"https://a.example/page", 200}, {"http://a.example/x?y", 200}, {"http://a.example:8080/", 403},
               {"http://b.example/", 403}, {"not a url", 403}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.referer);
    std::map<std::string, std::string> h;
    if (*c.referer) h["Referer"] = c.referer;
    auto r = Public(sn, h);
    EXPECT_EQ(r.status, c.http);
    if (c.http == 403) {
      EXPECT_EQ(r.Json(), json({{"status", -1}, {"msg", "您没有权限"}}));
    } else {
      EXPECT_EQ(r.body, "jpeg bytes");
    }
  }
  SaveReferer(true, {"a.example"}, true);
  EXPECT_EQ(Public(sn).status, 200);
  // Refused requests are not counted; views that arrive together all count.
  EXPECT_EQ(Rows("select hasview from dravo_tuchuangfile where sn=" + Quote(sn))[0]["hasview"], 4);
  std::vector<std::thread> viewers;
  for (int t = 0; t < 8; ++t)
    viewers.emplace_back([&] {
      for (int i = 0; i < 5; ++i) EXPECT_EQ(Public(sn).status, 200);
    });
  for (auto& v : viewers) v.join();
  EXPECT_EQ(Rows("select hasview from dravo_tuchuangfile where sn=" + Quote(sn))[0]["hasview"], 44);
  // A hosted entry that vanished still counts, then answers its failure.
  Sql("delete from dravo_files where file_id=" + Quote(done["fileid"]));
  EXPECT_EQ(Public(sn).Json()["msg"], "获取文件失败");
  // An entry of a team library is delivered by the library's signed route.
  Sql("insert into dravo_libfiles (uid,libid,file_id,p_file_id,name,type,path,status) values "
      "(1,5,'libf','root','l.png','file','/l.png',1);"
      "insert into dravo_tuchuangfile (uid,tcid,sn,file_id,name) values (1,0,'libsn00001','libf','l.png')");
  auto lib = Public("libsn00001");
  EXPECT_EQ(lib.status, 302);
  EXPECT_NE(lib.Header("Location").find("/getlibfile/libf?"), std::string::npos) << lib.Header("Location");
}

// The owner's list (filters, allow-listed order, paging), groups, and deletion with and without
// "del": the trash gets only the caller's hosted entries, never a hosting folder.
TEST_F(TcTest, ListsGroupsAndDelete) {
  Add({.file_id = "fp", .parent = "root", .name = "pics", .type = "folder", .path = "/pics"});
  const int64_t tc = Config("pics", 1, "fp");
  const int64_t other = Config("other", 1, "root");
  for (int i = 1; i <= 5; ++i) {
    const std::string id = "f" + std::to_string(i), name = "p" + std::to_string(i) + ".png";
    Add({.file_id = id, .parent = "fp", .name = name, .type = "file", .path = "/pics/" + name, .deep = 2});
    Sql("insert into dravo_tuchuangfile (id,uid,tcid,sn,file_id,name,addtime,hasview) values (" + std::to_string(i) +
        ",1," + std::to_string(i == 5 ? other : tc) + ",'sn" + std::to_string(i) + "'," + Quote(id) + "," +
        Quote(name) + "," + std::to_string(100 + i) + "," + std::to_string(i * 7 % 5) + ")");
  }
  auto ids = [](const json& r) {
    std::vector<int> out;
    for (const auto& f : r["data"]) out.push_back(f["id"]);
    return out;
  };
  struct ListCase {
    json body;
    std::vector<int> want;
  } lists[] = {
      {json::object(), {5, 4, 3, 2, 1}},
      {{{"tcid", other}}, {5}},
      {{{"page", 2}, {"limit", 2}}, {3, 2}},
      {{{"order_by", "hasview"}, {"order_direction", "descend"}}, {2, 4, 1, 3, 5}},
      {{{"order_by", "hasview"}, {"order_direction", "ascend"}}, {5, 3, 1, 4, 2}},
      {{{"order_by", "hasview; drop table x"}, {"order_direction", "descend"}}, {5, 4, 3, 2, 1}},
      {{{"keywords", " p2 "}}, {2}},
  };
  for (const auto& l : lists) EXPECT_EQ(ids(Tc("gettuchuangfile", l.body)), l.want) << l.body;

  EXPECT_EQ(Tc("savegroup", {{"title", "g"}, {"sort", 1}})["msg"], "保存成功");
  EXPECT_EQ(Tc("savegroup", {{"title", "g"}})["msg"], "分组名称已经存在");
  const int64_t g = Rows("select id from dravo_tuchuang_group where title='g'")[0]["id"];
  EXPECT_EQ(Tc("savegroup", {{"title", "theirs"}}, nullptr, 3)["msg"], "保存成功");
  const int64_t theirs = Rows("select id from dravo_tuchuang_group where title='theirs'")[0]["id"];
  EXPECT_EQ(Tc("savegroup", {{"id", theirs}, {"title", "mine now"}})["msg"], "保存成功");
  EXPECT_EQ(Rows("select title from dravo_tuchuang_group where id=" + std::to_string(theirs))[0]["title"], "theirs");
  EXPECT_EQ(ids(Tc("gettuchuangfile", {{"groupid", g}})), std::vector<int>{});
  for (int n = 0; n < 2; ++n)
    EXPECT_EQ(Tc("addtogroup", {{"groupid", g}, {"fileids", {"f1", "f2", "f3"}}})["msg"], "添加成功");
  EXPECT_EQ(Rows("select id from dravo_tuchuang_group_file").size(), 3u);
  EXPECT_EQ(Tc("addtogroup", {{"groupid", theirs}, {"fileids", {"f1"}}})["msg"], "获取数据失败");
  EXPECT_EQ(Tc("addtogroup", {{"groupid", g}, {"fileids", {"nope"}}})["msg"], "获取数据失败");
  EXPECT_EQ(Tc("removefromgroup", {{"groupid", g}, {"fileids", {"f1", "f2"}}})["msg"], "删除成功");
  EXPECT_EQ(ids(Tc("gettuchuangfile", {{"groupid", g}})), std::vector<int>{3});
  EXPECT_EQ(Tc("getgrouplist", json::object())["data"].size(), 1u);

  // Without "del" the rows go, the pictures stay.
  EXPECT_EQ(Tc("deletefiles", {{"fileids", json::array()}})["msg"], "参数错误");
  EXPECT_EQ(Tc("deletefiles", {{"fileids", {"f3"}}})["msg"], "删除成功");
  EXPECT_EQ(Rows("select id from dravo_tuchuang_group_file").size(), 0u);
  EXPECT_EQ(Row("f3")["status"], 1);
  EXPECT_EQ(Public("sn3").Json()["msg"], "不存在");
  // With "del" the named hosted entries go to the trash; an entry without a hosted row of the
  // caller stays, and a hosting folder is refused.
  Add({.file_id = "plain", .parent = "root", .name = "plain.txt", .type = "file", .path = "/plain.txt"});
  EXPECT_EQ(Tc("deletefiles", {{"fileids", {"f1", "plain"}}, {"del", true}})["msg"], "删除成功");
  auto trashed = Row("f1");
  EXPECT_EQ(trashed["status"], 0);
  EXPECT_EQ(trashed["path"], "/trash/p1.png");
  EXPECT_TRUE(std::filesystem::exists(root_ / "trash" / "p1.png"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "pics" / "p1.png"));
  EXPECT_EQ(Row("plain")["status"], 1);
  // A second p2.png in the trash gets the time-stamped name.
  Add({.file_id = "t2", .parent = "trash", .name = "p2.png", .type = "file", .path = "/trash/p2.png", .deep = 0, .status = 0});
  EXPECT_EQ(Tc("deletefiles", {{"fileids", {"f2"}}, {"del", true}})["msg"], "删除成功");
  EXPECT_TRUE(std::regex_match(Row("f2")["name"].get<std::string>(), std::regex("p2_[0-9]{8}_[0-9]{6}\\.png")));
  // A trash place already taken on disk fails the whole unit: the hosted row stays too.
  WriteFile(root_ / "trash" / "p4.png", "in the way");
  EXPECT_EQ(Tc("deletefiles", {{"fileids", {"f4"}}, {"del", true}})["msg"], "清除文件失败");
  EXPECT_EQ(Row("f4")["status"], 1);
  EXPECT_EQ(Rows("select id from dravo_tuchuangfile where file_id='f4'").size(), 1u);
  Sql("insert into dravo_tuchuangfile (uid,tcid,sn,file_id,name) values (1," + std::to_string(tc) + ",'snfolder','fp','pics')");
  EXPECT_EQ(Tc("deletefiles", {{"fileids", {"fp"}}, {"del", true}})["msg"], "包含特殊文件(夹)，不可删除");
  EXPECT_EQ(Row("fp")["status"], 1);
  EXPECT_EQ(Tc("delgroup", {{"id", g}})["msg"], "删除成功");
  EXPECT_EQ(Tc("delgroup", {{"id", g}})["msg"], "分组不存在");
}

// With `domain.url` set, the public link sends visitors to the site's own address, not to the Host
// the request named.
class TcDomainTest : public TcTest {
 protected:
  std::string ServerConfig() const override { return "domain:\n  url: https://drive.example/\n"; }
};

TEST_F(TcDomainTest, RedirectsUseTheSiteAddress) {
  Sql("insert into dravo_ploy (id,title,name,status,path,endpoint,accesskeyid,accesskeysecret,bucket) values "
      "(3,'oss','oss',1,'o','oss.example','ak','sk','bkt');"
      "insert into dravo_drive (id,uid,ployid,name,type,capacity) values (3,1,3,'oss','oss',1000);"
      "insert into dravo_tuchuangfile (uid,tcid,sn,file_id,name) values (1,1,'domainsn01','of','o.png')");
  Add({.file_id = "of", .parent = "root", .name = "o.png", .type = "file", .path = "/o.png", .object = "o/o.png", .drive = 3},
      false);
  auto r = Public("domainsn01", {{"Host", "evil.example"}});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location").rfind("https://drive.example/getfile/of?", 0), 0u) << r.Header("Location");
}

}  // namespace
}  // namespace dravo::test::tuchuang
