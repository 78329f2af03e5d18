// WebDAV accounts: the four account routes and the Basic sign-in in front of "/webdav".
#include "fixture.h"
#include "support/mysql_server_fixture.h"
#include "support/raw_client.h"

namespace dravo::test::webdav {
namespace {

using AccountsTest = DavTest;

// Each account route answers its fixed texts; the list shows the uid as "UID" and the drive's name
// but no password (only the reply that made an account carries it), and a password change keeps
// one user's passwords distinct.
TEST_F(AccountsTest, AccountRoutes) {
  Entry docs{.file_id = "d1", .parent = "root", .name = "docs", .type = "folder", .path = "/docs"};
  Add(docs);
  Add({.file_id = "f1", .parent = "root", .name = "a.txt", .type = "file", .path = "/a.txt"});
  Add({.file_id = "t1", .parent = "trash", .name = "old", .type = "folder", .path = "/trash/old", .deep = 0,
       .status = 0});
  struct Case {
    std::string route;
    json body;
    json reply;
  };
  // A made account's password is random: the comparison masks it.
  const json kMade = {{"status", 1}, {"msg", "添加成功"}, {"data", {{"password", "<random>"}}}};
  const auto masked = [](json reply) {
    if (reply.contains("data") && reply["data"].is_object() && reply["data"].contains("password"))
      reply["data"]["password"] = "<random>";
    return reply;
  };
  const Case cases[] = {
      {"getwebdavlist", json::object(), {{"status", 1}, {"msg", "获取成功"}, {"data", json::array()}}},
      {"addwebdav", {{"name", ""}, {"driveid", "1"}, {"fileid", "root"}}, {{"status", -1}, {"msg", "参数错误"}}},
      {"addwebdav", {{"name", "x"}, {"driveid", ""}, {"fileid", "root"}}, {{"status", -1}, {"msg", "参数错误"}}},
      {"addwebdav", {{"name", "x"}, {"driveid", "1"}, {"fileid", ""}}, {{"status", -1}, {"msg", "参数错误"}}},
      {"addwebdav", {{"name", "x"}, {"driveid", "1"}, {"fileid", "nope"}}, {{"status", -1}, {"msg", "获取文件夹失败"}}},
      // A file, or a folder in the trash, is no account root.
      {"addwebdav", {{"name", "x"}, {"driveid", "1"}, {"fileid", "f1"}}, {{"status", -1}, {"msg", "获取文件夹失败"}}},
      {"addwebdav", {{"name", "x"}, {"driveid", "1"}, {"fileid", "t1"}}, {{"status", -1}, {"msg", "获取文件夹失败"}}},
      // Another user's drive is refused like another user's folder, and no account is made.
      {"addwebdav", {{"name", "x"}, {"driveid", "5"}, {"fileid", "root"}}, {{"status", -1}, {"msg", "获取文件夹失败"}}},
      {"addwebdav", {{"name", "top"}, {"driveid", "1"}, {"fileid", "root"}}, kMade},
      {"addwebdav", {{"name", "docs"}, {"driveid", "1"}, {"fileid", "d1"}}, kMade},
      {"delwebdav", {{"david", 0}}, {{"status", -1}, {"msg", "参数错误"}}},
      // Another user's account id: nothing is deleted, and the answer says so.
      {"delwebdav", {{"david", 99}}, {{"status", -1}, {"msg", "删除失败"}}},
      {"changewebdavpass", {{"id", 100}, {"password", "   "}}, {{"status", -1}, {"msg", "密码不能为空"}}},
      {"changewebdavpass", {{"id", 99}, {"password", "new password"}}, {{"status", -1}, {"msg", "记录错误"}}},
      // A chosen password has the server's fewest characters (8; a blank counts, a CJK character is one).
      {"changewebdavpass", {{"id", 100}, {"password", "seven77"}}, {{"status", -1}, {"msg", "密码长度不能少于8位"}}},
      {"changewebdavpass", {{"id", 100}, {"password", "中文密码七个字"}}, {{"status", -1}, {"msg", "密码长度不能少于8位"}}},
      {"changewebdavpass", {{"id", 100}, {"password", " spaced "}}, {{"status", 1}, {"msg", "修改成功"}}},
      {"changewebdavpass", {{"id", 101}, {"password", " spaced "}}, {{"status", -1}, {"msg", "密码已存在"}}},
      {"changewebdavpass", {{"id", 100}, {"password", " spaced "}}, {{"status", -1}, {"msg", "密码已存在"}}},
      // Another user's password is no clash.
      {"changewebdavpass", {{"id", 101}, {"password", "theirs12"}}, {{"status", 1}, {"msg", "修改成功"}}},
  };
  // Another user's account; the accounts made below get the ids 100 and 101.
  Sql("insert into dravo_webdav (id,uid,driveid,fileid,path,password,name) values (99,2,1,'root','','theirs12','t')");
  Sql("insert into dravo_drive (id,uid,ployid,name,type,capacity) select 5,2,ployid,'theirs','local',1000 from "
      "dravo_drive where id=1");
  for (const auto& tc : cases) {
    EXPECT_EQ(masked(Call(tc.route, tc.body)), tc.reply) << tc.route << " " << tc.body.dump();
  }
  int http = 0;
  EXPECT_EQ(CallRaw("addwebdav", R"({"name":"x","driveid":1,"fileid":"root"})", &http),
            (json{{"status", -1}, {"msg", "参数错误"}}));
  EXPECT_EQ(http, 400);

  auto list = Call("getwebdavlist", json::object());
  ASSERT_EQ(list["data"].size(), 2u) << list.dump();
  
  const json& top = list["data"][0];
  EXPECT_EQ(top["UID"], 1);
  EXPECT_EQ(top["drivename"], Rows("select name from dravo_drive where id=1")[0]["name"]);
  EXPECT_EQ(top["path"], "");
  // Passwords never come back in a listing.
  EXPECT_EQ(top["password"], "");
  EXPECT_EQ(top["drivetype"], "");
  EXPECT_EQ(top["webdavpath"], "");
  const json& second = list["data"][1];
  EXPECT_EQ(second["fileid"], "d1");
  EXPECT_EQ(second["path"], "/docs");
  EXPECT_EQ(second["password"], "");
  // The reply that makes an account is the one place its password is shown.
  const json added = Call("addwebdav", {{"name", "more"}, {"driveid", "1"}, {"fileid", "root"}});
  ASSERT_EQ(added["status"], 1);
  const std::string made = added["data"]["password"];
  EXPECT_EQ(made.size(), 16u);
  EXPECT_EQ(made.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
            std::string::npos);
  // The row keeps the slow salted form of account passwords, never the password itself.
  const std::string stored = Rows("select password from dravo_webdav where id=102")[0]["password"];
  EXPECT_EQ(stored.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << stored;
  EXPECT_EQ(stored.find(made), std::string::npos);

  // A drive that is gone leaves the name empty.
  Sql("update dravo_webdav set driveid=77 where id=101");
  EXPECT_EQ(Call("getwebdavlist", json::object())["data"][1]["drivename"], "");
  EXPECT_EQ(Call("delwebdav", {{"david", 101}}), (json{{"status", 1}, {"msg", "删除成功"}}));
  EXPECT_EQ(Rows("select id from dravo_webdav where id=99").size(), 1u);
  EXPECT_TRUE(Rows("select id from dravo_webdav where driveid=5").empty());
  EXPECT_EQ(Call("getwebdavlist", json::object())["data"].size(), 2u);
}

// Sign-in: the user name or the e-mail with one of that user's account passwords; anything else
// is 401 with the Basic challenge and no body.
TEST_F(AccountsTest, BasicSignIn) {
  Sql("update dravo_users set email='admin@example.org' where id=1");
  Sql("insert into dravo_users (id,username,email,status) values (2,'bob','bob@example.org',1),"
      "(3,'off','off@example.org',0)");
  Sql("insert into dravo_drive (id,uid,ployid,name,type,capacity) select 2,2,ployid,'bob','local',1000000 from "
      "dravo_drive where id=1");
  Sql("insert into dravo_drive (id,uid,ployid,name,type,capacity) select 3,3,ployid,'off','local',1000000 from "
      "dravo_drive where id=1");
  AddAccount(1, 1, 1, "", "adminpass");
  AddAccount(2, 2, 2, "", "bobpass");
  AddAccount(3, 3, 3, "", "offpass");
  AddAccount(4, 1, 2, "", "bobsdrive");  // a drive that is not the user's
  struct Case {
    std::string user, password;
    bool in;
  };
  const Case cases[] = {
      {"admin", "adminpass", true},
      {"admin@example.org", "adminpass", true},
      {"bob", "bobpass", true},
      {"bob@example.org", "bobpass", true},
      {"admin", "bobpass", false},  // another user's account
      {"admin", "wrong", false},
      {"admin", "", false},
      {"nobody", "adminpass", false},
      {"off", "offpass", false},  // not active
      {"admin", "bobsdrive", false},
  };
  for (const auto& tc : cases) {
    auto r = Dav("OPTIONS", "/webdav/", tc.user, tc.password);
    if (tc.in) {
      EXPECT_NE(r.status, 401) << tc.user << " " << tc.password;
    } else {
      EXPECT_EQ(r.status, 401) << tc.user << " " << tc.password;
      EXPECT_EQ(r.Header("WWW-Authenticate"), "Basic realm=\"DRAVONET\"");
      EXPECT_EQ(r.body, "");
    }
  }
  for (const char* header : {"", "Basic", "Basic !!!!", "Bearer abc", "Basic YWRtaW4="}) {
    auto r = server_->Request("PROPFIND", "/webdav/", "", {{"Authorization", header}});
    EXPECT_EQ(r.status, 401) << header;
    EXPECT_EQ(r.Header("WWW-Authenticate"), "Basic realm=\"DRAVONET\"");
  }
}

// Passwords are kept in the slow salted form: the stored value is not the password and does not
// open the account itself, and equal chosen passwords have different stored forms. A row stored as
// typed by an older version is sealed at the next start into the old fast form, and a row in that
// form still opens its account and is written in the slow form at its first good use. A changed
// password is no longer remembered: the old one is refused at once.
TEST_F(AccountsTest, StoredPasswordsAreSealed) {
  auto made = Call("addwebdav", {{"name", "top"}, {"driveid", "1"}, {"fileid", "root"}});
  ASSERT_EQ(made["status"], 1) << made.dump();
  const std::string password = made["data"]["password"];
  const std::string stored = Rows("select password from dravo_webdav where name='top'")[0]["password"];
  EXPECT_EQ(stored.rfind("$argon2id$", 0), 0u) << stored;
  EXPECT_EQ(stored.find(password), std::string::npos);
  EXPECT_NE(Dav("OPTIONS", "/webdav/", "admin", password).status, 401);
  EXPECT_EQ(Dav("OPTIONS", "/webdav/", "admin", stored).status, 401);

  AddAccount(50, 1, 1, "", "typedpass");
  server_->Restart();
  const std::string sealed = Rows("select password from dravo_webdav where id=50")[0]["password"];
  EXPECT_EQ(sealed.rfind("sha1:", 0), 0u) << sealed;
  EXPECT_EQ(Dav("OPTIONS", "/webdav/", "admin", sealed).status, 401);
  EXPECT_NE(Dav("OPTIONS", "/webdav/", "admin", "typedpass").status, 401);
  const std::string upgraded = Rows("select password from dravo_webdav where id=50")[0]["password"];
  EXPECT_EQ(upgraded.rfind("$argon2id$", 0), 0u) << upgraded;
  EXPECT_NE(Dav("OPTIONS", "/webdav/", "admin", "typedpass").status, 401);
  EXPECT_NE(Dav("OPTIONS", "/webdav/", "admin", password).status, 401);

  ASSERT_EQ(Call("changewebdavpass", {{"id", 50}, {"password", "same chosen"}})["status"], 1);
  EXPECT_EQ(Dav("OPTIONS", "/webdav/", "admin", "typedpass").status, 401);
  EXPECT_NE(Dav("OPTIONS", "/webdav/", "admin", "same chosen").status, 401);
  // A deleted account is no longer opened by what was remembered of it; the same password chosen
  // again is stored in another form (a salt of its own).
  const std::string first = Rows("select password from dravo_webdav where id=50")[0]["password"];
  ASSERT_EQ(Call("delwebdav", {{"david", 50}})["status"], 1);
  EXPECT_EQ(Dav("OPTIONS", "/webdav/", "admin", "same chosen").status, 401);
  AddAccount(51, 1, 1, "", "");
  ASSERT_EQ(Call("changewebdavpass", {{"id", 51}, {"password", "same chosen"}})["status"], 1);
  EXPECT_NE(Rows("select password from dravo_webdav where id=51")[0]["password"], first);
  EXPECT_NE(Dav("OPTIONS", "/webdav/", "admin", "same chosen").status, 401);
}

// Failed sign-ins are throttled like password sign-ins: after a run of wrong passwords even the
// right one is refused for a while. A client's requests sent together with a password verified
// before are no guesses: none of them is refused.
TEST_F(AccountsTest, FailedSignInsAreThrottled) {
  AddAccount(1, 1, 1, "", "adminpass");
  EXPECT_NE(Dav("OPTIONS", "/webdav/", "admin", "adminpass").status, 401);
  const auto together = RawHttpTogether(30, server_->port(), "127.0.0.1", "OPTIONS", "/webdav/", "",
                                        {{"Authorization", Basic("admin", "adminpass")}});
  for (const auto& r : together) {
    EXPECT_NE(r.status, 401);
    EXPECT_NE(r.status, 0);
  }
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Dav("OPTIONS", "/webdav/", "admin", "guess" + std::to_string(i)).status, 401);
  EXPECT_EQ(Dav("OPTIONS", "/webdav/", "admin", "adminpass").status, 401);
}

// On MySQL the stored digests fit their column: an account is made, signed in with, given a new
// password, listed and deleted. A site installed with the older 30-character column has it
// widened at its next start.
class MysqlAccountsTest : public MysqlServerTest {
 protected:
  json Call(const std::string& route, const json& body) { return Post("/api/file/" + route, body); }
  int Width() {
    return std::stoi(Sql("select CHARACTER_MAXIMUM_LENGTH from information_schema.COLUMNS where "
                         "TABLE_SCHEMA=DATABASE() and TABLE_NAME='dravo_webdav' and COLUMN_NAME='password'"));
  }
  int SignIn(const std::string& password) {
    return server_->Request("OPTIONS", "/webdav/", "", {{"Authorization", Basic("admin", password)}}).status;
  }
};

TEST_F(MysqlAccountsTest, AccountsOnMysql) {
  Sql("alter table dravo_webdav modify column password varchar(30) not null default ''");
  server_->Restart();
  token_ = server_->MakeToken("1", "d1");
  EXPECT_EQ(Width(), 100);
  const json made = Call("addwebdav", {{"name", "top"}, {"driveid", "1"}, {"fileid", "root"}});
  ASSERT_EQ(made["status"], 1) << made.dump();
  const std::string password = made["data"]["password"];
  EXPECT_EQ(Sql("select left(password,10) from dravo_webdav where name='top'"), "$argon2id$");
  EXPECT_NE(SignIn(password), 401);
  const int id = std::stoi(Sql("select id from dravo_webdav where name='top'"));
  EXPECT_EQ(Call("changewebdavpass", {{"id", id}, {"password", "a new password"}}),
            (json{{"status", 1}, {"msg", "修改成功"}}));
  EXPECT_NE(SignIn("a new password"), 401);
  EXPECT_EQ(SignIn(password), 401);
  const json list = Call("getwebdavlist", json::object());
  ASSERT_EQ(list["data"].size(), 1u) << list.dump();
  EXPECT_EQ(list["data"][0]["password"], "");
  EXPECT_EQ(Call("delwebdav", {{"david", id}}), (json{{"status", 1}, {"msg", "删除成功"}}));
  EXPECT_EQ(Sql("select count(*) from dravo_webdav"), "0");
}

}  // namespace
}  // namespace dravo::test::webdav
