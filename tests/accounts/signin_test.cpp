// The sign-in roads beyond the password: the QR code confirmed by a signed-in phone and the
// directory (LDAP) sign-in against a slapd of the test's own, spoken over HTTP to the real server.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "slapd_peer.h"
#include "support/redis_peer.h"
#include "support/server_fixture.h"
#include "utils/subprocess.h"
#include "utils/utils.h"

namespace dravo::test {
namespace {

using nlohmann::json;

std::string Digest(const std::string& s) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), out, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n);
  return out;
}

std::string Sql(const DravoServer& s, const std::string& sql) {
  auto r = utils::RunProgram({"sqlite3", (s.home() / "data/dravo.db").string(), sql}, std::chrono::seconds(20));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

json PostAs(const DravoServer& s, const std::string& path, const json& body, const std::string& token = "") {
  std::map<std::string, std::string> h;
  if (!token.empty()) h["Authorization"] = "Bearer " + token;
  return s.Post(path, body, h).Json();
}

// QR sign-in: a pending entry lives 60 seconds in the cache, the phone's confirmation gives the
// browser's next poll a working token for the browser's own device, once.
class QrLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& redis = RedisPeer::Shared();
    if (!redis.ok()) GTEST_SKIP() << redis.reason();
    DravoServer::Options opts;
    opts.install = true;
    server_ = std::make_unique<DravoServer>(opts);
    // The cache moves to the Redis peer, so the test can read and advance the entries' clocks.
    auto conf = ReadFile(server_->home() / "conf/config.yaml");
    for (auto [from, to] : {std::pair<std::string, std::string>{"cachetype: memery", "cachetype: redis"},
                            {"redis:\n  host: \"\"", "redis:\n  host: \"" + redis.address() + "\""}}) {
      auto at = conf.find(from);
      ASSERT_NE(at, std::string::npos) << conf;
      conf.replace(at, from.size(), to);
    }
    WriteFile(server_->home() / "conf/config.yaml", conf);
    server_->Restart();
    // Codes of this test stay apart from those of other tests on the shared Redis.
    prefix_ = "qrtest" + std::to_string(server_->port()) + "-";
  }
  std::string Redis(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"redis-cli", "-p", std::to_string(RedisPeer::Shared().port())};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = utils::RunProgram(argv, std::chrono::seconds(10));
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  json Ask(const std::string& code, const std::string& device) {
    return PostAs(*server_, "/api/getloginqrcode",
                  {{"code", code}, {"deviceid", device}, {"devicename", "Firefox"}, {"devicearch", "web"}});
  }
  json Poll(const std::string& code, const std::string& device) {
    return PostAs(*server_, "/api/checkloginqrcode",
                  {{"code", code}, {"deviceid", device}, {"devicename", "Firefox"}, {"devicearch", "web"}});
  }
  void TearDown() override {
    if (HasFailure() && server_) std::cerr << "--- server output ---\n" << server_->Output() << "\n";
  }
  std::unique_ptr<DravoServer> server_;
  std::string prefix_;
};

TEST_F(QrLoginTest, PhoneConfirmsAndTheBrowserGetsItsOwnToken) {
  const std::string code = prefix_ + "ABCDEFGHJKMNPQRS";
  json r = Ask(code, "browser-1");
  ASSERT_EQ(r["status"], 1) << r.dump();
  EXPECT_FALSE(r.contains("msg"));
  EXPECT_EQ(r["data"].get<std::string>().rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);
  // Lifetime 60 seconds, under the fixed prefix.
  int ttl = std::stoi(Redis({"TTL", "qrlogin:" + code}));
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 60);

  EXPECT_EQ(Poll(code, "browser-1"), json({{"status", 1}, {"data", "1"}}));
  // Another browser neither polls the code's token nor takes the pending code over.
  EXPECT_EQ(Poll(code, "browser-2"), json({{"status", 2}, {"msg", "登陆失败"}}));
  EXPECT_EQ(Ask(code, "browser-2")["msg"], "参数错误");

  const std::string phone = server_->AdminToken();
  EXPECT_EQ(PostAs(*server_, "/api/appqrlogin", {{"code", code}}), json({{"status", -1}, {"msg", "登陆状态错误"}}));
  EXPECT_EQ(PostAs(*server_, "/api/appqrlogin", {{"code", "nosuch"}}, phone)["msg"], "二维码过期");
  EXPECT_EQ(PostAs(*server_, "/api/appqrlogin", {{"code", code}}, phone), json({{"status", 1}, {"msg", "成功"}}));

  r = Poll(code, "browser-1");
  ASSERT_EQ(r["status"], 1) << r.dump();
  const std::string token = r["data"];
  ASSERT_NE(token, "1");
  EXPECT_EQ(r.size(), 2u);
  EXPECT_EQ(Sql(*server_, "select uid||','||leixing||','||name from dravo_device where deviceid='browser-1'"),
            "1,web,Firefox");
  EXPECT_EQ(PostAs(*server_, "/api/checktoken", {}, token)["status"], 1);
  // Once only.
  EXPECT_EQ(Poll(code, "browser-1")["msg"], "二维码错误");
  EXPECT_EQ(PostAs(*server_, "/api/appqrlogin", {{"code", code}}, phone)["msg"], "二维码过期");
}

TEST_F(QrLoginTest, EntriesExpireByTheCacheClockAndNameNoOtherKey) {
  const std::string code = prefix_ + "expiring";
  ASSERT_EQ(Ask(code, "b")["status"], 1);
  // The cache's clock runs out for the entry.
  Redis({"PEXPIRE", "qrlogin:" + code, "1"});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Poll(code, "b"), json({{"status", 2}, {"msg", "二维码错误"}}));

  // A code named like another cache entry neither reads nor replaces it.
  const std::string other = prefix_ + "emailcode";
  Redis({"SET", other, "{\"deviceid\":\"b\",\"uid\":\"1\",\"fzid\":\"\"}"});
  EXPECT_EQ(Poll(other, "b")["msg"], "二维码错误");
  ASSERT_EQ(Ask(other, "b")["status"], 1);
  EXPECT_EQ(Redis({"GET", other}), "{\"deviceid\":\"b\",\"uid\":\"1\",\"fzid\":\"\"}");

  struct Case {
    json body;
    int http;
    std::string msg;
  } cases[] = {
      {{{"code", ""}, {"deviceid", "b"}}, 200, "参数错误"},
      {{{"code", std::string(65, 'a')}, {"deviceid", "b"}}, 200, "参数错误"},
      {{{"code", "has space"}, {"deviceid", "b"}}, 200, "参数错误"},
      {{{"code", "x"}, {"deviceid", 5}}, 400, "参数错误"},
  };
  for (const auto& c : cases) {
    auto r = server_->Post("/api/getloginqrcode", c.body);
    EXPECT_EQ(r.status, c.http) << c.body.dump();
    EXPECT_EQ(r.Json()["msg"], c.msg) << c.body.dump();
  }
  EXPECT_EQ(server_->Post("/api/checkloginqrcode", {{"code", "x"}, {"deviceid", 5}}).status, 400);
}

// Directory sign-in against slapd.
constexpr const char* kPeople =
    "dn: uid=alice,ou=people,dc=example,dc=org\nobjectClass: inetOrgPerson\nobjectClass: shadowAccount\n"
    "uid: alice\ncn: Alice\nsn: A\nmail: alice@example.org\nmobile: 13800000001\nuserPassword: alicepw\n\n"
    "dn: uid=bob,ou=people,dc=example,dc=org\nobjectClass: inetOrgPerson\nuid: bob\ncn: Bob\nsn: B\n"
    "mail: bob@example.org\nuserPassword: bobpw\n\n"
    "dn: cn=odd,ou=people,dc=example,dc=org\nobjectClass: inetOrgPerson\nuid: st*r(x\ncn: odd\nsn: O\n"
    "mail: odd@example.org\nuserPassword: oddpw\n\n";

std::string LdapYaml(const std::string& host, int port, bool changepassword = true) {
  return "ldap:\n  enable: true\n  changepassword: " + std::string(changepassword ? "true" : "false") +
         "\n  host: \"" + host + "\"\n  port: \"" + std::to_string(port) +
         "\"\n  basedn: \"ou=people,dc=example,dc=org\"\n  admindn: \"cn=admin,dc=example,dc=org\"\n"
         "  adminpw: adminsecret\n  attributes:\n    unamekey: uid\n    namekey: cn\n    emailkey: mail\n"
         "    mobilekey: mobile\n    passwordkey: userPassword\n";
}

class LdapTest : public ::testing::Test {
 protected:
  void Boot(SlapdPeer::Options o, std::vector<std::string> env = {}) {
    slapd_ = std::make_unique<SlapdPeer>(kPeople, o);
    if (!slapd_->ok()) GTEST_SKIP() << slapd_->reason();
    DravoServer::Options opts;
    opts.install = true;
    opts.env = std::move(env);
    opts.config_yaml = LdapYaml("127.0.0.1", slapd_->port());
    server_ = std::make_unique<DravoServer>(opts);
  }
  void TearDown() override {
    if (HasFailure() && server_) std::cerr << "--- server output ---\n" << server_->Output() << "\n";
  }
  json Login(const std::string& name, const std::string& password, const std::string& device = "pc") {
    return PostAs(*server_, "/api/checklogin",
                  {{"username", name}, {"password", password}, {"deviceid", device}, {"devicearch", "web"}});
  }
  std::unique_ptr<SlapdPeer> slapd_;
  std::unique_ptr<DravoServer> server_;
};

TEST_F(LdapTest, DirectoryAccountsLocalFallbackAndWrittenPassword) {
  Boot({});
  // First sign-in: a new account with its drive and link row.
  json r = Login("alice", "alicepw");
  ASSERT_EQ(r["status"], 1) << r.dump();
  const std::string uid = std::to_string(r["data"]["id"].get<long long>());
  EXPECT_EQ(r["data"]["username"], "alice");
  ASSERT_EQ(r["drivelist"].size(), 1u);
  EXPECT_EQ(r["drivelist"][0]["name"], "默认空间");
  EXPECT_EQ(Sql(*server_, "select uid||','||dn from dravo_user_ldap"), uid + ",uid=alice,ou=people,dc=example,dc=org");
  EXPECT_EQ(Sql(*server_, "select mobile from dravo_users where id=" + uid), "13800000001");
  // Again: the linked account, no second one.
  EXPECT_EQ(Login("alice", "alicepw")["data"]["id"], r["data"]["id"]);
  EXPECT_EQ(Sql(*server_, "select count(*) from dravo_users where email='alice@example.org'"), "1");

  // An unlinked local account with the directory's e-mail is linked.
  Sql(*server_, "insert into dravo_users (username,email,password,regtime,status) values "
                "('robert','bob@example.org','x',0,1)");
  const std::string bob = Sql(*server_, "select id from dravo_users where username='robert'");
  r = Login("bob", "bobpw");
  ASSERT_EQ(r["status"], 1) << r.dump();
  EXPECT_EQ(std::to_string(r["data"]["id"].get<long long>()), bob);
  EXPECT_EQ(Sql(*server_, "select dn from dravo_user_ldap where uid=" + bob), "uid=bob,ou=people,dc=example,dc=org");

  struct Case {
    std::string name, password;
    std::string msg;
  } cases[] = {
      {"alice", "wrong", "密码错误"},         // code 1
      {"alice", "", ""},                      // refused as a body
      {"*", "alicepw", "用户名不存在或禁用"},  // matches no entry, and no local account
      {"st*r(x", "nope", "密码错误"},          // the literal name is found
      {"nobody", "x", "用户名不存在或禁用"},
  };
  for (const auto& c : cases) {
    if (c.msg.empty()) continue;
    EXPECT_EQ(Login(c.name, c.password)["msg"], c.msg) << c.name;
  }
  r = Login("st*r(x", "oddpw");
  ASSERT_EQ(r["status"], 1) << r.dump();
  EXPECT_EQ(r["data"]["username"], "st*r(x");

  // Local accounts sign in with the password as typed (code 0).
  EXPECT_EQ(Login("admin", "admin123")["status"], 1);

  // The administrators' edit writes the directory password as "{MD5}" + Base64.
  const std::string admin = server_->AdminToken();
  r = PostAs(*server_, "/api/set/adduser",
             {{"id", std::stoll(uid)}, {"username", "alice"}, {"email", "alice@example.org"}, {"password", "newpw"},
              {"groupids", {"1"}}, {"status", 1}, {"capacity", 1}, {"unit", "GB"}, {"ployid", 1}},
             admin);
  ASSERT_EQ(r["msg"], "编辑用户成功") << r.dump();
  EXPECT_EQ(slapd_->Read("uid=alice,ou=people,dc=example,dc=org", "userPassword"),
            Base64("{MD5}" + Base64(Digest("newpw"))));
  EXPECT_EQ(Login("alice", "newpw")["status"], 1);
  EXPECT_EQ(Login("alice", "alicepw")["msg"], "密码错误");

  // An entry removed from the directory (code 0) no longer signs in its linked account with the
  // password the directory last left there; unlinked local accounts keep signing in.
  ASSERT_TRUE(slapd_->Remove("uid=bob,ou=people,dc=example,dc=org"));
  EXPECT_EQ(Login("bob", "bobpw"), json({{"status", -1}, {"msg", "用户名不存在或禁用"}}));
  EXPECT_EQ(Login("robert", "bobpw"), json({{"status", -1}, {"msg", "用户名不存在或禁用"}}));
  EXPECT_EQ(Login("bob@example.org", "bobpw"), json({{"status", -1}, {"msg", "用户名不存在或禁用"}}));
  EXPECT_EQ(Login("admin", "admin123")["status"], 1);

  // Outage: unlinked local accounts still sign in; linked ones get the directory's error.
  slapd_->Stop();
  EXPECT_EQ(Login("admin", "admin123")["status"], 1);
  r = Login("alice", "newpw");
  EXPECT_EQ(r["status"], -1);
  EXPECT_NE(r["msg"], "密码错误");
  EXPECT_NE(r["msg"].get<std::string>().find("LDAP"), std::string::npos) << r.dump();
}

// A directory sign-in that finds the directory's password changed (the stored form no longer
// matches) ends the account's earlier sign-ins; a sign-in with the same password ends none. An
// entry removed from the directory ends them at the next directory check.
TEST_F(LdapTest, DirectoryChangesEndSignIns) {
  Boot({});
  auto token = [&](const std::string& device) {
    json r = Login("alice", "alicepw", device);
    EXPECT_EQ(r["status"], 1) << r.dump();
    return r.value("token", "");
  };
  auto works = [&](const std::string& t) {
    return server_->Post("/api/file/getpublicgroup", json::object(), {{"Authorization", "Bearer " + t}}).status == 200;
  };
  const std::string first = token("pc-1"), second = token("pc-2");
  EXPECT_TRUE(works(first));
  EXPECT_TRUE(works(second)) << "the same password ends nothing";
  const std::string uid = Sql(*server_, "select uid from dravo_user_ldap");
  // The same password kept in an older site's fast form is written again in the slow one, and
  // ends nothing either.
  Sql(*server_, "update dravo_users set password='" + utils::Sha1s(utils::Md5s("alicepw") + server_->passwordkey()) +
                    "' where id=" + uid);
  token("pc-2");
  EXPECT_TRUE(works(first));
  EXPECT_EQ(Sql(*server_, "select password from dravo_users where id=" + uid).rfind("$argon2id$v=19$", 0), 0u);
  Sql(*server_, "update dravo_users set password='before the change' where id=" + uid);
  const std::string third = token("pc-3");
  EXPECT_FALSE(works(first));
  EXPECT_FALSE(works(second));
  EXPECT_TRUE(works(third));
  ASSERT_TRUE(slapd_->Remove("uid=alice,ou=people,dc=example,dc=org"));
  EXPECT_EQ(Login("alice", "alicepw", "pc-4"), json({{"status", -1}, {"msg", "用户名不存在或禁用"}}));
  EXPECT_FALSE(works(third));
}

TEST_F(LdapTest, StartTlsIsUsedAndItsCertificateVerified) {
  const std::string ldaps_host = "127.0." + std::to_string(FreePort() % 200 + 20) + "." + std::to_string(FreePort() % 200 + 20);
  Boot({true, ldaps_host}, {});
  // The directory refuses every plain operation, so a working sign-in ran over StartTLS; without
  // the test CA among the trusted roots the certificate does not verify and nothing is sent plain.
  json r = Login("alice", "alicepw");
  EXPECT_EQ(r["status"], -1) << r.dump();
  EXPECT_NE(r["msg"].get<std::string>().find("LDAP"), std::string::npos) << r.dump();
  server_->SetEnv({"LDAPTLS_CACERT=" + slapd_->ca()});
  server_->Restart();
  r = Login("alice", "alicepw");
  ASSERT_EQ(r["status"], 1) << r.dump();

  if (!slapd_->ldaps()) GTEST_SKIP() << "port 636 of " << ldaps_host << " could not be bound (needs root)";
  // Port 636 is LDAPS from the first byte, verified against `host`.
  DravoServer::Options opts;
  opts.install = true;
  opts.env = {"LDAPTLS_CACERT=" + slapd_->ca()};
  opts.config_yaml = LdapYaml(ldaps_host, 636);
  DravoServer ldaps(opts);
  r = PostAs(ldaps, "/api/checklogin", {{"username", "bob"}, {"password", "bobpw"}, {"deviceid", "pc"}});
  EXPECT_EQ(r["status"], 1) << r.dump();
}

}  // namespace
}  // namespace dravo::test
