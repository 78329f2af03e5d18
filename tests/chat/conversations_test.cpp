/*
 * Tests the conversation routes: history, list, read marks, delete, hide, clear, search and the
 * refusal while chat is off. Most tests send messages through Exchange over live sockets, then
 * check the HTTP replies and the database rows. The counts rest on one rule: a message is stored
 * twice, as one copy for the sender and one for the recipient, so three messages make six rows.
 * Deleting or clearing text messages touches the caller's copies, whereas a read mark reaches
 * both.
 */
#include <set>

#include "chat_fixture.h"

namespace dravo::test {
namespace {

using nlohmann::json;

// Seeds `n` messages from ann to bob over the relay; the ids of the sender copies, oldest first.
class ConversationTest : public ChatTest {
 protected:
  // Waits for bob's frame before sending the next message, so the messages are handled in the
  // order m1, m2 and so on. A failed assertion ends only this helper, and the calling test carries
  // on.
  void Exchange(int n) {
    Befriend(ann_, bob_);
    auto ann = Tab(ann_);
    auto bob = Tab(bob_);
    for (int i = 1; i <= n; ++i) {
      ann->Send(json{{"type", "chatmsg"}, {"touid", std::to_string(bob_.id)}, {"message", "m" + std::to_string(i)}});
      ASSERT_TRUE(NextChat(*bob).has_value());
    }
  }
  json History(const ChatUser& u, const json& body) { return Post(u, "/api/chat/getmessagelist", body).Json(); }
  static std::vector<std::string> Messages(const json& r) {
    std::vector<std::string> out;
    for (const auto& m : r["data"]) out.push_back(m["message"]);
    return out;
  }
};

// The history pages newest first; page 0 or limit 0 gives all; each copy carries both parties.
TEST_F(ConversationTest, HistoryPages) {
  Exchange(25);
  // With 25 messages and 20 to a page, page 1 holds m25 to m6 and page 2 the remaining m5 to m1.
  json r = History(bob_, {{"friendid", ann_.id}, {"page", 2}, {"limit", 20}});
  ASSERT_EQ(r["status"], 1) << r;
  EXPECT_EQ(Messages(r), (std::vector<std::string>{"m5", "m4", "m3", "m2", "m1"}));
  const json& m = r["data"][0];
  // uid is the owner of the copy and fromuid the sender, so bob's copy of ann's message has bob as
  // uid.
  EXPECT_EQ(m["uid"], bob_.id);
  EXPECT_EQ(m["fromuid"], ann_.id);
  EXPECT_EQ(m["username"], "bob");
  EXPECT_EQ(m["fromname"], "ann");
  EXPECT_EQ(m["fromavatar"], "/avatar/ann.png");
  EXPECT_EQ(m["toname"], "");
  for (const json& body : {json{{"friendid", ann_.id}}, json{{"friendid", ann_.id}, {"page", 3}, {"limit", 0}}})
    EXPECT_EQ(History(bob_, body)["data"].size(), 25u);
  EXPECT_EQ(History(cat_, {{"friendid", ann_.id}})["data"], json::array());
  auto bad = PostRaw(bob_, "/api/chat/getmessagelist", R"({"friendid":"2"})");
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(bad.Json(), json({{"status", -1}, {"msg", "数据获取失败"}}));
}

// The conversation list shows the newest message and whether it is unread; read marks reach
// both copies and the front-end's unread flag follows.
TEST_F(ConversationTest, ListAndReadMarks) {
  json r = Post(cat_, "/api/chat/getmsglist", json::object()).Json();
  EXPECT_EQ(r, json({{"status", 1}, {"msg", "获取成功"}, {"data", json::array()}, {"chattype", 0}, {"canchatgpt", false}}));
  Exchange(3);
  r = Post(bob_, "/api/chat/getmsglist", json::object()).Json();
  ASSERT_EQ(r["data"].size(), 1u) << r;
  EXPECT_EQ(r["data"][0]["recentmsg"], "m3");
  EXPECT_EQ(r["data"][0]["hasnew"], true);
  EXPECT_EQ(r["data"][0]["toname"], "ann");
  EXPECT_EQ(Post(ann_, "/api/chat/getmsglist", json::object()).Json()["data"][0]["hasnew"], false);
  EXPECT_EQ(Post(bob_, "/api/file/getauth", json::object()).Json()["chathasnew"], true);
  // The second round has nothing left to mark and must still succeed.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(Post(bob_, "/api/chat/setmessageread", {{"friendid", ann_.id}}).Json(),
              json({{"status", 1}, {"msg", "设置成功"}}));
  EXPECT_EQ(Sql("select count(*) from dravo_chat_message where hasread=0"), "0");
  EXPECT_EQ(Post(bob_, "/api/file/getauth", json::object()).Json()["chathasnew"], false);
  EXPECT_EQ(Post(bob_, "/api/chat/getmsglist", json::object()).Json()["data"][0]["hasnew"], false);

  // A group row answers offline even when a user of the group's id is online.
  Sql("insert into dravo_chat_group (id,uid,title,addtime) values (" + std::to_string(ann_.id) + ",1,'team',1)");
  // The group row gets ann's id as touid, with leixing 1 telling it apart from her own
  // conversation. Its large recenttime puts it first in the list.
  Sql("insert into dravo_chat_msglist (uid,touid,addtime,recenttime,leixing) values (" + std::to_string(bob_.id) +
      "," + std::to_string(ann_.id) + ",1,4102444800,1)");
  auto ann = Tab(ann_);
  r = Post(bob_, "/api/chat/getmsglist", json::object()).Json();
  ASSERT_EQ(r["data"].size(), 2u) << r;
  EXPECT_EQ(r["data"][0]["leixing"], 1);
  EXPECT_EQ(r["data"][0]["toname"], "team");
  EXPECT_EQ(r["data"][0]["online"], false);
  EXPECT_EQ(r["data"][1]["online"], true);
}

// Deleting one's copy leaves the partner's; hiding a conversation keeps the messages and the
// next message brings it back; clearing removes the caller's copies only.
TEST_F(ConversationTest, DeleteHideClear) {
  Exchange(3);
  const std::string bob_copy = Sql("select id from dravo_chat_message where uid=" + std::to_string(bob_.id) +
                                   " and message='m1'");
  // ann cannot delete bob's copy; once bob deletes it, five of the six rows are left.
  EXPECT_EQ(Post(ann_, "/api/chat/deletechatmessage", {{"msgid", std::stoll(bob_copy)}}).Json()["msg"], "消息错误");
  EXPECT_EQ(Post(bob_, "/api/chat/deletechatmessage", {{"msgid", std::stoll(bob_copy)}}).Json()["msg"], "删除成功");
  EXPECT_EQ(Sql("select count(*) from dravo_chat_message"), "5");
  // A value of the right type that cannot be used, such as touid 0 or blank keywords, gives HTTP
  // 200. A value of the wrong JSON type, such as touid "3" or keywords 5, gives 400.
  struct Case {
    const char* path;
    json body;
    int http;
    const char* msg;
  } refusals[] = {
      {"/api/chat/deletemsginfo", {{"touid", 0}}, 200, "参数错误"},
      {"/api/chat/clearmsginfo", {{"touid", "3"}}, 400, "参数错误"},
      {"/api/chat/topsearchall", {{"keywords", "   "}}, 200, "请输入关键词"},
      {"/api/chat/topsearchall", {{"keywords", 5}}, 400, "参数错误"},
  };
  for (const auto& c : refusals) {
    auto r = Post(ann_, c.path, c.body);
    EXPECT_EQ(r.status, c.http) << c.path;
    EXPECT_EQ(r.Json(), json({{"status", -1}, {"msg", c.msg}})) << c.path;
  }
  EXPECT_EQ(Post(bob_, "/api/chat/deletemsginfo", {{"touid", ann_.id}}).Json()["msg"], "删除成功");
  EXPECT_EQ(Post(bob_, "/api/chat/getmsglist", json::object()).Json()["data"], json::array());
  auto ann = Tab(ann_);
  ann->Send(json{{"type", "chatmsg"}, {"touid", std::to_string(bob_.id)}, {"message", "back"}});
  // The pong shows that the message before it has been handled, so bob's list can be read at once.
  // It also shows that ann got no error frame.
  ExpectNothingBefore(*ann);
  EXPECT_EQ(Post(bob_, "/api/chat/getmsglist", json::object()).Json()["data"][0]["recentmsg"], "back");

  EXPECT_EQ(Post(bob_, "/api/chat/clearmsginfo", {{"touid", ann_.id}}).Json()["msg"], "清除成功");
  EXPECT_EQ(Sql("select count(*) from dravo_chat_message where uid=" + std::to_string(bob_.id)), "0");
  // ann still owns m1 to m3 and "back".
  EXPECT_EQ(Sql("select count(*) from dravo_chat_message where uid=" + std::to_string(ann_.id)), "4");
}

// Search finds contacts by name or e-mail and counts history hits per partner; keywords are
// taken literally.
TEST_F(ConversationTest, Search) {
  Exchange(3);
  // The blanks around the keyword are trimmed; "bo" then matches bob's name but none of m1 to m3.
  json r = Post(ann_, "/api/chat/topsearchall", {{"keywords", " bo "}}).Json();
  ASSERT_EQ(r["friends"].size(), 1u) << r;
  EXPECT_EQ(r["friends"][0]["friendname"], "bob");
  EXPECT_EQ(r["history"], json::array());
  r = Post(ann_, "/api/chat/topsearchall", {{"keywords", "m"}}).Json();
  ASSERT_EQ(r["history"].size(), 1u) << r;
  EXPECT_EQ(r["history"][0]["friendid"], bob_.id);
  // Three and not six, as only ann's own copies count.
  EXPECT_EQ(r["history"][0]["count"], 3);
  EXPECT_EQ(r["history"][0]["friendname"], "bob");
  // As an SQL LIKE wildcard, % would match every message.
  EXPECT_EQ(Post(ann_, "/api/chat/topsearchall", {{"keywords", "%"}}).Json()["history"], json::array());
  ChatMode(1);
  r = Post(ann_, "/api/chat/topsearchall", {{"keywords", "example.org"}}).Json();
  std::set<std::string> names;
  for (const auto& f : r["friends"]) {
    names.insert(f["friendname"].get<std::string>());
    EXPECT_EQ(f["uid"], ann_.id);
    EXPECT_EQ(f["id"], f["friendid"]);
  }
  // cat is found without being a friend, and the caller is left out. Other users may match too, so
  // the test checks membership and not the exact set.
  EXPECT_TRUE(names.count("bob") && names.count("cat") && !names.count("ann")) << r;
  ChatMode(2);
  r = Post(ann_, "/api/chat/topsearchall", {{"keywords", "m"}}).Json();
  EXPECT_EQ(r["friends"], json::array());
  EXPECT_EQ(r["history"].size(), 1u);
}

// While chat is off every route answers the one refusal first, whatever its body.
TEST_F(ChatTest, ChatOffRefusesEveryRoute) {
  ChatMode(0, false);
  for (const char* path : {"/api/chat/getmsglist", "/api/chat/getmessagelist", "/api/chat/setmessageread",
                           "/api/chat/deletechatmessage", "/api/chat/topsearchall", "/api/chat/deletemsginfo",
                           "/api/chat/clearmsginfo", "/api/chat/getfriends", "/api/chat/getbumenusers",
                           "/api/chat/searchaddfriend", "/api/chat/addfriend", "/api/chat/changeaddfriend",
                           "/api/chat/deletefriend", "/api/chat/clearfriend", "/api/chat/sendwangpanfile",
                           "/api/chat/uploadchatfile"}) {
    // The body is not JSON, so a route that parses it before checking the switch shows up here.
    auto r = PostRaw(ann_, path, "not json");
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.Json(), json({{"status", -1}, {"msg", "没有开启即时通讯"}})) << path;
  }
}

}  // namespace
}  // namespace dravo::test
