// What every drive kind (local disk, S3 on moto, OneDrive on its stand-in) owes a WebDAV client
// on the roads that write: COPY is charged to the capacity, no room answers 507, a killed upload
// leaves nothing behind after the next start, a deep COPY is refused at once, and no name is
// taken from the client for the server's own use.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "file_systems.h"
#include "support/raw_client.h"

namespace dravo::test::webdav {
namespace {

namespace fs = std::filesystem;

// One account of the folder "/docs" (password "docspass") on a drive of the parameter's file system.
class CasesTest : public FsTest {
 protected:
  void SetUp() override {
    FsTest::SetUp();
    if (IsSkipped()) return;
    LayFolder("d1", "root", "/docs");
    AddAccount(1, 1, Drive(), "/docs", "docspass", "d1");
  }
  // The live rows of the drive and the bytes they count.
  std::pair<int, long long> Live() const {
    auto r = Rows("select count(*) as n, coalesce(sum(size),0) as s from dravo_files where status=1 and drive_id=" +
                  std::to_string(Drive()))[0];
    return {r["n"].get<int>(), r["s"].get<long long>()};
  }
  // What the staging areas of the server hold (the policy's and the temporary folder's).
  std::vector<std::string> InStaging() const {
    std::vector<std::string> out;
    for (const auto& dir : {server_->home() / "files/.staging", server_->home() / "tmp/.staging"}) {
      if (!fs::exists(dir)) continue;
      for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().string());
    }
    return out;
  }
};

// A COPY needs room for what it adds, like an upload: a file or a folder holding it that would
// pass the capacity answers 507 and makes nothing, on object stores too, where the copy's rows
// share the source's objects but count as the browser shows them.
TEST_P(CasesTest, CopyIsChargedToTheCapacity) {
  Capacity(10000);
  ASSERT_EQ(D("PUT", "/webdav/big.bin", std::string(6000, 'b')).status, 201);
  ASSERT_EQ(D("MKCOL", "/webdav/inner/").status, 201);
  ASSERT_EQ(D("PUT", "/webdav/inner/small.txt", std::string(300, 's')).status, 201);
  const auto before = Live();
  struct Case {
    std::string from, to;
    long long capacity;
    int status;
  };
  const Case cases[] = {
      {"big.bin", "copy.bin", 10000, 507},
      {"inner", "inner2", 6500, 507},  // 300 more bytes than the drive can take
      {"inner", "inner2", 6600, 201},
      {"big.bin", "copy.bin", 12600, 201},
      {"big.bin", "copy2.bin", 18000, 507},
  };
  for (const auto& c : cases) {
    Capacity(c.capacity);
    const int status = D("COPY", "/webdav/" + c.from, "", {{"Destination", Url(c.to)}}).status;
    EXPECT_EQ(status, c.status) << c.from << " -> " << c.to << " in " << c.capacity;
  }
  const auto after = Live();
  EXPECT_EQ(after.first, before.first + 3);
  EXPECT_EQ(after.second, before.second + 6000 + 300);
  EXPECT_LE(after.second, 12600);
}

// A write that would pass the capacity is refused from its declared length, before a byte of its
// body is read; a MKCOL takes no room; a COPY of a tree deeper than any path can go is refused
// at once and makes nothing.
TEST_P(CasesTest, NoRoomAndTooDeepAnswerAtOnce) {
  Capacity(1000);
  {
    RawConnection c(server_->port());
    ASSERT_TRUE(c.Send("PUT /webdav/huge.bin HTTP/1.1\r\nHost: x\r\nAuthorization: " + Basic("admin", "docspass") +
                       "\r\nContent-Length: 1000000\r\n\r\n"));
    EXPECT_EQ(ParseReply(c.ReadReply(std::chrono::seconds(60))).status, 507);
  }
  EXPECT_EQ(D("PUT", "/webdav/fits.txt", std::string(900, 'f')).status, 201);
  EXPECT_EQ(D("PUT", "/webdav/fits.txt", std::string(1200, 'f')).status, 507);
  EXPECT_EQ(D("MKCOL", "/webdav/folder/").status, 201);

  // A chain of 1,001 folders below "/docs/deep".
  std::string sql, path = "/docs/deep", parent = "d1";
  for (int i = 0; i <= 1000; ++i) {
    const std::string id = "deep" + std::to_string(i), name = i == 0 ? "deep" : "d";
    if (i > 0) path += "/d";
    sql += "insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status) values (1," +
           std::to_string(Drive()) + "," + Quote(id) + "," + Quote(parent) + "," + Quote(name) + ",'folder'," +
           Quote(path) + "," + std::to_string(i + 2) + ",1);\n";
    parent = id;
  }
  Sql(sql);
  if (fs() == Fs::Local) {
    // Made a folder at a time, from the one before: the whole path is longer than one call takes.
    int at = ::open((root_ / "docs").c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i <= 1000 && at >= 0; ++i) {
      const char* name = i == 0 ? "deep" : "d";
      ASSERT_EQ(::mkdirat(at, name, 0755), 0) << i;
      const int next = ::openat(at, name, O_RDONLY | O_DIRECTORY);
      ::close(at);
      at = next;
    }
    ASSERT_GE(at, 0);
    ::close(at);
  }
  const auto rows = Live();
  EXPECT_EQ(D("COPY", "/webdav/deep", "", {{"Destination", Url("deep2")}}).status, 403);
  EXPECT_EQ(Live(), rows);
  EXPECT_EQ(D("PROPFIND", "/webdav/deep2", "", {{"Depth", "0"}}).status, 404);
}

// The server keeps what it stages outside the tree: a name a client gives is the client's, however
// it begins, and is written, listed, read and removed like any other.
TEST_P(CasesTest, EveryNameIsTheClients) {
  for (const std::string name : {".dravo-put-x1", "_put_abc", ".staging"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(D("PUT", "/webdav/" + name, "mine").status, 201);
    auto list = D("PROPFIND", "/webdav/", "", {{"Depth", "1"}});
    EXPECT_NE(list.body.find("<D:href>/webdav/" + name + "</D:href>"), std::string::npos) << list.body;
    EXPECT_EQ(D("HEAD", "/webdav/" + name).status, fs() == Fs::Local ? 200 : 302);
    EXPECT_EQ(D("DELETE", "/webdav/" + name).status, 204);
    EXPECT_EQ(D("PROPFIND", "/webdav/" + name, "", {{"Depth", "0"}}).status, 404);
  }
  EXPECT_EQ(Rows("select id from dravo_files where name like '%put%' or name='.staging'").size(), 0u);
}

// A PUT killed while its body arrives, a PUT killed once it has arrived, and (on local disk, where
// it is written as a PUT of the source's bytes) a COPY onto a file killed the same way: after the
// next start nothing of them is staged anywhere, the old file is whole, and no row names the new
// one.
TEST_P(CasesTest, KilledUploadsLeaveNothing) {
  Capacity(1LL << 30);
  ASSERT_EQ(D("PUT", "/webdav/old.txt", "old content").status, 201);
  ASSERT_EQ(D("PUT", "/webdav/other.txt", "other content").status, 201);
  const auto rows = Live();
  struct Case {
    std::string what, crash_at;
  };
  const Case cases[] = {{"PUT, during the body", ""}, {"PUT", "webdav.received"}, {"COPY onto a file", "webdav.received"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.what == "COPY onto a file" && fs() != Fs::Local) continue;
    server_->SetEnv(c.crash_at.empty() ? std::vector<std::string>{}
                                       : std::vector<std::string>{"DRAVO_CRASH_AT=" + c.crash_at + ":1"});
    server_->Restart();
    if (c.crash_at.empty()) {
      // Half of the body is sent and held: the server is killed while it waits for the rest.
      RawConnection conn(server_->port());
      ASSERT_TRUE(conn.Send("PUT /webdav/new.bin HTTP/1.1\r\nHost: x\r\nAuthorization: " + Basic("admin", "docspass") +
                            "\r\nContent-Length: 4194304\r\n\r\n" + std::string(2 << 20, 'n')));
      bool staged = false;
      for (int i = 0; i < 3000 && !staged; ++i) {
        for (const auto& p : InStaging()) staged = staged || (fs::is_regular_file(p) && fs::file_size(p) > 0);
        if (!staged) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ASSERT_TRUE(staged) << "the body never reached the staging area";
      ASSERT_EQ(::kill(server_->pid(), SIGKILL), 0);
      ASSERT_TRUE(server_->WaitExit(std::chrono::seconds(120)).has_value());
    } else {
      try {
        if (c.what == "PUT") {
          D("PUT", "/webdav/new.bin", std::string(1 << 20, 'n'));
        } else {
          D("COPY", "/webdav/other.txt", "", {{"Destination", Url("old.txt")}});
        }
      } catch (const std::exception&) {
        // The connection ended with the server.
      }
      ASSERT_EQ(server_->WaitExit(std::chrono::seconds(120)), std::optional<int>(128 + SIGKILL));
    }
    server_->SetEnv({});
    server_->Restart();
    EXPECT_EQ(InStaging(), std::vector<std::string>{});
    EXPECT_EQ(Rows("select count(*) as n from dravo_journal")[0]["n"], 0);
    EXPECT_EQ(Live(), rows);
    EXPECT_EQ(D("PROPFIND", "/webdav/new.bin", "", {{"Depth", "0"}}).status, 404);
    if (fs() == Fs::Local) {
      EXPECT_EQ(ReadFile(root_ / "docs/old.txt"), "old content");
      EXPECT_FALSE(fs::exists(root_ / "docs/new.bin"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(webdav, CasesTest, kFileSystems, FsName);

// A local drive whose disk is full: a PUT and a MKCOL answer 507 (a client tells "no room" from a
// server fault by it), and the PUT leaves nothing staged. Needs a small file system of its own.
class FullDiskTest : public DavTest {};

TEST_F(FullDiskTest, FullDiskAnswers507) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const fs::path files = server_->home() / "files";
  server_->Stop();
  const fs::path keep = server_->home() / "files-before";
  fs::rename(files, keep);
  fs::create_directories(files);
  if (::mount("tmpfs", files.c_str(), "tmpfs", 0, "size=4m,nr_inodes=64") != 0) {
    fs::remove(files);
    fs::rename(keep, files);
    server_->Restart();
    GTEST_SKIP() << "no tmpfs can be mounted here";
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } guard{files};
  fs::copy(keep, files, fs::copy_options::recursive);
  server_->Restart();
  Add({.file_id = "d1", .parent = "root", .name = "docs", .type = "folder", .path = "/docs"});
  AddAccount(1, 1, 1, "/docs", "pass", "d1");
  auto D = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    return Dav(method, target, "admin", "pass", body);
  };
  EXPECT_EQ(D("PUT", "/webdav/big.bin", std::string(6 << 20, 'x')).status, 507);
  EXPECT_FALSE(fs::exists(root_ / "docs/big.bin"));
  EXPECT_TRUE(!fs::exists(files / ".staging") || fs::is_empty(files / ".staging"));
  // Entries until the file system takes no more.
  for (int i = 0; i < 100; ++i) {
    std::error_code ec;
    if (!fs::create_directory(root_ / ("fill" + std::to_string(i)), ec) && ec) break;
  }
  EXPECT_EQ(D("MKCOL", "/webdav/more/").status, 507);
  server_->Stop();
}

}  // namespace
}  // namespace dravo::test::webdav
