// Real WebDAV clients on an S3 drive (moto): litmus, rclone and cadaver.
#include <fstream>
#include <regex>

#include "fixture.h"
#include "support/moto_bucket.h"
#include "utils/subprocess.h"
#include "utils/utils.h"

namespace dravo::test::webdav {
namespace {

class StoreClientsTest : public DavTest {
 protected:
  void SetUp() override {
    DavTest::SetUp();
    if (IsSkipped()) return;
    std::string why;
    if (!s3_.Open("davclients", why)) GTEST_SKIP() << why;
    Sql(s3_.PloySql(2, "s3root"));
    Sql(MotoBucket::DrivesSql(2, {{2, 1, "bucket", 1LL << 34}}));
    Add({.file_id = "d1", .parent = "root", .name = "dav", .type = "folder", .path = "/dav", .drive = 2});
    AddAccount(1, 1, 2, "/dav", "clientpass", "d1");
  }
  std::string Url() const { return server_->base() + "/webdav/"; }
  // Runs a client program; skips the test when it is not installed.
  utils::RunResult Run(const std::vector<std::string>& argv, const std::string& input = "",
                       std::chrono::seconds limit = std::chrono::seconds(300)) {
    return utils::RunProgram(argv, limit, input);
  }
  bool Have(const std::string& program) {
    return utils::RunProgram({"sh", "-c", "command -v " + program}, std::chrono::seconds(10)).exit_code == 0;
  }
  MotoBucket s3_;
  TempDir scratch_;
};

// litmus' results in order: (test name, "pass", "FAIL", "SKIPPED" or "WARNING").
std::vector<std::pair<std::string, std::string>> LitmusResults(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> r;
  std::regex line(R"(\d+\.\s+(\S+?)\.*\s+(pass|FAIL|SKIPPED))");
  std::istringstream in(out);
  std::string l;
  while (std::getline(in, l)) {
    std::smatch m;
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

// litmus on an S3 drive. The failures are by design: GET answers with a redirect to the store
// (put_get twice), MKCOL of a folder that is there answers 201 (mkcol_again), no dead properties
// can be stored (propset, propmanyns and the propget after it, owner_modify twice), and there are
// no shared locks (lock_shared).
TEST_F(StoreClientsTest, Litmus) {
  if (!Have("litmus")) GTEST_SKIP() << "litmus is not installed";
  auto r = utils::RunProgram({"env", "-C", scratch_.path().string(), "TESTS=basic copymove props locks http", "litmus",
                              "-k", Url(), "admin", "clientpass"},
                             std::chrono::seconds(600));
  const auto results = LitmusResults(r.out);
  ASSERT_GT(results.size(), 90u) << r.out << r.err;
  std::vector<std::string> failed;
  for (const auto& [name, result] : results)
    if (result == "FAIL") failed.push_back(name);
  EXPECT_EQ(failed, (std::vector<std::string>{"put_get", "put_get_utf8_segment", "mkcol_again", "propset",
                                              "propmanyns", "propget", "owner_modify", "lock_shared", "owner_modify"}))
      << r.out;
  EXPECT_NE(r.out.find("<- summary for `copymove': of 13 tests run: 13 passed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("<- summary for `http': of 4 tests run: 4 passed"), std::string::npos) << r.out;
}

// rclone's webdav remote: mkdir, copy, check with download, moveto, deletefile, rcat, purge; the
// rows follow each step.
TEST_F(StoreClientsTest, Rclone) {
  if (!Have("rclone")) GTEST_SKIP() << "rclone is not installed";
  const auto obscured = Run({"rclone", "obscure", "clientpass"});
  ASSERT_EQ(obscured.exit_code, 0);
  std::string pass = obscured.out;
  while (!pass.empty() && (pass.back() == '\n' || pass.back() == '\r')) pass.pop_back();
  const auto conf = scratch_.path() / "rclone.conf";
  WriteFile(conf, "[dav]\ntype = webdav\nurl = " + Url() + "\nvendor = other\nuser = admin\npass = " + pass + "\n");
  auto rclone = [&](std::vector<std::string> args, const std::string& input = "") {
    std::vector<std::string> argv{"rclone", "--config", conf.string(), "--retries", "1", "--low-level-retries", "1"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto res = Run(argv, input);
    EXPECT_EQ(res.exit_code, 0) << args[0] << "\n" << res.out << res.err;
    return res;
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
  EXPECT_EQ(Rows("select size from dravo_files where path='/dav/made/moved.txt' and status=1").size(), 1u);
  rclone({"deletefile", "dav:made/moved.txt"});
  EXPECT_TRUE(Rows("select id from dravo_files where path='/dav/made/moved.txt' and status=1").empty());
  std::string piped(1 << 20, 'r');
  rclone({"rcat", "dav:made/piped.bin"}, piped);
  EXPECT_EQ(Rows("select size from dravo_files where path='/dav/made/piped.bin' and status=1")[0]["size"], 1 << 20);
  rclone({"purge", "dav:made"});
  EXPECT_TRUE(Rows("select id from dravo_files where path like '/dav/made%' and status=1").empty());
}

// cadaver, driven through its standard input with the credentials in ~/.netrc. It follows no
// redirect, so it reads no content from a store; the rest works.
TEST_F(StoreClientsTest, Cadaver) {
  if (!Have("cadaver")) GTEST_SKIP() << "cadaver is not installed";
  const auto home = scratch_.path() / "home";
  std::filesystem::create_directories(home);
  WriteFile(home / ".netrc", "machine 127.0.0.1\nlogin admin\npassword clientpass\n");
  std::filesystem::permissions(home / ".netrc", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto file = scratch_.path() / "up.txt";
  WriteFile(file, "cadaver upload");
  const std::string script = "mkcol box\nput " + file.string() + " box/up.txt\nls box\nmove box/up.txt box/down.txt\n"
                             "ls box\ndelete box/down.txt\nquit\n";
  auto r = utils::RunProgram({"env", "HOME=" + home.string(), "cadaver", Url()}, std::chrono::seconds(120), script);
  EXPECT_NE(r.out.find("up.txt"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("down.txt"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(Rows("select type from dravo_files where path='/dav/box' and status=1")[0]["type"], "folder");
  // The moved file was listed with its 14 bytes, then its delete removed it for good.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("down\\.txt\\s+14\\b"))) << r.out;
  EXPECT_TRUE(Rows("select id from dravo_files where name in ('up.txt','down.txt')").empty()) << r.out;
}

class LocalClientsTest : public StoreClientsTest {
 protected:
  void SetUp() override {
    DavTest::SetUp();
    if (IsSkipped()) return;
    Add({.file_id = "d1", .parent = "root", .name = "dav", .type = "folder", .path = "/dav"});
    AddAccount(1, 1, 1, "/dav", "clientpass", "d1");
  }
};

// litmus on a local drive. Failures by design: no dead properties (propset, propmanyns and the
// propget after it, owner_modify twice) and no shared locks (lock_shared); the entity tags of If
// headers are evaluated (fail_complex_cond_put passes).
TEST_F(LocalClientsTest, Litmus) {
  if (!Have("litmus")) GTEST_SKIP() << "litmus is not installed";
  auto r = utils::RunProgram({"env", "-C", scratch_.path().string(), "TESTS=basic copymove props locks http", "litmus",
                              "-k", Url(), "admin", "clientpass"},
                             std::chrono::seconds(600));
  const auto results = LitmusResults(r.out);
  ASSERT_GT(results.size(), 90u) << r.out << r.err;
  std::vector<std::string> failed;
  for (const auto& [name, result] : results)
    if (result == "FAIL") failed.push_back(name);
  EXPECT_EQ(failed, (std::vector<std::string>{"propset", "propmanyns", "propget", "owner_modify", "lock_shared",
                                              "owner_modify"}))
      << r.out;
  for (const char* suite : {"basic': of 16 tests run: 16 passed", "copymove': of 13 tests run: 13 passed",
                            "http': of 4 tests run: 4 passed"})
    EXPECT_NE(r.out.find(std::string("<- summary for `") + suite), std::string::npos) << suite << "\n" << r.out;
  ExpectRowsMatchDisk("after litmus");
}

// rclone on a local drive, with a 100 MiB rcat; the rows match the disk after the run.
TEST_F(LocalClientsTest, Rclone) {
  if (!Have("rclone")) GTEST_SKIP() << "rclone is not installed";
  const auto obscured = Run({"rclone", "obscure", "clientpass"});
  std::string pass = obscured.out;
  while (!pass.empty() && (pass.back() == '\n' || pass.back() == '\r')) pass.pop_back();
  const auto conf = scratch_.path() / "rclone.conf";
  WriteFile(conf, "[dav]\ntype = webdav\nurl = " + Url() + "\nvendor = other\nuser = admin\npass = " + pass + "\n");
  auto rclone = [&](std::vector<std::string> args, const std::string& input = "") {
    std::vector<std::string> argv{"rclone", "--config", conf.string(), "--retries", "1", "--low-level-retries", "1"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto res = Run(argv, input);
    EXPECT_EQ(res.exit_code, 0) << args[0] << "\n" << res.out << res.err;
  };
  const auto local = scratch_.path() / "local";
  std::filesystem::create_directories(local / "inner");
  WriteFile(local / "a.txt", "alpha");
  WriteFile(local / "inner" / "b.bin", std::string(300000, 'b'));
  rclone({"mkdir", "dav:made"});
  rclone({"copy", local.string(), "dav:made"});
  rclone({"check", "--download", local.string(), "dav:made"});
  rclone({"moveto", "dav:made/a.txt", "dav:made/moved.txt"});
  rclone({"deletefile", "dav:made/moved.txt"});
  rclone({"rcat", "dav:made/piped.bin"}, std::string(100u << 20, 'r'));
  EXPECT_EQ(std::filesystem::file_size(root_ / "dav/made/piped.bin"), 100u << 20);
  EXPECT_EQ(Rows("select size from dravo_files where path='/dav/made/piped.bin' and status=1")[0]["size"], 100 << 20);
  ExpectRowsMatchDisk("after rclone copy");
  rclone({"purge", "dav:made"});
  EXPECT_FALSE(std::filesystem::exists(root_ / "dav/made"));
  ExpectRowsMatchDisk("after rclone purge");
}

// cadaver on a local drive: ls, put, get, mkcol, move, delete.
TEST_F(LocalClientsTest, Cadaver) {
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
  EXPECT_EQ(ReadFile(back), "cadaver upload");
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "dav/box"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "dav/box/down.txt"));
  ExpectRowsMatchDisk("after cadaver");
}

}  // namespace
}  // namespace dravo::test::webdav
