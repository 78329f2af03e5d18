#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/Net/NetException.h>

#include "support/raw_client.h"
#include "support/server_fixture.h"
#include "utils/subprocess.h"
#include "ws_client.h"

namespace dravo::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::map<std::string, std::string> Handshake(const std::string& protocol = "") {
  std::map<std::string, std::string> h = {{"Connection", "Upgrade"},
                                          {"Upgrade", "websocket"},
                                          {"Sec-WebSocket-Version", "13"},
                                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  if (!protocol.empty()) h["Sec-WebSocket-Protocol"] = protocol;
  return h;
}

// Inserts rows behind the server's back (a device the fixture did not sign in).
void Sql(const DravoServer& s, const std::string& sql) {
  auto r = utils::RunProgram({"sqlite3", (s.home() / "data/dravo.db").string(), sql}, std::chrono::seconds(20));
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

class WsPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      server_ = std::make_unique<DravoServer>(DravoServer::Options{.install = true});
    } catch (const std::runtime_error& e) {
      // The fixture could not find the built program (it is looked up beside the test build).
      if (std::string(e.what()).find("cannot start") != std::string::npos) GTEST_SKIP() << e.what();
      throw;
    }
  }
  std::unique_ptr<WsClient> Open(const std::string& token, bool in_query = false) {
    return in_query ? std::make_unique<WsClient>(server_->port(), "/ws?token=" + token)
                    : std::make_unique<WsClient>(server_->port(), "/ws", token);
  }
  std::unique_ptr<DravoServer> server_;
};

// Every token that may not act is refused with 404 "404 page not found" before the upgrade:
// missing, forged, expired, delegated, without device, or whose device row is gone.
TEST_F(WsPageTest, RefusesTokensThatMayNotAct) {
  const std::string admin = server_->AdminToken();
  std::string forged = admin;
  // Inside the signature: its last character also holds padding bits that decoding ignores.
  char& sig = forged[forged.rfind('.') + 1];
  sig = sig == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    std::string target, protocol;
  } cases[] = {
      {"no token", "/ws", ""},
      {"garbage", "/ws", "not.a.token"},
      {"forged signature", "/ws", forged},
      {"expired", "/ws", server_->MakeToken("1", "fixture-device", -10)},
      {"delegated project token", "/ws", server_->MakeToken("1", "fixture-device", 3600, "2")},
      {"empty device", "/ws", server_->MakeToken("1", "")},
      {"no device row", "/ws?token=" + server_->MakeToken("1", "signed-out-device"), ""},
      {"unknown user", "/ws", server_->MakeToken("77", "fixture-device")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = server_->Get(c.target, Handshake(c.protocol));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found");
  }
  // A valid token without a websocket handshake gets the websocket layer's refusal.
  EXPECT_EQ(server_->Get("/ws?token=" + admin).status, 400);
}

// The token offered as subprotocol comes back as the selected one; ping gets pong with
// "nosynclist" until the desktop client registers its sync folders; the query form works too.
TEST_F(WsPageTest, PingPongAndSynclist) {
  const std::string token = server_->AdminToken();
  auto c = Open(token);
  EXPECT_EQ(c->response().get("Sec-WebSocket-Protocol", ""), token);
  c->Send(json{{"type", "ping"}});
  EXPECT_EQ(c->NextOfType("pong"), json::parse(R"({"type":"pong","data":{"login":true,"nosynclist":true}})"));

  const json folders = json::array({{{"leixing", "myfile"}, {"driveid", 1}, {"folderid", "f"}, {"folderpath", "/a"}}});
  c->Send(json{{"type", "synclist"}, {"synclist", folders.dump()}});
  EXPECT_EQ(c->NextOfType("synclistret"), json::parse(R"({"type":"synclistret","message":"success"})"));
  c->Send(json{{"type", "ping"}});
  EXPECT_EQ(c->NextOfType("pong"), json::parse(R"({"type":"pong","data":{"login":true}})"));

  auto q = Open(token, true);
  EXPECT_FALSE(q->response().has("Sec-WebSocket-Protocol"));
  q->Send(json{{"type", "ping"}});
  EXPECT_EQ(q->NextOfType("pong")->at("data").at("nosynclist"), true);
}

// A second tab announces "online" to the first; closing one of two tabs with the same device id
// leaves the user online (no "offline"); signing the device out refuses the next connection.
TEST_F(WsPageTest, PresenceOfTabsSharingADevice) {
  const std::string token = server_->AdminToken();
  auto tab1 = Open(token);
  // The pong proves tab1 was handed to the hub before tab2 opens.
  tab1->Send(json{{"type", "ping"}});
  ASSERT_TRUE(tab1->NextOfType("pong"));
  auto tab2 = Open(token);
  EXPECT_EQ(tab1->NextOfType("notice"),
            json::parse(R"({"sender":"1","nickname":"admin","type":"notice","message":"online"})"));
  tab2->socket().shutdown();
  EXPECT_TRUE(tab2->WaitClosed());
  tab1->Send(json{{"type", "ping"}});
  auto next = tab1->Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->at("type"), "pong") << next->dump();

  server_->DeleteDevice(token, "fixture-device");
  EXPECT_EQ(server_->Get("/ws", Handshake(token)).status, 404);
}


// A client frame must be masked: an unmasked one ends the connection without an answer, while
// the same frame masked is answered.
TEST_F(WsPageTest, UnmaskedClientFramesEndTheConnection) {
  const std::string token = server_->AdminToken();
  const std::string ping = R"({"type":"ping"})";
  auto upgraded = [&](RawConnection& c) {
    std::string req = "GET /ws?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : Handshake()) req += k + ": " + v + "\r\n";
    if (!c.Send(req + "\r\n")) return false;
    return ParseReply(c.ReadUntilClose(500ms)).status == 101;
  };
  RawConnection masked(server_->port());
  ASSERT_TRUE(upgraded(masked));
  // Mask key 0 leaves the payload as it is and is still a masked frame.
  ASSERT_TRUE(masked.Send(std::string("\x81") + char(0x80 | ping.size()) + std::string(4, '\0') + ping));
  bool closed = false;
  EXPECT_NE(masked.ReadUntilClose(1000ms, &closed).find("pong"), std::string::npos);
  EXPECT_FALSE(closed);

  RawConnection bare(server_->port());
  ASSERT_TRUE(upgraded(bare));
  ASSERT_TRUE(bare.Send(std::string("\x81") + char(ping.size()) + ping));
  std::string answer = bare.ReadUntilClose(5000ms, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer.find("pong"), std::string::npos);
}

// Deleting a device from the device list ends the websockets opened with its token; one device
// may hold a bounded number of connections, and the next is refused before the upgrade.
TEST_F(WsPageTest, DeviceDeletionAndConnectionLimits) {
  const std::string admin = server_->AdminToken();
  Sql(*server_, "insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) "
                "values (1,'laptop',0,'l','desktop','linux',0)");
  const std::string laptop = server_->MakeToken("1", "laptop");
  auto c = Open(laptop);
  c->Send(json{{"type", "ping"}});
  ASSERT_TRUE(c->NextOfType("pong"));
  auto list = server_->Post("/api/device/getdevicelist", json::object(), {{"Authorization", "Bearer " + admin}}).Json();
  long long id = 0;
  for (const auto& d : list["data"])
    if (d.value("deviceid", "") == "laptop") id = d["id"];
  ASSERT_GT(id, 0) << list.dump();
  auto del = server_->Post("/api/device/deletedevice", {{"id", id}}, {{"Authorization", "Bearer " + admin}});
  EXPECT_EQ(del.Json()["msg"], "删除成功");
  EXPECT_TRUE(c->WaitClosed());

  std::vector<std::unique_ptr<WsClient>> tabs;
  for (int i = 0; i < 16; ++i) tabs.push_back(Open(admin));
  for (auto& t : tabs) {
    t->Send(json{{"type", "ping"}});
    ASSERT_TRUE(t->NextOfType("pong"));
  }
  auto refused = server_->Get("/ws", Handshake(admin));
  EXPECT_EQ(refused.status, 429);
  // A closed tab gives its place back.
  tabs.pop_back();
  bool reopened = false;
  for (int i = 0; i < 50 && !reopened; ++i) {
    try {
      tabs.push_back(Open(admin));
      reopened = true;
    } catch (const Poco::Exception&) {
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_TRUE(reopened);
}

// The server's threads, from /proc.
long Threads(int pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("\nThreads:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 9));
}

// Open websockets hold no thread of the server: 48 of them (three devices' worth) each answer a
// ping, and the server has few more threads than with one (a thread each would be 96 more).
TEST_F(WsPageTest, OpenWebsocketsHoldNoThreads) {
  std::vector<std::string> tokens;
  for (const char* device : {"tab-a", "tab-b", "tab-c"}) {
    Sql(*server_, std::string("insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) values (1,'") +
                      device + "',0,'t','web','linux',0)");
    tokens.push_back(server_->MakeToken("1", device));
  }
  std::vector<std::unique_ptr<WsClient>> tabs;
  auto open_one = [&] {
    tabs.push_back(Open(tokens[tabs.size() / 16]));
    tabs.back()->Send(json{{"type", "ping"}});
    return tabs.back()->NextOfType("pong").has_value();
  };
  ASSERT_TRUE(open_one());
  const long first = Threads(server_->pid());
  while (tabs.size() < 48) ASSERT_TRUE(open_one()) << tabs.size();
  const long all = Threads(server_->pid());
  EXPECT_LT(all - first, 24) << first << " threads with one websocket, " << all << " with 48";
  for (auto& t : tabs) {
    t->Send(json{{"type", "ping"}});
    EXPECT_TRUE(t->NextOfType("pong"));
  }
}

}  // namespace
}  // namespace dravo::test
