// A bad day told truthfully: a database that went away is the server's failure (503, never a
// wrong password, a wrong passcode or a stale token, and no guess counted); every failed
// credential is logged once in the one fixed form, with the client's address.
#include <gtest/gtest.h>

#include <map>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/mariadb_peer.h"
#include "support/server_fixture.h"
#include "support/support.h"
#include "utils/subprocess.h"
#include "utils/utils.h"

namespace dravo::test {
namespace {

using nlohmann::json;

// Occurrences of `what` in `text`.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

const std::map<std::string, std::string> kBasicAdminSecret = {{"Authorization", "Basic YWRtaW46c2VjcmV0"}};  // admin:secret

TEST(Outage, DatabaseGoneIsTheServersFailure) {
  auto peer = std::make_unique<MariadbPeer>();
  if (!peer->ok()) GTEST_SKIP() << peer->reason();
  const std::string name = peer->CreateDatabase();
  DravoServer server;
  auto r = server.Post("/api/confirminstall",
                       {{"domaintitle", "T"}, {"sqltype", "mysql"}, {"cachetype", "memery"},
                        {"mysqlhost", peer->host()}, {"mysqlport", std::to_string(peer->port())},
                        {"mysqlname", name}, {"mysqluser", peer->user()}, {"mysqlpassword", peer->password()},
                        {"adminname", "admin"}, {"adminpassword", "secret"}});
  ASSERT_EQ(r.Json()["status"], 1) << r.body << server.Output();
  const json signin = {{"username", "admin"}, {"password", utils::Md5("secret")}, {"deviceid", "pc"}};
  r = server.Post("/api/checklogin", signin);
  ASSERT_EQ(r.Json()["status"], 1) << r.body;
  const std::map<std::string, std::string> bearer = {{"Authorization", "Bearer " + r.Json()["token"].get<std::string>()}};
  ASSERT_EQ(server.Post("/api/set/getgrouplist", json::object(), bearer).Json()["status"], 1);

  peer.reset();  // the database server is gone: connections are refused, pooled ones are lost

  const std::string down = "服务器内部错误，请稍后再试";
  // More sign-ins with the right password than any throttle lets through: none counts as a guess.
  for (int i = 0; i < 25; ++i) {
    r = server.Post("/api/checklogin", signin);
    ASSERT_EQ(r.status, 503) << i << " " << r.body;
    ASSERT_EQ(r.Json()["msg"], down) << i;
  }
  r = server.Post("/api/checklogin", {{"username", "admin"}, {"password", "wrong"}, {"deviceid", "pc"}});
  EXPECT_EQ(r.status, 503) << r.body;
  struct Case {
    const char* what;
    std::string method, path;
    json body;
    std::map<std::string, std::string> headers;
  } cases[] = {
      {"token check", "POST", "/api/checktoken", json::object(), bearer},
      {"signed-in request", "POST", "/api/set/getgrouplist", json::object(), bearer},
      {"share passcode", "POST", "/api/checksharepasscode",
       {{"shareid", "abc"}, {"passcode", "1234"}, {"browsertoken", "b"}}, {}},
  };
  for (const auto& c : cases) {
    r = server.Request(c.method, c.path, c.body.dump(), [&] {
      auto h = c.headers;
      h["Content-Type"] = "application/json";
      return h;
    }());
    EXPECT_EQ(r.status, 503) << c.what << ": " << r.body;
    EXPECT_EQ(r.Json()["msg"], down) << c.what << ": " << r.body;
  }
  r = server.Request("PROPFIND", "/webdav/", "", [] {
    auto h = kBasicAdminSecret;
    h["Depth"] = "0";
    return h;
  }());
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_FALSE(r.HasHeader("WWW-Authenticate"));

  server.Stop();  // the orderly stop writes out the logger's queue
  const std::string log = ReadFile(server.home() / "logs/log.log");
  EXPECT_EQ(Count(log, "认证失败"), 0) << log;
}

// Each failed credential writes one line: the address, the kind and what the client named.
TEST(CredentialLog, EachFailureIsOneLine) {
  DravoServer server({.install = true});  // admin / admin123
  auto post = [&](const std::string& path, const json& body) { return server.Post(path, body).Json(); };
  EXPECT_EQ(post("/api/checklogin", {{"username", "admin"}, {"password", "nope"}, {"deviceid", "pc"}})["msg"], "密码错误");
  EXPECT_EQ(post("/api/checklogin", {{"username", "no\"body"}, {"password", "x"}, {"deviceid", "pc"}})["msg"],
            "用户名不存在或禁用");
  EXPECT_EQ(post("/api/checksharepasscode", {{"shareid", "s1"}, {"passcode", "0000"}, {"browsertoken", "b"}})["msg"],
            "密码错误或信息不存在");
  EXPECT_EQ(server.Request("PROPFIND", "/webdav/", "", kBasicAdminSecret).status, 401);
  // A right password writes nothing.
  EXPECT_EQ(post("/api/checklogin", {{"username", "admin"}, {"password", utils::Md5("admin123")}, {"deviceid", "pc"}})["status"], 1);

  server.Stop();
  const std::string log = ReadFile(server.home() / "logs/log.log");
  EXPECT_EQ(Count(log, "认证失败"), 4) << log;
  for (const std::string line : {"认证失败 ip=127.0.0.1 kind=signin who=\"admin\"",
                                 "认证失败 ip=127.0.0.1 kind=signin who=\"no\\\"body\"",
                                 "认证失败 ip=127.0.0.1 kind=passcode who=\"s1\"",
                                 "认证失败 ip=127.0.0.1 kind=webdav who=\"admin\""})
    EXPECT_EQ(Count(log, line + "\r\n"), 1) << line << "\n" << log;
}

// A chunk that the disk has no room for answers 507 "存储空间不足", not a failure with a success
// status, and the log names the file.
TEST(FullDisk, ChunkWriteIsNamed) {
  DravoServer server({.install = true});
  auto probe = utils::RunProgram({"unshare", "-m", "true"}, std::chrono::seconds(10));
  if (probe.exit_code != 0) GTEST_SKIP() << "no mount namespace here: " << probe.err;
  server.Stop();
  const std::string tmp = (server.home() / "tmp").string();
  std::filesystem::create_directories(tmp);
  // The staging folder on a disk of 64 KiB, for this server alone.
  server.SetLauncher({"unshare", "-m", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs '" + tmp + "' && exec \"$0\""});
  server.Restart();
  const std::string body(1 << 20, 'x');
  const std::string name = "big.bin";
  const std::string target = "/api/file/putfilechunk?hash=" + std::string(40, 'a') + "&filename=" + name +
                             "&p_file_id=root&driveid=1&savename=0&len=" + std::to_string(body.size()) +
                             "&md5name=" + utils::Md5(name);
  auto r = server.Request("PUT", target, body, {{"Authorization", "Bearer " + server.AdminToken()}});
  EXPECT_EQ(r.status, 507) << r.body;
  EXPECT_EQ(r.Json()["msg"], "存储空间不足") << r.body;
  server.Stop();
  const std::string log = ReadFile(server.home() / "logs/error.log");
  EXPECT_NE(log.find("存储空间不足: " + tmp), std::string::npos) << log;
  EXPECT_NE(log.find(std::strerror(ENOSPC)), std::string::npos) << log;
}

}  // namespace
}  // namespace dravo::test
