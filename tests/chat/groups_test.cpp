/*
 * Exercises group chat end to end: each test creates a group through the HTTP routes, acts on it
 * by route or by web socket, and checks the reply, the stored rows and what every open tab hears.
 * Frames queue up per tab and are read in order, so an expected frame has to be consumed before a
 * tab can be checked for silence. Tabs opened after the group exists miss its join frame, which
 * keeps later reads simple. The same fixture runs on SQLite and, through a subclass, on MariaDB.
 */
#include <filesystem>
#include <thread>

#include "chat_fixture.h"

namespace dravo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Five more users, anna the creator; in friends mode anna is friends with the other four.
class GroupTest : public ChatTest {
 protected:
  // The setup proper is in Start, so that the MariaDB fixture can reuse it with only the flag
  // changed.
  void SetUp() override { Start(false); }
  void Start(bool mysql) {
    SetUpServer(mysql);
    // A skip inside SetUpServer returns from that function only, so this one has to stop as well
    // before it uses a server that may not be there.
    if (IsSkipped()) return;
    anna_ = AddUser("anna");
    bo_ = AddUser("bo");
    cy_ = AddUser("cy");
    di_ = AddUser("di");
    ed_ = AddUser("ed");
    // Needed before any group is made: in friends mode only the caller's friends can be added.
    for (auto* p : {&bo_, &cy_, &di_, &ed_}) Befriend(anna_, *p);
  }
  static std::string S(int64_t v) { return std::to_string(v); }
  // Drops the HTTP status and keeps the JSON body; tests that care about a 400 use PostRaw
  // instead.
  json Call(const ChatUser& u, const std::string& route, const json& body) {
    return Post(u, "/api/chat/" + route, body).Json();
  }
  // anna's group with bo, cy, di and ed.
  int64_t Group() {
    auto r = Call(anna_, "addgroupchat", {{"uids", {bo_.id, cy_.id, di_.id, ed_.id}}});
    // A non-void function cannot use ASSERT, so a failure is recorded here and the caller goes on
    // with group id 0.
    EXPECT_EQ(r["status"], 1) << r.dump();
    return r.value("groupid", int64_t{0});
  }
  // Lists the member ids in the order they were added, so expected strings begin with the creator
  // as long as she is still a member.
  std::string Members(int64_t g) {
    return Sql("select group_concat(uid) from (select uid from dravo_chat_group_user where groupid=" + S(g) +
               " order by id)");
  }
  // The socket protocol carries the group id and the time as strings, whereas the HTTP routes take
  // the id as a number.
  void SendGroup(WsClient& tab, int64_t g, const std::string& text, const std::string& recenttime = "5") {
    tab.Send(json{{"type", "chatgroupmsg"}, {"groupid", S(g)}, {"message", text}, {"recenttime", recenttime}});
  }
  // The next frame that is not a presence notice (group notices are "notice" frames too).
  static std::optional<json> Heard(WsClient& tab) {
    // Only the online and offline notices are skipped, because they depend on who else opens or
    // closes a tab. A rename or removal notice is returned. The result is empty when no further
    // frame comes.
    for (;;) {
      auto f = tab.Next();
      if (!f) return std::nullopt;
      const std::string m = f->value("message", "");
      if (f->value("type", "") == "notice" && (m == "online" || m == "offline")) continue;
      return f;
    }
  }
  // A ping answered before anything else proves the tab heard nothing meanwhile.
  static void Silent(WsClient& tab) {
    // Frames on one socket arrive in order, so anything sent earlier would be read before the
    // pong. The pong is consumed too, which leaves the tab ready for further checks.
    tab.Send(json{{"type", "ping"}});
    auto f = Heard(tab);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ((*f)["type"], "pong") << f->dump();
  }
  ChatUser anna_, bo_, cy_, di_, ed_;
};

// Creation: the title of the creator and the first three added, the system row, each member's
// conversation row, and the join frame to the added members only (both of bo's tabs).
TEST_F(GroupTest, CreationAndAdding) {
  auto anna = Tab(anna_);
  auto bo1 = Tab(bo_), bo2 = Tab(bo_), ed = Tab(ed_);
  auto cat = Tab(cat_);
  EXPECT_EQ(Call(anna_, "addgroupchat", {{"uids", json::array()}}), json({{"status", -1}, {"msg", "请选择好友"}}));
  // None of the three can be added: cat is no friend of anna's, anna is the caller and 999 is no
  // user. Once they are filtered out, the reply is the same as for an empty list.
  EXPECT_EQ(Call(anna_, "addgroupchat", {{"uids", {cat_.id, anna_.id, 999}}}),
            json({{"status", -1}, {"msg", "请选择好友"}}));
  EXPECT_EQ(Sql("select count(*) from dravo_chat_group"), "0");

  // bo is named twice and must end up as one member. ed comes fourth, so he joins but is left out
  // of the title.
  auto r = Call(anna_, "addgroupchat", {{"uids", {bo_.id, cy_.id, di_.id, ed_.id, bo_.id}}});
  const int64_t g = r.value("groupid", int64_t{0});
  EXPECT_EQ(r, json({{"status", 1}, {"msg", "发起群聊成功"}, {"groupid", g}, {"groupname", "anna,bo,cy,di"}}));
  EXPECT_EQ(Sql("select uid||'|'||title from dravo_chat_group"), S(anna_.id) + "|anna,bo,cy,di");
  EXPECT_EQ(Members(g), S(anna_.id) + "," + S(bo_.id) + "," + S(cy_.id) + "," + S(di_.id) + "," + S(ed_.id));
  // Rows with leixing 1 are group conversations and hold the group id in touid, one per member,
  // the creator included.
  EXPECT_EQ(Sql("select count(*) from dravo_chat_msglist where leixing=1 and touid=" + S(g)), "5");
  EXPECT_EQ(Sql("select uid||'|'||msgtype||'|'||message from dravo_chat_group_message"), "0|system|您已加入群聊");
  // ed hears it although the title leaves him out. The time is removed because it differs on every
  // run; the rest of the frame is compared whole, so an extra key would fail.
  for (auto* tab : {bo1.get(), bo2.get(), ed.get()}) {
    auto f = Heard(*tab);
    ASSERT_TRUE(f.has_value());
    f->erase("addtime");
    EXPECT_EQ(*f, json({{"sender", S(anna_.id)}, {"nickname", "系统"}, {"recipient", "anna,bo,cy,di"},
                        {"type", "chatgroupmsg"}, {"message", "您已加入群聊"},
                        {"data", {{"type", "system"}, {"groupid", g}}}}));
  }
  // The creator learns of the group from the HTTP reply, not from a frame.
  Silent(*anna);
  Silent(*cat);

  // Adding members again changes nothing and tells nobody; a plain member may not add.
  EXPECT_EQ(Call(anna_, "groupchatadduser", {{"groupid", g}, {"uids", {bo_.id, ed_.id}}}),
            json({{"status", 1}, {"msg", "添加成功"}}));
  EXPECT_EQ(Sql("select count(*) from dravo_chat_group_user where groupid=" + S(g)), "5");
  Silent(*bo1);
  // Made friends first so that the refusal can only come from bo not owning the group, not from
  // cat being a stranger to him.
  Befriend(bo_, cat_);
  EXPECT_EQ(Call(bo_, "groupchatadduser", {{"groupid", g}, {"uids", {cat_.id}}}),
            json({{"status", -1}, {"msg", "没有该群权限"}}));

  // Organisation mode: anyone but the caller; the new member hears of it, the others do not.
  ChatMode(1);
  // cat is not anna's friend, which no longer matters in this mode. anna's own id is dropped, and
  // the count below shows she keeps a single membership.
  EXPECT_EQ(Call(anna_, "groupchatadduser", {{"groupid", g}, {"uids", {cat_.id, anna_.id}}}),
            json({{"status", 1}, {"msg", "添加成功"}}));
  auto f = Heard(*cat);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)["recipient"], "anna,bo,cy,di");
  Silent(*bo1);
  EXPECT_EQ(Sql("select count(*) from dravo_chat_group_user where groupid=" + S(g) + " and uid=" + S(anna_.id)), "1");

  // A wrong mode lets nobody in.
  ChatMode(2);
  // Even bo, a friend of anna's, is filtered out when the mode is neither friends nor
  // organisation.
  EXPECT_EQ(Call(anna_, "addgroupchat", {{"uids", {bo_.id}}}), json({{"status", -1}, {"msg", "请选择好友"}}));
  EXPECT_EQ(Call(anna_, "groupchatadduser", {{"groupid", g}, {"uids", {bob_.id}}}),
            json({{"status", -1}, {"msg", "请选择好友"}}));

  auto users = Call(cy_, "getgroupusers", {{"groupid", g}});
  EXPECT_EQ(users["isgroupadmin"], false);
  // The five of the start plus cat, who came in under organisation mode; the creator is listed
  // first.
  ASSERT_EQ(users["data"].size(), 6u);
  EXPECT_EQ(users["data"][0]["uid"], anna_.id);
  EXPECT_EQ(users["data"][0]["username"], "anna");
  EXPECT_EQ(users["data"][0]["avatar"], "/avatar/anna.png");
  EXPECT_EQ(Call(anna_, "getgroupusers", {{"groupid", g}})["isgroupadmin"], true);
  EXPECT_EQ(Call(bob_, "getgroupusers", {{"groupid", g}}), json({{"status", -1}, {"msg", "您没有该群聊权限"}}));
  auto list = Call(ed_, "getgrouplist", json::object());
  ASSERT_EQ(list["data"].size(), 1u);
  // The time is copied from the reply itself, so this pins every other key and value but not the
  // time.
  EXPECT_EQ(list["data"][0], json({{"id", g}, {"uid", anna_.id}, {"title", "anna,bo,cy,di"},
                                   {"addtime", list["data"][0]["addtime"]}, {"username", ""}, {"avatar", ""}}));
}

// Titles are cut to 20 characters, never inside one, on creation and rename alike; only spaces
// are trimmed; the others hear the old title and the new one.
TEST_F(GroupTest, TitlesAndRename) {
  const int64_t g = Group();
  // Opened after the group was made, so the join frame is not waiting on bo's tab and the rename
  // is the first thing he hears.
  auto bo = Tab(bo_), anna = Tab(anna_);
  // Trimming stops at the first character that is not a space: the two leading spaces go, the tab
  // stays, and the result is "\tteam".
  EXPECT_EQ(Call(anna_, "changegrouptitle", {{"groupid", g}, {"title", "  \tteam  "}}),
            json({{"status", 1}, {"msg", "设置成功"}}));
  EXPECT_EQ(Sql("select title from dravo_chat_group"), "\tteam");
  auto f = Heard(*bo);
  ASSERT_TRUE(f.has_value());
  f->erase("addtime");
  // The recipient still carries the old title while data holds the new one, so a client can match
  // the two.
  EXPECT_EQ(*f, json({{"sender", S(anna_.id)}, {"nickname", "anna"}, {"avatar", "/avatar/anna.png"},
                      {"recipient", "anna,bo,cy,di"}, {"type", "notice"}, {"message", "changegrouptitle"},
                      {"data", {{"type", "grouptitle"}, {"groupid", g}, {"title", "\tteam"}}}}));
  Silent(*anna);
  EXPECT_EQ(Call(anna_, "changegrouptitle", {{"groupid", g}, {"title", "   "}}),
            json({{"status", -1}, {"msg", "名称不能为空"}}));
  // bo is a member but not the owner, and gets the same answer as for a wrong group.
  EXPECT_EQ(Call(bo_, "changegrouptitle", {{"groupid", g}, {"title", "x"}}), json({{"status", -1}, {"msg", "群聊错误"}}));

  // The Chinese character takes three bytes in UTF-8 and the emoji four, or two units in UTF-16. A
  // cut of 20 bytes or 20 units would therefore differ from the expected 20 characters, which are
  // 60 and 80 bytes long.
  std::string cjk, emoji;
  for (int i = 0; i < 30; ++i) cjk += "群";
  for (int i = 0; i < 30; ++i) emoji += "\xF0\x9F\x98\x80";
  std::string cjk20, emoji20;
  for (int i = 0; i < 20; ++i) cjk20 += "群", emoji20 += "\xF0\x9F\x98\x80";
  ASSERT_EQ(Call(anna_, "changegrouptitle", {{"groupid", g}, {"title", cjk}})["status"], 1);
  EXPECT_EQ(Sql("select title from dravo_chat_group"), cjk20);
  ASSERT_EQ(Call(anna_, "changegrouptitle", {{"groupid", g}, {"title", emoji}})["status"], 1);
  EXPECT_EQ(Sql("select title from dravo_chat_group"), emoji20);

  // A creator whose name alone is long still gets a group.
  ChatMode(1);
  // The new user has no friends, hence organisation mode. The name is 30 characters long, so the
  // cut falls inside it and neither bo nor cy shows in the title.
  auto longname = AddUser(cjk);
  auto r = Call(longname, "addgroupchat", {{"uids", {bo_.id, cy_.id}}});
  EXPECT_EQ(r["status"], 1) << r.dump();
  EXPECT_EQ(r["groupname"], cjk20);

  // After the owner dropped their own membership, renaming is refused, adding still works.
  ASSERT_EQ(Call(anna_, "deletegroupuser", {{"groupid", g}, {"uid", anna_.id}})["status"], 1);
  EXPECT_EQ(Call(anna_, "changegrouptitle", {{"groupid", g}, {"title", "x"}}),
            json({{"status", -1}, {"msg", "您没有该群聊权限"}}));
  EXPECT_EQ(Call(anna_, "groupchatadduser", {{"groupid", g}, {"uids", {anna_.id, bob_.id}}})["msg"], "添加成功");
}

// A group message reaches every tab of every other member and none of the sender's; one row,
// every member's conversation row touched or brought back; a stranger writes nothing.
TEST_F(GroupTest, MessagesOverTheRelay) {
  const int64_t g = Group();
  auto bo1 = Tab(bo_), bo2 = Tab(bo_), cy = Tab(cy_), anna = Tab(anna_), cat = Tab(cat_);
  // Drops cy's conversation row while cy stays a member, so the next message has to create it
  // again.
  ASSERT_EQ(Call(cy_, "deletegroupmsginfo", {{"groupid", g}}), json({{"status", 1}, {"msg", "删除成功"}}));
  EXPECT_EQ(Sql("select count(*) from dravo_chat_msglist where leixing=1 and uid=" + S(cy_.id)), "0");
  auto bo3 = Tab(bo_);
  SendGroup(*bo1, g, "hello all", "1700000000");
  std::vector<json> got;
  for (auto* tab : {anna.get(), cy.get()}) {
    auto f = Heard(*tab);
    ASSERT_TRUE(f.has_value());
    got.push_back(*f);
  }
  // Compared with the time still in place: every recipient gets the very same frame, so checking
  // one of them in detail is enough.
  EXPECT_EQ(got[0], got[1]);
  const int64_t mid = std::stoll(Sql("select max(id) from dravo_chat_group_message"));
  got[0].erase("addtime");
  EXPECT_EQ(got[0], json({{"sender", S(bo_.id)}, {"nickname", "bo"}, {"avatar", "/avatar/bo.png"},
                          {"recipient", "anna,bo,cy,di"}, {"type", "chatgroupmsg"}, {"message", "hello all"},
                          {"data", {{"type", "text"}, {"messageid", mid}, {"groupid", g}}}}));
  // All three of bo's tabs belong to the sender, including the one that sent, and cat is outside
  // the group.
  for (auto* tab : {bo1.get(), bo2.get(), bo3.get(), cat.get()}) Silent(*tab);
  EXPECT_EQ(Sql("select uid||'|'||msgtype||'|'||message||'|'||recenttime from dravo_chat_group_message where id=" +
                S(mid)),
            S(bo_.id) + "|text|hello all|1700000000");
  // The two counts work together: five rows show that cy's is back, and five distinct users show
  // that nobody has two.
  EXPECT_EQ(Sql("select count(*) from dravo_chat_msglist where leixing=1 and touid=" + S(g)), "5");
  EXPECT_EQ(Sql("select count(distinct uid) from dravo_chat_msglist where leixing=1 and touid=" + S(g)), "5");
  // The join row written at creation plus the message just sent.
  EXPECT_EQ(Call(cy_, "getgroupmessagelist", {{"groupid", g}})["data"].size(), 2u);

  // Not a member, no group: the error frame to the sender only, nothing stored.
  SendGroup(*cat, g, "intruder");
  auto e = Heard(*cat);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)["message"], "您没有该群聊权限");
  EXPECT_EQ((*e)["data"], json({{"type", "system"}}));
  // A group that does not exist has its own error text, distinct from that for a group the sender
  // is not in.
  SendGroup(*cat, 9999, "nowhere");
  e = Heard(*cat);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)["message"], "群聊错误");
  // An empty time is stored as 0 instead of making the message fail.
  SendGroup(*anna, g, "empty time", "");
  ASSERT_TRUE(Heard(*cy).has_value());
  EXPECT_EQ(Sql("select recenttime from dravo_chat_group_message where message='empty time'"), "0");
  // bo's two tabs must read anna's message first, or the silence check after this would take it
  // for a stray frame. cy's was read above, and anna sent it.
  for (auto* tab : {bo1.get(), bo2.get()}) ASSERT_TRUE(Heard(*tab).has_value());
  for (auto* tab : {bo1.get(), cy.get(), anna.get()}) Silent(*tab);
  EXPECT_EQ(Sql("select count(*) from dravo_chat_group_message where message in ('intruder','nowhere')"), "0");
}

// 45 messages: pages of 20 newest first; clearing and deleting by owner, sender and member.
TEST_F(GroupTest, HistoryClearAndDelete) {
  const int64_t g = Group();
  // Removes the join row so that the group holds exactly the 45 messages inserted next.
  Sql("delete from dravo_chat_group_message");
  // Odd numbers are from bo and even ones from cy, so bo's newest is m45 and cy's is m44.
  for (int i = 1; i <= 45; ++i)
    Sql("insert into dravo_chat_group_message(groupid,uid,message) values(" + S(g) + "," +
        S(i % 2 ? bo_.id : cy_.id) + ",'m" + std::to_string(i) + "')");
  // Page 1 would hold m45 to m26, so page 2 runs from m25 to m6. m25 is odd and therefore bo's.
  auto page = Call(di_, "getgroupmessagelist", {{"groupid", g}, {"page", 2}, {"limit", 20}});
  ASSERT_EQ(page["data"].size(), 20u);
  EXPECT_EQ(page["data"][0]["message"], "m25");
  EXPECT_EQ(page["data"][19]["message"], "m6");
  EXPECT_EQ(page["data"][0]["username"], "bo");
  // 45 messages less two full pages of 20 leave 5.
  EXPECT_EQ(Call(di_, "getgroupmessagelist", {{"groupid", g}, {"page", 3}, {"limit", 20}})["data"].size(), 5u);
  // Page 0 turns paging off: all 45 come back in spite of the limit.
  EXPECT_EQ(Call(di_, "getgroupmessagelist", {{"groupid", g}, {"page", 0}, {"limit", 20}})["data"].size(), 45u);
  EXPECT_EQ(Call(bob_, "getgroupmessagelist", {{"groupid", g}}), json({{"status", -1}, {"msg", "您没有该群聊权限"}}));

  const std::string bos = Sql("select max(id) from dravo_chat_group_message where uid=" + S(bo_.id));
  const std::string cys = Sql("select max(id) from dravo_chat_group_message where uid=" + S(cy_.id));
  // A plain member may delete only messages of their own, while the owner may delete anyone's.
  // Deleting the same one twice reports a wrong message, just as id 0 does.
  EXPECT_EQ(Call(cy_, "deletegroupchatmessage", {{"msgid", std::stoll(bos)}}),
            json({{"status", -1}, {"msg", "不可删除他人消息"}}));
  EXPECT_EQ(Call(cy_, "deletegroupchatmessage", {{"msgid", std::stoll(cys)}}), json({{"status", 1}, {"msg", "删除成功"}}));
  EXPECT_EQ(Call(anna_, "deletegroupchatmessage", {{"msgid", std::stoll(bos)}}), json({{"status", 1}, {"msg", "删除成功"}}));
  EXPECT_EQ(Call(anna_, "deletegroupchatmessage", {{"msgid", std::stoll(bos)}}), json({{"status", -1}, {"msg", "消息错误"}}));
  EXPECT_EQ(Call(anna_, "deletegroupchatmessage", {{"msgid", 0}}), json({{"status", -1}, {"msg", "消息错误"}}));

  // An uploaded file message takes its file and rendition with it, beneath tmppath only.
  const fs::path tmp = server_->home() / "tmp";
  fs::create_directories(tmp / "2026");
  // Lies next to the tmp directory, not beneath it, so it has to survive even when a message row
  // points to it.
  const fs::path outside = server_->home() / "keep.txt";
  for (const auto& p : {tmp / "2026/a.png", tmp / "2026/a.png.view", tmp / "2026/b.png", tmp / "2026/b.png.view", outside})
    WriteFile(p, "x");
  // Writes a message row from cy that points to a file by its absolute path and returns its id,
  // standing in for a real upload.
  auto file_row = [&](const fs::path& p) {
    Sql("insert into dravo_chat_group_message(groupid,uid,msgtype,fileuri,message) values(" + S(g) + "," + S(cy_.id) +
        ",'image','" + p.string() + "','')");
    return std::stoll(Sql("select max(id) from dravo_chat_group_message"));
  };
  EXPECT_EQ(Call(cy_, "deletegroupchatmessage", {{"msgid", file_row(tmp / "2026/a.png")}})["status"], 1);
  EXPECT_FALSE(fs::exists(tmp / "2026/a.png"));
  EXPECT_FALSE(fs::exists(tmp / "2026/a.png.view"));
  // Two rows with files, one beneath tmp and one outside. Clearing has to delete both rows but
  // only the first file and its rendition.
  file_row(tmp / "2026/b.png");
  file_row(outside);

  EXPECT_EQ(Call(bo_, "cleargroupmsginfo", {{"groupid", g}}), json({{"status", -1}, {"msg", "您没有该群聊权限"}}));
  EXPECT_EQ(Call(anna_, "cleargroupmsginfo", {{"groupid", g}}), json({{"status", 1}, {"msg", "清除成功"}}));
  EXPECT_EQ(Sql("select count(*) from dravo_chat_group_message"), "0");
  EXPECT_FALSE(fs::exists(tmp / "2026/b.png"));
  EXPECT_FALSE(fs::exists(tmp / "2026/b.png.view"));
  EXPECT_TRUE(fs::exists(outside));
  // Clearing removes only the owner's own conversation row; the other four members keep theirs
  // although the history is empty.
  EXPECT_EQ(Sql("select count(*) from dravo_chat_msglist where leixing=1 and uid=" + S(anna_.id)), "0");
  EXPECT_EQ(Sql("select count(*) from dravo_chat_msglist where leixing=1 and touid=" + S(g)), "4");
}

// Removals tell only those removed; a member leaves; the owner dissolves: every row goes, files
// with them, and the others hear it.
TEST_F(GroupTest, RemoveLeaveDissolve) {
  const int64_t g = Group();
  auto bo = Tab(bo_), cy = Tab(cy_), di = Tab(di_), bob = Tab(bob_), anna = Tab(anna_);
  // Removing someone who is not a member counts as success, but bob must not hear about a group he
  // was never in.
  EXPECT_EQ(Call(anna_, "deletegroupuser", {{"groupid", g}, {"uid", bob_.id}}), json({{"status", 1}, {"msg", "设置成功"}}));
  Silent(*bob);
  EXPECT_EQ(Call(bo_, "deletegroupuser", {{"groupid", g}, {"uid", cy_.id}}),
            json({{"status", -1}, {"msg", "您没有该群聊权限"}}));
  EXPECT_EQ(Call(anna_, "deletegroupuser", {{"groupid", g}, {"uid", 0}}), json({{"status", -1}, {"msg", "参数错误"}}));
  EXPECT_EQ(Call(anna_, "deletegroupuser", {{"groupid", g}, {"uid", bo_.id}})["msg"], "设置成功");
  auto f = Heard(*bo);
  ASSERT_TRUE(f.has_value());
  f->erase("addtime");
  // A removal comes from sender "0", the system, unlike the join frame, which names the user who
  // added the member.
  EXPECT_EQ(*f, json({{"sender", "0"}, {"nickname", "系统"}, {"recipient", "anna,bo,cy,di"}, {"type", "notice"},
                      {"message", "deletegroupuser"}, {"data", {{"type", "deletegroupuser"}, {"groupid", g}}}}));
  // A mixed list is accepted: cy is removed and told, while bob, who is no member, is passed over
  // in silence.
  EXPECT_EQ(Call(anna_, "deletegroupusers", {{"groupid", g}, {"uids", {cy_.id, bob_.id}}})["msg"], "设置成功");
  ASSERT_TRUE(Heard(*cy).has_value());
  Silent(*bob);
  EXPECT_EQ(Members(g), S(anna_.id) + "," + S(di_.id) + "," + S(ed_.id));
  // bo and cy lost their conversation rows together with their memberships, which leaves anna, di
  // and ed.
  EXPECT_EQ(Sql("select count(*) from dravo_chat_msglist where leixing=1 and touid=" + S(g)), "3");

  // For a plain member the route only ends the membership, and the type in the reply says so; the
  // owner's call further down gets "clear".
  EXPECT_EQ(Call(ed_, "tuichugroup", {{"groupid", g}}), json({{"status", 1}, {"msg", "退出成功"}, {"type", "tuichu"}}));
  EXPECT_EQ(Members(g), S(anna_.id) + "," + S(di_.id));
  // Having left, ed is a stranger to the group, so leaving a second time is refused.
  EXPECT_EQ(Call(ed_, "tuichugroup", {{"groupid", g}}), json({{"status", -1}, {"msg", "您没有该群聊权限"}}));

  const fs::path tmp = server_->home() / "tmp";
  fs::create_directories(tmp);
  WriteFile(tmp / "c.pdf", "x");
  WriteFile(tmp / "c.pdf.view", "x");
  Sql("insert into dravo_chat_group_message(groupid,uid,msgtype,fileuri,message) values(" + S(g) + "," + S(di_.id) +
      ",'doc','" + (tmp / "c.pdf").string() + "','')");
  // The same route dissolves the group when the owner calls it, so it must never be treated as a
  // harmless exit for her.
  EXPECT_EQ(Call(anna_, "tuichugroup", {{"groupid", g}}), json({{"status", 1}, {"msg", "退出成功"}, {"type", "clear"}}));
  // This is the first frame di's tab yields, which also proves that di was not told of the earlier
  // removals or of ed leaving.
  f = Heard(*di);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)["message"], "jiesangroup");
  EXPECT_EQ((*f)["data"], json({{"type", "jiesangroup"}, {"groupid", g}}));
  Silent(*anna);
  // The counts have no where clause because this test makes a single group; anything left over is
  // therefore a row the dissolution missed.
  for (const char* t : {"dravo_chat_group", "dravo_chat_group_user", "dravo_chat_group_message"})
    EXPECT_EQ(Sql(std::string("select count(*) from ") + t), "0") << t;
  EXPECT_EQ(Sql("select count(*) from dravo_chat_msglist where leixing=1"), "0");
  EXPECT_FALSE(fs::exists(tmp / "c.pdf"));
  EXPECT_FALSE(fs::exists(tmp / "c.pdf.view"));
  EXPECT_EQ(Call(di_, "getgrouplist", json::object())["data"], json::array());
}

// Every group route as a stranger to the group: refused, nothing written, nobody told.
TEST_F(GroupTest, StrangerTable) {
  const int64_t g = Group();
  auto bo = Tab(bo_), anna = Tab(anna_);
  // A new group holds exactly one message, the join row, so this reads a single id.
  const std::string mid = Sql("select id from dravo_chat_group_message");
  // Packs the title and the three row counts into one string, starting "anna,bo,cy,di/5/1/" for
  // this group. Comparing it again after the calls shows at once whether any of them wrote
  // something.
  const std::string before = Sql("select (select group_concat(title) from dravo_chat_group)||'/'||"
                                 "(select count(*) from dravo_chat_group_user)||'/'||"
                                 "(select count(*) from dravo_chat_group_message)||'/'||"
                                 "(select count(*) from dravo_chat_msglist)");
  // Every body is well formed and names real ids, so a refusal can only be about the caller. The
  // table is used a second time below with chat switched off.
  const struct {
    const char* route;
    json body;
    const char* refusal;
  } cases[] = {
      {"groupchatadduser", {{"groupid", g}, {"uids", {cat_.id}}}, "没有该群权限"},
      {"getgroupusers", {{"groupid", g}}, "您没有该群聊权限"},
      {"changegrouptitle", {{"groupid", g}, {"title", "mine"}}, "群聊错误"},
      {"deletegroupuser", {{"groupid", g}, {"uid", bo_.id}}, "您没有该群聊权限"},
      {"deletegroupusers", {{"groupid", g}, {"uids", {bo_.id}}}, "您没有该群聊权限"},
      {"tuichugroup", {{"groupid", g}}, "您没有该群聊权限"},
      {"getgroupmessagelist", {{"groupid", g}}, "您没有该群聊权限"},
      {"deletegroupmsginfo", {{"groupid", g}}, "您没有该群聊权限"},
      {"cleargroupmsginfo", {{"groupid", g}}, "您没有该群聊权限"},
      {"deletegroupchatmessage", {{"msgid", std::stoll(mid)}}, "您没有该群聊权限"},
  };
  // In this mode friendship plays no part, so cat's attempt to add herself is refused for lack of
  // rights over the group.
  ChatMode(1);
  for (const auto& k : cases)
    EXPECT_EQ(Call(cat_, k.route, k.body), json({{"status", -1}, {"msg", k.refusal}})) << k.route;
  EXPECT_EQ(Call(cat_, "getgrouplist", json::object())["data"], json::array());
  EXPECT_EQ(Sql("select (select group_concat(title) from dravo_chat_group)||'/'||"
                "(select count(*) from dravo_chat_group_user)||'/'||"
                "(select count(*) from dravo_chat_group_message)||'/'||"
                "(select count(*) from dravo_chat_msglist)"),
            before);
  Silent(*bo);
  Silent(*anna);

  // Chat off: the list answers, nothing else; a body that does not bind is HTTP 400.
  ChatMode(1, false);
  // Listing one's groups is the single route here that still answers while chat is off.
  EXPECT_EQ(Call(bo_, "getgrouplist", json::object())["data"].size(), 1u);
  // Called as anna, the owner, who passes the ownership checks; the refusal must come from the
  // switch.
  for (const auto& k : cases)
    EXPECT_EQ(Call(anna_, k.route, k.body), json({{"status", -1}, {"msg", "没有开启即时通讯"}})) << k.route;
  EXPECT_EQ(Call(anna_, "addgroupchat", {{"uids", {bo_.id}}})["msg"], "没有开启即时通讯");
  ChatMode(1);
  // Chat is on again, so the 400 is due to the group id being a string where a number is needed.
  auto bad = PostRaw(anna_, "/api/chat/getgroupusers", R"({"groupid":"1"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Json(), json({{"status", -1}, {"msg", "参数错误"}}));
}

// Group files: an upload and a drive file reach every member's tabs but none of the sender's, one
// row each; any member fetches them, also one added afterwards; one who left, or a stranger, gets
// the expired picture; the office hand-over names the group; a purged drive file answers the
// picture, not a 404.
TEST_F(GroupTest, GroupFiles) {
  const int64_t g = Group();
  const std::string boundary = "groupfileboundary";
  // The form carries the group id as text, which lets the refusals below send an empty one. As in
  // Call, only the JSON body is kept.
  auto upload = [&](const ChatUser& u, const std::string& touid, const std::string& name, const std::string& body) {
    return server_->Request("POST", "/api/chat/uploadgroupchatfile",
                            Form(boundary, {{"touid", touid}, {"recenttime", "7"}}, name, body),
                            {{"Authorization", "Bearer " + u.token},
                             {"Content-Type", "multipart/form-data; boundary=" + boundary}})
        .Json();
  };
  auto anna = Tab(anna_), bo1 = Tab(bo_), bo2 = Tab(bo_), cy = Tab(cy_);
  const std::string pdf = "%PDF-1.4 group report";
  const int64_t before = std::stoll(Sql("select count(*) from dravo_chat_group_message"));
  auto r = upload(anna_, S(g), "Report.PDF", pdf);
  ASSERT_EQ(r["msg"], "发送成功") << r.dump();
  const int64_t mid = r["messageid"];
  // The kind is derived from the extension, which is stored in lower case as "pdf" while the file
  // name keeps its capitals.
  EXPECT_EQ(r["msgtype"], "doc");
  EXPECT_EQ(std::stoll(Sql("select count(*) from dravo_chat_group_message")), before + 1);
  // The coalesce is needed because joining a null with || makes the whole result null; an upload
  // may have no message text.
  EXPECT_EQ(Sql("select uid||'/'||groupid||'/'||msgtype||'/'||filename||'/'||filesize||'/'||extension||'/'||"
                "coalesce(message,'')||'/'||recenttime from dravo_chat_group_message where id=" + S(mid)),
            S(anna_.id) + "/" + S(g) + "/doc/Report.PDF/" + S(pdf.size()) + "/pdf//7");
  for (auto* tab : {bo1.get(), bo2.get(), cy.get()}) {
    auto f = Heard(*tab);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ((*f)["type"], "chatgroupmsg");
    EXPECT_EQ((*f)["sender"], S(anna_.id));
    EXPECT_EQ((*f)["recipient"], "anna,bo,cy,di");
    EXPECT_EQ((*f)["data"], json({{"type", "doc"}, {"messageid", mid}, {"extension", "pdf"},
                                  {"filename", "Report.PDF"}, {"filesize", pdf.size()}, {"groupid", g}}));
  }
  Silent(*anna);
  // An upload touches the conversation rows without doubling them: still one for each of the five
  // members.
  EXPECT_EQ(Sql("select count(*) from dravo_chat_msglist where touid=" + S(g) + " and leixing=1"), "5");

  // Any member fetches it as user content; the office hand-over names the group.
  auto d = Get(cy_, "/api/chat/groupfile/" + S(mid) + "/Report.PDF");
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, pdf);
  EXPECT_EQ(d.Header("Content-Type"), "application/pdf");
  // Uploaded content is served under a sandbox policy, so a document opened in the browser cannot
  // act as a page of the site.
  EXPECT_NE(d.Header("Content-Security-Policy").find("sandbox"), std::string::npos) << d.Header("Content-Security-Policy");
  auto office = Get(bo_, "/api/chat/groupfile/" + S(mid) + "?type=office&zd=z");
  EXPECT_EQ(office.status, 302);
  // Searching backwards from position 0 can only match at the start, so a result of 0 means that
  // the address begins with this text. What follows "&file=" is not compared.
  EXPECT_EQ(office.Header("Location").rfind(server_->base() + "/chatofficepreview?msgid=" + S(mid) + "&groupid=" + S(g) +
                                                "&file=", 0),
            0u)
      << office.Header("Location");

  // Refusals of the sends, nothing written.
  const std::string rows = Sql("select count(*) from dravo_chat_group_message");
  EXPECT_EQ(upload(anna_, "0", "a.txt", "a"), json({{"status", -1}, {"msg", "群聊ID错误"}}));
  EXPECT_EQ(upload(anna_, "", "a.txt", "a"), json({{"status", -1}, {"msg", "群聊ID错误"}}));
  EXPECT_EQ(upload(anna_, "99999", "a.txt", "a"), json({{"status", -1}, {"msg", "群聊错误"}}));
  EXPECT_EQ(upload(cat_, S(g), "a.txt", "a"), json({{"status", -1}, {"msg", "您没有该群聊权限"}}));
  // The drive route answers a zero id with the text for a wrong group, while the upload route has
  // a separate text for a bad id.
  EXPECT_EQ(Call(anna_, "sendgroupwangpanfile", {{"touid", 0}, {"fileid", "x"}}),
            json({{"status", -1}, {"msg", "群聊错误"}}));
  EXPECT_EQ(Call(cat_, "sendgroupwangpanfile", {{"touid", g}, {"fileid", "x"}}),
            json({{"status", -1}, {"msg", "您没有该群聊权限"}}));
  // Unlike the upload form, this route takes JSON, where a group id given as a string does not
  // bind.
  EXPECT_EQ(PostRaw(anna_, "/api/chat/sendgroupwangpanfile", R"({"touid":"1"})").status, 400);
  EXPECT_EQ(Sql("select count(*) from dravo_chat_group_message"), rows);
  Silent(*bo1);

  // A stranger and a member who left get the picture; a member added afterwards reads old files.
  const std::string expired = ReadFile(fs::path(CHAT_IMAGES) / "expired.jpg");
  EXPECT_EQ(Get(cat_, "/api/chat/groupfile/" + S(mid)).body, expired);
  ASSERT_EQ(Call(di_, "tuichugroup", {{"groupid", g}})["status"], 1);
  EXPECT_EQ(Get(di_, "/api/chat/groupfile/" + S(mid)).body, expired);
  // The test still runs in friends mode, so anna can add cat only after they have become friends.
  Befriend(anna_, cat_);
  ASSERT_EQ(Call(anna_, "groupchatadduser", {{"groupid", g}, {"uids", {cat_.id}}})["status"], 1);
  // Membership is checked when the file is fetched, not when it was sent: the same user and the
  // same message gave the picture a few lines earlier.
  EXPECT_EQ(Get(cat_, "/api/chat/groupfile/" + S(mid)).body, pdf);

  // A drive file: a redirect to its signed link; gone for good, the picture with HTTP 200.
  Sql("insert into dravo_drive (id,uid,ployid,name,type,capacity) values (60," + S(anna_.id) +
      ",1,'d','local',1000000)");
  // Registers a file on anna's drive by row alone. No content is needed, since the fetch is
  // answered with a redirect that the test does not follow.
  Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,category,file_extension,path,size,status) "
      "values (" + S(anna_.id) + ",60,'annpic','0','pic.png','file','images','png','/pic.png',1000,1)");
  r = Call(anna_, "sendgroupwangpanfile", {{"touid", g}, {"fileid", "annpic"}, {"filename", "pic.png"},
                                           {"filesize", 1000}, {"extension", "png"}, {"msgtype", "images"}});
  ASSERT_EQ(r["msg"], "发送成功") << r.dump();
  const int64_t pic = r["messageid"];
  // Frames of other types may be queued ahead of this one, so they are skipped until a group
  // message appears. The loop also ends when nothing more comes, and the assertion after it
  // catches that case.
  auto f = Heard(*cy);
  while (f && (*f)["type"] != "chatgroupmsg") f = Heard(*cy);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)["data"]["messageid"], pic);
  auto link = Get(bo_, "/api/chat/groupfile/" + S(pic));
  EXPECT_EQ(link.status, 302);
  // Only the part up to the question mark is compared, because the signed query after it is not
  // predictable.
  EXPECT_EQ(link.Header("Location").rfind(server_->base() + "/getfile/annpic/pic.png?", 0), 0u) << link.Header("Location");
  auto handover = Get(bo_, "/api/chat/groupfile/" + S(pic) + "?type=office");
  EXPECT_NE(handover.Header("Location").find("&groupid=" + S(g) + "&"), std::string::npos) << handover.Header("Location");
  // The message row stays while the file it refers to disappears, so the fetch must cope with a
  // dangling reference.
  Sql("delete from dravo_files where file_id='annpic'");
  auto gone = Get(bo_, "/api/chat/groupfile/" + S(pic));
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, expired);
}

// Two additions of one user at the same moment make one membership.
TEST_F(GroupTest, ConcurrentAddsMakeOneMember) {
  const int64_t g = Group();
  // The users made below are nobody's friends, so they can only be added in organisation mode.
  ChatMode(1);
  // A race may not show on a single try, so it is repeated with a new user each round, who starts
  // without a membership.
  for (int round = 0; round < 5; ++round) {
    ChatUser u = AddUser("late" + std::to_string(round));
    // Four threads send the same addition at once. They hold the user by reference, so they have
    // to be joined before the round ends. Their replies are ignored; only the number of rows
    // counts.
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
      ts.emplace_back([&] { Call(anna_, "groupchatadduser", {{"groupid", g}, {"uids", {u.id}}}); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(Sql("select count(*) from dravo_chat_group_user where groupid=" + S(g) + " and uid=" + S(u.id)), "1");
  }
}

// Runs the whole group fixture against MariaDB. It inherits the users and helpers but not the
// tests of its base, so only tests written for this class run on that database.
class GroupMysqlTest : public GroupTest {
 protected:
  void SetUp() override { Start(true); }
};

// The cascades on MariaDB: dissolution takes members and messages; the set-based conversation
// rows and the titles behave as on SQLite.
TEST_F(GroupMysqlTest, DissolveAndMessages) {
  const int64_t g = Group();
  auto anna = Tab(anna_), cy = Tab(cy_);
  // Leaves four conversation rows, so the message has to restore cy's to bring the count back to
  // five.
  ASSERT_EQ(Call(cy_, "deletegroupmsginfo", {{"groupid", g}})["status"], 1);
  SendGroup(*anna, g, "hi");
  // A socket send returns no answer, so cy's frame is the sign that the message was handled and
  // the rows can be counted.
  ASSERT_TRUE(Heard(*cy).has_value());
  EXPECT_EQ(Sql("select count(*) from dravo_chat_msglist where leixing=1 and touid=" + S(g)), "5");
  std::string cjk;
  for (int i = 0; i < 30; ++i) cjk += "群";
  ASSERT_EQ(Call(anna_, "changegrouptitle", {{"groupid", g}, {"title", cjk}})["status"], 1);
  // Counts characters; length() would count bytes on MariaDB and give 60 for the same title.
  EXPECT_EQ(Sql("select char_length(title) from dravo_chat_group"), "20");
  EXPECT_EQ(Call(anna_, "tuichugroup", {{"groupid", g}})["type"], "clear");
  for (const char* t : {"dravo_chat_group", "dravo_chat_group_user", "dravo_chat_group_message"})
    EXPECT_EQ(Sql(std::string("select count(*) from ") + t), "0") << t;
  // Conversation rows are counted apart from the three group tables, with a filter on leixing,
  // since direct conversations share their table.
  EXPECT_EQ(Sql("select count(*) from dravo_chat_msglist where leixing=1"), "0");
}

}  // namespace
}  // namespace dravo::test
