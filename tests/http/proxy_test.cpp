// The server behind a reverse proxy: which peer may name the client, and what the client it
// names is used for (the per-address share, the sign-in throttle). The proxy is a real nginx.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "router/context.h"
#include "router/engine.h"
#include "server/server.h"
#include "support/nginx_peer.h"
#include "support/raw_client.h"
#include "support/server_fixture.h"
#include "utils/utils.h"

namespace dravo::test {
namespace {

using namespace std::chrono_literals;

// The client named through the trusted ranges 10.0.0.0/8 and fd00::/8 and the address 127.0.0.1.
TEST(ProxyTrust, NamesTheLastUntrustedHop) {
  const server::ProxyTrust trust({"10.0.0.0/8", "127.0.0.1", " fd00::/8"});
  struct Case {
    const char* peer;
    const char* forwarded_for;
    const char* real_ip;
    const char* client;
  } cases[] = {
      {"198.51.100.7", "203.0.113.9", "203.0.113.9", "198.51.100.7"},  // an untrusted peer names nobody
      {"10.1.2.3", "203.0.113.9", "", "203.0.113.9"},
      {"10.1.2.3", "1.1.1.1, 203.0.113.9", "", "203.0.113.9"},          // forged hops on the left are not read
      {"10.1.2.3", "1.1.1.1, 203.0.113.9, 10.9.9.9", "", "203.0.113.9"},  // a chain of trusted proxies
      {"10.1.2.3", "10.4.4.4,10.5.5.5", "", "10.4.4.4"},                  // all trusted: the furthest
      {"10.1.2.3", "junk, 10.5.5.5", "", "10.5.5.5"},                     // a hop that is no address stops the walk
      {"10.1.2.3", "203.0.113.9:4711", "", "203.0.113.9"},
      {"10.1.2.3", "[2001:db8::1]:4711", "", "2001:db8::1"},
      {"10.1.2.3", "::ffff:203.0.113.9", "", "203.0.113.9"},
      {"10.1.2.3", "", "203.0.113.9", "203.0.113.9"},                     // X-Real-IP without X-Forwarded-For
      {"10.1.2.3", "", "not an address", "10.1.2.3"},
      {"10.1.2.3", "", "", "10.1.2.3"},
      {"fd00::5", "2001:db8::7", "", "2001:db8::7"},
      {"127.0.0.1", "127.1.0.4", "", "127.1.0.4"},
      {"127.0.0.2", "127.1.0.4", "", "127.0.0.2"},
      {"11.0.0.1", "203.0.113.9", "", "11.0.0.1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trust.Client(c.peer, c.forwarded_for, c.real_ip), c.client) << c.peer << " / " << c.forwarded_for;

  EXPECT_TRUE(server::ProxyTrust({"::ffff:10.0.0.0/104"}).Trusts("10.200.0.1"));
  EXPECT_FALSE(server::ProxyTrust({"10.128.0.0/9"}).Trusts("10.127.255.255"));
  EXPECT_TRUE(server::ProxyTrust({"10.128.0.0/9"}).Trusts("10.128.0.0"));
  EXPECT_TRUE(server::ProxyTrust({"0.0.0.0/0"}).Trusts("8.8.8.8"));
  EXPECT_FALSE(server::ProxyTrust().Trusts("127.0.0.1"));
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "example.org", "10.0.0.0/8x", "fd00::/129", ""})
    EXPECT_THROW(server::ProxyTrust({bad}), std::runtime_error) << bad;
}

// 1,000 clients behind nginx hold a request each at once (more than one address's share many
// times over): every one is served and sees its own address; a client that asks for more than
// its share through the proxy is refused while the others are not.
TEST(BehindProxy, ThousandClientsAreServed) {
  RaiseOpenFileLimit();
  constexpr int kClients = 1000;
  std::atomic<int> arrived{0};
  Gate gate;
  dravo::router::Engine engine;
  engine.Handle("GET", "/hold", {[&](dravo::router::Context& c) {
                  ++arrived;
                  gate.Wait();
                  c.Text(200, c.ClientIP());
                }});
  engine.Handle("GET", "/whoami", {[](dravo::router::Context& c) { c.Text(200, c.ClientIP()); }});
  server::Limits limits;
  // One request at a time per client: any two clients counted as one address would be refused.
  limits.per_address = 1;
  limits.trusted_proxies = {"127.0.0.1"};
  server::HttpServer server(engine, "127.0.0.1", 0, limits);
  server.Start();
  // Opened before the server stops, so that no handler still waits when it does.
  struct Opener {
    Gate& gate;
    ~Opener() { gate.Open(); }
  } opener{gate};
  NginxPeer proxy(server.Port());
  if (!proxy.ok()) GTEST_SKIP() << proxy.reason();

  auto source = [](int i) { return "127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1); };
  std::vector<RawConnection> clients;
  clients.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(proxy.port(), source(i));
    ASSERT_TRUE(clients.back().ok()) << i;
    ASSERT_TRUE(clients.back().Send("GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) << i;
  }
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (arrived < kClients && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(arrived, kClients);

  RawConnection greedy(proxy.port(), "127.9.0.1");
  ASSERT_TRUE(greedy.Send("GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  while (arrived < kClients + 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(arrived, kClients + 1);
  EXPECT_EQ(RawHttp(proxy.port(), "127.9.0.1", "GET", "/whoami").status, 503);
  const HttpReply other = RawHttp(proxy.port(), "127.9.0.2", "GET", "/whoami");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "127.9.0.2");

  gate.Open();
  for (int i = 0; i < kClients; ++i) {
    const HttpReply r = ParseReply(clients[i].ReadUntilClose(60s));
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.body, source(i)) << i;
  }
  EXPECT_EQ(ParseReply(greedy.ReadUntilClose(60s)).status, 200);
  // A peer that is not trusted names nobody but itself, and holds no more than its share.
  const HttpReply forged = RawHttp(server.Port(), "127.0.0.9", "GET", "/whoami", "", {{"X-Forwarded-For", "127.9.0.2"}});
  EXPECT_EQ(forged.body, "127.0.0.9");
}

class SignInBehindProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    DravoServer::Options options;
    options.install = true;
    options.config_yaml = "trusted_proxies: [127.0.0.1]\n";
    server_ = std::make_unique<DravoServer>(options);
    proxy_ = std::make_unique<NginxPeer>(server_->port());
    if (!proxy_->ok()) GTEST_SKIP() << proxy_->reason();
  }
  // The sign-in of "admin" sent to `port` from `source`; its reply's message.
  static std::string Login(int port, const std::string& source, const std::string& password,
                           const std::map<std::string, std::string>& headers = {}) {
    const nlohmann::json body = {{"username", "admin"}, {"password", utils::Md5(password)}, {"deviceid", "dev-p"}};
    const nlohmann::json r = RawHttp(port, source, "POST", "/api/checklogin", body.dump(), headers).Json();
    return r.value("status", 0) == 1 ? "signed in" : r.value("msg", r.dump());
  }
  std::unique_ptr<DravoServer> server_;
  std::unique_ptr<NginxPeer> proxy_;
};

constexpr const char* kThrottled = "尝试次数过多，请稍后再试";

// One person guessing behind the proxy is slowed down; another behind the same proxy still signs in.
TEST_F(SignInBehindProxy, GuesserIsThrottledAlone) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Login(proxy_->port(), "127.1.0.1", "wrong"), "密码错误") << i;
  EXPECT_EQ(Login(proxy_->port(), "127.1.0.1", "admin123"), kThrottled);
  EXPECT_EQ(Login(proxy_->port(), "127.1.0.2", "admin123"), "signed in");
}

// A peer that is not a trusted proxy cannot pick the address it is counted by: new names in
// X-Forwarded-For and X-Real-IP leave it throttled, and naming another client locks nobody else out.
TEST_F(SignInBehindProxy, ForgedForwardingFromAnUntrustedPeerChangesNothing) {
  for (int i = 0; i < 5; ++i) {
    const std::string name = "127.5.0." + std::to_string(i + 1);
    EXPECT_EQ(Login(server_->port(), "127.0.0.7", "wrong", {{"X-Forwarded-For", name}, {"X-Real-IP", name}}), "密码错误");
  }
  EXPECT_EQ(Login(server_->port(), "127.0.0.7", "admin123", {{"X-Forwarded-For", "127.5.0.9"}}), kThrottled);
  for (int i = 0; i < 5; ++i) Login(server_->port(), "127.0.0.8", "wrong", {{"X-Forwarded-For", "127.1.0.3"}});
  EXPECT_EQ(Login(proxy_->port(), "127.1.0.3", "admin123"), "signed in");
}

}  // namespace
}  // namespace dravo::test
