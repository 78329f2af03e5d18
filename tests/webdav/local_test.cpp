// WebDAV on a local drive, where it differs from the other file systems: the namespace is the
// folder on disk, which nothing leads out of, and which can hold what has no row.
#include <atomic>
#include <thread>

#include "fixture.h"
#include "utils/subprocess.h"

namespace dravo::test::webdav {
namespace {

class LocalDavTest : public DavTest {
 protected:
  void SetUp() override {
    DavTest::SetUp();
    if (IsSkipped()) return;
    Add({.file_id = "d1", .parent = "root", .name = "docs", .type = "folder", .path = "/docs"});
    Add({.file_id = "f1", .parent = "d1", .name = "a.txt", .type = "file", .path = "/docs/a.txt", .deep = 2,
         .size = 14});
    AddAccount(1, 1, 1, "", "toppass");
    AddAccount(2, 1, 1, "/docs", "docspass", "d1");
  }
  HttpReply D(const std::string& method, const std::string& target, const std::string& body = "",
              std::map<std::string, std::string> headers = {}, const std::string& password = "toppass") const {
    return Dav(method, target, "admin", password, body, std::move(headers));
  }
};

// No path leads out of the account's folder: ".." stops at its root and a link that points out
// is not there.
TEST_F(LocalDavTest, NothingOutsideTheRoot) {
  WriteFile(server_->home() / "outside.txt", "secret");
  std::filesystem::create_symlink(server_->home() / "outside.txt", root_ / "docs/link.txt");
  EXPECT_EQ(D("GET", "/webdav/docs/link.txt").status, 404);
  EXPECT_EQ(D("GET", "/webdav/../../outside.txt").status, 404);
  EXPECT_EQ(D("GET", "/webdav/docs/%2e%2e/%2e%2e/%2e%2e/outside.txt", "", {}, "docspass").status, 404);
  // A PUT there replaces the link itself, never what it points to.
  EXPECT_EQ(D("PUT", "/webdav/docs/link.txt", "x").status, 201);
  EXPECT_EQ(ReadFile(server_->home() / "outside.txt"), "secret");
}

// Rows and disk agree after any mix of locks on new names: locked and unlocked without a write,
// written under the lock, locked a second time (refused), or locked in a folder without a row.
TEST_F(LocalDavTest, LocksOnNewNamesKeepRowsAndDiskTogether) {
  const std::string exclusive =
      "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
      "<D:locktype><D:write/></D:locktype></D:lockinfo>";
  auto token_of = [](const HttpReply& r) {
    const std::string t = r.Header("Lock-Token");
    return t.size() > 2 ? t.substr(1, t.size() - 2) : std::string();
  };
  // The fixture's own file is laid without its true size; rows and disk are compared below.
  Sql("update dravo_files set size=" + std::to_string(std::filesystem::file_size(root_ / "docs/a.txt")) +
      " where path='/docs/a.txt'");
  // A folder on disk that has no row: what is locked in it gets no row either.
  std::filesystem::create_directories(root_ / "unindexed");
  constexpr int kNames = 300;
  std::vector<std::thread> clients;
  std::atomic<int> failures{0};
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      for (int i = c; i < kNames; i += 4) {
        const std::string name = "/webdav/" + std::string(i % 5 == 4 ? "unindexed" : "docs") + "/n" + std::to_string(i);
        auto first = D("LOCK", name, exclusive);
        if (first.status != 201) ++failures;
        // A second lock of the locked name is refused and makes nothing more.
        if (i % 5 == 1 && D("LOCK", name, exclusive).status != 423) ++failures;
        if (i % 5 == 2 && D("PUT", name, "written " + name, {{"If", "(<" + token_of(first) + ">)"}}).status != 204)
          ++failures;
        if (D("UNLOCK", name, "", {{"Lock-Token", "<" + token_of(first) + ">"}}).status != 204) ++failures;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Rows("select count(*) as n from dravo_files where p_file_id='d1' and name like 'n%'"),
            json::parse("[{\"n\":" + std::to_string(kNames - kNames / 5) + "}]"));
  EXPECT_EQ(Rows("select count(*) as n from dravo_files where path like '/unindexed%'"), json::parse(R"([{"n":0}])"));
  std::filesystem::remove_all(root_ / "unindexed");
  ExpectRowsMatchDisk("after the locks");
  // Each empty resource is listed like any file and can be removed like one.
  EXPECT_EQ(D("DELETE", "/webdav/docs/n0").status, 204);
  EXPECT_EQ(D("PROPFIND", "/webdav/docs/n0", "", {{"Depth", "0"}}).status, 404);
  ExpectRowsMatchDisk("after a delete");
}

}  // namespace
}  // namespace dravo::test::webdav
