// A WebDAV COPY of a folder of 2,000 entries killed (SIGKILL through the server's crash hook) at
// each of its steps, on a local and on an S3 drive: after the restart no step is pending, no
// staging folder is left, the rows agree with the content (the disk, or the bucket's objects),
// the copy is either wholly absent or wholly there with its rows, and the client's retry with
// "Overwrite: F" makes the copy (or finds it made).
#include <csignal>
#include <functional>
#include <set>

#include "fixture.h"
#include "support/moto_bucket.h"

namespace dravo::test::webdav {
namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 20, kFilesEach = 99;  // 2,000 entries below "/big"
constexpr int kEntries = 1 + kFolders + kFolders * kFilesEach;

// One kill: the n-th pass through a crash point, and whether the copy is there afterwards.
struct Kill {
  const char* point;
  int n;
  bool copied;
};

class CopyCrashTest : public DavTest {
 protected:
  // The rows of "/big" on `drive`; files of the local drive get their content on disk, files of
  // an object store name one of `objects` (one per folder).
  std::string TreeSql(int drive, const std::vector<std::string>& objects = {}) const {
    std::string sql;
    auto row = [&](const std::string& id, const std::string& parent, const std::string& name, bool folder,
                   const std::string& path, int deep, long long size, const std::string& object) {
      sql += "insert into dravo_files (uid,drive_id,file_id,p_file_id,name,file_extension,addtime,updatetime,status,"
             "category,content_hash,content_hash_name,size,type,path,deep,object) values (1," +
             std::to_string(drive) + "," + Quote(id) + "," + Quote(parent) + "," + Quote(name) + "," +
             Quote(folder ? "" : "txt") + ",1000,1000,1," + Quote(folder ? "" : "doc") + "," +
             Quote(folder ? "" : "h-" + object) + ",'sha1'," + std::to_string(size) + "," +
             Quote(folder ? "folder" : "file") + "," + Quote(path) + "," + std::to_string(deep) + "," +
             Quote(object) + ");\n";
    };
    row("big", "root", "big", true, "/big", 1, 0, "");
    if (drive == 1) fs::create_directories(root_ / "big");
    for (int d = 0; d < kFolders; ++d) {
      const std::string folder = "/big/d" + std::to_string(d), fid = "big-d" + std::to_string(d);
      row(fid, "big", "d" + std::to_string(d), true, folder, 2, 0, "");
      if (drive == 1) fs::create_directories(root_ / folder.substr(1));
      for (int f = 0; f < kFilesEach; ++f) {
        const std::string name = "f" + std::to_string(f) + ".txt", path = folder + "/" + name;
        const std::string content = "content of " + path;
        const std::string object = objects.empty() ? "" : objects[static_cast<size_t>(d) % objects.size()];
        row(fid + "-" + std::to_string(f), fid, name, false, path, 3, static_cast<long long>(content.size()), object);
        if (drive == 1) WriteFile(root_ / path.substr(1), content);
      }
    }
    return sql;
  }

  // The live rows of `drive` at "/copy" or below it.
  int CopiedRows(int drive) const {
    return Rows("select count(*) as n from dravo_files where drive_id=" + std::to_string(drive) +
                " and status=1 and (path='/copy' or path like '/copy/%')")[0]["n"];
  }

  HttpReply Copy(const std::string& overwrite) const {
    return Dav("COPY", "/webdav/big", "admin", "toppass", "",
               {{"Destination", server_->base() + "/webdav/copy"}, {"Overwrite", overwrite}});
  }

  // Lays out the drive with `layout`, sends the COPY with the server set to die at `k`, starts it
  // again and checks what `agree` says about rows and content, then the retry.
  void KillAndRetry(const Kill& k, int drive, const std::function<void()>& layout,
                    const std::function<void(const std::string&)>& agree) {
    const std::string what = std::string("COPY killed at ") + k.point + ":" + std::to_string(k.n);
    SCOPED_TRACE(what);
    layout();
    server_->SetEnv({std::string("DRAVO_CRASH_AT=") + k.point + ":" + std::to_string(k.n)});
    server_->Restart();
    try {
      Copy("F");
    } catch (const std::exception&) {
      // The connection ended with the server.
    }
    ASSERT_EQ(server_->WaitExit(std::chrono::seconds(120)), std::optional<int>(128 + SIGKILL))
        << "the crash point was not reached";
    server_->SetEnv({});
    server_->Restart();
    EXPECT_EQ(Rows("select count(*) as n from dravo_journal")[0]["n"], 0);
    const fs::path staging = server_->home() / "files/.staging";
    EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));
    EXPECT_EQ(CopiedRows(drive), k.copied ? kEntries : 0);
    agree(what + ", after the restart");
    EXPECT_EQ(Copy("F").status, k.copied ? 412 : 201);
    EXPECT_EQ(CopiedRows(drive), kEntries);
    agree(what + ", after the retry");
  }
};

// The copy is written into a staging folder whose removal is recorded first, then its rows and
// its move into place commit together: killed before that commit (while the removal is recorded,
// in the middle of the copy, with the copy made, or with its rows written), nothing of it is
// left; killed after it (before, between or after the moves), the restart finishes it.
TEST_F(CopyCrashTest, LocalDrive) {
  AddAccount(1, 1, 1, "", "toppass");
  const Kill kills[] = {
      {"journal.recorded", 1, false}, {"copy.copied", 1000, false}, {"staging.filled", 1, false},
      {"journal.recorded", 2, false}, {"journal.committed", 1, true},  {"journal.step", 1, true},
      {"journal.step", 2, true},      {"journal.finished", 1, true},
  };
  auto layout = [&] {
    Sql("delete from dravo_files; delete from dravo_journal");
    fs::remove_all(root_);
    fs::create_directories(root_);
    Sql(TreeSql(1));
  };
  for (const auto& k : kills) {
    KillAndRetry(k, 1, layout, [&](const std::string& when) { ExpectRowsMatchDisk(when); });
  }
}

// The same on an S3 drive: a copy's rows name the objects of its source, and they commit in one
// transaction, so every row names an object of the bucket and the bucket holds no other.
TEST_F(CopyCrashTest, S3Drive) {
  MotoBucket s3;
  std::string why;
  if (!s3.Open("davcopy", why)) GTEST_SKIP() << why;
  Sql(s3.PloySql(2, "s3root"));
  Sql(MotoBucket::DrivesSql(2, {{2, 1, "bucket", 1000000000}}));
  AddAccount(1, 1, 2, "", "toppass");
  std::vector<std::string> objects;
  for (int i = 0; i < 4; ++i) {
    objects.push_back("s3root/obj" + std::to_string(i));
    s3.client().PutObject(s3.name(), objects.back(), drive::s3::Body::FromText("object " + std::to_string(i)));
  }
  auto layout = [&] {
    Sql("delete from dravo_files; delete from dravo_journal");
    Sql(TreeSql(2, objects));
  };
  auto agree = [&](const std::string& when) {
    std::set<std::string> named, stored;
    for (const auto& r : Rows("select distinct object from dravo_files where drive_id=2 and type='file'"))
      named.insert(r["object"].get<std::string>());
    for (const auto& o : s3.client().ListObjectsV2(s3.name(), "", "").objects) stored.insert(o.key);
    EXPECT_EQ(named, stored) << when;
  };
  const Kill kills[] = {{"journal.recorded", 1, false}, {"journal.committed", 1, true}, {"journal.finished", 1, true}};
  for (const auto& k : kills) KillAndRetry(k, 2, layout, agree);
}

}  // namespace
}  // namespace dravo::test::webdav
