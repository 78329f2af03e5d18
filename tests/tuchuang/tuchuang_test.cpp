// Image hosting over HTTP against the built server: who holds the right, configurations and their
// folder flags, uploads to their end on every storage kind (bytes compared), instant uploads, the
// refusals, the public link under the anti-hotlink rule, lists, groups and deletion.
#include <ctime>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "../files/tree_fixture.h"
#include "../objstore/peers.h"
#include "../objstore/standin.h"
#include "../onedrive/graph_standin.h"
#include "drive/s3/escape.h"
#include "drive/s3/transport.h"
#include "support/moto_bucket.h"
#include "utils/utils.h"

namespace dravo::test::tuchuang {
namespace {

using files::Entry;
using files::json;
using files::Quote;
namespace s3c = drive::s3;

std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 gen(seed);
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string Month() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return std::to_string(tm.tm_year + 1900) + "-" + std::to_string(tm.tm_mon + 1);
}

class TcTest : public files::TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    if (IsSkipped()) return;
    // bob (2) has no group granting the right yet; carol (3) has a drive of her own.
    Sql("insert into dravo_users (id,username,email,password,regtime,status) values "
        "(2,'bob','b@x','p',0,1),(3,'carol','c@x','p',0,1),(4,' bob','sb@x','p',0,1),(5,'gone','g@x','p',0,0);"
        "insert into dravo_drive (id,uid,ployid,name,type,capacity) values (9,3,1,'carol','local',100000000)");
    for (int id : {2, 3, 4, 5}) {
      Sql("insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) values (" + std::to_string(id) +
          ",'d" + std::to_string(id) + "',0,'t','web','linux',0)");
      tokens_[id] = server_->MakeToken(std::to_string(id), "d" + std::to_string(id));
    }
    tokens_[1] = token_;
    SetAdmins("admin,carol");
  }

  void SetAdmins(const std::string& names) const {
    const auto path = server_->home() / "conf" / "config.yaml";
    std::string text = ReadFile(path);
    text = std::regex_replace(text, std::regex("(^|\n)auth_admin_user:[^\n]*"), "$1auth_admin_user: \"" + names + "\"");
    WriteFile(path, text);
  }

  json Tc(const std::string& route, const json& body, int* http = nullptr, int uid = 1) const {
    auto r = server_->Post("/api/tuchuang/" + route, body, {{"Authorization", "Bearer " + tokens_.at(uid)}});
    if (http) *http = r.status;
    return r.Json();
  }

  // A configuration of the administrator; its id.
  int64_t Config(const std::string& title, int driveid, const std::string& folderid, int def = 0) const {
    auto r = Tc("savetuchuang", {{"title", title}, {"driveid", driveid}, {"folderid", folderid}, {"def", def}});
    EXPECT_EQ(r["msg"], "保存成功") << r;
    auto rows = Rows("select id from dravo_tuchuang where title=" + Quote(title));
    return rows.empty() ? 0 : rows[0]["id"].get<int64_t>();
  }

  json Start(int64_t tcid, const std::string& truepath, const std::string& content, int uid = 1) const {
    return Tc("createfile", {{"tcid", tcid}, {"truepath", truepath}, {"folderid", "x"},
                             {"filehash", utils::Sha1s(content)}, {"filesize", content.size()}},
              nullptr, uid);
  }

  json PutChunk(int64_t tcid, const json& start, const std::string& hash, const std::string& savename,
                const std::string& body, int* http = nullptr, const std::string& len = "") const {
    const std::string target = "/api/tuchuang/putfilechunk?hash=" + hash + "&filename=" +
                               s3c::QueryEscape(start["filename"].get<std::string>()) + "&p_file_id=" +
                               start["pfileid"].get<std::string>() + "&savename=" + s3c::QueryEscape(savename) +
                               "&tcid=" + std::to_string(tcid) + "&len=" + (len.empty() ? std::to_string(body.size()) : len);
    auto r = server_->Request("PUT", target, body, {{"Authorization", "Bearer " + token_}});
    if (http) *http = r.status;
    return r.Json();
  }

  json FormChunk(int64_t tcid, const json& start, const std::string& hash, int index, const std::string& body) const {
    const std::string b = "----tc-boundary";
    std::string form;
    for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"filehash", hash}, {"filename", start["filename"]}, {"pfileid", start["pfileid"]}, {"tcid", std::to_string(tcid)}})
      form += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    form += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + std::to_string(index) +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + body + "\r\n--" + b + "--\r\n";
    return server_
        ->Request("POST", "/api/tuchuang/uploadfilechunk", form,
                  {{"Authorization", "Bearer " + token_}, {"Content-Type", "multipart/form-data; boundary=" + b}})
        .Json();
  }

  json Complete(int64_t tcid, const json& start, const std::string& content, json extra = json::object()) const {
    json body = {{"filehash", utils::Sha1s(content)}, {"filename", start["filename"]}, {"filesize", content.size()},
                 {"pfileid", start["pfileid"]}, {"tcid", tcid}};
    body.update(extra);
    return Tc("complatefileupload", body);
  }

  // A local upload through start, raw chunks of 5 MiB and completion; the completion's reply.
  json UploadLocal(int64_t tcid, const std::string& name, const std::string& content) const {
    auto s = Start(tcid, name, content);
    EXPECT_EQ(s["status"], 2) << s;
    const std::string hash = utils::Sha1s(content);
    for (size_t at = 0, i = 0; at < content.size(); at += 5242880, ++i)
      EXPECT_EQ(PutChunk(tcid, s, hash, std::to_string(i), content.substr(at, 5242880))["status"], 1);
    return Complete(tcid, s, content);
  }

  HttpReply Public(const std::string& sn, std::map<std::string, std::string> headers = {}) const {
    return server_->Get("/tc/" + sn + "/any-name.png", headers);
  }

  void SaveReferer(bool open, const std::vector<std::string>& referers, bool canempty) const {
    auto r = server_->Post("/api/zarn/savereferer", {{"open", open}, {"referers", referers}, {"canempty", canempty}},
                           {{"Authorization", "Bearer " + token_}});
    ASSERT_EQ(r.Json()["status"], 1) << r.body;
  }

  std::map<int, std::string> tokens_;
};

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

// Stores: the S3 API on moto (parts of 5 MiB, the completion checked against the caller, one
// object for an instant upload), OSS and OBS stand-ins, Upyun's form; their public links are
// 302 to a signed delivery link of 900 seconds on the request's own address.
class TcStoreTest : public TcTest {
 protected:
  void SetUp() override {
    TcTest::SetUp();
    if (IsSkipped()) return;
    std::string why;
    if (!s3_.Open("tuchuang", why)) GTEST_SKIP() << why;
    Sql(s3_.PloySql(2, "s3root"));
    Sql(MotoBucket::DrivesSql(2, {{2, 1, "bucket", 100000000}}));
  }
  MotoBucket s3_;
};

TEST_F(TcStoreTest, S3UploadInstantAndRedirect) {
  const int64_t tc = Config("s3", 2, "root");
  struct Parts {
    size_t size;
    size_t parts;
  } plans[] = {{5242880, 1}, {5242881, 2}, {5242879, 1}};
  for (const auto& p : plans) {
    auto r = Tc("createfile", {{"tcid", tc}, {"truepath", "p.bin"}, {"folderid", "x"}, {"filehash", "plan"}, {"filesize", p.size}});
    ASSERT_EQ(r["status"], 2) << r;
    EXPECT_EQ(r["partlist"].size(), p.parts) << p.size;
  }
  const std::string content = Bytes(5242880 + 1, 4);
  auto s = Start(tc, "big.png", content);
  ASSERT_EQ(s["drivetype"], "s3") << s;
  json parts = json::array();
  for (const auto& p : s["partlist"]) {
    const int n = p["part_number"];
    s3c::StoreRequest put;
    put.method = "PUT";
    put.url = p["upload_url"];
    put.body = s3c::Body::FromText(content.substr(static_cast<size_t>(n - 1) * 5242880, 5242880));
    auto resp = s3c::Perform(put);
    ASSERT_EQ(resp.status, 200) << resp.body;
    parts.push_back({{"etag", resp.headers["ETag"]}, {"part_number", n}});
  }
  json extra = {{"fileid", s["fileid"]}, {"uploadid", s["uploadid"]}, {"partlist", parts}};
  // Another user's completion, a bogus parent and an unknown upload are refused.
  ASSERT_EQ(Tc("savetuchuang", {{"title", "hers"}, {"driveid", 9}, {"folderid", "root"}}, nullptr, 3)["msg"], "保存成功");
  json theirs = {{"filehash", utils::Sha1s(content)}, {"filename", s["filename"]}, {"filesize", content.size()},
                 {"pfileid", "root"}, {"tcid", Rows("select id from dravo_tuchuang where uid=3")[0]["id"]}};
  theirs.update(extra);
  EXPECT_NE(Tc("complatefileupload", theirs, nullptr, 3)["status"], 1);
  json unknown = extra;
  unknown["fileid"] = "no-such-upload";
  EXPECT_EQ(Complete(tc, s, content, unknown)["msg"], "获取缓存数据失败");
  EXPECT_EQ(Complete(tc, s, content, {{"fileid", s["fileid"]}})["msg"], "参数错误");
  auto done = Complete(tc, s, content, extra);
  ASSERT_EQ(done["status"], 1) << done;
  EXPECT_EQ(done["fileid"], s["fileid"]);
  const std::string key = Row(done["fileid"])["object"];
  EXPECT_TRUE(s3_.Object(key) == content);
  EXPECT_EQ(Complete(tc, s, content, extra)["msg"], "文件已存在");

  auto inst = Start(tc, "same.png", content);
  ASSERT_EQ(inst["msg"], "秒传成功") << inst;
  EXPECT_EQ(inst["drivetype"], "s3");
  EXPECT_EQ(Row(inst["fileid"])["object"], key);

  const std::string port = std::to_string(server_->port());
  for (auto [proto, scheme] : std::vector<std::pair<std::string, std::string>>{{"", "http"}, {"https", "https"}}) {
    std::map<std::string, std::string> h;
    if (!proto.empty()) h["X-Forwarded-Proto"] = proto;
    auto r = Public(done["tcsn"], h);
    EXPECT_EQ(r.status, 302);
    const std::string loc = r.Header("Location");
    EXPECT_EQ(loc.rfind(scheme + "://127.0.0.1:" + port + "/getfile/" + done["fileid"].get<std::string>() + "?", 0), 0u) << loc;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(loc, m, std::regex("expires=([0-9]+)")));
    EXPECT_NEAR(std::stoll(m[1]), std::time(nullptr) + 900, 5);
    EXPECT_NE(loc.find("type=download"), std::string::npos);
  }
  auto r = Public(done["tcsn"]);
  auto signed_link = server_->Get(r.Header("Location").substr(r.Header("Location").find("/getfile/")));
  EXPECT_EQ(signed_link.status, 302);
}

TEST_F(TcTest, OssObsAndUpyunUploads) {
  objstore::Standin oss([](const objstore::StandinRequest&) { return std::string(); },
                        [](const objstore::StandinRequest& r) { return r.decoded_path.substr(5); });
  objstore::Standin obs([](const objstore::StandinRequest&) { return std::string(); },
                        [](const objstore::StandinRequest& r) { return r.decoded_path.substr(5); });
  objstore::Standin upyun([](const objstore::StandinRequest&) { return std::string(); },
                          [](const objstore::StandinRequest& r) { return r.decoded_path.substr(5); });
  Sql("insert into dravo_ploy (id,title,name,status,path,endpoint,accesskeyid,accesskeysecret,bucket) values "
      "(3,'oss','oss',1,'o'," + Quote(oss.origin()) + ",'ak','sk','bkt'),(4,'obs','obs',1,'b'," + Quote(obs.origin()) +
      ",'ak','sk','bkt'),(5,'up','upyun',1,'u'," + Quote(upyun.origin()) + ",'op','pw','svc');"
      "insert into dravo_drive (id,uid,ployid,name,type,capacity) values (3,1,3,'oss','oss',100000000),"
      "(4,1,4,'obs','obs',100000000),(5,1,5,'upyun','upyun',100000000)");
  struct Case {
    int drive;
    objstore::Standin* store;
  } cases[] = {{3, &oss}, {4, &obs}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drive);
    const int64_t tc = Config("d" + std::to_string(c.drive), c.drive, "root");
    const std::string content = Bytes(5242880 + 7, c.drive);
    auto s = Start(tc, "x.png", content);
    ASSERT_EQ(s["status"], 2) << s;
    json parts = json::array();
    for (const auto& p : s["partlist"]) {
      const int n = p["part_number"];
      s3c::StoreRequest put;
      put.method = "PUT";
      put.url = p["upload_url"];
      put.body = s3c::Body::FromText(content.substr(static_cast<size_t>(n - 1) * 5242880, 5242880));
      auto resp = s3c::Perform(put);
      ASSERT_EQ(resp.status, 200) << resp.body;
      parts.push_back({{"etag", resp.headers["ETag"]}, {"part_number", n}});
    }
    auto done = Complete(tc, s, content, {{"fileid", s["fileid"]}, {"uploadid", s["uploadid"]}, {"partlist", parts}});
    ASSERT_EQ(done["status"], 1) << done;
    EXPECT_TRUE(c.store->Content(Row(done["fileid"])["object"]) == content);
  }
  const int64_t tc = Config("up", 5, "root");
  auto s = Start(tc, "a+b c.png", "upyun bytes");
  ASSERT_EQ(s["drivetype"], "upyun") << s;
  const json conf = s["upyunconf"];
  const std::string savepath = conf["savepath"];
  EXPECT_EQ(savepath.substr(savepath.size() - 14), "_a%20b%20c.png");
  s3c::StoreRequest put;
  put.method = "PUT";
  put.url = conf["upyunbaseurl"].get<std::string>() + "/" + conf["bucket"].get<std::string>() + "/" + savepath;
  put.headers = {{"Authorization", conf["upyunsign"]}, {"X-Date", conf["date"]}};
  put.body = s3c::Body::FromText("upyun bytes");
  ASSERT_EQ(s3c::Perform(put).status, 200);
  auto done = Complete(tc, s, "upyun bytes", {{"fileid", s["fileid"]}});
  ASSERT_EQ(done["status"], 1) << done;
  EXPECT_EQ(upyun.Content(Row(done["fileid"])["object"]), "upyun bytes");
}

// OneDrive: the month folder in Graph, small files through the server's OneDrive upload with the
// hosted row, larger ones in a session finished by the callback, an awaited copy for an instant
// upload; the completion route does not serve OneDrive.
class TcOneDriveTest : public TcTest {
 protected:
  void SetUp() override {
    graph_.SetRefreshToken("rt-0");
    TcTest::SetUp();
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

TEST_F(TcOneDriveTest, SessionsSmallFilesAndInstantCopies) {
  const int64_t tc = Config("od", 2, "root");
  auto small = Tc("createfile", {{"tcid", tc}, {"truepath", "s.png"}, {"folderid", "x"}, {"filehash", "h4"}, {"filesize", 4194304}});
  EXPECT_EQ(small["msg"], "小于4M本地上传") << small;
  EXPECT_EQ(small["fileid"], "");
  EXPECT_TRUE(graph_.IsFolder("files/1/" + Month()));
  // The small file goes through the server's OneDrive upload, which hosts it.
  const std::string b = "----tc-od";
  std::string form;
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"filename", small["filename"]}, {"pfileid", small["pfileid"]}, {"filesize", "5"}, {"driveid", "2"},
           {"filehash", utils::Sha1s("small")}, {"uploadtype", "tuchuang"}, {"tcid", std::to_string(tc)}})
    form += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  form += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"s.png\"\r\n\r\nsmall\r\n--" + b + "--\r\n";
  auto up = server_->Request("POST", "/api/file/uploadonedrive", form,
                             {{"Authorization", "Bearer " + token_}, {"Content-Type", "multipart/form-data; boundary=" + b}})
                .Json();
  ASSERT_EQ(up["status"], 1) << up;
  EXPECT_EQ(up["tcsn"].get<std::string>().size(), 10u);
  EXPECT_EQ(graph_.Content("files/1/" + Month() + "/" + small["filename"].get<std::string>()), "small");

  const std::string content = Bytes(4194305, 5);
  auto s = Start(tc, "big.png", content);
  ASSERT_EQ(s["msg"], "直传") << s;
  const std::string item = "files/1/" + Month() + "/" + s["filename"].get<std::string>();
  s3c::StoreRequest put;
  put.method = "PUT";
  put.url = s["authurl"];
  put.headers = {{"Content-Range", "bytes 0-" + std::to_string(content.size() - 1) + "/" + std::to_string(content.size())}};
  put.body = s3c::Body::FromText(content);
  EXPECT_EQ(s3c::Perform(put).status, 201);
  EXPECT_TRUE(graph_.Content(item) == content);
  const std::string callback = s["callback"];
  EXPECT_EQ(callback.rfind("http://127.0.0.1:" + std::to_string(server_->port()) + "/api/callback/onedrive/finish/", 0), 0u);
  auto fin = server_->Post(callback.substr(callback.find("/api/")),
                           {{"hash", "hb"}, {"filetype", "image/png"}, {"driveid", "2"}, {"uploadtype", "tuchuang"},
                            {"tcid", std::to_string(tc)}})
                 .Json();
  ASSERT_EQ(fin["status"], 1) << fin;
  EXPECT_EQ(Row(s["fileid"])["object"], item);
  EXPECT_EQ(Rows("select file_id from dravo_tuchuangfile where sn=" + Quote(fin["tcsn"])),
            json({{{"file_id", s["fileid"]}}}));
  auto link = Public(fin["tcsn"]);
  EXPECT_EQ(link.status, 302);

  graph_.AddFile("files/1/src.png", "S");
  Add({.file_id = "src", .parent = "root", .name = "src.png", .type = "file", .path = "/src.png", .size = 1, .hash = "hS",
       .object = "files/1/src.png", .drive = 2},
      false);
  auto inst = Tc("createfile", {{"tcid", tc}, {"truepath", "c.png"}, {"folderid", "x"}, {"filehash", "hS"}, {"filesize", 1}});
  ASSERT_EQ(inst["msg"], "秒传成功") << inst;
  // The copy is there when the answer comes.
  EXPECT_TRUE(graph_.Exists("files/1/" + Month() + "/" + inst["filename"].get<std::string>()));
  EXPECT_EQ(Tc("complatefileupload", {{"filehash", "h"}, {"filename", "n.png"}, {"filesize", 1}, {"pfileid", "root"},
                                       {"tcid", tc}})["msg"],
            "策略类型暂不支持");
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
