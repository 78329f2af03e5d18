// Real WebDAV clients on every file system (local disk, S3 on moto, OneDrive on its stand-in):
// litmus, rclone and cadaver, one run each.
#include <regex>

#include "file_systems.h"

namespace dravo::test::webdav {
namespace {

// One account of the folder "/dav" (password "clientpass").
class ClientsTest : public FsTest {
 protected:
  void SetUp() override {
    FsTest::SetUp();
    if (IsSkipped()) return;
    LayFolder("d1", "root", "/dav");
    AddAccount(1, 1, Drive(), "/dav", "clientpass", "d1");
  }
  std::string Url() const { return server_->base() + "/webdav/"; }
  static bool Have(const std::string& program) {
    return utils::RunProgram({"sh", "-c", "command -v " + program}, std::chrono::seconds(10)).exit_code == 0;
  }
  TempDir scratch_;
};

// litmus' results in order: (test name, "pass", "FAIL" or "SKIPPED").
std::vector<std::pair<std::string, std::string>> LitmusResults(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> r;
  std::regex line(R"(\d+\.\s+(\S+?)\.*\s+(pass|FAIL|SKIPPED))");
  std::istringstream in(out);
  std::string l;
  while (std::getline(in, l)) {
    // Each line shows the test's name twice (progress, then result): the last match counts.
    std::string name, result;
    for (auto it = std::sregex_iterator(l.begin(), l.end(), line); it != std::sregex_iterator(); ++it) {
      name = (*it)[1];
      result = (*it)[2];
    }
    if (!name.empty()) r.emplace_back(name, result);
  }
  return r;
}

// litmus' basic, copymove, props, locks and http suites. The failures are by design: no dead
// properties can be stored (propset, propmanyns and the propget after it, owner_modify twice) and
// there are no shared locks (lock_shared); on a store GET answers with a redirect (put_get twice)
// and MKCOL of a folder that is there answers 201 (mkcol_again). On the disk the entity tags of
// If headers are evaluated (fail_complex_cond_put passes) and the rows match the disk after.
TEST_P(ClientsTest, Litmus) {
  if (!Have("litmus")) GTEST_SKIP() << "litmus is not installed";
  auto r = utils::RunProgram({"env", "-C", scratch_.path().string(), "TESTS=basic copymove props locks http", "litmus",
                              "-k", Url(), "admin", "clientpass"},
                             std::chrono::seconds(600));
  const auto results = LitmusResults(r.out);
  ASSERT_GT(results.size(), 90u) << r.out << r.err;
  std::vector<std::string> failed;
  for (const auto& [name, result] : results)
    if (result == "FAIL") failed.push_back(name);
  const std::vector<std::string> by_design{"propset", "propmanyns", "propget", "owner_modify", "lock_shared",
                                           "owner_modify"};
  const std::vector<std::string> on_a_store{"put_get",   "put_get_utf8_segment", "mkcol_again", "propset",
                                            "propmanyns", "propget", "owner_modify", "lock_shared", "owner_modify"};
  const PerFs<std::vector<std::string>> want{on_a_store, {{Fs::Local, by_design}}};
  EXPECT_EQ(failed, want(fs())) << r.out;
  const PerFs<std::vector<std::string>> passed{{"copymove': of 13 tests run: 13 passed", "http': of 4 tests run: 4 passed"},
                                               {{Fs::Local,
                                                 {"basic': of 16 tests run: 16 passed",
                                                  "copymove': of 13 tests run: 13 passed",
                                                  "http': of 4 tests run: 4 passed"}}}};
  for (const auto& suite : passed(fs()))
    EXPECT_NE(r.out.find("<- summary for `" + suite), std::string::npos) << suite << "\n" << r.out;
  ExpectRowsMatchContent("after litmus");
}

// rclone's webdav remote: mkdir, copy, check with download, moveto, deletefile, rcat, purge; the
// rows follow each step and match the content after it. The piped file is 100 MiB on the disk,
// 1 MiB on the stand-ins, which hold every object in memory.
TEST_P(ClientsTest, Rclone) {
  if (!Have("rclone")) GTEST_SKIP() << "rclone is not installed";
  const auto obscured = utils::RunProgram({"rclone", "obscure", "clientpass"}, std::chrono::seconds(60));
  ASSERT_EQ(obscured.exit_code, 0);
  std::string pass = obscured.out;
  while (!pass.empty() && (pass.back() == '\n' || pass.back() == '\r')) pass.pop_back();
  const auto conf = scratch_.path() / "rclone.conf";
  WriteFile(conf, "[dav]\ntype = webdav\nurl = " + Url() + "\nvendor = other\nuser = admin\npass = " + pass + "\n");
  auto rclone = [&](std::vector<std::string> args, const std::string& input = "") {
    std::vector<std::string> argv{"rclone", "--config", conf.string(), "--retries", "1", "--low-level-retries", "1"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto res = utils::RunProgram(argv, std::chrono::seconds(300), input);
    EXPECT_EQ(res.exit_code, 0) << args[0] << "\n" << res.out << res.err;
  };
  const auto local = scratch_.path() / "local";
  std::filesystem::create_directories(local / "inner");
  WriteFile(local / "a.txt", "alpha");
  WriteFile(local / "inner" / "b.bin", std::string(300000, 'b'));
  rclone({"mkdir", "dav:made"});
  EXPECT_EQ(Rows("select type from dravo_files where path='/dav/made' and status=1")[0]["type"], "folder");
  rclone({"copy", local.string(), "dav:made"});
  rclone({"check", "--download", local.string(), "dav:made"});
  EXPECT_EQ(Rows("select size from dravo_files where path='/dav/made/inner/b.bin' and status=1")[0]["size"], 300000);
  rclone({"moveto", "dav:made/a.txt", "dav:made/moved.txt"});
  EXPECT_TRUE(Rows("select id from dravo_files where path='/dav/made/a.txt' and status=1").empty());
  EXPECT_EQ(Content("/dav/made/moved.txt"), "alpha");
  rclone({"deletefile", "dav:made/moved.txt"});
  EXPECT_TRUE(Rows("select id from dravo_files where path='/dav/made/moved.txt' and status=1").empty());
  const std::size_t piped = PerFs<std::size_t>{1u << 20, {{Fs::Local, 100u << 20}}}(fs());
  rclone({"rcat", "dav:made/piped.bin"}, std::string(piped, 'r'));
  EXPECT_EQ(Rows("select size from dravo_files where path='/dav/made/piped.bin' and status=1")[0]["size"], piped);
  ExpectRowsMatchContent("after rclone copy");
  rclone({"purge", "dav:made"});
  EXPECT_TRUE(Rows("select id from dravo_files where path like '/dav/made%' and status=1").empty());
  EXPECT_FALSE(There(fs() == Fs::Local ? (root_ / "dav/made").string() : Place("/dav/made")));
  ExpectRowsMatchContent("after rclone purge");
}

// cadaver, driven through its standard input with the credentials in ~/.netrc: mkcol, put, ls,
// get, move, delete. It follows no redirect, so on a store its get reads nothing; the rest works.
TEST_P(ClientsTest, Cadaver) {
  if (!Have("cadaver")) GTEST_SKIP() << "cadaver is not installed";
  const auto home = scratch_.path() / "home";
  std::filesystem::create_directories(home);
  WriteFile(home / ".netrc", "machine 127.0.0.1\nlogin admin\npassword clientpass\n");
  std::filesystem::permissions(home / ".netrc", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto file = scratch_.path() / "up.txt";
  WriteFile(file, "cadaver upload");
  const auto back = scratch_.path() / "back.txt";
  const std::string script = "mkcol box\nput " + file.string() + " box/up.txt\nls box\nget box/up.txt " + back.string() +
                             "\nmove box/up.txt box/down.txt\nls box\ndelete box/down.txt\nquit\n";
  auto r = utils::RunProgram({"env", "HOME=" + home.string(), "cadaver", Url()}, std::chrono::seconds(120), script);
  EXPECT_NE(r.out.find("up.txt"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("down.txt"), std::string::npos) << r.out << r.err;
  // On a store the file cadaver writes for its get stays empty: it does not follow the redirect.
  const PerFs<std::string> got{"", {{Fs::Local, "cadaver upload"}}};
  EXPECT_EQ(std::filesystem::exists(back) ? ReadFile(back) : "<none>", got(fs()));
  EXPECT_EQ(Rows("select type from dravo_files where path='/dav/box' and status=1")[0]["type"], "folder");
  // The moved file was listed with its 14 bytes, then its delete removed it for good.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("down\\.txt\\s+14\\b"))) << r.out;
  EXPECT_TRUE(Rows("select id from dravo_files where name in ('up.txt','down.txt')").empty()) << r.out;
  ExpectRowsMatchContent("after cadaver");
}

INSTANTIATE_TEST_SUITE_P(webdav, ClientsTest, kFileSystems, FsName);

}  // namespace
}  // namespace dravo::test::webdav
