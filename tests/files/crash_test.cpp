// Rows and disk agree after a kill at any step of a change that touches both: each operation is
// killed (SIGKILL through the server's crash hook) at each of its counted steps, the server is
// started again, and a walker checks the drive: every row's content is on disk with its size,
// everything on disk below the drive's folder has its row, no staging folder and no pending
// step is left, and the rows show the state before the change or the state after it.
#include <zip.h>

#include <csignal>
#include <functional>
#include <map>
#include <thread>

#include "tree_fixture.h"

namespace dravo::test::files {
namespace {

namespace fs = std::filesystem;

// One kill: the n-th pass through a crash point, and what the probe query answers afterwards.
struct Kill {
  const char* point;
  int n;
  json probe;
  std::string log = "";  // a line the restarted server writes to its error log
};

struct Operation {
  const char* what;
  std::function<void()> run;  // sends the request(s)
  const char* probe;          // a query whose answer tells the state apart
  std::vector<Kill> kills;
  std::string env = "";  // one more variable of the killed server's environment
};

class CrashTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    if (IsSkipped()) return;
    // Bob (user 2) shares his folder "/shared" of drive 2 with the administrator.
    Sql("insert into dravo_users (id,username,status) values (2,'bob',1);"
        "insert into dravo_drive (id,uid,ployid,name,type,capacity) values (2,2,1,'bob','local',1000000)");
  }

  void AddFile(const std::string& id, const std::string& parent, const std::string& path, int deep,
               int status = 1, int uid = 1) {
    const std::string name = path.substr(path.rfind('/') + 1);
    const std::string content = "content of " + name;
    if (uid == 1) {
      Add({.file_id = id, .parent = parent, .name = name, .type = "file", .path = path, .deep = deep,
           .status = status, .size = static_cast<long long>(content.size())});
      return;
    }
    Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status,size) values (2,2," +
        Quote(id) + "," + Quote(parent) + "," + Quote(name) + ",'file'," + Quote(path) + "," + std::to_string(deep) +
        ",1," + std::to_string(content.size()) + ")");
    WriteFile(Home(2) / path.substr(1), content);
  }
  void AddFolder(const std::string& id, const std::string& parent, const std::string& path, int deep,
                 int status = 1, int uid = 1) {
    const std::string name = path.substr(path.rfind('/') + 1);
    if (uid == 1) {
      Add({.file_id = id, .parent = parent, .name = name, .type = "folder", .path = path, .deep = deep,
           .status = status});
      return;
    }
    Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status) values (2,2," +
        Quote(id) + "," + Quote(parent) + "," + Quote(name) + ",'folder'," + Quote(path) + "," +
        std::to_string(deep) + ",1)");
    fs::create_directories(Home(2) / path.substr(1));
  }
  fs::path Home(int uid) const { return server_->home() / "files" / std::to_string(uid); }

  // The same drives for every kill.
  void Layout() {
    Sql("delete from dravo_files; delete from dravo_journal; delete from dravo_share");
    for (const char* p : {"1", "2", ".staging"}) fs::remove_all(server_->home() / "files" / p);
    fs::create_directories(root_);
    AddFolder("d1", "root", "/docs", 1);
    AddFile("f1", "d1", "/docs/a.txt", 2);
    AddFolder("d2", "d1", "/docs/sub", 2);
    AddFile("f2", "d2", "/docs/sub/b.txt", 3);
    AddFile("f3", "root", "/c.txt", 1);
    AddFolder("d3", "root", "/other", 1);
    AddFile("t1", "trash", "/trash/old.txt", 0, 0);
    AddFolder("t2", "trash", "/trash/oldfolder", 0, 0);
    AddFile("t3", "t2", "/trash/oldfolder/x.txt", 1, 0);
    // An archive of two entries; the row's size is the file's.
    const fs::path zip = root_ / "pack.zip";
    int err = 0;
    zip_t* za = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    static const std::string a = "unzipped a", b = "unzipped b";
    zip_file_add(za, "a.txt", zip_source_buffer(za, a.data(), a.size(), 0), 0);
    zip_file_add(za, "sub/b.txt", zip_source_buffer(za, b.data(), b.size(), 0), 0);
    ASSERT_EQ(zip_close(za), 0);
    Add({.file_id = "z1", .parent = "root", .name = "pack.zip", .type = "file", .path = "/pack.zip",
         .size = static_cast<long long>(fs::file_size(zip))},
        false);
    AddFolder("b1", "root", "/shared", 1, 1, 2);
    AddFile("b2", "b1", "/shared/s.txt", 2, 1, 2);
    Sql("insert into dravo_share (uid,drive_id,file_id,share_id,useuser,userid,usegroup,groupid) values "
        "(2,2,'b1','sh1',1,'1',0,'')");
  }

  // Every row of the user's drive has its content (folders as folders, files with their size),
  // and every entry below the drive's folder (the trash folder itself aside) has its row.
  void ExpectDiskMatchesRows(int uid, const std::string& what) const {
    const fs::path home = Home(uid);
    std::map<std::string, json> rows;
    for (const auto& r : Rows("select path,type,size from dravo_files where uid=" + std::to_string(uid)))
      rows[r["path"].get<std::string>()] = r;
    for (const auto& [path, r] : rows) {
      const fs::path p = home / path.substr(1);
      if (r["type"] == "folder") {
        EXPECT_TRUE(fs::is_directory(p)) << what << ": no folder for row " << path;
      } else {
        ASSERT_TRUE(fs::is_regular_file(p)) << what << ": no file for row " << path;
        EXPECT_EQ(static_cast<long long>(fs::file_size(p)), r["size"].get<long long>()) << what << ": " << path;
      }
    }
    std::error_code ec;
    if (!fs::exists(home)) return;
    for (auto it = fs::recursive_directory_iterator(home, ec); it != fs::recursive_directory_iterator(); ++it) {
      const std::string path = "/" + fs::relative(it->path(), home).string();
      if (path == "/trash") continue;
      auto row = rows.find(path);
      EXPECT_NE(row, rows.end()) << what << ": no row for " << path;
      if (row != rows.end()) { EXPECT_EQ(row->second["type"] == "folder", it->is_directory()) << what << ": " << path; }
    }
  }

  void KillAndRecover(const Operation& op, const Kill& k) {
    const std::string what = std::string(op.what) + " killed at " + k.point + ":" + std::to_string(k.n);
    SCOPED_TRACE(what);
    std::vector<std::string> env = {std::string("DRAVO_CRASH_AT=") + k.point + ":" + std::to_string(k.n)};
    if (!op.env.empty()) env.push_back(op.env);
    server_->SetEnv(env);
    server_->Restart();
    Layout();
    try {
      op.run();
    } catch (const std::exception&) {
      // The connection died with the server.
    }
    // Jobs run after the answer: the kill may come later.
    const auto status = server_->WaitExit(std::chrono::seconds(60));
    ASSERT_EQ(status, std::optional<int>(128 + SIGKILL)) << "the crash point was not reached";
    server_->SetEnv({});
    const fs::path error_log = server_->home() / "logs/error.log";
    const auto logged_before = fs::exists(error_log) ? fs::file_size(error_log) : 0;
    server_->Restart();
    if (!k.log.empty()) {
      // The log is written beside the start-up; wait for the line.
      std::string log;
      for (int i = 0; i < 200 && log.find(k.log) == std::string::npos; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string all = fs::exists(error_log) ? ReadFile(error_log) : "";
        log = all.size() > logged_before ? all.substr(logged_before) : "";
      }
      EXPECT_NE(log.find(k.log), std::string::npos) << log;
    }
    EXPECT_EQ(Rows("select count(*) as n from dravo_journal")[0]["n"], 0);
    const fs::path staging = server_->home() / "files/.staging";
    EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));
    ExpectDiskMatchesRows(1, what);
    ExpectDiskMatchesRows(2, what);
    EXPECT_EQ(Rows(op.probe), k.probe) << op.probe;
  }

  json Post(const std::string& route, const json& body) const { return Call(route, body); }
};

json N(int n) { return json::array({{{"n", n}}}); }
json Paths(std::vector<std::string> paths) {
  json out = json::array();
  for (auto& p : paths) out.push_back({{"path", p}});
  return out;
}

// Each operation killed at each of its steps: before its commit (the old state stays), after the
// commit and before, between or after its disk steps (the new state is finished).
TEST_F(CrashTest, EveryStepOfEveryOperation) {
  const std::string drive = "1";
  const Operation ops[] = {
      {"rename of a folder",
       [&] { Post("rename", {{"name", "renamed"}, {"driveid", drive}, {"fileid", "d1"}}); },
       "select path from dravo_files where file_id='f2'",
       {{"journal.recorded", 1, Paths({"/docs/sub/b.txt"})},
        {"journal.committed", 1, Paths({"/renamed/sub/b.txt"})},
        {"journal.step", 1, Paths({"/renamed/sub/b.txt"})},
        {"journal.finished", 1, Paths({"/renamed/sub/b.txt"})}}},
      {"move across folders",
       [&] { Post("filesmoveto", {{"file_ids", {"d1"}}, {"driveid", drive}, {"to_file_id", "d3"}}); },
       "select path from dravo_files where file_id='f2'",
       {{"journal.recorded", 1, Paths({"/docs/sub/b.txt"})},
        {"journal.committed", 1, Paths({"/other/docs/sub/b.txt"})},
        {"journal.finished", 1, Paths({"/other/docs/sub/b.txt"})}}},
      // The folder is made on disk after the commit, journaled: a kill before the commit leaves
      // neither row nor folder, one after it both.
      {"new folder",
       [&] { Post("create", {{"type", "folder"}, {"name", "made"}, {"driveid", drive}, {"p_file_id", "d3"}}); },
       "select path from dravo_files where name='made'",
       {{"journal.recorded", 1, json::array()},
        {"journal.committed", 1, Paths({"/other/made"})},
        {"journal.finished", 1, Paths({"/other/made"})}}},
      {"delete to trash",
       [&] { Post("delete", {{"fileids", {"d1", "f3"}}, {"driveid", drive}}); },
       "select path from dravo_files where file_id in ('f2','f3') order by file_id",
       {{"journal.recorded", 1, Paths({"/docs/sub/b.txt", "/c.txt"})},
        {"journal.committed", 1, Paths({"/trash/docs/sub/b.txt", "/trash/c.txt"})},
        {"journal.step", 1, Paths({"/trash/docs/sub/b.txt", "/trash/c.txt"})},
        {"journal.step", 2, Paths({"/trash/docs/sub/b.txt", "/trash/c.txt"})}}},
      {"restore",
       [&] {
         Post("restore", {{"file_ids", {"t2"}}, {"driveid", drive}, {"p_file_id", "trash"}, {"to_file_id", "d3"}});
       },
       "select path from dravo_files where file_id='t3'",
       {{"journal.recorded", 1, Paths({"/trash/oldfolder/x.txt"})},
        {"journal.committed", 1, Paths({"/other/oldfolder/x.txt"})},
        {"journal.step", 1, Paths({"/other/oldfolder/x.txt"})}}},
      {"permanent delete",
       [&] { Post("truedelete", {{"fileids", {"t1", "t2"}}, {"driveid", drive}}); },
       "select count(*) as n from dravo_files where status=0",
       {{"journal.recorded", 1, N(3)}, {"journal.committed", 1, N(0)}, {"journal.step", 1, N(0)}}},
      // The request makes the folder and records the job (its own unit, before the answer), the
      // job fills it: started, staging folder recorded (recorded:2), extracted, then rows and
      // moves (recorded:3). A job killed before its rows is carried out at the next start.
      {"unzip",
       [&] { Post("jieyafiles", {{"fileids", {"z1"}}, {"pfileid", "root"}, {"driveid", drive}}); },
       "select count(*) as n from dravo_files where substr(path,1,9)='/pack_zip'",
       {{"journal.recorded", 1, N(0)},
        {"journal.committed", 1, N(4)},
        {"unzip.started", 1, N(4)},
        {"journal.recorded", 2, N(4)},
        {"staging.filled", 1, N(4)},
        {"journal.recorded", 3, N(4)},
        {"journal.committed", 2, N(4)},
        {"journal.step", 2, N(4)},
        {"journal.finished", 2, N(4)}}},
      // The same archive given its rows two entries a batch: the first batch records its moves
      // and then the staging folder's removal again (recorded:3 and 4), runs a.txt and the
      // folder sub (step:2 and 3); the second records (recorded:5) and runs sub/b.txt and the
      // removal (step:4 and 5). A job killed between its batches goes on from them at the next
      // start.
      {"unzip in batches",
       [&] { Post("jieyafiles", {{"fileids", {"z1"}}, {"pfileid", "root"}, {"driveid", drive}}); },
       "select count(*) as n from dravo_files where substr(path,1,9)='/pack_zip'",
       {{"journal.recorded", 3, N(4)},
        {"journal.recorded", 4, N(4)},
        {"journal.committed", 2, N(4)},
        {"journal.step", 2, N(4)},
        {"journal.step", 3, N(4)},
        {"journal.finished", 2, N(4)},
        {"journal.recorded", 5, N(4)},
        {"journal.committed", 3, N(4)},
        {"journal.step", 4, N(4)},
        {"journal.finished", 3, N(4)}},
       "DRAVO_ROW_BATCH=2"},
      {"zip",
       [&] { Post("yasuofiles", {{"fileids", {"d1"}}, {"pfileid", "root"}, {"driveid", drive}}); },
       "select count(*) as n from dravo_files where file_extension='zip' and file_id<>'z1'",
       {{"staging.filled", 1, N(0)},
        {"journal.recorded", 2, N(0)},
        {"journal.committed", 1, N(1)},
        {"journal.step", 1, N(1)},
        {"journal.finished", 1, N(1)}}},
      {"save from a share",
       [&] {
         Post("zhuancun", {{"file_ids", {"b1"}}, {"driveid", drive}, {"p_file_id", "x"}, {"to_file_id", "d3"},
                           {"shareid", ""}});
       },
       "select path from dravo_files where uid=1 and name='s.txt'",
       {{"journal.recorded", 2, json::array()},
        {"journal.committed", 1, Paths({"/other/shared/s.txt"})},
        {"journal.step", 1, Paths({"/other/shared/s.txt"})}}},
  };
  for (const auto& op : ops) {
    for (const auto& k : op.kills) KillAndRecover(op, k);
  }
}

// An acknowledged unzip whose job was killed before it began, and whose archive is gone by the
// next start: the target folder keeps a note naming the archive (with its row), and the error log
// says the same.
TEST_F(CrashTest, UnzipWhoseArchiveIsGoneLeavesANote) {
  server_->SetEnv({"DRAVO_CRASH_AT=unzip.started:1"});
  server_->Restart();
  Layout();
  try {
    Post("jieyafiles", {{"fileids", {"z1"}}, {"pfileid", "root"}, {"driveid", "1"}});
  } catch (const std::exception&) {
    // The connection may die with the server.
  }
  ASSERT_EQ(server_->WaitExit(std::chrono::seconds(60)), std::optional<int>(128 + SIGKILL));
  Sql("delete from dravo_files where file_id='z1'");
  fs::remove(root_ / "pack.zip");
  server_->SetEnv({});
  const fs::path error_log = server_->home() / "logs/error.log";
  const auto logged_before = fs::exists(error_log) ? fs::file_size(error_log) : 0;
  server_->Restart();
  EXPECT_EQ(Rows("select path,type from dravo_files where substr(path,1,9)='/pack_zip' order by path"),
            json::parse(R"([{"path":"/pack_zip","type":"folder"},{"path":"/pack_zip/解压未完成.txt","type":"file"}])"));
  const std::string note = ReadFile(root_ / "pack_zip/解压未完成.txt");
  EXPECT_NE(note.find("/pack.zip"), std::string::npos) << note;
  EXPECT_NE(note.find("压缩包已不存在"), std::string::npos) << note;
  // The log is written beside the start-up; wait for the line.
  std::string log;
  for (int i = 0; i < 200 && log.find("解压未完成") == std::string::npos; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string all = fs::exists(error_log) ? ReadFile(error_log) : "";
    log = all.size() > logged_before ? all.substr(logged_before) : "";
  }
  EXPECT_NE(log.find("解压未完成（服务曾中途停止）: /pack.zip，压缩包已不存在"), std::string::npos) << log;
  EXPECT_EQ(Rows("select count(*) as n from dravo_journal")[0]["n"], 0);
  ExpectDiskMatchesRows(1, "after the start");
}

}  // namespace
}  // namespace dravo::test::files
