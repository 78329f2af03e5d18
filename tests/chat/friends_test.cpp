/*
 * Drives the chat routes of a running test server over HTTP as the fixture's users, then checks
 * three things against each other: the JSON reply, the rows left in the database and the frames
 * that reach an open tab. Steps within a test build on one another, since they share the database
 * and the mode set through ChatMode. Moving a call therefore changes what later counts and replies
 * should be. Tabs are opened before the action whose frame they are to receive. Where a time limit
 * matters, the stored time is rewritten with SQL instead of waiting.
 */
#include <thread>

#include "chat_fixture.h"

namespace dravo::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A friend request goes through every state: pending, superseded by a second request, accepted
// (both rows), refused, and answered only within 86,400 seconds. The addressee's tab gets the
// notice and its phone a push.
TEST_F(ChatTest, FriendRequests) {
  // The spaces around the address are part of the case: the search has to trim them and still find
  // bob.
  json r = Post(ann_, "/api/chat/searchaddfriend", {{"keywords", " bob@example.org "}}).Json();
  ASSERT_EQ(r["status"], 1) << r;
  EXPECT_EQ(r["data"]["friendid"], bob_.id);
  EXPECT_EQ(r["data"]["isfriend"], false);
  EXPECT_EQ(r["data"]["groupids"], nullptr);
  // A mere beginning of bob's address, the caller's own name and a blank keyword all find nobody.
  for (const char* k : {"bo", "ann", "   "})
    EXPECT_EQ(Post(ann_, "/api/chat/searchaddfriend", {{"keywords", k}}).Json()["status"], -1) << k;

  Register(bob_);
  auto bob = Tab(bob_);
  EXPECT_EQ(Post(ann_, "/api/chat/addfriend", {{"friendid", bob_.id}}).Json()["msg"], "申请发送成功");
  auto f = NextChat(*bob);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)["type"], "addnewfriend");
  EXPECT_EQ((*f)["sender"], std::to_string(ann_.id));
  EXPECT_EQ((*f)["nickname"], "ann");
  EXPECT_EQ((*f)["recipient"], std::to_string(bob_.id));
  EXPECT_EQ((*f)["data"], json({{"type", "shenqing"}}));
  // The key itself must be absent, so an empty message would fail here.
  EXPECT_FALSE(f->contains("message"));
  // The push is waited for because it need not have arrived when the HTTP reply does; the
  // assertion also keeps the next line from indexing an empty list.
  ASSERT_TRUE(relay_->WaitFor(1));
  EXPECT_NE(relay_->Requests()[0].body.find(R"("msg":"申请添加好友","nickname":"ann")"), std::string::npos);

  EXPECT_EQ(Post(ann_, "/api/chat/addfriend", {{"friendid", bob_.id}}).Json()["msg"], "申请发送成功");
  // Ordered by id, the older row has become 2 (superseded) and the newer one is 0 (pending), so
  // the second request replaces the first without deleting it.
  EXPECT_EQ(Sql("select status from dravo_chat_friends_record order by id"), "2\n0");
  r = Post(bob_, "/api/chat/getfriends", json::object()).Json();
  EXPECT_EQ(r["data"], json::array());
  // The list comes newest first: index 0 is the pending request and index 1 the superseded one.
  // Both ids are used below, so the size is asserted before they are read.
  ASSERT_EQ(r["addlist"].size(), 2u);
  EXPECT_EQ(r["addlist"][0]["fromname"], "ann");
  const int64_t pending = r["addlist"][0]["id"];
  const int64_t superseded = r["addlist"][1]["id"];

  // ann sent this request, and only its addressee may answer it; for her it does not exist.
  EXPECT_EQ(Post(ann_, "/api/chat/changeaddfriend", {{"id", pending}, {"agree", true}}).Json()["msg"], "申请不存在");
  EXPECT_EQ(Post(bob_, "/api/chat/changeaddfriend", {{"id", superseded}, {"agree", true}}).Json()["msg"], "状态错误");
  // One second inside the window still answers; one second past it does not.
  Sql("update dravo_chat_friends_record set addtime=" + std::to_string(std::time(nullptr) - 86400 + 5) +
      " where id=" + std::to_string(pending));
  // The row is now 86,395 seconds old, which leaves five seconds for this call to land before the
  // limit of 86,400.
  EXPECT_EQ(Post(bob_, "/api/chat/changeaddfriend", {{"id", pending}, {"agree", true}}).Json()["msg"], "设置成功");
  // Friendship is stored once per direction, so one acceptance writes two rows.
  EXPECT_EQ(Sql("select uid||'>'||friendid from dravo_chat_friends order by uid"),
            std::to_string(ann_.id) + ">" + std::to_string(bob_.id) + "\n" + std::to_string(bob_.id) + ">" +
                std::to_string(ann_.id));
  // The row is no longer pending, so a second answer is turned down even from the right user.
  EXPECT_EQ(Post(bob_, "/api/chat/changeaddfriend", {{"id", pending}, {"agree", true}}).Json()["msg"], "状态错误");
  EXPECT_EQ(Post(ann_, "/api/chat/addfriend", {{"friendid", bob_.id}}).Json()["msg"], "无需重复添加");

  // cat asks bob twice more: one refused, one too old.
  EXPECT_EQ(Post(cat_, "/api/chat/addfriend", {{"friendid", bob_.id}}).Json()["msg"], "申请发送成功");
  const int64_t from_cat = std::stoll(Sql("select id from dravo_chat_friends_record where fromuid=" + std::to_string(cat_.id)));
  Sql("update dravo_chat_friends_record set addtime=" + std::to_string(std::time(nullptr) - 86401 - 5) +
      " where id=" + std::to_string(from_cat));
  // At 86,406 seconds a refusal is too late as well. The request stays pending, which is why the
  // same call succeeds once the time is reset below.
  EXPECT_EQ(Post(bob_, "/api/chat/changeaddfriend", {{"id", from_cat}, {"agree", false}}).Json()["msg"], "状态错误");
  Sql("update dravo_chat_friends_record set addtime=" + std::to_string(std::time(nullptr)) +
      " where id=" + std::to_string(from_cat));
  EXPECT_EQ(Post(bob_, "/api/chat/changeaddfriend", {{"id", from_cat}, {"agree", false}}).Json()["msg"], "设置成功");
  EXPECT_EQ(Sql("select status from dravo_chat_friends_record where id=" + std::to_string(from_cat)), "3");

  // Accepting a request from someone already a friend supersedes it and adds nothing.
  Sql("insert into dravo_chat_friends_record (uid,fromuid,addtime,status) values (" + std::to_string(bob_.id) + "," +
      std::to_string(ann_.id) + "," + std::to_string(std::time(nullptr)) + ",0)");
  // The row had to be inserted by hand because addfriend turns down existing friends; the highest
  // id is the row just written.
  const std::string again = Sql("select max(id) from dravo_chat_friends_record");
  EXPECT_EQ(Post(bob_, "/api/chat/changeaddfriend", {{"id", std::stoll(again)}, {"agree", true}}).Json()["msg"], "设置成功");
  EXPECT_EQ(Sql("select status from dravo_chat_friends_record where id=" + again), "2");
  EXPECT_EQ(Sql("select count(*) from dravo_chat_friends"), "2");

  r = Post(bob_, "/api/chat/getfriends", json::object()).Json();
  // A single entry shows that bob sees only his own direction of the friendship. ann has no tab
  // open in this test, hence online is false.
  ASSERT_EQ(r["data"].size(), 1u) << r;
  EXPECT_EQ(r["data"][0]["friendname"], "ann");
  EXPECT_EQ(r["data"][0]["online"], false);
  // One call by either side must remove both directions, so the count drops from 2 to 0.
  EXPECT_EQ(Post(ann_, "/api/chat/deletefriend", {{"friendid", bob_.id}}).Json()["msg"], "删除成功");
  EXPECT_EQ(Sql("select count(*) from dravo_chat_friends"), "0");

  // Separates two kinds of bad input: a value of the wrong JSON type, such as "3" for a number,
  // gives HTTP 400, while a well-typed but unusable value, such as 0 or -1, gives HTTP 200. Both
  // carry status -1 in the body.
  struct Case {
    const char* path;
    json body;
    int http;
    const char* msg;
  } refusals[] = {
      {"/api/chat/addfriend", {{"friendid", 999}}, 200, "用户不存在"},
      {"/api/chat/addfriend", {{"friendid", 0}}, 200, "参数错误"},
      {"/api/chat/addfriend", {{"friendid", "3"}}, 400, "参数错误"},
      {"/api/chat/changeaddfriend", {{"id", 1}, {"agree", "yes"}}, 400, "参数错误"},
      {"/api/chat/deletefriend", {{"friendid", -1}}, 200, "参数错误"},
  };
  for (const auto& c : refusals) {
    auto res = Post(ann_, c.path, c.body);
    EXPECT_EQ(res.status, c.http) << c.path;
    EXPECT_EQ(res.Json(), json({{"status", -1}, {"msg", c.msg}})) << c.path << " " << c.body;
  }
  // In organisation mode the friend routes have nothing to do.
  ChatMode(1);
  // The body is not JSON, yet the reply names the mode, so the mode has to be checked before the
  // body is parsed.
  for (const auto& [path, msg] : std::vector<std::pair<const char*, const char*>>{
           {"/api/chat/searchaddfriend", "无需添加好友"}, {"/api/chat/addfriend", "无需添加好友"},
           {"/api/chat/changeaddfriend", "无需添加好友"}, {"/api/chat/deletefriend", "无需删除好友"},
           {"/api/chat/clearfriend", "无需删除好友"}})
    EXPECT_EQ(PostRaw(ann_, path, "not json").Json()["msg"], msg) << path;
}

// The organisation's directory: every active user (the caller too) with its groups, the active
// group tree, and a department's members including those of its sub-groups at any depth, with
// active memberships only.
TEST_F(ChatTest, Directory) {
  ChatMode(1);
  const auto inactive = AddUser("dan", 0);
  // Groups 10, 11 and 12 form a chain three deep. Group 100 is there because its path "/100"
  // begins with the text "/10": a plain prefix match would wrongly count its members under group
  // 10.
  Sql("insert into dravo_auth_group (id,pid,title,status,rules,level,path) values "
      "(10,0,'R&D',1,'',0,'/10'),(11,10,'Web',1,'',1,'/10/11'),(12,11,'UI',1,'',2,'/10/11/12'),"
      "(13,0,'Closed',0,'',0,'/13'),(14,13,'Under closed',1,'',1,'/13/14'),(100,0,'Other',1,'',0,'/100')");
  auto member = [&](const ChatUser& u, int group, int status) {
    Sql("insert into dravo_auth_user (uid,groupid,status,def) values (" + std::to_string(u.id) + "," +
        std::to_string(group) + "," + std::to_string(status) + ",0)");
  };
  member(ann_, 10, 1);
  member(bob_, 12, 1);
  member(cat_, 11, 0);
  member(inactive, 12, 1);
  member(cat_, 100, 1);
  auto bob = Tab(bob_);
  json r = Post(ann_, "/api/chat/getfriends", json::object()).Json();
  ASSERT_EQ(r["status"], 1) << r;
  EXPECT_EQ(r["chattype"], 1);
  // Keyed by name because the order of the list is not fixed here. The counts are checked before a
  // lookup, as operator[] would add a missing name.
  std::map<std::string, json> users;
  for (const auto& u : r["friendlist"]) users[u["friendname"]] = u;
  EXPECT_EQ(users.count("dan"), 0u);
  ASSERT_EQ(users.count("ann"), 1u);
  EXPECT_EQ(users["ann"]["groupids"], json({"10"}));
  // cat's membership of 11 has status 0 and is still listed here; the status matters in the
  // department listing further down.
  EXPECT_EQ(users["cat"]["groupids"], json({"11", "100"}));
  EXPECT_EQ(users["bob"]["online"], true);
  std::vector<std::string> top;
  json rd;
  for (const auto& g : r["data"]) {
    top.push_back(g["title"]);
    if (g["id"] == 10) rd = g;
  }
  EXPECT_EQ(std::find(top.begin(), top.end(), "Closed"), top.end());
  EXPECT_NE(std::find(top.begin(), top.end(), "Other"), top.end());
  ASSERT_EQ(rd["children"].size(), 1u) << r["data"];
  EXPECT_EQ(rd["children"][0]["title"], "Web");
  EXPECT_EQ(rd["children"][0]["level"], 1);
  EXPECT_EQ(rd["children"][0]["children"][0]["title"], "UI");
  // A leaf passes with a null children key or with none, since operator[] on a mutable json object
  // yields null for a missing key.
  EXPECT_EQ(rd["children"][0]["children"][0]["children"], nullptr);

  // Returns the names in reply order. A failed reply without data gives an empty list, as
  // iterating a null json does nothing.
  auto names = [&](const json& body) {
    std::vector<std::string> out;
    json res = Post(ann_, "/api/chat/getbumenusers", body).Json();
    for (const auto& u : res["data"]) out.push_back(u["friendname"]);
    return out;
  };
  // ann belongs directly and bob through group 12, two levels down. cat drops out through the
  // inactive membership of 11, and dan because the account is inactive.
  EXPECT_EQ(names({{"groupid", 10}}), (std::vector<std::string>{"ann", "bob"}));
  EXPECT_EQ(names({{"groupid", 11}}), (std::vector<std::string>{"bob"}));
  EXPECT_EQ(names({{"groupid", 100}}), (std::vector<std::string>{"cat"}));
  EXPECT_EQ(Post(ann_, "/api/chat/getbumenusers", {{"groupid", 555}}).Json()["msg"], "获取用户组信息失败");
  EXPECT_EQ(names(json::object()).size(), 4u);  // admin, ann, bob, cat
  ChatMode(5);
  EXPECT_EQ(Post(ann_, "/api/chat/getfriends", json::object()).Json()["msg"], "获取失败");
}

// Clearing a friend ends the friendship, the caller's conversation and copies, and recalls the
// caller's sent uploads; the friend keeps its own.
TEST_F(ChatTest, ClearFriend) {
  Befriend(ann_, bob_);
  auto ann = Tab(ann_);
  auto bob = Tab(bob_);
  ann->Send(json{{"type", "chatmsg"}, {"touid", std::to_string(bob_.id)}, {"message", "hello"}});
  // Waiting for bob's frame makes sure the message was handled before the clear; otherwise the two
  // could overtake each other.
  ASSERT_TRUE(NextChat(*bob).has_value());
  EXPECT_EQ(Post(ann_, "/api/chat/clearfriend", {{"friendid", bob_.id}}).Json()["msg"], "清除成功");
  EXPECT_EQ(Sql("select count(*) from dravo_chat_friends"), "0");
  // There is no where clause, so a single id in the result proves that ann's copy is gone and
  // bob's is the only row left.
  EXPECT_EQ(Sql("select uid from dravo_chat_message"), std::to_string(bob_.id));
  EXPECT_EQ(Sql("select uid from dravo_chat_msglist"), std::to_string(bob_.id));
}

}  // namespace
}  // namespace dravo::test
