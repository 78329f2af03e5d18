// The command words of the executable: resetpass, unknown words and the service commands
// against a stand-in `systemctl`.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <openssl/evp.h>

#include "support/server_fixture.h"
#include "utils/password.h"
#include "utils/subprocess.h"

namespace dravo::test {
namespace {

const std::string kDravo = std::string(DRAVO_BINARY_DIR) + "/dravo";

utils::RunResult RunDravo(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> argv = {"env"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(kDravo);
  argv.insert(argv.end(), args.begin(), args.end());
  return utils::RunProgram(argv, std::chrono::seconds(60));
}

std::string Hex(const EVP_MD* md, const std::string& in) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), buf, &len, md, nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", buf[i]);
    out += b;
  }
  return out;
}

// The password that "resetpass" printed.
std::string PrintedPassword(const utils::RunResult& r) {
  const std::string head = "重置密码成功： ";
  auto at = r.out.find(head);
  return at == std::string::npos ? std::string() : r.out.substr(at + head.size(), 8);
}

// "resetpass" gives account 1 a new 8-character password that the stored form then matches;
// without an openable database it ends with "初始化数据库失败" and status 1.
TEST(CommandsTest, ResetPass) {
  DravoServer server({.install = true});
  ASSERT_FALSE(server.AdminToken().empty());  // a signed-in device of account 1
  server.Stop();
  auto r = RunDravo({"resetpass"}, {"DRAVO_HOME=" + server.home().string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string head = "重置密码成功： ";
  auto at = r.out.find(head);
  ASSERT_NE(at, std::string::npos) << r.out;
  std::string password = r.out.substr(at + head.size(), 8);
  EXPECT_EQ(r.out.substr(at + head.size() + 8, 1), "\n");
  auto stored = utils::RunProgram({"sqlite3", (server.home() / "data/dravo.db").string(),
                                   "select password from dravo_users where id=1"},
                                  std::chrono::seconds(10));
  // The new password is kept in the slow salted form only.
  EXPECT_EQ(utils::CheckPassword(Hex(EVP_md5(), password), stored.out.substr(0, stored.out.find('\n')), ""),
            utils::PasswordMatch::kRight);
  // The sign-ins made with the old password end: no device row of account 1 is left.
  auto devices = utils::RunProgram({"sqlite3", (server.home() / "data/dravo.db").string(),
                                    "select count(*) from dravo_device where uid=1"},
                                   std::chrono::seconds(10));
  EXPECT_EQ(devices.out, "0\n");

  TempDir empty;
  std::filesystem::create_directories(empty.path() / "conf");
  WriteFile(empty.path() / "conf/config.yaml", "port: \"1\"\npasswordkey: abc\nsqltype: nothing\n");
  auto fail = RunDravo({"resetpass"}, {"DRAVO_HOME=" + empty.str()});
  EXPECT_EQ(fail.exit_code, 1);
  EXPECT_NE(fail.err.find("初始化数据库失败"), std::string::npos) << fail.err;
}

// A locked-out administrator gets back in with "resetpass" alone, while the server runs on: the
// lock belonged to the password it replaced (the server's memory and the cache store alike).
TEST(CommandsTest, ResetPassLiftsTheAdministratorsLock) {
  DravoServer server({.install = true});
  auto sign_in = [&](const std::string& password) {
    return server
        .Post("/api/checklogin", {{"username", "admin"}, {"password", Hex(EVP_md5(), password)}, {"deviceid", "d1"},
                                  {"devicearch", "web"}, {"devicename", "t"}})
        .Json();
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sign_in("wrong")["msg"], "密码错误") << i;
  ASSERT_EQ(sign_in("admin123")["msg"], "尝试次数过多，请稍后再试");
  auto r = RunDravo({"resetpass"}, {"DRAVO_HOME=" + server.home().string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string password = PrintedPassword(r);
  ASSERT_EQ(password.size(), 8u) << r.out;
  EXPECT_EQ(sign_in(password)["status"], 1);
  // The new password's count starts afresh, and locks again as any other.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sign_in("wrong")["msg"], "密码错误") << i;
  EXPECT_EQ(sign_in(password)["msg"], "尝试次数过多，请稍后再试");
}

// Words are compared exactly: anything else prints the list of commands on standard error and
// fails (so that a script that typed a word wrong stops).
TEST(CommandsTest, UnknownWords) {
  TempDir home;
  for (const char* word : {"Install", "reset", "-v", "--help", "Version"}) {
    auto r = RunDravo({word}, {"DRAVO_HOME=" + home.str()});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("未知命令: ") + word + "\n可用命令: resetpass, install, start, stop, restart, uninstall\n");
  }
}

// "--version" and "version" print the version, "help" the commands; each ends with status 0,
// and none starts a server or writes a file in the program folder.
TEST(CommandsTest, VersionAndHelp) {
  TempDir home;
  for (const char* word : {"--version", "version"}) {
    auto r = RunDravo({word}, {"DRAVO_HOME=" + home.str()});
    EXPECT_EQ(r.exit_code, 0) << word << ": " << r.err;
    EXPECT_EQ(r.out, "Dravonet 2.6.1\n") << word;
    EXPECT_EQ(r.err, "") << word;
  }
  auto help = RunDravo({"help"}, {"DRAVO_HOME=" + home.str()});
  EXPECT_EQ(help.exit_code, 0) << help.err;
  EXPECT_EQ(help.err, "");
  for (const char* word : {"install", "start", "stop", "restart", "uninstall", "resetpass", "version", "help"})
    EXPECT_NE(help.out.find("  " + std::string(word) + " "), std::string::npos) << word << " in " << help.out;
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

// The service commands write and remove the unit file and drive `systemctl`; a failing call ends
// with its error on standard error and status 1.
TEST(CommandsTest, ServiceCommands) {
  TempDir dir;
  auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  auto calls = dir.path() / "calls.txt";
  WriteFile(bin / "systemctl", "#!/bin/sh\necho \"$@\" >> '" + calls.string() +
                                   "'\n[ \"$1\" = \"$FAIL_VERB\" ] && { echo \"boom\" >&2; exit 3; }\nexit 0\n");
  ::chmod((bin / "systemctl").c_str(), 0755);
  auto units = dir.path() / "units";
  const char* path = std::getenv("PATH");
  std::vector<std::string> env = {"PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin"),
                                  "DRAVO_SYSTEMD_DIR=" + units.string(), "DRAVO_HOME=" + dir.str()};

  auto install = RunDravo({"install"}, env);
  ASSERT_EQ(install.exit_code, 0) << install.err;
  std::string unit = ReadFile(units / "Dravonet.service");
  EXPECT_NE(unit.find("Description=Dravonet网盘工具"), std::string::npos) << unit;
  EXPECT_NE(unit.find("ExecStart=" + std::filesystem::canonical(kDravo).string() + "\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("WantedBy=multi-user.target"), std::string::npos);
  for (const char* word : {"start", "stop", "restart", "uninstall"}) {
    auto r = RunDravo({word}, env);
    EXPECT_EQ(r.exit_code, 0) << word << ": " << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(units / "Dravonet.service"));
  EXPECT_EQ(ReadFile(calls),
            "enable Dravonet.service\ndaemon-reload\nstart Dravonet.service\nstart Dravonet.service\n"
            "stop Dravonet.service\nrestart Dravonet.service\ndisable Dravonet.service\ndaemon-reload\n");

  env.push_back("FAIL_VERB=stop");
  auto failed = RunDravo({"stop"}, env);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.err.find("boom"), std::string::npos) << failed.err;
}

// The console road: a first start writes the configuration with a fresh secret, a second start
// keeps it; SIGTERM ends the server.
TEST(CommandsTest, FirstStartWritesConfiguration) {
  TempDir home;
  auto start = [&] {
    utils::Subprocess::Options o;
    o.env = {"DRAVO_HOME=" + home.str(), "DRAVO_LISTEN_HOST=127.0.0.1"};
    o.stdout_path = (home.path() / "out.txt").string();
    return utils::Subprocess::Start({kDravo}, o);
  };
  {
    auto child = start();  // listens on 3030 or fails there: only the file matters here
    // The file is made empty and then replaced whole by the written configuration.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ReadFile(home.path() / "conf/config.yaml").find("passwordkey: ") == std::string::npos &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    child->stop();
  }
  std::string first = ReadFile(home.path() / "conf/config.yaml");
  EXPECT_NE(first.find("\nport: 3030\n"), std::string::npos) << first;
  auto key_at = first.find("passwordkey: ");
  ASSERT_NE(key_at, std::string::npos);
  std::string key = first.substr(key_at + 13, 40);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  EXPECT_NE(first.find("token_expire: 24"), std::string::npos);
  EXPECT_NE(first.find("seek: 1\n"), std::string::npos) << first;
  EXPECT_NE(ReadFile(home.path() / "out.txt").find("Version:2.6.1"), std::string::npos);

  // A second start keeps the secret and serves; port 0 binds a free port, which it announces.
  std::string moved = first;
  moved.replace(moved.find("\nport: 3030\n"), 12, "\nport: 0\n");
  WriteFile(home.path() / "conf/config.yaml", moved);
  const auto out = home.path() / "out.txt";
  const auto from = std::filesystem::file_size(out);
  // The first start may have failed on port 3030: only what the second one logs counts.
  const std::string errors_before = ReadFile(home.path() / "logs/error.log");
  auto child = start();
  int port = WaitForAnnouncedPort(out, from, std::chrono::seconds(30), [&] { return child->running(); });
  ASSERT_GT(port, 0) << ReadFile(out);
  EXPECT_EQ(HttpRequest(port, "GET", "/").status, 200);
  EXPECT_EQ(child->stop(), 0);
  EXPECT_NE(ReadFile(home.path() / "conf/config.yaml").find("passwordkey: " + key), std::string::npos);
  // A stop is routine: it is noted in the info log and leaves the error log empty, so that an
  // alert on that file does not fire at every update.
  EXPECT_EQ(ReadFile(home.path() / "logs/error.log"), errors_before);
  EXPECT_NE(ReadFile(home.path() / "logs/info.log").find("pstop"), std::string::npos);
  EXPECT_NE(ReadFile(home.path() / "logs/info.log").find("服务已停止"), std::string::npos);
}

}  // namespace
}  // namespace dravo::test
