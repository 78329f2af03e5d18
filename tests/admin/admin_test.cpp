/*
 * Gives the admin tests a freshly installed server and helpers to drive it. SetUp starts the
 * server and fetches the administrator's token, which Post and PostRaw send with their requests.
 * Sql works directly on the server's SQLite file, for rows and checks that bypass the API. The
 * post helpers keep the full response in last_ and return only its JSON.
 */
#include "admin_test.h"

#include <openssl/evp.h>

#include <chrono>

#include "utils/subprocess.h"

namespace dravo::test {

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

void AdminTest::SetUp() {
  DravoServer::Options opts;
  opts.install = true;
  // changepasstype_ and extra_config_ are read only here, so a test must set them before this
  // runs.
  opts.config_yaml = "changepasstype: " + std::to_string(changepasstype_) + "\n" + extra_config_;
  server_ = std::make_unique<DravoServer>(opts);
  admin_ = server_->AdminToken();
}

// A failed statement is recorded without stopping the test. Trailing line ends are removed so a
// single value can be compared or parsed directly.
std::string AdminTest::Sql(const std::string& sql) {
  auto r = utils::RunProgram({"sqlite3", (server_->home() / "data/dravo.db").string(), sql}, std::chrono::seconds(20));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string AdminTest::Token(long long uid) {
  // The counter gives each call its own device: two calls for user 5 may yield "dev-5-1" and
  // "dev-5-2". The row and the token must carry the same id.
  static int n = 0;
  const std::string device = "dev-" + std::to_string(uid) + "-" + std::to_string(++n);
  Sql("insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) values (" + std::to_string(uid) +
      ",'" + device + "',0,'t','web','linux',0)");
  return server_->MakeToken(std::to_string(uid), device);
}

nlohmann::json AdminTest::PostAs(const std::string& token, const std::string& path, const nlohmann::json& body) {
  last_ = server_->Post(path, body, {{"Authorization", "Bearer " + token}});
  return last_.Json();
}

nlohmann::json AdminTest::Post(const std::string& path, const nlohmann::json& body) {
  return PostAs(admin_, path, body);
}

// Sends the body exactly as given, so a test can post text that is not valid JSON.
nlohmann::json AdminTest::PostRaw(const std::string& path, const std::string& body) {
  last_ = server_->Request("POST", path, body,
                           {{"Authorization", "Bearer " + admin_}, {"Content-Type", "application/json"}});
  return last_.Json();
}

long long AdminTest::AddUser(const std::string& name, const std::vector<std::string>& groups, long long capacity,
                             const std::string& unit) {
  auto r = Post("/api/set/adduser", {{"username", name},
                                     {"email", name + "@example.org"},
                                     {"password", name + "-pw"},
                                     {"groupids", groups},
                                     {"status", 1},
                                     {"capacity", capacity},
                                     {"unit", unit},
                                     {"ployid", 1}});
  EXPECT_EQ(r["msg"], "添加用户成功") << r.dump();
  // The id is looked up by name in the database. If the user was not added, the empty result makes
  // stoll throw, which ends the test.
  return std::stoll(Sql("select id from dravo_users where username='" + name + "'"));
}

long long AdminTest::AddGroup(const std::string& title, long long pid, int status) {
  auto r = Post("/api/set/savegroup", {{"title", title}, {"pid", pid}, {"status", status}});
  EXPECT_EQ(r["msg"], "添加成功") << r.dump();
  // Returns 0 when the reply has no id.
  return r.value("id", 0LL);
}

}  // namespace dravo::test
