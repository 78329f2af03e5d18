// The administration's own statements on MySQL: a server installed on a throw-away MariaDB,
// driven over HTTP, its rows read back with the MySQL client.
#include <gtest/gtest.h>

#include <memory>

#include "support/mysql_server_fixture.h"

namespace dravo::test {
namespace {

using nlohmann::json;

using AdminMysql = MysqlServerTest;

// Moves re-path subtrees, lists page with bound limits, users, drives and policies are written
// and read, and the default policy moves in one transaction.
TEST_F(AdminMysql, AdministrationStatements) {
  // The three groups form a chain: a at the top, b under a, c under b. Each pid comes from the id
  // in the previous reply, so the order of the calls matters.
  long long a = Post("/api/set/savegroup", {{"title", "a"}, {"pid", 0}, {"status", 1}})["id"];
  long long b = Post("/api/set/savegroup", {{"title", "b"}, {"pid", a}, {"status", 1}})["id"];
  long long c = Post("/api/set/savegroup", {{"title", "c"}, {"pid", b}, {"status", 1}})["id"];
  // Only b is named in the move, yet the row checked next is c's. Under a, c sat at level 2 with
  // the path /a/b/c (ids in place of names); with b at the top it must read level 1 and /b/c.
  ASSERT_EQ(Post("/api/set/savegroup", {{"id", b}, {"title", "b"}, {"pid", 0}, {"status", 1}})["msg"], "更新成功");
  EXPECT_EQ(Sql("select concat(level,'|',path) from dravo_auth_group where id=" + std::to_string(c)),
            "1|/" + std::to_string(b) + "/" + std::to_string(c));

  // The user joins c alone, so that the list below, asked for b, finds her only if a group's list
  // takes in the groups beneath it.
  json user = {{"username", "ann"}, {"email", "ann@example.org"}, {"password", "pw"},
               {"groupids", {std::to_string(c)}}, {"status", 1}, {"capacity", 2}, {"unit", "GB"}, {"ployid", 1}};
  ASSERT_EQ(Post("/api/set/adduser", user)["msg"], "添加用户成功");
  json r = Post("/api/set/getuserlist", {{"groupid", std::to_string(b)}, {"page", 1}, {"limit", 10}});
  ASSERT_EQ(r["status"], 1) << r.dump();
  ASSERT_EQ(r["data"].size(), 1u);
  // 2 GB is 2147483648 bytes, one more than a signed 32-bit integer holds, so the value must stay
  // 64 bits wide from the statement to the reply.
  EXPECT_EQ(r["data"][0]["localcapacity"], 2LL << 30);
  EXPECT_EQ(r["total"], 1);

  json ploy = {{"title", "s3"}, {"name", "s3"}, {"status", "1"}, {"path", "root"}, {"thumb", "0"}, {"alc", "private"},
               {"endpoint", "e.example"}, {"accesskeyid", "AK"}, {"accesskeysecret", "SK"}, {"bucket", "b"},
               {"domain", ""}, {"region", "r"}, {"forcepathstyle", "1"}, {"disablessl", "0"}};
  ASSERT_EQ(Post("/api/set/saveploy", ploy)["msg"], "添加策略成功");
  // Ids are read back as text. The drive request takes them as they are, while the later policy
  // and user requests send them as numbers.
  const std::string ployid = Sql("select id from dravo_ploy where title='s3'");
  const std::string uid = Sql("select id from dravo_users where username='ann'");
  ASSERT_EQ(Post("/api/set/savedrive", {{"name", "d"}, {"uid", uid}, {"ployid", ployid}, {"capacity", "3"}})["msg"],
            "添加存储空间成功");
  // Ascending by capacity with one row to a page must give the new drive, whose 3 is stored as 3
  // << 20 = 3145728. The total still counts all three drives, not the single row returned.
  r = Post("/api/set/getdrivelist", {{"page", 1}, {"limit", 1}, {"order_by", "capacity"}, {"order_direction", "ascend"}});
  ASSERT_EQ(r["data"].size(), 1u) << r.dump();
  EXPECT_EQ(r["data"][0]["capacity"], 3LL << 20);
  EXPECT_EQ(r["total"], 3);
  r = Post("/api/set/getploylist", {{"keywords", "s3"}});
  ASSERT_EQ(r["data"].size(), 1u);
  // The secret was saved as SK; the list hands it back blank.
  EXPECT_EQ(r["data"][0]["accesskeysecret"], "");

  ASSERT_EQ(Post("/api/set/setploydef", {{"id", std::stoll(ployid)}, {"capacity", 7}, {"unit", "GB"}})["msg"], "设置成功");
  // The query has no id, so the single line expected also shows that no other policy carries
  // options. The capacity sent as the number 7 is kept as the text "7".
  EXPECT_EQ(Sql("select options from dravo_ploy where options<>''"), R"({"capacity":"7","def":1,"unit":"GB"})");
  ASSERT_EQ(Post("/api/set/deluser", {{"id", std::stoll(uid)}})["msg"], "删除用户成功");
  ASSERT_EQ(Post("/api/set/delgroup", {{"id", b}})["msg"], "删除成功");
  EXPECT_EQ(Sql("select count(*) from dravo_auth_group"), "3");
}

// Notices on MySQL: every insert gives its status (the engine's default of 1 never applies), the
// list pages with bound limits and keywords, an edit keeps the creation time.
TEST_F(AdminMysql, Notices) {
  // Quotes, a semicolon and a backslash would break or alter a statement put together from text,
  // so they show that the values arrive unchanged.
  ASSERT_EQ(Post("/api/zarn/savenotice", {{"title", "hidden 'one'"}, {"content", "a;b\\c"}, {"status", "0"}})["msg"],
            "添加成功");
  ASSERT_EQ(Post("/api/zarn/savenotice", {{"title", "shown"}, {"content", "x"}, {"status", "1"}})["msg"], "添加成功");
  // The stored content has one backslash. The client's batch output doubles it, hence the two
  // expected here.
  EXPECT_EQ(Sql("select concat(status,'|',content) from dravo_notice where title='hidden \\'one\\''"), "0|a;b\\\\c");
  // The hidden notice was added first, so newest first with one row to a page puts it on page 2.
  // This list counts hidden notices too.
  json r = Post("/api/zarn/getnoticelist", {{"page", 2}, {"limit", 1}});
  ASSERT_EQ(r["data"].size(), 1u) << r.dump();
  EXPECT_EQ(r["data"][0]["title"], "hidden 'one'");
  EXPECT_EQ(r["data"][0]["username"], "admin");
  EXPECT_EQ(r["total"], 2);
  EXPECT_EQ(Post("/api/zarn/getnoticelist", {{"keywords", "'one'"}})["total"], 1);
  const std::string id = Sql("select id from dravo_notice where status=0");
  // A time of 7 cannot be mistaken for the current one, so an edit that wrote a new time would
  // show below.
  Sql("update dravo_notice set addtime=7 where id=" + id);
  ASSERT_EQ(Post("/api/zarn/savenotice", {{"id", id}, {"title", "now"}, {"content", "y"}, {"status", "1"}})["msg"],
            "编辑成功");
  EXPECT_EQ(Sql("select concat(addtime,'|',status,'|',title) from dravo_notice where id=" + id), "7|1|now");
  ASSERT_EQ(Post("/api/zarn/delnotice", {{"id", id}})["msg"], "删除成功");
  EXPECT_EQ(Sql("select count(*) from dravo_notice"), "1");
}

}  // namespace
}  // namespace dravo::test
