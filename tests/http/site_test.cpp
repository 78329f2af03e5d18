// A site's own folder and settings: a program folder copied elsewhere keeps working, the settings
// file is completed at every start and refused with the key and line of a mistake, a database the
// server cannot write stops the start, and an unreachable cache store is named.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

#include <yaml-cpp/yaml.h>

#include "support/server_fixture.h"
#include "utils/subprocess.h"
#include "utils/utils.h"

namespace dravo::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kDravo = std::string(DRAVO_BINARY_DIR) + "/dravo";

std::string Sql(const fs::path& home, const std::string& sql) {
  auto r = utils::RunProgram({"sqlite3", "-cmd", ".timeout 20000", (home / "data/dravo.db").string(), sql},
                             std::chrono::seconds(30));
  if (r.exit_code != 0) throw std::runtime_error("sqlite3: " + r.err);
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

std::string B64Url(const unsigned char* p, size_t n) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    unsigned v = p[i] << 16 | (i + 1 < n ? p[i + 1] << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
    out.push_back(t[v >> 18 & 63]);
    out.push_back(t[v >> 12 & 63]);
    if (i + 1 < n) out.push_back(t[v >> 6 & 63]);
    if (i + 2 < n) out.push_back(t[v & 63]);
  }
  return out;
}

// "/getfile/ID/NAME" signed with the site's key for 900 seconds.
std::string SignedLink(const std::string& key, const std::string& path) {
  const long long expires =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      900;
  const std::string data = path + ":" + std::to_string(expires);
  unsigned char md[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return path + "?expires=" + std::to_string(expires) + "&sign=" + B64Url(md, len);
}

// Signs in as the installation's administrator through the sign-in route.
std::string SignIn(const DravoServer& s) {
  json r = s.Post("/api/checklogin", {{"username", "admin"}, {"password", utils::Md5s("admin123")},
                                      {"deviceid", "site-test"}, {"devicearch", "linux"}, {"devicename", "pc"}})
               .Json();
  if (!r.contains("token")) throw std::runtime_error("sign-in: " + r.dump() + "\n" + s.Output());
  return r["token"];
}

// Uploads `content` as `name` into the root of drive 1 through the chunked upload road.
json Upload(const DravoServer& s, const std::string& token, const std::string& name, const std::string& content) {
  const std::map<std::string, std::string> auth{{"Authorization", "Bearer " + token}};
  const std::string hash = utils::Sha1s(content);
  json start = s.Post("/api/file/create", {{"type", "file"}, {"name", name}, {"driveid", "1"}, {"p_file_id", "root"},
                                           {"filehash", hash}, {"filesize", std::to_string(content.size())}},
                      auth)
                   .Json();
  if (start["status"] != 2) return start;
  s.Request("PUT",
            "/api/file/putfilechunk?hash=" + hash + "&filename=" + name + "&p_file_id=root&driveid=1&savename=0&len=" +
                std::to_string(content.size()) + "&md5name=" + utils::Md5s(name),
            content, auth);
  return s.Post("/api/file/complateuploadv2", {{"hash", hash}, {"filename", name},
                                               {"filesize", std::to_string(content.size())}, {"p_file_id", "root"},
                                               {"driveid", "1"}},
                auth)
      .Json();
}

void CopyTree(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing);
}

void RemoveContents(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
}

// The program folder copied elsewhere and the original removed, as a site is moved: its files
// download, new uploads land in the copy, and no folder of the old place comes back.
TEST(SiteTest, CopiedProgramFolderIsAWorkingSite) {
  DravoServer first({.install = true});
  const std::string token = SignIn(first);
  json up = Upload(first, token, "kept.txt", "bytes kept across the move");
  ASSERT_EQ(up["status"], 1) << up;
  const std::string fileid = up["fileid"];
  EXPECT_EQ(Sql(first.home(), "select path from dravo_ploy where id=1"), "files");
  const YAML::Node cfg = YAML::LoadFile((first.home() / "conf/config.yaml").string());
  for (const char* key : {"tmppath", "thumbpath", "librarypath"}) EXPECT_EQ(cfg[key].as<std::string>(), key == std::string("tmppath") ? "tmp" : key == std::string("thumbpath") ? "thumb" : "library");
  first.Stop();

  DravoServer moved;
  moved.Stop();
  RemoveContents(moved.home());
  CopyTree(first.home(), moved.home());
  RemoveContents(first.home());
  // The copy keeps the site's own key; the fixture signs links with the one it wrote.
  const std::string key = YAML::LoadFile((moved.home() / "conf/config.yaml").string())["passwordkey"].as<std::string>();
  moved.Restart();

  auto got = moved.Get(SignedLink(key, "/getfile/" + fileid + "/kept.txt"));
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "bytes kept across the move");
  json again = Upload(moved, SignIn(moved), "new.txt", "after the move");
  ASSERT_EQ(again["status"], 1) << again;
  EXPECT_EQ(ReadFile(moved.home() / "files/1/new.txt"), "after the move");
  EXPECT_TRUE(fs::is_empty(first.home())) << "the old folder was written to";
}

// An earlier version's absolute paths of the program's own folders are stored relative at the
// next start, in the settings and in the default policy's row.
TEST(SiteTest, AbsoluteDefaultsOfAnEarlierVersionTurnRelative) {
  DravoServer s({.install = true});
  s.Stop();
  Sql(s.home(), "update dravo_ploy set path='" + (s.home() / "files").string() + "' where id=1");
  std::string text = ReadFile(s.home() / "conf/config.yaml");
  text = std::regex_replace(text, std::regex("tmppath: tmp"), "tmppath: " + (s.home() / "tmp").string());
  WriteFile(s.home() / "conf/config.yaml", text);
  s.Restart();
  EXPECT_EQ(Sql(s.home(), "select path from dravo_ploy where id=1"), "files");
  EXPECT_EQ(YAML::LoadFile((s.home() / "conf/config.yaml").string())["tmppath"].as<std::string>(), "tmp");
}

// A settings file that a person wrote with only the port gets every key at the start, the secret
// among them, and the site can be installed and signed into; a second start keeps the secret.
TEST(SiteTest, SettingsFileWithOnlyThePortIsCompleted) {
  DravoServer s;
  s.Stop();
  WriteFile(s.home() / "conf/config.yaml", "port: \"0\"\n");
  s.Restart();
  const YAML::Node cfg = YAML::LoadFile((s.home() / "conf/config.yaml").string());
  const std::string key = cfg["passwordkey"].as<std::string>();
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{40}"))) << key;
  EXPECT_EQ(cfg["port"].as<std::string>(), "0");
  EXPECT_TRUE(cfg["trusted_proxies"].IsSequence());
  EXPECT_EQ(cfg["max_connections"].as<int>(), 2048);
  EXPECT_EQ(cfg["per_address"].as<int>(), 128);
  EXPECT_EQ(cfg["webdav"]["maxlocks"].as<int>(), 5000);
  EXPECT_EQ(cfg["webdav"]["locktimeout"].as<int>(), 3600);
  EXPECT_EQ(cfg["update"]["url"].as<std::string>(), "https://update.dravonet.com");
  EXPECT_TRUE(cfg["token_expire"].IsDefined() && cfg["smtp"]["host"].IsDefined() && cfg["ldap"]["attributes"].IsMap());
  ASSERT_EQ(s.Install().Json()["status"], 1);
  EXPECT_FALSE(SignIn(s).empty());
  s.Restart();
  EXPECT_EQ(YAML::LoadFile((s.home() / "conf/config.yaml").string())["passwordkey"].as<std::string>(), key);
  EXPECT_FALSE(SignIn(s).empty());
}

utils::RunResult RunDravo(const fs::path& home) {
  return utils::RunProgram({"env", "DRAVO_HOME=" + home.string(), "DRAVO_LISTEN_HOST=127.0.0.1", kDravo},
                           std::chrono::seconds(60));
}

// Mistakes in a hand-edited file stop the start with the key and its line, on standard error and
// in logs/error.log; a single proxy address reads as a list of one.
TEST(SiteTest, MistakesInTheSettingsFileNameTheKeyAndLine) {
  struct Case {
    const char* what;
    std::string yaml;
    std::string says;
  } cases[] = {
      {"a pasted second block", "port: \"0\"\ndomain:\n  title: mine\ndomain:\n  url: https://x.example\n",
       "重复的键 domain (第 4 行)，第 2 行已有"},
      {"a duplicated key inside a section", "port: \"0\"\nsmtp:\n  host: a\n  host: b\n", "重复的键 smtp.host (第 4 行)"},
      {"a word for a number", "port: \"0\"\ntoken_expire: many\n", "键 token_expire (第 2 行) 的值类型不对"},
      {"a text for a section", "port: \"0\"\nmysql: just-text\n", "键 mysql (第 2 行) 的值类型不对"},
      {"a broken line", "port: \"0\"\nchat: [open\n", "第 "},
  };
  for (const auto& c : cases) {
    TempDir home;
    fs::create_directories(home.path() / "conf");
    WriteFile(home.path() / "conf/config.yaml", c.yaml);
    auto r = RunDravo(home.path());
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_NE(r.err.find("解析配置文件失败"), std::string::npos) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
    const fs::path log = home.path() / "logs/error.log";
    ASSERT_TRUE(fs::exists(log)) << c.what;
    EXPECT_NE(ReadFile(log).find(c.says), std::string::npos) << c.what;
  }
  DravoServer single({.config_yaml = "trusted_proxies: 127.0.0.1\n"});
  EXPECT_EQ(single.Get("/api/checktoken").status, 200);
}

// A data folder the server cannot write (a read-only mount) stops the start, naming the folder,
// with status 1 and the message in logs/error.log.
TEST(SiteTest, ReadOnlyDatabaseFolderStopsTheStart) {
  DravoServer s({.install = true});
  s.Stop();
  const fs::path data = s.home() / "data";
  const std::string script = "mount --bind '" + data.string() + "' '" + data.string() + "' && mount -o remount,ro,bind '" +
                             data.string() + "' '" + data.string() + "' && exec env DRAVO_HOME='" + s.home().string() +
                             "' DRAVO_LISTEN_HOST=127.0.0.1 '" + kDravo + "'";
  auto probe = utils::RunProgram({"unshare", "-m", "true"}, std::chrono::seconds(10));
  if (probe.exit_code != 0) GTEST_SKIP() << "no mount namespace here: " << probe.err;
  fs::remove(s.home() / "logs/error.log");
  auto r = utils::RunProgram({"unshare", "-m", "sh", "-c", script}, std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // One message, naming the folder and the cause.
  const std::string said = "数据库目录不可写: " + data.string() + ": " + std::strerror(EROFS);
  EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("系统启动成功"), std::string::npos) << r.out;
  const std::string log = ReadFile(s.home() / "logs/error.log");
  EXPECT_NE(log.find(said), std::string::npos) << log;
  std::size_t errors = 0;
  for (std::size_t at = log.find("[Error]"); at != std::string::npos; at = log.find("[Error]", at + 1)) ++errors;
  EXPECT_EQ(errors, 1u) << log;
}

// A start that fails after the settings are read (the port taken, a proxy entry that is no
// address, a database server that cannot be reached) says why in logs/error.log as well as on
// standard error, and ends with status 1.
TEST(SiteTest, StartupFailuresReachTheLog) {
  const int taken = FreePort();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(taken));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  const std::string closed = std::to_string(FreePort());
  struct Case {
    const char* what;
    std::string yaml;
    bool installed;
    std::string says;
  } cases[] = {
      {"the port is taken", "port: \"" + std::to_string(taken) + "\"\n", false, "listen tcp 127.0.0.1:" + std::to_string(taken)},
      {"a proxy entry that is no address", "port: \"0\"\ntrusted_proxies: [\"proxy.example\"]\n", false,
       "trusted_proxies: not an address or CIDR range: proxy.example"},
      {"the database server cannot be reached",
       "port: \"0\"\npasswordkey: k\nsqltype: mysql\nmysql:\n  host: 127.0.0.1\n  port: \"" + closed +
           "\"\n  user: dravo\n  password: hunter2-secret\n  name: site\n",
       true, "初始化数据库失败"},
  };
  for (const auto& c : cases) {
    TempDir home;
    fs::create_directories(home.path() / "conf");
    WriteFile(home.path() / "conf/config.yaml", c.yaml);
    if (c.installed) WriteFile(home.path() / "conf/install.lock", "删除该文件系统将初始化");
    auto r = RunDravo(home.path());
    EXPECT_EQ(r.exit_code, 1) << c.what << ": " << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
    const std::string log = ReadFile(home.path() / "logs/error.log");
    EXPECT_NE(log.find(c.says), std::string::npos) << c.what << ": " << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << c.what;
  }
  ::close(fd);
}

// A Redis server that cannot be reached is refused at installation with its address and cause;
// one that goes away later is named at every start, and the server serves all the same.
TEST(SiteTest, UnreachableCacheStoreIsNamed) {
  const int closed = FreePort();
  const std::string address = "127.0.0.1:" + std::to_string(closed);
  const std::string named = "缓存服务器无法连接 " + address;
  {
    DravoServer s;
    json r = s.Post("/api/confirminstall", {{"domaintitle", "T"}, {"sqltype", "sqlite"}, {"cachetype", "redis"},
                                            {"redishost", address}, {"adminname", "admin"}, {"adminpassword", "admin123"}})
                 .Json();
    EXPECT_EQ(r.value("msg", "").rfind("初始化参数失败：" + named, 0), 0u) << r;
    EXPECT_FALSE(fs::exists(s.home() / "conf/install.lock"));
  }
  DravoServer s({.install = true});
  s.Stop();
  YAML::Node cfg = YAML::LoadFile((s.home() / "conf/config.yaml").string());
  cfg["cachetype"] = "redis";
  cfg["redis"]["host"] = address;
  YAML::Emitter out;
  out << cfg;
  WriteFile(s.home() / "conf/config.yaml", out.c_str());
  fs::remove(s.home() / "logs/error.log");
  s.Restart();
  EXPECT_NE(s.Output().find(named), std::string::npos);
  EXPECT_EQ(s.Get("/api/checktoken").status, 200);
  s.Stop();  // the orderly stop writes out the logger's queue
  EXPECT_NE(ReadFile(s.home() / "logs/error.log").find(named), std::string::npos);
}

}  // namespace
}  // namespace dravo::test
