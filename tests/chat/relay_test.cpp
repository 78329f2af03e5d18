#include <filesystem>
#include <regex>

#include "chat_fixture.h"
#include "support/redis_peer.h"
#include "utils/subprocess.h"

namespace dravo::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A text message is stored as two copies and two conversation rows, reaches every tab of the
// recipient and none of the sender's, and each tab addressed brings one push while the
// recipient's phone is registered. The sender is the signed-in user whatever the frame says.
TEST_F(ChatTest, MessageReachesEveryTabAndPushesOncePerTab) {
  Befriend(ann_, bob_);
  Befriend(ann_, cat_);
  Register(bob_);
  auto ann = Tab(ann_);
  auto bob1 = Tab(bob_), bob2 = Tab(bob_);
  auto cat = Tab(cat_);
  ann->Send(json{{"type", "chatmsg"}, {"touid", std::to_string(bob_.id)}, {"message", "hi bob"},
                 {"recenttime", "1700000000"}, {"msgtype", "text"}, {"sender", std::to_string(cat_.id)},
                 {"uid", std::to_string(cat_.id)}});
  std::vector<json> got;
  for (auto* tab : {bob1.get(), bob2.get()}) {
    auto f = NextChat(*tab);
    ASSERT_TRUE(f.has_value());
    got.push_back(*f);
  }
  EXPECT_EQ(got[0], got[1]);
  const json& f = got[0];
  EXPECT_EQ(f["type"], "chatmsg");
  EXPECT_EQ(f["sender"], std::to_string(ann_.id));
  EXPECT_EQ(f["nickname"], "ann");
  EXPECT_EQ(f["avatar"], "/avatar/ann.png");
  EXPECT_EQ(f["recipient"], std::to_string(bob_.id));
  EXPECT_EQ(f["message"], "hi bob");
  EXPECT_EQ(f["data"]["type"], "text");
  const auto pid = std::to_string(f["data"]["pid"].get<int64_t>());
  const auto mid = std::to_string(f["data"]["messageid"].get<int64_t>());
  EXPECT_EQ(Sql("select pid,uid,friendid,fromuid,touid,msgtype,message,recenttime,hasread from dravo_chat_message "
                "order by id"),
            "0|" + std::to_string(ann_.id) + "|" + std::to_string(bob_.id) + "|0|" + std::to_string(bob_.id) +
                "|text|hi bob|1700000000|0\n" + pid + "|" + std::to_string(bob_.id) + "|" + std::to_string(ann_.id) +
                "|" + std::to_string(ann_.id) + "|0|text|hi bob|1700000000|0");
  EXPECT_EQ(Sql("select id from dravo_chat_message where pid=0"), pid);
  EXPECT_EQ(Sql("select id from dravo_chat_message where pid>0"), mid);
  EXPECT_EQ(Sql("select uid||'>'||touid||':'||leixing from dravo_chat_msglist order by id"),
            std::to_string(ann_.id) + ">" + std::to_string(bob_.id) + ":0\n" + std::to_string(bob_.id) + ">" +
                std::to_string(ann_.id) + ":0");
  ExpectNothingBefore(*ann);
  ExpectNothingBefore(*cat);

  ASSERT_TRUE(relay_->WaitFor(2));
  auto pushes = relay_->Requests();
  pushes.resize(2);  // a third push would come before the marker at the end
  const std::string alias = DomainCode() + std::to_string(bob_.id);
  ASSERT_EQ(alias.size(), 32 + std::to_string(bob_.id).size());
  for (const auto& p : pushes) {
    EXPECT_EQ(p.method, "POST");
    EXPECT_EQ(p.uri, "/api/sendjiguangpush");
    EXPECT_EQ(p.headers.at("Content-Type"), "application/json;charset=UTF-8");
    EXPECT_EQ(p.headers.at("Authorization"), "Bearer PUSH_RELAY_BEARER");
    const json body = json::parse(p.body);
    EXPECT_EQ(p.body, R"({"alias":")" + alias + R"(","machineid":")" + body.value("machineid", "") +
                          R"(","msg":"您收到新消息","nickname":"ann","version":"2.6.1"})");
    EXPECT_FALSE(body.value("machineid", "").empty());
  }
  EXPECT_EQ(server_->Output().find("PUSH_RELAY_BEARER"), std::string::npos);

  // A second message only moves the two conversation rows; cat has no registration: no push.
  ann->Send(json{{"type", "chatmsg"}, {"touid", std::to_string(cat_.id)}, {"message", "hi cat"}, {"recenttime", "x"}});
  ASSERT_TRUE(NextChat(*cat).has_value());
  EXPECT_EQ(Sql("select recenttime from dravo_chat_message where message='hi cat' and pid=0"), "0");
  ann->Send(json{{"type", "chatmsg"}, {"touid", std::to_string(bob_.id)}, {"message", "again"}});
  ASSERT_TRUE(NextChat(*bob1).has_value());
  EXPECT_EQ(Sql("select count(*) from dravo_chat_msglist"), "4");
  ExpectPushesEnd(*ann, 4);
}

// A recipient with a registration but no live tab is stored for and neither notified nor pushed.
TEST_F(ChatTest, OfflineRecipientGetsNoPush) {
  Befriend(ann_, bob_);
  Register(bob_);
  auto ann = Tab(ann_);
  ann->Send(json{{"type", "chatmsg"}, {"touid", std::to_string(bob_.id)}, {"message", "later"}});
  ExpectNothingBefore(*ann);
  EXPECT_EQ(Sql("select count(*) from dravo_chat_message"), "2");
  ExpectPushesEnd(*ann, 0);
}

// Every refusal of the relay goes to the sending tab alone as a system message; nothing is stored.
TEST_F(ChatTest, RelayRefusals) {
  auto ann = Tab(ann_);
  auto bob = Tab(bob_);
  struct Case {
    int type;
    std::string touid;
    const char* refusal;
  } cases[] = {
      {0, std::to_string(bob_.id), "对方不是您的好友，请先添加好友"},
      {0, "abc", "对方不是您的好友，请先添加好友"},
      {1, "999", "用户不存在"},
      {1, "", "用户不存在"},
      {2, std::to_string(bob_.id), "即时通讯设置错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.touid);
    ChatMode(c.type);
    for (const char* kind : {"chatmsg", "sendzhendong"}) {
      ann->Send(json{{"type", kind}, {"touid", c.touid}, {"message", "x"}});
      auto f = NextChat(*ann);
      ASSERT_TRUE(f.has_value());
      EXPECT_EQ(*f, json({{"type", "chatmsg"}, {"sender", std::to_string(ann_.id)}, {"nickname", "ann"},
                          {"avatar", "/avatar/ann.png"}, {"message", c.refusal}, {"data", {{"type", "system"}}}}));
    }
  }
  ExpectNothingBefore(*bob);
  EXPECT_EQ(Sql("select count(*) from dravo_chat_message"), "0");

  // Chat switched off: frames are neither answered nor passed on.
  ChatMode(1, false);
  ann->Send(json{{"type", "chatmsg"}, {"touid", std::to_string(bob_.id)}, {"message", "x"}});
  ExpectNothingBefore(*ann);
  ExpectNothingBefore(*bob);
  EXPECT_EQ(Sql("select count(*) from dravo_chat_message"), "0");
}

// A nudge reaches the recipient's tabs, is never stored and never pushed; in organisation mode
// anyone may be addressed, oneself included.
TEST_F(ChatTest, NudgeAndOrganisationMode) {
  ChatMode(1);
  Register(bob_);
  auto ann = Tab(ann_);
  auto bob = Tab(bob_);
  ann->Send(json{{"type", "sendzhendong"}, {"touid", std::to_string(bob_.id)}, {"message", ""}});
  auto f = NextChat(*bob);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)["type"], "sendzhendong");
  EXPECT_EQ((*f)["sender"], std::to_string(ann_.id));
  EXPECT_EQ((*f)["data"], json({{"type", "system"}}));
  EXPECT_EQ(Sql("select count(*) from dravo_chat_message"), "0");

  ann->Send(json{{"type", "chatmsg"}, {"touid", std::to_string(ann_.id)}, {"message", "note to self"}});
  f = NextChat(*ann);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)["message"], "note to self");
  EXPECT_EQ(Sql("select count(*) from dravo_chat_message where uid=" + std::to_string(ann_.id)), "2");
  ExpectPushesEnd(*ann, 0);
}

// A relay that fails, answers garbage or stalls changes nothing of what the sender sees, and a
// stalled relay holds up neither the sending tab nor an HTTP send.
TEST_F(ChatTest, BrokenOrSlowRelayDelaysNothing) {
  Befriend(ann_, bob_);
  Register(bob_);
  auto ann = Tab(ann_);
  auto bob = Tab(bob_);
  size_t pushes = 0;
  for (auto mode : {Relay::kStatus500, Relay::kGarbage}) {
    relay_->SetMode(mode);
    ann->Send(json{{"type", "chatmsg"}, {"touid", std::to_string(bob_.id)}, {"message", "m"}});
    ASSERT_TRUE(NextChat(*bob).has_value());
    ASSERT_TRUE(relay_->WaitFor(++pushes));
  }
  relay_->SetMode(Relay::kStall);
  ann->Send(json{{"type", "chatmsg"}, {"touid", std::to_string(bob_.id)}, {"message", "slow"}});
  ASSERT_TRUE(NextChat(*bob).has_value());
  ASSERT_TRUE(relay_->WaitFor(++pushes));
  // The relay still holds its answer: the sending tab answers at once, and so does an HTTP send.
  ann->Send(json{{"type", "chatmsg"}, {"touid", std::to_string(bob_.id)}, {"message", "next"}});
  auto next = NextChat(*bob);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ((*next)["message"], "next");
  ExpectNothingBefore(*ann);
  auto r = Post(ann_, "/api/chat/sendwangpanfile",
                {{"touid", bob_.id}, {"fileid", "f1"}, {"filename", "a.txt"}, {"msgtype", "doc"}});
  EXPECT_EQ(r.Json()["msg"], "发送成功") << r.body;
  ASSERT_TRUE(NextChat(*bob).has_value());
  relay_->Release();
  EXPECT_EQ(Sql("select count(*) from dravo_chat_message"), "10");
}

// A phone registration is a body of texts; anything else is refused with HTTP 400. The alias is
// the published domain code followed by the user's id.
TEST_F(ChatTest, PushRegistration) {
  auto r = Post(ann_, "/api/custom/setpushalias", json::object());
  EXPECT_EQ(r.Json(), json({{"status", 1}, {"msg", "缓存成功"}}));
  for (const std::string body : {R"({"deviceid":12})", "[]", "x", ""}) {
    r = PostRaw(ann_, "/api/custom/setpushalias", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.Json(), json({{"status", -1}, {"msg", "参数错误"}})) << body;
  }
  // The relay's settings are written by an administrator and the token is never shown again.
  const std::map<std::string, std::string> admin{{"Authorization", "Bearer " + server_->AdminToken()}};
  r = server_->Post("/api/set/savesetting",
                    {{"leixing", "push"}, {"params", {{"url", relay_->base()}, {"token", "sekrit-token"}}}}, admin);
  ASSERT_EQ(r.Json()["msg"], "保存成功") << r.body;
  r = server_->Post("/api/set/savesetting", {{"leixing", "push"}, {"params", {{"url", relay_->base()}, {"token", ""}}}},
                    admin);
  ASSERT_EQ(r.Json()["msg"], "保存成功") << r.body;
  Befriend(ann_, bob_);
  auto bob = Tab(bob_);
  Register(bob_);
  auto ann = Tab(ann_);
  ann->Send(json{{"type", "chatmsg"}, {"touid", std::to_string(bob_.id)}, {"message", "m"}});
  ASSERT_TRUE(relay_->WaitFor(1));
  EXPECT_EQ(relay_->Requests()[0].headers.at("Authorization"), "Bearer sekrit-token");
  EXPECT_EQ(server_->Output().find("sekrit-token"), std::string::npos);
  if (std::filesystem::exists(server_->home() / "logs"))
    for (const auto& e : std::filesystem::recursive_directory_iterator(server_->home() / "logs"))
      if (e.is_regular_file()) { EXPECT_EQ(ReadFile(e.path()).find("sekrit-token"), std::string::npos) << e.path(); }
  auto settings = server_->Post("/api/set/setting", json::object(), admin);
  EXPECT_EQ(settings.body.find("sekrit-token"), std::string::npos) << settings.body;

  // Without an address there are no pushes.
  WriteFile(server_->home() / "conf/push.yaml", "url: \"\"\n");
  ann->Send(json{{"type", "chatmsg"}, {"touid", std::to_string(bob_.id)}, {"message", "m2"}});
  ASSERT_TRUE(NextChat(*bob).has_value());
  ASSERT_TRUE(NextChat(*bob).has_value());
  ExpectNothingBefore(*ann);
  r = server_->Post("/api/set/savesetting", {{"leixing", "push"}, {"params", {{"url", relay_->base()}, {"token", ""}}}},
                    admin);
  ASSERT_EQ(r.Json()["msg"], "保存成功") << r.body;
  ExpectPushesEnd(*ann, 1);
}

// Registrations live in the cache store: on Redis the alias is the key, the device id its value,
// for the token lifetime; a message then pushes as before.
TEST_F(ChatTest, RegistrationsOnRedis) {
  auto& redis = RedisPeer::Shared();
  if (!redis.ok()) GTEST_SKIP() << redis.reason();
  const auto conf = server_->home() / "conf/config.yaml";
  std::string yaml = ReadFile(conf);
  yaml = std::regex_replace(yaml, std::regex("cachetype: .*"), "cachetype: redis");
  yaml = std::regex_replace(yaml, std::regex("redis:\\n  host: .*"), "redis:\n  host: " + redis.address());
  ASSERT_NE(yaml.find("host: " + redis.address()), std::string::npos) << yaml;
  WriteFile(conf, yaml);
  server_->Restart();
  Befriend(ann_, bob_);
  Register(bob_);
  const std::string alias = DomainCode() + std::to_string(bob_.id);
  const std::string cli = "redis-cli";
  auto get = utils::RunProgram({cli, "-p", std::to_string(redis.port()), "GET", alias}, std::chrono::seconds(10));
  EXPECT_EQ(get.out, "phone-bob\n");
  auto ttl = utils::RunProgram({cli, "-p", std::to_string(redis.port()), "TTL", alias}, std::chrono::seconds(10));
  EXPECT_GT(std::stoll(ttl.out), 86000);
  auto bob = Tab(bob_);
  auto ann = Tab(ann_);
  ann->Send(json{{"type", "chatmsg"}, {"touid", std::to_string(bob_.id)}, {"message", "via redis"}});
  ASSERT_TRUE(NextChat(*bob).has_value());
  ASSERT_TRUE(relay_->WaitFor(1));
  EXPECT_NE(relay_->Requests()[0].body.find(alias), std::string::npos);
  utils::RunProgram({cli, "-p", std::to_string(redis.port()), "DEL", alias}, std::chrono::seconds(10));
}

}  // namespace
}  // namespace dravo::test
