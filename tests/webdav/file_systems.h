#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../onedrive/graph_standin.h"
#include "fixture.h"
#include "support/moto_bucket.h"
#include "utils/subprocess.h"
#include "utils/utils.h"

// The file systems a WebDAV account stands on, as the value of a parameterised test: the local
// disk (drive 1, beneath <home>/files/1), S3 (drive 2 on a bucket of its own on the run's
// moto_server) and OneDrive (drive 2 on a loopback Graph stand-in the test starts and ends).
// A protocol case is one body run over each:
//
//   class PutTest : public FsTest {};
//   TEST_P(PutTest, Something) { ... Content("/docs/x") ... }
//   INSTANTIATE_TEST_SUITE_P(webdav, PutTest, kFileSystems, FsName);  // "webdav/PutTest.Something/S3"
//
// Where the server answers differently on one file system, the case's table says so per file
// system, with the reason.
namespace dravo::test::webdav {

enum class Fs { Local, S3, OneDrive };

inline std::string FsName(const ::testing::TestParamInfo<Fs>& info) {
  switch (info.param) {
    case Fs::Local: return "Local";
    case Fs::S3: return "S3";
    case Fs::OneDrive: return "OneDrive";
  }
  return "";
}

inline const auto kFileSystems = ::testing::Values(Fs::Local, Fs::S3, Fs::OneDrive);

// A value that differs by file system: `all` unless the file system has its own.
template <typename T>
struct PerFs {
  T all;
  std::map<Fs, T> on{};
  T operator()(Fs fs) const {
    const auto it = on.find(fs);
    return it == on.end() ? all : it->second;
  }
};

class FsTest : public DavTest, public ::testing::WithParamInterface<Fs> {
 protected:
  void SetUp() override {
    if (GetParam() == Fs::OneDrive) {
      graph_ = std::make_unique<onedrive::GraphStandin>();
      graph_->SetRefreshToken("rt-0");
    }
    DavTest::SetUp();
    if (IsSkipped()) return;
    switch (GetParam()) {
      case Fs::Local: break;
      case Fs::S3: {
        std::string why;
        if (!s3_.Open("dav", why)) GTEST_SKIP() << why;
        Sql(s3_.PloySql(2, "s3root"));
        Sql(MotoBucket::DrivesSql(2, {{2, 1, "bucket", 1LL << 34}}));
        break;
      }
      case Fs::OneDrive:
        Sql("insert into dravo_ploy (id,title,name,status,path,endpoint,domain,bucket,accesskeysecret,accesskeyid) "
            "values (2,'od','onedrive',1,'files'," + Quote(graph_->origin()) + "," + Quote(graph_->graph()) +
            ",'app-1','secret','rt-0')");
        Sql("insert into dravo_drive (id,uid,ployid,name,type,capacity) values (2,1,2,'cloud','onedrive'," +
            std::to_string(1LL << 34) + ")");
        SignIn();
        break;
    }
  }
  // No request to the stand-in's own download, upload or monitor addresses carried a token.
  void TearDown() override {
    if (graph_) {
      EXPECT_EQ(graph_->TokensLeaked(), 0);
    }
    DavTest::TearDown();
  }
  std::string ServerConfig() const override {
    return graph_ ? "onedrive:\n  global_login: " + graph_->origin() + "\n" : "";
  }

  // One request that reaches Graph redeems the policy's refresh token before the test does: two
  // first requests at once (a COPY that displaces a file) would both redeem the same token, and
  // the one that comes second is refused.
  void SignIn() const {
    AddAccount(99, 1, 2, "", "signin");
    ASSERT_EQ(Dav("MKCOL", "/webdav/signin", "admin", "signin").status, 201);
    ASSERT_EQ(Dav("DELETE", "/webdav/signin", "admin", "signin").status, 204);
    Sql("delete from dravo_webdav where id=99");
  }

  Fs fs() const { return GetParam(); }
  // An object store: reads answer with a redirect to it.
  bool Store() const { return fs() != Fs::Local; }
  int Drive() const { return fs() == Fs::Local ? 1 : 2; }
  void Capacity(long long bytes) const {
    Sql("update dravo_drive set capacity=" + std::to_string(bytes) + " where id=" + std::to_string(Drive()));
  }

  // Lays a folder's row at the index path `path` ("/docs/sub"), and the folder itself where the
  // file system has folders.
  void LayFolder(const std::string& id, const std::string& parent, const std::string& path, int special = 0) const {
    Entry e = Laid(id, parent, path, "folder");
    e.special = special;
    if (fs() == Fs::Local) std::filesystem::create_directories(root_ / path.substr(1));
    if (fs() == Fs::OneDrive) {
      e.object = kOneDriveTop + path;
      graph_->AddFolder(e.object);
    }
    Add(e, false);
  }
  // Lays a file's row and its bytes: on disk, as an object of the bucket, as a Graph item.
  void LayFile(const std::string& id, const std::string& parent, const std::string& path,
               const std::string& bytes) const {
    Entry e = Laid(id, parent, path, "file");
    e.size = static_cast<long long>(bytes.size());
    e.hash = utils::Sha1s(bytes);
    switch (fs()) {
      case Fs::Local: WriteFile(root_ / path.substr(1), bytes); break;
      case Fs::S3:
        e.object = "s3root/laid/" + id;
        s3_.client().PutObject(s3_.name(), e.object, drive::s3::Body::FromText(bytes));
        break;
      case Fs::OneDrive:
        e.object = kOneDriveTop + path;
        graph_->AddFile(e.object, bytes);
        break;
    }
    Add(e, false);
  }

  // Where the file system keeps the live entry at index path `path`: its path on disk, its
  // object's key, its Graph path ("" for an S3 folder, which has none, or no row).
  std::string Place(const std::string& path) const {
    if (fs() == Fs::Local) return (root_ / path.substr(1)).string();
    auto rows = Rows("select object from dravo_files where status=1 and drive_id=2 and path=" + Quote(path));
    return rows.empty() ? "" : rows[0]["object"].get<std::string>();
  }
  // Whether the file system holds something at `place`.
  bool There(const std::string& place) const {
    if (place.empty()) return false;
    switch (fs()) {
      case Fs::Local: return std::filesystem::exists(std::filesystem::symlink_status(place));
      case Fs::S3:
        try {
          s3_.Object(place);
          return true;
        } catch (const std::exception&) {
          return false;
        }
      case Fs::OneDrive: return graph_->Exists(place);
    }
    return false;
  }
  // The bytes the file system holds for the live row at `path` ("<missing>" for none). OneDrive
  // moves items in the background after the rows have moved: its item is waited for.
  std::string Content(const std::string& path) const {
    std::string place = Place(path);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fs() == Fs::OneDrive && !place.empty() && !There(place) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      place = Place(path);
    }
    if (!There(place)) return "<missing>";
    switch (fs()) {
      case Fs::Local: return ReadFile(place);
      case Fs::S3: return s3_.Object(place);
      case Fs::OneDrive: return graph_->Content(place);
    }
    return "";
  }

  // What the server left of its own staging: files of its staging folders and part files beside
  // the drive's files.
  std::vector<std::string> Staged() const {
    std::vector<std::string> out;
    for (const auto& dir : {server_->home() / "files", server_->home() / "tmp"}) {
      if (!std::filesystem::exists(dir)) continue;
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string p = e.path().string(), name = e.path().filename().string();
        if (e.is_regular_file() && (p.find("/.staging/") != std::string::npos || name.rfind("_put_", 0) == 0 ||
                                    name.rfind(".dravo-put-", 0) == 0))
          out.push_back(p);
      }
    }
    return out;
  }

  // Every live row has its content on the file system: on the disk the same paths, types and
  // sizes as the rows (the trash folder aside); on a store every file row's object or item is
  // there, and on OneDrive every folder's too.
  void ExpectRowsMatchContent(const std::string& when) const {
    if (fs() == Fs::Local) return ExpectRowsMatchDisk(when);
    for (const auto& r : Rows("select path,type,object from dravo_files where status=1 and drive_id=2")) {
      if (fs() == Fs::S3 && r["type"] == "folder") continue;
      const std::string place = r["object"];
      bool there = There(place);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!there && fs() == Fs::OneDrive && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        there = There(Place(r["path"].get<std::string>()));
      }
      EXPECT_TRUE(there) << r["path"] << " at " << place << ", " << when;
    }
  }

  // A WebDAV request as the administrator with `password` (the account of "/docs" by default).
  HttpReply D(const std::string& method, const std::string& target, const std::string& body = "",
              std::map<std::string, std::string> headers = {}, const std::string& password = "docspass") const {
    return Dav(method, target, "admin", password, body, std::move(headers));
  }
  std::string Url(const std::string& rel) const { return server_->base() + "/webdav/" + rel; }
  // GET as a client that follows a redirect to the store would: the bytes it ends with.
  std::string Fetch(const std::string& target, const std::string& password = "docspass") const {
    auto r = D("GET", target, "", {}, password);
    if (!Store()) {
      EXPECT_EQ(r.status, 200) << target;
      return r.body;
    }
    EXPECT_EQ(r.status, 302) << target;
    auto got = utils::RunProgram({"curl", "-sf", r.Header("Location")}, std::chrono::seconds(60));
    EXPECT_EQ(got.exit_code, 0) << r.Header("Location");
    return got.out;
  }

  // The folder of the drive's items in Graph (the policy's path and the user's id).
  static constexpr const char* kOneDriveTop = "files/1";

  MotoBucket s3_;
  std::unique_ptr<onedrive::GraphStandin> graph_;

 private:
  Entry Laid(const std::string& id, const std::string& parent, const std::string& path, const std::string& type) const {
    Entry e;
    e.file_id = id;
    e.parent = parent;
    e.name = path.substr(path.rfind('/') + 1);
    e.type = type;
    e.path = path;
    e.deep = static_cast<int>(std::count(path.begin(), path.end(), '/'));
    e.drive = Drive();
    return e;
  }
};

}  // namespace dravo::test::webdav
