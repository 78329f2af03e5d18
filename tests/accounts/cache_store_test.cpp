// With the cache on Redis, the entries of sign-in live there: e-mail codes and the sign-in
// throttles (an account at an address, an account everywhere, an address), so that every server
// of a site counts together and a restart clears no lock.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "smtp_sink.h"
#include "support/raw_client.h"
#include "support/redis_peer.h"
#include "support/server_fixture.h"
#include "utils/subprocess.h"
#include "utils/utils.h"

namespace dravo::test {
namespace {

using nlohmann::json;

std::string Md5(const std::string& s) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), out, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string r;
  for (unsigned i = 0; i < len; ++i) {
    r += hex[out[i] >> 4];
    r += hex[out[i] & 15];
  }
  return r;
}

class RedisCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& redis = RedisPeer::Shared();
    if (!redis.ok()) GTEST_SKIP() << redis.reason();
    sink_ = std::make_unique<SmtpSink>();
    DravoServer::Options opts;
    opts.install = true;
    opts.config_yaml = "reguser: \"1\"\nsmtp:\n  host: 127.0.0.1\n  port: \"" + std::to_string(sink_->port()) +
                       "\"\n  user: sender@example.org\n  pass: secret\n  name: Dravonet\n";
    server_ = std::make_unique<DravoServer>(opts);
    auto conf = ReadFile(server_->home() / "conf/config.yaml");
    for (auto [from, to] : {std::pair<std::string, std::string>{"cachetype: memery", "cachetype: redis"},
                            {"redis:\n  host: \"\"", "redis:\n  host: \"" + redis.address() + "\""}}) {
      auto at = conf.find(from);
      ASSERT_NE(at, std::string::npos) << conf;
      conf.replace(at, from.size(), to);
    }
    WriteFile(server_->home() / "conf/config.yaml", conf);
    server_->Restart();
  }
  // Names another Redis address in the settings (read at the next start).
  void PointRedisAt(const std::string& host) {
    auto conf = ReadFile(server_->home() / "conf/config.yaml");
    const std::string head = "redis:\n  host: ";
    auto at = conf.find(head);
    ASSERT_NE(at, std::string::npos) << conf;
    auto end = conf.find('\n', at + head.size());
    conf.replace(at + head.size(), end - at - head.size(), "\"" + host + "\"");
    WriteFile(server_->home() / "conf/config.yaml", conf);
  }
  void TearDown() override {
    Redis({"CONFIG", "SET", "maxmemory", "0"});
    Redis({"CONFIG", "SET", "maxmemory-policy", "noeviction"});
    // The shared Redis forgets this test's entries.
    for (const auto& k : keys_) Redis({"DEL", k});
  }
  std::string Redis(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"redis-cli", "-p", std::to_string(RedisPeer::Shared().port())};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = utils::RunProgram(argv, std::chrono::seconds(10));
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // The key of a throttle's count, as the server names it.
  std::string ThrottleKey(const std::string& name, const std::string& key) {
    keys_.push_back("throttle:" + name + ":" + utils::Sha1(server_->passwordkey() + '\n' + key));
    return keys_.back();
  }
  // The administrator's key in the account throttles: its id and a digest of its stored password.
  std::string AdminKey() const {
    auto r = utils::RunProgram({"sqlite3", (server_->home() / "data/dravo.db").string(),
                                "select password from dravo_users where id=1"},
                               std::chrono::seconds(10));
    return "uid:1:" + utils::Sha1(r.out.substr(0, r.out.find('\n'))).substr(0, 16);
  }
  json SignIn(const std::string& password) {
    return server_->Post("/api/checklogin",
                         {{"username", "admin"}, {"password", Md5(password)}, {"deviceid", "dev-r"},
                          {"devicearch", "web"}, {"devicename", "t"}})
        .Json();
  }
  std::unique_ptr<SmtpSink> sink_;
  std::unique_ptr<DravoServer> server_;
  std::vector<std::string> keys_;
};

TEST_F(RedisCacheTest, SignInEntriesLiveInRedis) {
  // An e-mail code waits in Redis for its ten minutes.
  const std::string email = "cache" + std::to_string(server_->port()) + "@example.org";
  keys_.push_back("Yanzhengma" + email);
  json r = server_->Post("/api/sendemailyanzhengma", {{"email", email}, {"leixing", "reg"}}).Json();
  ASSERT_EQ(r["status"], 1) << r;
  const std::string code = sink_->WaitForCode(email, 0);
  EXPECT_EQ(Redis({"GET", "Yanzhengma" + email}), code);
  const int ttl = std::stoi(Redis({"TTL", "Yanzhengma" + email}));
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 600);

  // Five wrong passwords lock the account at this address; the counts are in Redis.
  const std::string at = ThrottleKey("signin", AdminKey() + '\0' + "127.0.0.1");
  const std::string account = ThrottleKey("account", AdminKey());
  const std::string address = ThrottleKey("address", "127.0.0.1");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(SignIn("wrong")["msg"], "密码错误") << i;
  EXPECT_EQ(SignIn("admin123")["msg"], "尝试次数过多，请稍后再试");
  for (const auto& k : {at, account, address}) {
    const json entry = json::parse(Redis({"GET", k}), nullptr, false);
    ASSERT_TRUE(entry.is_object()) << k;
    EXPECT_EQ(entry["failures"], 5) << k;
    EXPECT_GT(std::stoi(Redis({"TTL", k})), 0) << k;
  }

  // A restart keeps the lock.
  server_->Restart();
  EXPECT_EQ(SignIn("admin123")["msg"], "尝试次数过多，请稍后再试");
  // Once the lock's time is over (the entry gone from Redis), the right password signs in and
  // clears the count of the account at this address.
  Redis({"DEL", at});
  EXPECT_EQ(SignIn("admin123")["status"], 1);
  EXPECT_EQ(Redis({"EXISTS", at}), "0");
  EXPECT_EQ(json::parse(Redis({"GET", account}))["failures"], 5);
}

// With the counts in Redis, guesses sent together are judged no more than five times either: each
// is reserved there before its hash, and the count left holds the failures judged, none pending.
TEST_F(RedisCacheTest, GuessesSentTogetherAreJudgedAtMostFiveTimes) {
  const std::string at = ThrottleKey("signin", AdminKey() + '\0' + "127.0.0.1");
  ThrottleKey("account", AdminKey());
  ThrottleKey("address", "127.0.0.1");
  const json wrong = {{"username", "admin"}, {"password", Md5("wrong")}, {"deviceid", "dev-r"}};
  const auto replies = RawHttpTogether(200, server_->port(), "127.0.0.1", "POST", "/api/checklogin", wrong.dump());
  const int judged = CountMsg(replies, "密码错误");
  std::printf("wrong passwords sent together (Redis): %d of 200 judged, %d refused as too many\n", judged,
              CountMsg(replies, "尝试次数过多，请稍后再试"));
  EXPECT_GE(judged, 1);
  EXPECT_LE(judged, 5);
  const json entry = json::parse(Redis({"GET", at}), nullptr, false);
  ASSERT_TRUE(entry.is_object());
  EXPECT_EQ(entry["failures"], judged);
  EXPECT_EQ(entry["pending"], 0);
  EXPECT_EQ(SignIn("admin123")["msg"], "尝试次数过多，请稍后再试");
}

// A code waiting in a Redis that then goes away is the server's failure, not a wrong code: the
// registration answers 503 "服务器内部错误，请稍后再试", and the same code works once Redis is back.
TEST_F(RedisCacheTest, AnUnreachableStoreIsNoWrongCode) {
  const std::string email = "gone" + std::to_string(server_->port()) + "@example.org";
  keys_.push_back("Yanzhengma" + email);
  ASSERT_EQ(server_->Post("/api/sendemailyanzhengma", {{"email", email}, {"leixing", "reg"}}).Json()["status"], 1);
  const std::string code = sink_->WaitForCode(email, 0);
  const json body = {{"username", "gone" + std::to_string(server_->port())}, {"email", email}, {"password", "pw1"},
                     {"repassword", "pw1"}, {"code", code}, {"deviceid", "d"}};
  PointRedisAt("127.0.0.1:1");
  server_->Restart();
  auto r = server_->Post("/api/register", body);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Json()["msg"], "服务器内部错误，请稍后再试") << r.body;
  PointRedisAt(RedisPeer::Shared().address());
  server_->Restart();
  EXPECT_EQ(server_->Post("/api/register", body).Json()["status"], 1);
}

// An entry a request stands on that the store cannot take (Redis down, or full under noeviction)
// is the server's failure on every road that writes one, never the refusal of that road's own
// step: an e-mail code (nothing is mailed) and a QR sign-in code answer 503
// "服务器内部错误，请稍后再试", and both work again with the store.
TEST_F(RedisCacheTest, EntriesTheStoreCannotTakeAreTheServersFailure) {
  const std::string email = "full" + std::to_string(server_->port()) + "@example.org";
  keys_.push_back("Yanzhengmasend" + email);
  keys_.push_back("Yanzhengma" + email);
  keys_.push_back("qrlogin_qr-" + std::to_string(server_->port()));
  auto send_code = [&] { return server_->Post("/api/sendemailyanzhengma", {{"email", email}, {"leixing", "reg"}}); };
  auto ask_qr = [&] {
    return server_->Post("/api/getloginqrcode", {{"code", "qr-" + std::to_string(server_->port())},
                                                 {"deviceid", "dev-q"}, {"devicename", "t"}, {"devicearch", "web"}});
  };
  struct Case {
    const char* what;
    std::function<void()> before;
  } cases[] = {
      {"Redis down", [&] { PointRedisAt("127.0.0.1:1"); }},
      {"Redis full under noeviction",
       [&] {
         ASSERT_EQ(Redis({"CONFIG", "SET", "maxmemory-policy", "noeviction"}), "OK");
         ASSERT_EQ(Redis({"CONFIG", "SET", "maxmemory", "1"}), "OK");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& k : keys_) Redis({"DEL", k});
    c.before();
    server_->Restart();
    for (auto road : {std::function<HttpReply()>(send_code), std::function<HttpReply()>(ask_qr)}) {
      HttpReply r = road();
      EXPECT_EQ(r.status, 503) << r.body;
      EXPECT_EQ(r.Json(), json({{"status", -1}, {"msg", "服务器内部错误，请稍后再试"}})) << r.body;
    }
    ASSERT_EQ(Redis({"CONFIG", "SET", "maxmemory", "0"}), "OK");
    PointRedisAt(RedisPeer::Shared().address());
    server_->Restart();
  }
  EXPECT_EQ(sink_->count(), 0u) << "no code was mailed that could not be kept";
  EXPECT_EQ(send_code().Json()["status"], 1);
  EXPECT_EQ(ask_qr().Json()["status"], 1);
}

// The throttle never switches off with the store: with Redis down, refusing writes (full under
// noeviction) or evicting the counts as fast as they are written, the sixth attempt is refused,
// the right password included. The counts are then held in the server's memory.
TEST_F(RedisCacheTest, SignInLocksHoldWhenTheStoreCannotCount) {
  const std::string at = ThrottleKey("signin", AdminKey() + '\0' + "127.0.0.1");
  const std::string account = ThrottleKey("account", AdminKey());
  const std::string address = ThrottleKey("address", "127.0.0.1");
  auto forget = [&] {
    for (const auto& k : {at, account, address}) Redis({"DEL", k});
  };
  struct Case {
    const char* what;
    std::function<void()> before;      // the store's state for the case
    std::function<void()> each;        // what the store does after each failure
  } cases[] = {
      {"Redis down", [&] { PointRedisAt("127.0.0.1:1"); }, [] {}},
      {"Redis full under noeviction",
       [&] {
         ASSERT_EQ(Redis({"CONFIG", "SET", "maxmemory-policy", "noeviction"}), "OK");
         ASSERT_EQ(Redis({"CONFIG", "SET", "maxmemory", "1"}), "OK");
       },
       [] {}},
      {"Redis evicting every count", [&] { ASSERT_EQ(Redis({"CONFIG", "SET", "maxmemory-policy", "allkeys-lru"}), "OK"); },
       forget},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    server_->Restart();  // the process's own counts start empty
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(SignIn("wrong")["msg"], "密码错误") << i;
      c.each();
    }
    EXPECT_EQ(SignIn("wrong")["msg"], "尝试次数过多，请稍后再试");
    EXPECT_EQ(SignIn("admin123")["msg"], "尝试次数过多，请稍后再试");
    EXPECT_EQ(Redis({"EXISTS", at}), "0");  // the store holds nothing: the lock is the process's
    // Back to a working store with nothing counted.
    ASSERT_EQ(Redis({"CONFIG", "SET", "maxmemory", "0"}), "OK");
    ASSERT_EQ(Redis({"CONFIG", "SET", "maxmemory-policy", "noeviction"}), "OK");
    PointRedisAt(RedisPeer::Shared().address());
    forget();
  }
}

}  // namespace
}  // namespace dravo::test
