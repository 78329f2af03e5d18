#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "settings/config.h"
#include "settings/cluster.h"
#include "settings/davlocks.h"
#include "settings/listen.h"
#include "settings/unknown_keys.h"
#include "support/support.h"
#include "utils/paths.h"

namespace utils = dravo::utils;
namespace settings = dravo::settings;
using dravo::test::ReadFile;
using dravo::test::TempDir;
using dravo::test::WriteFile;

namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::SetExeDir(home_.path());
    std::filesystem::create_directories(home_.path() / "conf");
  }
  void Write(const std::string& text) { WriteFile(home_.path() / "conf/config.yaml", text); }
  TempDir home_{"dravo-config"};
};

// An empty file reads as the per-read defaults only; booleans and other keys stay zero.
TEST_F(ConfigTest, EmptyFileReadsPerReadDefaults) {
  Write("");
  settings::Config c = settings::GetConfig();
  EXPECT_EQ(c.token_expire, 24);
  EXPECT_EQ(c.storage_path, "id");
  EXPECT_EQ(c.tmppath, (home_.path() / "tmp").string());
  EXPECT_EQ(c.thumbpath, (home_.path() / "thumb").string());
  EXPECT_EQ(c.librarypath, (home_.path() / "library").string());
  EXPECT_EQ(c.outputfmt, "Markdown");
  EXPECT_EQ(c.chat.gpt.model, "gpt-3.5-turbo-0301");
  EXPECT_EQ(c.chat.gpt.max_tokens, 512);
  EXPECT_EQ(c.thumb.libvips.path, "vips");
  EXPECT_EQ(c.thumb.libvips.exts, "svg,gif,png,jpg,jpeg,webp,tif,tiff,pdf,heic,heif,avif,raw");
  EXPECT_EQ(c.thumb.ffmpeg.path, "ffmpeg");
  EXPECT_EQ(c.thumb.ffmpeg.seek, "1");
  EXPECT_EQ(c.thumb.office.exts, "doc,docx,xls,xlsx,ppt,pptx,pdf,csv");
  EXPECT_TRUE(c.thumb.ffmpeg.exts.rfind("avi,mp4,m4v,", 0) == 0);
  EXPECT_EQ(c.onedrive.personal_login, "https://login.live.com");
  EXPECT_EQ(c.onedrive.global_login, "https://login.microsoftonline.com");
  EXPECT_EQ(c.onedrive.china_login, "https://login.chinacloudapi.cn");
  EXPECT_EQ(c.onedrive.graph, "https://graph.microsoft.com/v1.0");
  EXPECT_EQ(c.port, "");
  EXPECT_FALSE(c.devmode);
  EXPECT_EQ(c.aria2.timeout, "");
  EXPECT_TRUE(c.linklist.empty());
}

// Values are read with their types: numbers held as text stay text, 0 means unset for defaults,
// unknown keys are ignored.
TEST_F(ConfigTest, ReadsValuesAndIgnoresUnknownKeys) {
  Write(
      "port: 3030\n"
      "mysql: {port: 3306, host: db}\n"
      "token_expire: 0\n"
      "storage_path: ''\n"
      "leftover_of_old_version: 7\n"
      "ldap: {default: true, attributes: {emailkey: mail}}\n"
      "referer: {open: true, referers: [a.com, 'b.com:8080']}\n"
      "linklist: [{title: Home, uri: /}]\n"
      "chat: {type: 1, gpt: {temperature: 0.5}}\n"
      "thirdapp: {keyid: k1, ployid: 3}\n");
  settings::Config c = settings::GetConfig();
  EXPECT_EQ(c.port, "3030");
  EXPECT_EQ(c.mysql.port, "3306");
  EXPECT_EQ(c.mysql.host, "db");
  EXPECT_EQ(c.token_expire, 24);
  EXPECT_EQ(c.storage_path, "id");
  EXPECT_TRUE(c.ldap.default_);
  EXPECT_EQ(c.ldap.attributes.emailkey, "mail");
  EXPECT_EQ(c.referer.referers, (std::vector<std::string>{"a.com", "b.com:8080"}));
  ASSERT_EQ(c.linklist.size(), 1u);
  EXPECT_EQ(c.linklist[0].uri, "/");
  EXPECT_EQ(c.chat.type, 1);
  EXPECT_FLOAT_EQ(c.chat.gpt.temperature, 0.5f);
  EXPECT_EQ(c.thirdapp.keyid, "k1");
  EXPECT_EQ(c.thirdapp.ployid, 3);
}

// Writing emits every key in file order, drops unknown keys, and reads back to the same record.
TEST_F(ConfigTest, WriteEmitsEveryKeyInOrderAndRoundTrips) {
  Write("leftover: 1\npasswordkey: secret\n");
  settings::Config c = settings::GetConfig();
  c.linklist.push_back({"Docs", "https://x"});
  c.referer.referers = {"a.com"};
  c.chat.gpt.temperature = 0.7f;  // written as "0.7"
  c.smtp.port = "465";
  settings::SetConfig(c);

  const std::string text = ReadFile(home_.path() / "conf/config.yaml");
  YAML::Node root = YAML::Load(text);
  std::vector<std::string> keys;
  for (const auto& kv : root) keys.push_back(kv.first.as<std::string>());
  const std::vector<std::string> expected = {
      "mysql", "port", "trusted_proxies", "max_connections", "per_address", "webdav", "update", "cluster", "passwordkey", "auth_admin_user", "domain", "redis", "office", "smtp", "chat",
      "aria2", "reguser", "changepasstype", "timecycle", "sqltype", "cachetype", "version",
      "copyright", "linklist", "storage_path", "token_expire", "fee_sharing", "share_scale",
      "canbuyrongliang", "canbuyvip", "devmode", "thumbpath", "tmppath", "librarypath",
      "backgroundpath", "outputfmt", "thirdapp", "alipay", "wechatpay", "wechatlogin", "workwx",
      "yipay", "referer", "ldap", "thumb", "onedrive", "paygateways"};
  EXPECT_EQ(keys, expected);
  std::vector<std::string> third;
  for (const auto& kv : root["thirdapp"]) third.push_back(kv.first.as<std::string>());
  EXPECT_EQ(third, (std::vector<std::string>{"ployid", "title", "keyid", "keysecret", "addtime",
                                             "status", "leixing"}));
  EXPECT_TRUE(root["ldap"]["default"].IsDefined());
  EXPECT_TRUE(root["ldap"]["attributes"]["passwordkey"].IsDefined());
  EXPECT_TRUE(root["thumb"]["ffmpeg"]["transcode"].IsDefined());
  EXPECT_EQ(root["mysql"]["port"].as<std::string>(), "");
  EXPECT_EQ(root["chat"]["gpt"]["temperature"].as<std::string>(), "0.7");
  EXPECT_FALSE(root["leftover"].IsDefined());

  settings::Config back = settings::GetConfig();
  EXPECT_EQ(settings::SerializeConfig(back), text);
  EXPECT_EQ(back.passwordkey, "secret");
  EXPECT_EQ(back.smtp.port, "465");
  EXPECT_FLOAT_EQ(back.chat.gpt.temperature, 0.7f);
  EXPECT_EQ(back.token_expire, 24);  // the per-read default was written too
}

// The listener's settings take their defaults when absent, are read from the file, and survive a
// save through the record, which has no members for them, right after "port"; a save writes the
// defaults of those the file lacks, so that the file holds every key.
TEST_F(ConfigTest, ListenSettingsHaveDefaultsAndSurviveSaves) {
  Write("port: 3030\n");
  settings::ListenSettings l = settings::GetListenSettings();
  EXPECT_TRUE(l.trusted_proxies.empty());
  EXPECT_EQ(l.max_connections, 2048);
  EXPECT_EQ(l.per_address, 128);
  settings::UpdateConfig([](settings::Config& c) { c.copyright = "one"; });
  const YAML::Node saved = YAML::LoadFile((home_.path() / "conf/config.yaml").string());
  EXPECT_TRUE(saved["trusted_proxies"].IsSequence() && saved["trusted_proxies"].size() == 0);
  EXPECT_EQ(saved["max_connections"].as<int>(), 2048);
  EXPECT_EQ(saved["webdav"]["locktimeout"].as<int>(), 3600);
  EXPECT_EQ(saved["update"]["url"].as<std::string>(), settings::kUpdateUrlDefault);

  Write("per_address: 0\nport: 3030\ntrusted_proxies: [10.0.0.5, '192.168.0.0/16']\nmax_connections: 4096\n");
  settings::UpdateConfig([](settings::Config& c) { c.copyright = "two"; });
  const YAML::Node root = YAML::LoadFile((home_.path() / "conf/config.yaml").string());
  std::vector<std::string> keys;
  for (const auto& kv : root) keys.push_back(kv.first.as<std::string>());
  ASSERT_GE(keys.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 9),
            (std::vector<std::string>{"mysql", "port", "trusted_proxies", "max_connections", "per_address", "webdav",
                                      "update", "cluster", "passwordkey"}));
  EXPECT_EQ(root["copyright"].as<std::string>(), "two");
  l = settings::GetListenSettings();
  EXPECT_EQ(l.trusted_proxies, (std::vector<std::string>{"10.0.0.5", "192.168.0.0/16"}));
  EXPECT_EQ(l.max_connections, 4096);
  EXPECT_EQ(l.per_address, 128);

  // One address without brackets is a list of one.
  EXPECT_EQ(settings::ParseListenSettings("trusted_proxies: 10.0.0.5\n").trusted_proxies,
            (std::vector<std::string>{"10.0.0.5"}));
  for (const char* bad : {"trusted_proxies: [[a]]\n", "trusted_proxies: {a: b}\n", "max_connections: -1\n",
                          "per_address: many\n", "[1, 2]\n"})
    EXPECT_THROW(settings::ParseListenSettings(bad), settings::ConfigError) << bad;
}

// The WebDAV lock bounds take their defaults when absent (or 0), are read from the file's
// "webdav" section, and survive a save through the record, which has no members for them.
TEST_F(ConfigTest, DavLockSettingsHaveDefaultsAndSurviveSaves) {
  Write("port: 3030\n");
  settings::DavLockSettings d = settings::GetDavLockSettings();
  EXPECT_EQ(d.maxlocks, 5000);
  EXPECT_EQ(d.locktimeout, 3600);
  Write("port: 3030\nwebdav:\n  maxlocks: 3\n  locktimeout: 0\n");
  settings::UpdateConfig([](settings::Config& c) { c.copyright = "one"; });
  EXPECT_EQ(YAML::LoadFile((home_.path() / "conf/config.yaml").string())["copyright"].as<std::string>(), "one");
  d = settings::GetDavLockSettings();
  EXPECT_EQ(d.maxlocks, 3);
  EXPECT_EQ(d.locktimeout, 3600);
  for (const char* bad : {"webdav: 5\n", "webdav:\n  maxlocks: -1\n", "webdav:\n  locktimeout: long\n"})
    EXPECT_THROW(settings::ParseDavLockSettings(bad), settings::ConfigError) << bad;
}

// "cluster" is off unless the file says true, survives a save, and is refused on a site whose
// records or cache live in one process (SQLite, the in-process cache).
TEST_F(ConfigTest, ClusterSettingIsOffByDefaultAndNeedsSharedEngines) {
  Write("port: 3030\n");
  EXPECT_FALSE(settings::GetClusterSettings().cluster);
  Write("port: 3030\ncluster: true\n");
  settings::UpdateConfig([](settings::Config& c) { c.copyright = "one"; });
  EXPECT_TRUE(settings::GetClusterSettings().cluster);
  EXPECT_TRUE(YAML::LoadFile((home_.path() / "conf/config.yaml").string())["cluster"].as<bool>());
  EXPECT_THROW(settings::ParseClusterSettings("cluster: maybe\n"), settings::ConfigError);
  EXPECT_EQ(settings::ClusterRefusal("mysql", "redis"), "");
  EXPECT_EQ(settings::ClusterRefusal("sqlite", "redis"),
            "集群模式 (cluster: true) 需要 MySQL/MariaDB 数据库 (sqltype: mysql) 和 Redis 缓存 (cachetype: redis): "
            "本服务器的设置是 sqltype: sqlite, cachetype: redis");
  EXPECT_NE(settings::ClusterRefusal("mysql", "memery"), "");
}

// The file holds secrets: it is written owner-only, through a rename, leaving no temporary file.
TEST_F(ConfigTest, WriteIsPrivateAndAtomic) {
  Write("port: \"1\"\n");
  settings::Config c = settings::GetConfig();
  settings::SetConfig(c);
  struct stat st {};
  ASSERT_EQ(::stat((home_.path() / "conf/config.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(home_.path() / "conf")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);

  // Readers racing a writer always see a whole file.
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread reader([&] {
    while (!stop) {
      try {
        if (settings::GetConfig().port != "1") ++failures;
      } catch (const settings::ConfigError&) {
        ++failures;
      }
    }
  });
  for (int i = 0; i < 50; ++i) settings::SetConfig(c);
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
}

// A missing or malformed file is reported as ConfigError with the system's message, not an exit.
TEST_F(ConfigTest, ReadFailuresThrowConfigError) {
  struct Case {
    const char* content;  // nullptr: no file
    const char* message;
    const char* detail;   // where the parse failed
  } cases[] = {
      {nullptr, "获取配置文件失败", "conf/config.yaml: No such file or directory"},
      {"port: [unclosed\n", "解析配置文件失败", "第 2 行: "},
      {"token_expire: many\n", "解析配置文件失败", "键 token_expire (第 1 行) 的值类型不对"},
      {"port: 1\nldap:\n  attributes:\n    emailkey: [a]\n", "解析配置文件失败",
       "键 ldap.attributes.emailkey (第 4 行) 的值类型不对"},
      {"devmode: maybe\n", "解析配置文件失败", "键 devmode (第 1 行)"},
      {"mysql: just-text\n", "解析配置文件失败", "键 mysql (第 1 行)"},
      {"port: 1\nport: 2\n", "解析配置文件失败", "重复的键 port (第 2 行)，第 1 行已有"},
  };
  for (const auto& tc : cases) {
    std::filesystem::remove(home_.path() / "conf/config.yaml");
    if (tc.content) Write(tc.content);
    try {
      settings::GetConfig();
      ADD_FAILURE() << "no error for " << (tc.content ? tc.content : "(missing)");
    } catch (const settings::ConfigError& e) {
      EXPECT_STREQ(e.what(), tc.message);
      EXPECT_NE(e.detail().find(tc.detail), std::string::npos) << e.detail();
    }
  }
}

// Keys that no part of the server reads are named with their line, nested ones by their dotted
// name; the keys a save writes (the listener's among them) and the contents of lists are not.
TEST_F(ConfigTest, UnknownKeysAreNamed) {
  const std::string text =
      "port: \"3030\"\n"
      "trusted_proxy: [127.0.0.1]\n"
      "trusted_proxies: [127.0.0.1]\n"
      "domain:\n"
      "  url: https://d.example\n"
      "  ulr: https://d.example\n"
      "webdav:\n"
      "  maxlocks: 5\n"
      "linklist:\n"
      "  - {name: a, anything: b}\n"
      "nonsense:\n"
      "  deep: 1\n";
  const auto unknown = settings::UnknownConfigKeys(text);
  std::vector<std::pair<std::string, int>> got;
  for (const auto& k : unknown) got.emplace_back(k.key, k.line);
  const std::vector<std::pair<std::string, int>> want = {{"trusted_proxy", 2}, {"domain.ulr", 6}, {"nonsense", 11}};
  EXPECT_EQ(got, want);
  // A file the server wrote itself has none.
  settings::Config cfg;
  cfg.port = "1";
  settings::SetConfig(cfg);
  EXPECT_TRUE(settings::UnknownConfigKeys().empty());
}

// The program's own folders are stored relative to the program folder and read as absolute
// paths beneath it; any other place stays as it is.
TEST_F(ConfigTest, ProgramFoldersAreStoredRelative) {
  const std::string home = home_.path().string();
  struct Case {
    std::string path, stored;
  } cases[] = {
      {home + "/files", "files"},
      {home + "/data/../library/x", "library/x"},
      {home, home},
      {home + "-other/files", home + "-other/files"},
      {"/srv/dravo/files", "/srv/dravo/files"},
      {"files", "files"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::ProgramRelative(c.path), c.stored) << c.path;
  EXPECT_EQ(utils::ProgramPath("files").string(), home + "/files");
  EXPECT_EQ(utils::ProgramPath("./files").string(), home + "/files");
  EXPECT_EQ(utils::ProgramPath("/srv/x").string(), "/srv/x");
  EXPECT_EQ(utils::ProgramPath("").string(), "");

  Write("tmppath: " + home + "/tmp\nthumbpath: /srv/thumbs\n");
  settings::Config c = settings::GetConfig();
  EXPECT_EQ(c.tmppath, home + "/tmp");
  EXPECT_EQ(c.thumbpath, "/srv/thumbs");
  EXPECT_EQ(c.librarypath, home + "/library");
  settings::SetConfig(c);
  const YAML::Node root = YAML::LoadFile((home_.path() / "conf/config.yaml").string());
  EXPECT_EQ(root["tmppath"].as<std::string>(), "tmp");
  EXPECT_EQ(root["thumbpath"].as<std::string>(), "/srv/thumbs");
  EXPECT_EQ(root["librarypath"].as<std::string>(), "library");
  EXPECT_EQ(settings::GetConfig().tmppath, home + "/tmp");
  EXPECT_TRUE(settings::ConfigFileComplete());
}

// The one reader follows the file: a change written by hand and a save are both seen by the next
// read, and a copy read before keeps its values.
TEST_F(ConfigTest, ReaderFollowsTheFile) {
  Write("copyright: one\n");
  auto first = settings::FreshConfig();
  EXPECT_EQ(first->copyright, "one");
  Write("copyright: two\n");
  EXPECT_EQ(settings::FreshConfig()->copyright, "two");
  EXPECT_EQ(first->copyright, "one");

  settings::Config saved = settings::GetConfig();
  saved.copyright = "saved";
  settings::SetConfig(saved);
  EXPECT_EQ(settings::FreshConfig()->copyright, "saved");
}

}  // namespace

namespace {

// Sets the file's modification time `seconds` into the past.
void Age(const std::filesystem::path& file, int seconds) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// The fresh copy is shared while the file stays as it was, and every change shows at the next
// call, of FreshConfig and of GetConfig, which copies it: a rewrite in place (same size, new time),
// a save through SetConfig (a new file renamed over the old one), and a missing file, which throws.
TEST_F(ConfigTest, FreshCopyFollowsTheFile) {
  const auto file = home_.path() / "conf/config.yaml";
  Write("copyright: one\n");
  Age(file, 10);
  auto first = settings::FreshConfig();
  EXPECT_EQ(first->copyright, "one");
  EXPECT_EQ(settings::FreshConfig().get(), first.get());
  EXPECT_EQ(settings::GetConfig().copyright, "one");

  Write("copyright: two\n");
  Age(file, 5);  // same size and inode, another time: another file, and a copy that is kept
  EXPECT_EQ(settings::GetConfig().copyright, "two");
  EXPECT_EQ(settings::FreshConfig()->copyright, "two");
  Write("copyright: two\n");
  // Just written: parsed again on each call until its time stamp is a second old.
  EXPECT_NE(settings::FreshConfig().get(), settings::FreshConfig().get());
  Age(file, 10);
  auto aged = settings::FreshConfig();
  EXPECT_EQ(aged->copyright, "two");
  EXPECT_EQ(settings::FreshConfig().get(), aged.get());

  settings::Config saved = *aged;
  saved.copyright = "saved";
  settings::SetConfig(saved);
  EXPECT_EQ(settings::FreshConfig()->copyright, "saved");

  EXPECT_EQ(settings::GetConfig().copyright, "saved");

  std::filesystem::remove(file);
  EXPECT_THROW(settings::FreshConfig(), settings::ConfigError);
  EXPECT_THROW(settings::GetConfig(), settings::ConfigError);
  Write("copyright: back\n");
  EXPECT_EQ(settings::GetConfig().copyright, "back");
  EXPECT_EQ(settings::FreshConfig()->copyright, "back");
}

}  // namespace
