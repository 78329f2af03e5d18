// Installation, the installed road after a restart, the token middleware's refusals and the
// sign-in background, against the real server.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "support/mariadb_peer.h"
#include "support/redis_peer.h"
#include "support/server_fixture.h"
#include "support/stub_http_server.h"
#include "utils/password.h"
#include "utils/subprocess.h"

namespace dravo::test {
namespace {

const std::string kTakenDatabase =
    "已初始化：该数据库已有管理员账号（属于另一个站点，或本站原来的数据）；新建站点请换一个空数据库，"
    "继续使用原来的站点请放回它的 conf/install.lock 和 conf/config.yaml";

using nlohmann::json;

std::string Sql(const DravoServer& s, const std::string& sql) {
  auto r = utils::RunProgram({"sqlite3", (s.home() / "data/dravo.db").string(), sql}, std::chrono::seconds(20));
  if (r.exit_code != 0) throw std::runtime_error("sqlite3: " + r.err);
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

std::string Hex(const EVP_MD* md, const std::string& in) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), buf, &len, md, nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[buf[i] >> 4]);
    out.push_back(hex[buf[i] & 15]);
  }
  return out;
}

// Before installation the background is refused; a body that is not JSON answers HTTP 400;
// a complete request installs SQLite, writes the lock file and the settings; a second request
// and a restart find the system installed.
TEST(InstallTest, SqliteInstallationAndRestart) {
  DravoServer server;
  EXPECT_EQ(server.Post("/api/getbackground", nlohmann::json::object()).Json()["msg"], "系统未初始化");

  auto bad = server.Request("POST", "/api/confirminstall", "not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Json(), (nlohmann::json{{"status", -1}, {"msg", "参数错误"}}));
  auto wrong_type = server.Post("/api/confirminstall", {{"sqltype", 5}});
  EXPECT_EQ(wrong_type.status, 400);

  auto bad_cache = server.Post("/api/confirminstall", {{"sqltype", "sqlite"}, {"cachetype", "disk"}});
  EXPECT_EQ(bad_cache.Json()["msg"], "初始化参数失败");
  EXPECT_FALSE(std::filesystem::exists(server.home() / "conf/install.lock"));

  // A database that cannot be opened fails the installation and leaves the next attempt free.
  auto bad_db = server.Post("/api/confirminstall", {{"sqltype", "oracle"}, {"cachetype", "memery"},
                                                    {"adminname", "boss"}, {"adminpassword", "pw123456"}});
  EXPECT_EQ(bad_db.Json()["msg"], "初始化参数失败：不支持的数据库类型 oracle");
  EXPECT_FALSE(std::filesystem::exists(server.home() / "conf/install.lock"));
  EXPECT_EQ(ReadFile(server.home() / "conf/config.yaml").find("oracle"), std::string::npos);

  auto ok = server.Install("boss", "pw123456");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Json(), (nlohmann::json{{"status", 1}, {"msg", "初始化成功"}}));
  // The database holds password hashes: only its owner may read it.
  for (const char* file : {"data/dravo.db", "data/dravo.db-wal"}) {
    if (!std::filesystem::exists(server.home() / file)) continue;
    EXPECT_EQ(std::filesystem::status(server.home() / file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << file;
  }
  EXPECT_EQ(ReadFile(server.home() / "conf/install.lock"), "删除该文件系统将初始化");
  std::string yaml = ReadFile(server.home() / "conf/config.yaml");
  EXPECT_NE(yaml.find("auth_admin_user: boss"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("version: 2.6.1"), std::string::npos) << yaml;
  EXPECT_EQ(Sql(server, "select id,username,status from dravo_users"), "1|boss|1");
  // The administrator's password is kept in the slow salted form only.
  EXPECT_EQ(utils::CheckPassword(Hex(EVP_md5(), "pw123456"), Sql(server, "select password from dravo_users where id=1"), ""),
            utils::PasswordMatch::kRight);
  EXPECT_EQ(Sql(server, "select uid,groupid,status,def from dravo_auth_user"), "1|2|1|1");
  EXPECT_EQ(Sql(server, "select id,uid,ployid,name,type,capacity from dravo_drive"), "1|1|1|本地磁盘|local|1099511627776");
  // The program's own folder, relative to the program folder (a copy of the folder elsewhere works).
  EXPECT_EQ(Sql(server, "select path from dravo_ploy where id=1"), "files");
  // The installation puts our own agent catalogue where /initagents reads it (the working folder).
  EXPECT_EQ(nlohmann::json::parse(ReadFile(server.home() / "data/agents-zh.json")).is_array(), true);

  EXPECT_EQ(server.Install().Json()["msg"], "已初始化");
  // A lost lock file does not reopen an installed database to a second, wiping installation.
  std::filesystem::remove(server.home() / "conf/install.lock");
  EXPECT_EQ(server.Install().Json()["msg"], kTakenDatabase);
  EXPECT_EQ(Sql(server, "select username from dravo_users"), "boss");
  WriteFile(server.home() / "conf/install.lock", "删除该文件系统将初始化");

  server.Restart();
  EXPECT_NE(server.Output().find("系统启动成功,监听端口:"), std::string::npos);
  EXPECT_EQ(server.Install().Json()["msg"], "已初始化");
  auto agents = server.Get("/initagents", {{"Authorization", "Bearer " + server.AdminToken()}});
  EXPECT_EQ(agents.Json(), (nlohmann::json{{"status", 1}}));
  EXPECT_GT(std::stoi(Sql(server, "select count(*) from dravo_llm_agent")), 0);
}

// The same installation on MySQL.
TEST(InstallTest, MysqlInstallation) {
  MariadbPeer& peer = MariadbPeer::Shared();
  if (!peer.ok()) GTEST_SKIP() << peer.reason();
  std::string name = peer.CreateDatabase();
  DravoServer server;
  auto r = server.Post("/api/confirminstall", {{"domaintitle", "T"},
                                               {"sqltype", "mysql"},
                                               {"cachetype", "memery"},
                                               {"mysqlhost", peer.host()},
                                               {"mysqlport", std::to_string(peer.port())},
                                               {"mysqlname", name},
                                               {"mysqluser", peer.user()},
                                               {"mysqlpassword", peer.password()},
                                               {"adminname", "admin"},
                                               {"adminpassword", "secret"}});
  EXPECT_EQ(r.Json(), (nlohmann::json{{"status", 1}, {"msg", "初始化成功"}})) << server.Output();
  EXPECT_EQ(peer.Sql("select id,username,status from dravo_users", name), "1\tadmin\t1\n");
  EXPECT_EQ(peer.Sql("select capacity from dravo_drive where id=1", name), "1099511627776\n");
  server.Restart();
  EXPECT_EQ(server.Install().Json()["msg"], "已初始化");
}

// A server that answers every connection with a MySQL error packet in place of its greeting, as a
// server does that refuses the client before the handshake.
class RefusingMysql {
 public:
  RefusingMysql(unsigned code, std::string message) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    std::string body = "\xff";
    body.push_back(static_cast<char>(code & 0xff));
    body.push_back(static_cast<char>(code >> 8));
    body += "#28000" + message;
    packet_ = std::string{static_cast<char>(body.size() & 0xff), static_cast<char>(body.size() >> 8 & 0xff),
                          static_cast<char>(body.size() >> 16), 0} + body;
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        (void)!::write(c, packet_.data(), packet_.size());
        ::close(c);
      }
    });
  }
  ~RefusingMysql() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string packet_;
  std::thread thread_;
};

// The installation request for a MySQL database.
json InstallMysql(const DravoServer& s, const std::string& host, int port, const std::string& name,
                  const std::string& user, const std::string& password, const std::string& admin = "admin") {
  return s
      .Post("/api/confirminstall", {{"domaintitle", "T"}, {"sqltype", "mysql"}, {"cachetype", "memery"},
                                    {"mysqlhost", host}, {"mysqlport", std::to_string(port)}, {"mysqlname", name},
                                    {"mysqluser", user}, {"mysqlpassword", password}, {"adminname", admin},
                                    {"adminpassword", "secret"}})
      .Json();
}

// A Redis server that cannot be reached or refuses the password is refused as a database is,
// with its cause, and leaves the settings as they were.
TEST(InstallTest, RefusesAnUnusableRedis) {
  DravoServer server;
  const std::string before = ReadFile(server.home() / "conf/config.yaml");
  auto install = [&](const std::string& host, const std::string& password) {
    return server
        .Post("/api/confirminstall", {{"domaintitle", "T"}, {"sqltype", "sqlite"}, {"cachetype", "redis"},
                                      {"redishost", host}, {"redispassword", password}, {"adminname", "admin"},
                                      {"adminpassword", "secret"}})
        .Json();
  };
  const std::string nowhere = "127.0.0.1:" + std::to_string(FreePort());
  json r = install(nowhere, "");
  EXPECT_EQ(r.value("msg", "").rfind("初始化参数失败：缓存服务器无法连接 " + nowhere + ": ", 0), 0u) << r;
  RedisPeer& redis = RedisPeer::Shared();
  if (redis.ok()) {
    // The run's Redis has no password: one given is refused by it.
    r = install(redis.address(), "not-this-one");
    EXPECT_EQ(r.value("msg", "").rfind("初始化参数失败：缓存服务器无法连接 " + redis.address() + ": ", 0), 0u) << r;
    EXPECT_EQ(r.value("msg", "").find("not-this-one"), std::string::npos) << r;
  }
  EXPECT_EQ(ReadFile(server.home() / "conf/config.yaml"), before);
  EXPECT_FALSE(std::filesystem::exists(server.home() / "conf/install.lock"));
}

// A refused installation says why in words the person can act on (never the password), and
// leaves the settings as they were, so that the next attempt (another database, SQLite) is free.
TEST(InstallTest, RefusalsNameTheirCauseAndLeaveTheSettings) {
  DravoServer server;
  const std::string before = ReadFile(server.home() / "conf/config.yaml");
  RefusingMysql denied(1045, "Access denied for user 'dravo'@'localhost' (using password: YES)");
  RefusingMysql no_rights(1044, "Access denied for user 'dravo'@'%' to database 'site'");
  RefusingMysql unknown(1049, "Unknown database 'site'");
  struct Case {
    const char* what;
    int port;
    std::string says;
  } cases[] = {
      {"nothing listens", FreePort(), "初始化参数失败：无法连接数据库服务器（"},
      {"a wrong password", denied.port(), "初始化参数失败：数据库用户名或密码错误（"},
      {"no rights on the database", no_rights.port(), "初始化参数失败：数据库用户无权访问该数据库（"},
      // Nor may the account make it: the server answers the same to the connection without one.
      {"a database that does not exist", unknown.port(), "初始化参数失败：数据库不存在（"},
  };
  for (const auto& c : cases) {
    json r = InstallMysql(server, "127.0.0.1", c.port, "site", "dravo", "hunter2-secret");
    EXPECT_EQ(r["status"], -1) << c.what;
    const std::string msg = r.value("msg", "");
    EXPECT_EQ(msg.rfind(c.says, 0), 0u) << c.what << ": " << msg;
    EXPECT_EQ(msg.find("hunter2"), std::string::npos) << c.what;
    if (c.port == denied.port()) {
      EXPECT_NE(msg.find("Access denied for user 'dravo'"), std::string::npos) << msg;
    }
    EXPECT_EQ(ReadFile(server.home() / "conf/config.yaml"), before) << c.what;
  }

  // A database that already holds an administrator is refused before anything is written, and a
  // later installation on SQLite (also after a restart) goes through.
  MariadbPeer& peer = MariadbPeer::Shared();
  if (peer.ok()) {
    const std::string taken = peer.CreateDatabase();
    {
      DravoServer owner;
      json r = InstallMysql(owner, peer.host(), peer.port(), taken, peer.user(), peer.password(), "first");
      ASSERT_EQ(r["status"], 1) << r;
    }
    // Another site's database is refused in words that say so.
    EXPECT_EQ(InstallMysql(server, peer.host(), peer.port(), taken, peer.user(), peer.password())["msg"], kTakenDatabase);
    EXPECT_EQ(ReadFile(server.home() / "conf/config.yaml"), before);
  }
  server.Restart();
  EXPECT_EQ(server.Install().Json(), (json{{"status", 1}, {"msg", "初始化成功"}}));
}

// A MySQL database that does not exist yet is created by the installation when the account may.
TEST(InstallTest, MissingMysqlDatabaseIsCreated) {
  MariadbPeer& peer = MariadbPeer::Shared();
  if (!peer.ok()) GTEST_SKIP() << peer.reason();
  const std::string name = peer.CreateDatabase() + "_new";
  DravoServer server;
  EXPECT_EQ(InstallMysql(server, peer.host(), peer.port(), name, peer.user(), peer.password()),
            (json{{"status", 1}, {"msg", "初始化成功"}}))
      << server.Output();
  EXPECT_EQ(peer.Sql("select username from dravo_users", name), "admin\n");
  peer.Sql("drop database `" + name + "`");
}

class MiddlewareTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new DravoServer({.install = true});
    admin_ = server_->AdminToken();
    // A second, ordinary user with a device, and a disabled one.
    Sql(*server_, "insert into dravo_users (id,username,status) values (2,'plain',1),(3,'off',0)");
    Sql(*server_,
        "insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) values "
        "(2,'d2',0,'x','web','linux',0),(3,'d3',0,'x','web','linux',0)");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static DravoServer* server_;
  static std::string admin_;
};
DravoServer* MiddlewareTest::server_ = nullptr;
std::string MiddlewareTest::admin_;

// Every refusal of the token middleware answers {"status":code,"msg":...} with that HTTP status
// and "WWW-Authenticate: JWT realm=dravonet"; an administrator passes.
TEST_F(MiddlewareTest, Refusals) {
  std::string expired = server_->MakeToken("1", "fixture-device", -5);
  std::string tampered = admin_;
  // Change a character inside the signature: the last one also carries unused padding bits, so
  // flipping it can leave the decoded signature as it was.
  char& mid = tampered[tampered.rfind('.') + 10];
  mid = mid == 'A' ? 'B' : 'A';
  std::string hs512 = admin_.substr(admin_.find('.'));
  hs512 = "eyJhbGciOiJIUzUxMiIsInR5cCI6IkpXVCJ9" + hs512;
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    std::string query;
    int code;
    std::string msg;
  } cases[] = {
      {"no token", {}, "", 401, "auth header is empty"},
      {"lower-case head", {{"Authorization", "bearer " + admin_}}, "", 401, "auth header is invalid"},
      {"bad signature", {{"Authorization", "Bearer " + tampered}}, "", 401, "signature is invalid"},
      {"expired", {{"Authorization", "Bearer " + expired}}, "", 401, "Token is expired"},
      {"other algorithm", {{"Authorization", "Bearer " + hs512}}, "", 401, "invalid signing algorithm"},
      {"bearer in query", {}, "?token=Bearer%20" + admin_, 401, "tokenstring should not contain 'bearer '"},
      {"two segments", {{"Authorization", "Bearer a.b"}}, "", 401, "token contains an invalid number of segments"},
      {"no device row", {{"Authorization", "Bearer " + server_->MakeToken("1", "gone")}}, "", 401, "Token失效"},
      {"disabled user", {{"Authorization", "Bearer " + server_->MakeToken("3", "d3")}}, "", 401, "Token失效"},
      {"not an administrator", {{"Authorization", "Bearer " + server_->MakeToken("2", "d2")}}, "", 403, "您没有访问权限"},
  };
  for (const auto& c : cases) {
    auto r = server_->Get("/initagents" + c.query, c.headers);
    EXPECT_EQ(r.status, c.code) << c.name;
    EXPECT_EQ(r.Json(), (nlohmann::json{{"status", c.code}, {"msg", c.msg}})) << c.name << ": " << r.body;
    EXPECT_EQ(r.Header("WWW-Authenticate"), "JWT realm=dravonet") << c.name;
  }
  // The query token wins over the header; the cookie is the last place looked at.
  auto by_query = server_->Get("/initagents?token=" + admin_, {{"Authorization", "Bearer " + tampered}});
  EXPECT_EQ(by_query.Json(), (nlohmann::json{{"status", 1}}));
  // The cookie is the last place looked at, on the routes that read it...
  auto cookie_refused = server_->Request("POST", "/api/uploadbackground", "", {{"Cookie", "token=a.b"}});
  EXPECT_EQ(cookie_refused.Json(), (nlohmann::json{{"status", 401}, {"msg", "token contains an invalid number of segments"}}));
  auto by_cookie = server_->Request("POST", "/api/uploadbackground", "", {{"Cookie", "a=b; token=" + admin_}});
  EXPECT_NE(by_cookie.status, 401) << by_cookie.body;
  EXPECT_NE(by_cookie.Json()["status"], 401) << by_cookie.body;
  // ...but a GET route that changes data never runs on the cookie alone, which a link on another
  // site would carry.
  auto cookie_only = server_->Get("/initagents", {{"Cookie", "token=" + admin_}});
  EXPECT_EQ(cookie_only.status, 401);
  EXPECT_EQ(cookie_only.Json(), (nlohmann::json{{"status", 401}, {"msg", "auth header is empty"}}));
  // Deleting the device row shuts its tokens out at once.
  server_->DeleteDevice(admin_, "fixture-device");
  EXPECT_EQ(server_->Get("/initagents", {{"Authorization", "Bearer " + admin_}}).Json()["msg"], "Token失效");
  admin_ = server_->AdminToken();
}

// The agent catalogue is read from data/agents-zh.json of the working folder and nowhere else:
// without it the request answers "读取文件失败"; a list that is not one answers "解析文件失败".
TEST_F(MiddlewareTest, AgentCatalogueFile) {
  const auto file = server_->home() / "data/agents-zh.json";
  const std::string kept = ReadFile(file);
  auto init = [&] { return server_->Get("/initagents", {{"Authorization", "Bearer " + admin_}}).Json(); };
  const std::string before = Sql(*server_, "select count(*) from dravo_llm_agent");
  std::filesystem::remove(file);
  EXPECT_EQ(init(), (nlohmann::json{{"status", -1}, {"msg", "读取文件失败"}}));
  WriteFile(file, "{\"not\":\"a list\"}");
  EXPECT_EQ(init(), (nlohmann::json{{"status", -1}, {"msg", "解析文件失败"}}));
  EXPECT_EQ(Sql(*server_, "select count(*) from dravo_llm_agent"), before);
  WriteFile(file, R"([{"id":"x","name":"译者","description":"d","emoji":"e","group":[],"prompt":"p"}])");
  EXPECT_EQ(init(), (nlohmann::json{{"status", 1}}));
  EXPECT_EQ(Sql(*server_, "select count(*) from dravo_llm_agent where title='译者'"), "1");
  WriteFile(file, kept);
}

// Rights count at once: naming a user a super administrator in the settings, or removing it
// again, changes the administrator guard with the very next request, as it changes "isadmin".
TEST_F(MiddlewareTest, SuperAdministratorsCountAtOnce) {
  const auto config = server_->home() / "conf/config.yaml";
  const std::string original = ReadFile(config);
  const std::string plain = server_->MakeToken("2", "d2");
  auto guard = [&] { return server_->Get("/initagents", {{"Authorization", "Bearer " + plain}}).status; };
  auto isadmin = [&] {
    return server_->Post("/api/file/getauth", nlohmann::json::object(), {{"Authorization", "Bearer " + plain}})
        .Json()["isadmin"];
  };
  ASSERT_NE(original.find("auth_admin_user: admin\n"), std::string::npos) << original;
  EXPECT_EQ(guard(), 403);
  for (int round = 0; round < 2; ++round) {
    std::string named = original;
    named.replace(named.find("auth_admin_user: admin\n"), 23, "auth_admin_user: admin,plain\n");
    WriteFile(config, named);
    EXPECT_EQ(guard(), 200) << round;
    EXPECT_EQ(isadmin(), true) << round;
    WriteFile(config, original);
    EXPECT_EQ(guard(), 403) << round;
    EXPECT_EQ(isadmin(), false) << round;
  }
}

// The background: the administrator's picture when set, else the picture of the day from the
// outside service (cached until the end of its day), else the local default. The entry page
// carries the answer when it is at hand without asking the service.
TEST_F(MiddlewareTest, BackgroundAndUpload) {
  std::string images = R"({"images":[]})";
  std::atomic<int> asked = 0;
  StubHttpServer bing([&](const StubRequest& req) {
    ++asked;
    StubReply reply;
    reply.body = req.uri == "/HPImageArchive.aspx?format=js&idx=0&n=1" ? images : "{}";
    return reply;
  });
  std::string host = "127.0.0.1:" + std::to_string(bing.port());
  DravoServer local({.install = true, .env = {"DRAVO_BING_HOST=" + host}});
  const std::string tag = "<script type=\"application/json\" id=\"dravo-background\">";
  auto carried = [&](const std::map<std::string, std::string>& headers = {}) {
    const std::string page = local.Get("/login", headers).body;
    const auto from = page.find(tag);
    if (from == std::string::npos) return nlohmann::json();
    return nlohmann::json::parse(page.substr(from + tag.size(), page.find("</script>", from) - from - tag.size()), nullptr,
                                 false);
  };
  EXPECT_TRUE(carried().is_null());
  EXPECT_EQ(asked, 0);
  auto empty = local.Post("/api/getbackground", nlohmann::json::object()).Json();
  EXPECT_EQ(empty["status"], 1);
  EXPECT_EQ(empty["data"]["type"], "custom");
  EXPECT_EQ(empty["data"]["url"], "/static/background.jpg");

  std::time_t now = std::time(nullptr);
  char today[16];
  std::strftime(today, sizeof today, "%Y%m%d", std::localtime(&now));
  images = std::string(R"({"images":[{"enddate":")") + today + R"(","url":"/th?id=pic.jpg"}]})";
  auto bingy = local.Post("/api/getbackground", nlohmann::json::object()).Json();
  EXPECT_EQ(bingy["data"]["type"], "bing");
  EXPECT_EQ(bingy["data"]["url"], "https://" + host + "//th?id=pic.jpg");
  EXPECT_TRUE(bingy["data"]["gettime"].is_number());
  images = R"({"images":[]})";  // cached now: the service is not asked again
  EXPECT_EQ(local.Post("/api/getbackground", nlohmann::json::object()).Json()["data"]["type"], "bing");
  const int before = asked.load();
  auto page = carried();
  EXPECT_EQ(page["status"], 1) << page;
  EXPECT_EQ(page["data"]["type"], "bing") << page;
  EXPECT_EQ(page["data"]["url"], bingy["data"]["url"]) << page;
  // Without the time of the answer: the page stays the same from one load to the next.
  EXPECT_FALSE(page["data"].contains("gettime")) << page;
  EXPECT_EQ(asked, before);
  // A browser that brings a session gets no sign-in screen's answers with the page.
  EXPECT_TRUE(carried({{"Cookie", "token=abc"}}).is_null());

  // Upload: jpg only, stored as assets/background.jpg and served by /static.
  std::string token = local.AdminToken();
  auto upload = [&](const std::string& filename) {
    std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                       "\"\r\nContent-Type: image/jpeg\r\n\r\nJPEGDATA\r\n--XyZ--\r\n";
    return local
        .Request("POST", "/api/uploadbackground", body,
                 {{"Content-Type", "multipart/form-data; boundary=XyZ"}, {"Authorization", "Bearer " + token}})
        .Json();
  };
  for (const char* name : {"photo.png", "photo", "photo.jpg.png"}) EXPECT_EQ(upload(name)["msg"], "请上传jpg文件") << name;
  EXPECT_EQ(upload("Photo.JPEG")["msg"], "上传成功");
  auto served = local.Get("/static/background.jpg");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "JPEGDATA");
  EXPECT_EQ(local.Request("POST", "/api/uploadbackground", "", {}).status, 401);

  // A body that is no form is the client's mistake: answered, and logged at info, not as an error.
  EXPECT_EQ(local.Request("POST", "/api/uploadbackground", "", {{"Authorization", "Bearer " + token}}).Json()["msg"],
            "文件错误");
  const auto logs = local.home() / "logs";
  std::string info;
  for (int i = 0; i < 100 && info.find("upload background") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    info = ReadFile(logs / "info.log");
  }
  EXPECT_NE(info.find("upload background"), std::string::npos) << info;
  EXPECT_EQ(ReadFile(logs / "error.log").find("upload background"), std::string::npos);
}

}  // namespace
}  // namespace dravo::test
