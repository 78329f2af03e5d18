// The local folder walk in-process on a private database: what it indexes and what it passes over
// (links, pipes, "trash" folders, .DS_Store), a repeated walk that changes nothing, the removal of
// rows whose entries left the disk, and a walk of one folder that leaves the rest alone.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <tuple>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "controller/indexing/indexing.h"
#include "database/database.h"
#include "database/schema.h"
#include "support/support.h"
#include "utils/paths.h"
#include "utils/util.h"

namespace dravo::test::files {
namespace {

namespace fs = std::filesystem;
using controller::indexing::GetAllFiles;

class FolderWalk : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    home_ = new TempDir("dravo-walk");
    dravo::utils::SetExeDir(home_->path());
    database::Settings s;
    s.sqltype = "sqlite";
    s.sqlite_path = home_->path() / "data/dravo.db";
    ASSERT_FALSE(database::Init(s).has_value());
    database::RunSchemaScript(database::GetDB(), "sqlite");
  }

 protected:
  void SetUp() override {
    database::GetDB().Exec("delete from dravo_files");
    root_ = std::make_unique<TempDir>("dravo-walk-root");
    drive_ = root_->path() / "1";
    fs::create_directories(drive_);
  }
  void Walk(const std::string& rel = "/", const std::string& parent = "root") const {
    GetAllFiles("1", 1, root_->path().string(), rel, parent);
  }
  static void Insert(const std::string& id, const std::string& parent, const std::string& name, const std::string& type,
                     const std::string& path, int deep, int drive = 1, int uid = 1) {
    database::GetDB().Exec(
        "insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status) values (?,?,?,?,?,?,?,?,1)",
        uid, drive, id, parent, name, type, path, deep);
  }
  // Every row of drive 1 by path.
  static std::map<std::string, database::Row> Rows() {
    std::map<std::string, database::Row> out;
    for (auto& r : database::GetDB().Query("select * from dravo_files where drive_id=1 and uid=1 order by id"))
      out.emplace(r.Text("path"), r);
    return out;
  }
  static std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& [p, r] : Rows()) out.push_back(p);
    return out;
  }
  void Put(const std::string& rel, const std::string& content) const { WriteFile(drive_ / rel, content); }

  static TempDir* home_;
  std::unique_ptr<TempDir> root_;
  fs::path drive_;
};
TempDir* FolderWalk::home_ = nullptr;

TEST_F(FolderWalk, IndexesFoldersAndFilesPassingOverLinksAndTrash) {
  TempDir outside("dravo-walk-outside");
  WriteFile(outside.path() / "secret.txt", "secret");
  Put("Report.PDF", "pdf");
  Put("README", "readme");
  Put("archive.tar.gz", "gz");
  Put(".profile", "p");
  Put(".DS_Store", "x");
  Put("trash/x.txt", "x");
  Put("docs/a.txt", "hello");
  Put("docs/trash", "a file named trash");
  Put("docs/sub/b.txt", "b");
  fs::create_directories(drive_ / "docs/empty");
  fs::create_directory_symlink(outside.path(), drive_ / "linkdir");
  fs::create_symlink(outside.path() / "secret.txt", drive_ / "docs/link.txt");
  ASSERT_EQ(::mkfifo((drive_ / "docs/pipe").c_str(), 0600), 0);
  // Above 50 MiB the hash samples the content; a sparse file keeps the test small on disk.
  { std::ofstream((drive_ / "docs/big.bin").string()); }
  fs::resize_file(drive_ / "docs/big.bin", 60 << 20);
  Insert("other", "root", "elsewhere.txt", "file", "/elsewhere.txt", 1, 2);

  Walk();
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/.profile", "/README", "/Report.PDF", "/archive.tar.gz", "/docs",
                                               "/docs/a.txt", "/docs/big.bin", "/docs/empty", "/docs/sub",
                                               "/docs/sub/b.txt", "/docs/trash"}));
  auto rows = Rows();
  struct Case {
    const char* path;
    const char* ext;
    const char* content_type;
    const char* hash;
    int size;
  } cases[] = {
      {"/Report.PDF", "pdf", "application/pdf", "", 3},
      {"/README", "", "application/octet-stream", "", 6},
      {"/archive.tar.gz", "gz", "", "", 2},
      {"/.profile", "profile", "", "", 1},
      {"/docs/a.txt", "txt", "", "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d", 5},
  };
  for (const auto& c : cases) {
    const auto& r = rows.at(c.path);
    EXPECT_EQ(r.Text("type"), "file") << c.path;
    EXPECT_EQ(r.Text("file_extension"), c.ext) << c.path;
    if (*c.content_type) { EXPECT_EQ(r.Text("content_type"), c.content_type) << c.path; }
    EXPECT_EQ(r.Text("content_type"), dravo::utils::GetContentType(c.ext)) << c.path;
    EXPECT_EQ(r.Text("category"), dravo::utils::GetCategory(c.ext)) << c.path;
    EXPECT_EQ(r.Text("content_hash"), dravo::utils::FileSha1((drive_ / (c.path + 1)).string())) << c.path;
    if (*c.hash) { EXPECT_EQ(r.Text("content_hash"), c.hash) << c.path; }
    EXPECT_EQ(r.Text("content_hash_name"), "sha1") << c.path;
    EXPECT_EQ(r.Int("size"), c.size) << c.path;
    EXPECT_EQ(r.Int("status"), 1) << c.path;
    EXPECT_EQ(r.Int("deep"), std::count(c.path, c.path + std::strlen(c.path), '/')) << c.path;
  }
  EXPECT_EQ(rows.at("/Report.PDF").Text("p_file_id"), "root");
  const auto& big = rows.at("/docs/big.bin");
  EXPECT_EQ(big.Int("size"), 60 << 20);
  EXPECT_EQ(big.Text("content_hash"), dravo::utils::GetSha1((drive_ / "docs/big.bin").string()));
  EXPECT_NE(big.Text("content_hash"), dravo::utils::FileSha1((drive_ / "docs/big.bin").string()));
  const auto& docs = rows.at("/docs");
  const auto& sub = rows.at("/docs/sub");
  const auto& b = rows.at("/docs/sub/b.txt");
  EXPECT_EQ(docs.Text("type"), "folder");
  EXPECT_EQ(docs.Text("file_extension"), "");
  EXPECT_EQ(docs.Int("deep"), 1);
  EXPECT_EQ(sub.Text("p_file_id"), docs.Text("file_id"));
  EXPECT_EQ(sub.Int("deep"), 2);
  EXPECT_EQ(b.Text("p_file_id"), sub.Text("file_id"));
  EXPECT_EQ(b.Int("deep"), 3);
  EXPECT_EQ(b.Text("file_id").size(), 40u);
  EXPECT_NE(b.Text("file_id"), sub.Text("file_id"));
  // Another drive's row is not touched by this drive's walk.
  EXPECT_EQ(database::GetDB().QueryOne("select count(*) n from dravo_files where drive_id=2")->Int("n"), 1);

  // Walking the indexed tree again changes nothing.
  auto dump = [] {
    std::string out;
    for (const auto& r : database::GetDB().Query("select * from dravo_files order by id"))
      for (const auto& column : {"id", "file_id", "p_file_id", "path", "content_hash", "size", "updatetime"})
        out += r.Text(column) + "|";
    return out;
  };
  const std::string before = dump();
  Walk();
  EXPECT_EQ(dump(), before);
}

// Rows whose entries left the disk go with everything below them; of two rows of one name the
// first stays.
TEST_F(FolderWalk, RemovesRowsOfVanishedEntries) {
  Put("keep.txt", "k");
  Put("gone.txt", "g");
  Put("dup.txt", "d");
  Put("docs/sub/b.txt", "b");
  Put("docs/c.txt", "c");
  Walk();
  ASSERT_EQ(Paths().size(), 7u);
  // Written before the next walk's listings (a row of the same second counts as written after).
  database::GetDB().Exec("update dravo_files set addtime=1000,updatetime=1000");
  const auto first = Rows();
  Insert("dup2", "root", "dup.txt", "file", "/dup.txt#2", 1);
  Insert("tr", "root", "trash", "folder", "/trash", 1);
  Insert("tr1", "tr", "old.txt", "file", "/trash/old.txt", 2);
  fs::remove(drive_ / "gone.txt");
  fs::remove_all(drive_ / "docs/sub");

  Walk();
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/docs", "/docs/c.txt", "/dup.txt", "/keep.txt"}));
  const auto after = Rows();
  for (const auto& [path, r] : after) EXPECT_EQ(r.Int("id"), first.at(path).Int("id")) << path;
}

// A walk of one folder (as unzip starts it) indexes that folder only; a folder that cannot be
// listed, or a path that climbs out of the drive, changes nothing.
TEST_F(FolderWalk, WalksOnlyTheGivenFolder) {
  Insert("d1", "root", "pack", "folder", "/pack", 1);
  Insert("g1", "root", "ghost.txt", "file", "/ghost.txt", 1);
  Insert("g2", "gone", "ghost.txt", "file", "/pack/gone/ghost.txt", 3);
  Insert("gone", "d1", "gone", "folder", "/pack/gone", 2);
  Put("top.txt", "t");
  Put("pack/in.txt", "i");
  Put("pack/gone", "now a file");
  fs::create_directories(root_->path() / "escape");
  WriteFile(root_->path() / "escape/e.txt", "e");

  Walk("/pack/gone/", "gone");  // not a folder on disk
  Walk("/../escape/", "d1");
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/ghost.txt", "/pack", "/pack/gone", "/pack/gone/ghost.txt"}));

  Walk("/pack/", "d1");
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/ghost.txt", "/pack", "/pack/gone", "/pack/in.txt"}));
  EXPECT_EQ(Rows().at("/pack/gone").Text("type"), "file");
  EXPECT_EQ(Rows().at("/pack/in.txt").Int("deep"), 2);
}

// The removal pass leaves a row written after its folder was listed (an upload while the walk
// runs): it has no entry on disk in that listing, yet it is no vanished file.
TEST_F(FolderWalk, KeepsRowsWrittenAfterTheListing) {
  const long long later = std::time(nullptr) + 3600;
  for (const auto& [id, name, type, added, updated] :
       std::vector<std::tuple<std::string, std::string, std::string, long long, long long>>{
           {"up1", "uploaded.txt", "file", later, later},
           {"up2", "renamed.txt", "file", 1000, later},
           {"up3", "made", "folder", later, later},
           {"old", "old.txt", "file", 1000, 1000}})
    database::GetDB().Exec(
        "insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status,addtime,updatetime) "
        "values (1,1,?,'root',?,?,?,1,1,?,?)",
        id, name, type, "/" + name, added, updated);
  Walk();
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/made", "/renamed.txt", "/uploaded.txt"}));
}

// One walk per key at a time: a second start while the first runs starts nothing; once the first
// has ended the key is free again.
TEST_F(FolderWalk, OneWalkPerDriveAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, started = false;
  std::atomic<int> runs{0};
  auto blocking = [&] {
    ++runs;
    std::unique_lock<std::mutex> lock(mu);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  ASSERT_TRUE(controller::indexing::StartWalk("drive 77", blocking));
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  EXPECT_FALSE(controller::indexing::StartWalk("drive 77", [&] { ++runs; }));
  std::atomic<bool> other{false};
  ASSERT_TRUE(controller::indexing::StartWalk("drive 78", [&] { other = true; }));
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  // The key is released once the walk's job has ended.
  std::atomic<bool> again{false};
  while (!controller::indexing::StartWalk("drive 77", [&] { again = true; })) std::this_thread::yield();
  while (!again || !other) std::this_thread::yield();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace dravo::test::files
