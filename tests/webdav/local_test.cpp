// WebDAV on a local drive: the account's folder on disk, with every change in the index.
#include <sys/stat.h>

#include <atomic>
#include <regex>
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

// The namespace is the disk: reads, writes and tree changes, each mirrored into rows.
TEST_F(LocalDavTest, ChangesReachDiskAndRows) {
  EXPECT_EQ(D("PUT", "/webdav/docs/new.txt", "fresh").status, 201);
  EXPECT_EQ(ReadFile(root_ / "docs/new.txt"), "fresh");
  auto get = D("GET", "/webdav/docs/new.txt");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "fresh");
  EXPECT_EQ(D("GET", "/webdav/docs/new.txt", "", {{"Range", "bytes=1-2"}}).body, "re");
  EXPECT_EQ(D("PUT", "/webdav/docs/new.txt", "fresher").status, 204);
  EXPECT_EQ(D("PUT", "/webdav/none/x.txt", "x").status, 409);
  EXPECT_EQ(D("MKCOL", "/webdav/docs/made/").status, 201);
  EXPECT_EQ(D("MKCOL", "/webdav/docs/made/").status, 405);
  EXPECT_EQ(D("MKCOL", "/webdav/x/y/").status, 409);
  const std::string base = "http://127.0.0.1:" + std::to_string(server_->port()) + "/webdav";
  EXPECT_EQ(D("COPY", "/webdav/docs/new.txt", "", {{"Destination", base + "/docs/made/c.txt"}}).status, 201);
  EXPECT_EQ(D("COPY", "/webdav/docs", "", {{"Destination", base + "/copied"}}).status, 201);
  EXPECT_EQ(D("MOVE", "/webdav/copied", "", {{"Destination", base + "/moved"}}).status, 201);
  EXPECT_EQ(D("MOVE", "/webdav/moved", "", {{"Destination", base + "/moved/in"}, {"Overwrite", "T"}}).status, 403);
  EXPECT_EQ(D("MOVE", "/webdav/docs/new.txt", "", {{"Destination", base + "/docs/a.txt"}}).status, 412);
  // A COPY onto a file keeps that file's row and id.
  EXPECT_EQ(D("COPY", "/webdav/docs/new.txt", "", {{"Destination", base + "/docs/a.txt"}}).status, 204);
  EXPECT_EQ(Row("f1")["size"], 7);
  EXPECT_EQ(ReadFile(root_ / "docs/a.txt"), "fresher");
  // DELETE is for good: nothing of it is left on disk or in the trash.
  EXPECT_EQ(D("DELETE", "/webdav/moved").status, 204);
  EXPECT_FALSE(std::filesystem::exists(root_ / "moved"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "trash/moved"));
  EXPECT_TRUE(Rows("select id from dravo_files where path like '/moved%' or path like '/trash%'").empty());
  ExpectRowsMatchDisk("after the changes");

  // The drive's trash folder is not in the namespace of an account of the drive's top.
  auto top = D("PROPFIND", "/webdav/", "", {{"Depth", "1"}});
  EXPECT_EQ(top.status, 207);
  EXPECT_EQ(top.body.find("/webdav/trash"), std::string::npos) << top.body;
  EXPECT_EQ(D("GET", "/webdav/trash/moved/a.txt").status, 404);
  EXPECT_EQ(D("MKCOL", "/webdav/trash/").status, 403);
  // An account of a folder sees that folder.
  auto docs = D("PROPFIND", "/webdav/", "", {{"Depth", "1"}}, "docspass");
  EXPECT_NE(docs.body.find("<D:href>/webdav/a.txt</D:href>"), std::string::npos) << docs.body;
}

// Every change made over WebDAV reaches open browsers and sync clients as the same notices as a
// change made in the browser.
TEST_F(LocalDavTest, ChangesAreAnnounced) {
  auto ws = SyncClient({{"s-docs", "/docs"}});
  ASSERT_EQ(D("PUT", "/webdav/docs/new.txt", "fresh").status, 201);
  ASSERT_EQ(D("PUT", "/webdav/docs/new.txt", "fresher").status, 204);
  ASSERT_EQ(D("MKCOL", "/webdav/docs/made/").status, 201);
  ASSERT_EQ(D("DELETE", "/webdav/docs/a.txt").status, 204);
  auto n = Notices(*ws, 4);
  std::vector<std::tuple<std::string, std::string, std::string>> got;
  for (const auto& f : n) got.emplace_back(f["message"], f["data"]["path"], f["data"]["type"]);
  const decltype(got) want = {{"download", "/docs/new.txt", "file"},
                              {"download", "/docs/new.txt", "file"},
                              {"download", "/docs/made", "folder"},
                              {"delete", "/docs/a.txt", "file"}};
  EXPECT_EQ(got, want);
  ASSERT_EQ(n.size(), 4u);
  EXPECT_EQ(n[1]["data"]["file_id"], n[0]["data"]["file_id"]);
}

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

// A PUT whose index write fails keeps the old file and row.
TEST_F(LocalDavTest, FailedIndexWriteKeepsTheOldFile) {
  Sql("create trigger refuse before update on dravo_files when new.path='/docs/a.txt' begin "
      "select raise(abort, 'refused'); end");
  EXPECT_EQ(D("PUT", "/webdav/docs/a.txt", "replacement").status, 500);
  EXPECT_EQ(ReadFile(root_ / "docs/a.txt"), "content of a.txt");
  EXPECT_EQ(Row("f1")["size"], 14);
  std::size_t parts = 0;
  for (const auto& e : std::filesystem::directory_iterator(root_ / "docs"))
    if (e.path().filename().string().rfind(".dravo-put-", 0) == 0) ++parts;
  EXPECT_EQ(parts, 0u);
}

// Locks of two users on the same relative path do not meet.
TEST_F(LocalDavTest, TwoUsersLockTheSamePath) {
  Sql("insert into dravo_users (id,username,status) values (2,'bob',1)");
  Sql("insert into dravo_drive (id,uid,ployid,name,type,capacity) select 2,2,ployid,'bob','local',1000000 from "
      "dravo_drive where id=1");
  std::filesystem::create_directories(root_.parent_path() / "2");
  WriteFile(root_.parent_path() / "2" / "shared.txt", "bob's");
  WriteFile(root_ / "shared.txt", "admin's");
  AddAccount(3, 2, 2, "", "bobpass");
  const std::string lockinfo =
      "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
      "<D:locktype><D:write/></D:locktype></D:lockinfo>";
  EXPECT_EQ(D("LOCK", "/webdav/shared.txt", lockinfo).status, 200);
  EXPECT_EQ(Dav("LOCK", "/webdav/shared.txt", "bob", "bobpass", lockinfo).status, 200);
  EXPECT_EQ(D("LOCK", "/webdav/shared.txt", lockinfo).status, 423);
}

// A lock where nothing exists makes an empty file with its row, as a PUT of no bytes would; the
// locked PUT that follows writes it in that row. A lock in a missing folder makes nothing and
// keeps no lock.
TEST_F(LocalDavTest, LockOnAnUnmappedPathMakesAnEmptyFile) {
  const std::string lockinfo =
      "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
      "<D:locktype><D:write/></D:locktype></D:lockinfo>";
  auto lock = D("LOCK", "/webdav/docs/draft.txt", lockinfo);
  ASSERT_EQ(lock.status, 201);
  ASSERT_TRUE(std::filesystem::exists(root_ / "docs/draft.txt"));
  EXPECT_EQ(std::filesystem::file_size(root_ / "docs/draft.txt"), 0u);
  EXPECT_EQ(Rows("select size from dravo_files where path='/docs/draft.txt' and type='file' and p_file_id='d1'"),
            json::parse(R"([{"size":0}])"));
  const auto at = lock.body.find("<D:href>");
  ASSERT_NE(at, std::string::npos) << lock.body;
  const std::string token = lock.body.substr(at + 8, lock.body.find("</D:href>", at) - at - 8);
  EXPECT_EQ(D("PUT", "/webdav/docs/draft.txt", "words").status, 423);
  EXPECT_EQ(D("PUT", "/webdav/docs/draft.txt", "words", {{"If", "(<" + token + ">)"}}).status, 204);
  EXPECT_EQ(ReadFile(root_ / "docs/draft.txt"), "words");
  EXPECT_EQ(Rows("select id from dravo_files where name='draft.txt' and size=5").size(), 1u);

  EXPECT_EQ(D("LOCK", "/webdav/none/x.txt", lockinfo).status, 409);
  EXPECT_FALSE(std::filesystem::exists(root_ / "none"));
  EXPECT_EQ(D("MKCOL", "/webdav/none/").status, 201);
  EXPECT_EQ(D("PUT", "/webdav/none/x.txt", "x").status, 201);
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


// Behind a reverse proxy the Host the server sees need not be the one in the client's URLs: a
// Destination or a tagged If list naming the site by its forwarded host (or the scheme's default
// port) is about this server; another host stays foreign.
TEST_F(LocalDavTest, UrlsNamingTheSiteThroughAProxy) {
  EXPECT_EQ(D("PUT", "/webdav/docs/p.txt", "proxied").status, 201);
  struct Case {
    std::string from, destination;
    std::map<std::string, std::string> headers;
    int status;
  };
  const Case cases[] = {
      {"p.txt", "http://drive.example.com:8480/webdav/docs/q.txt", {{"Host", "127.0.0.1"}}, 502},
      {"p.txt", "http://drive.example.com:8480/webdav/docs/q.txt",
       {{"Host", "127.0.0.1"}, {"X-Forwarded-Host", "drive.example.com:8480"}}, 201},
      {"q.txt", "https://Drive.Example.com:443/webdav/docs/p.txt",
       {{"Host", "drive.example.com"}, {"X-Forwarded-Proto", "https"}}, 201},
      {"p.txt", "http://elsewhere.example.com/webdav/docs/r.txt",
       {{"Host", "drive.example.com"}, {"X-Forwarded-Host", "drive.example.com"}}, 502},
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    headers["Destination"] = c.destination;
    EXPECT_EQ(D("MOVE", "/webdav/docs/" + c.from, "", headers).status, c.status) << c.destination;
  }
  EXPECT_EQ(ReadFile(root_ / "docs/p.txt"), "proxied");

  const std::string lockinfo =
      "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
      "<D:locktype><D:write/></D:locktype></D:lockinfo>";
  auto lock = D("LOCK", "/webdav/docs/p.txt", lockinfo);
  ASSERT_EQ(lock.status, 200) << lock.body;
  const auto header = lock.headers.find("lock-token");
  ASSERT_NE(header, lock.headers.end());
  const std::string token = header->second.substr(1, header->second.size() - 2);
  const std::string tagged = "<http://drive.example.com:8480/webdav/docs/p.txt> (<" + token + ">)";
  EXPECT_EQ(D("PUT", "/webdav/docs/p.txt", "x", {{"Host", "127.0.0.1"}, {"If", tagged}}).status, 412);
  EXPECT_EQ(D("PUT", "/webdav/docs/p.txt", "kept",
              {{"Host", "127.0.0.1"}, {"X-Forwarded-Host", "drive.example.com:8480"}, {"If", tagged}})
                .status,
            204);
  EXPECT_EQ(ReadFile(root_ / "docs/p.txt"), "kept");
}

}  // namespace
}  // namespace dravo::test::webdav
