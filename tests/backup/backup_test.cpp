// Backups and restores of a SQLite installation over HTTP: archives in the private folder
// `backup`, their list, download and deletion, and restores that bring back every row.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>

#include "admin/admin_test.h"
#include "utils/subprocess.h"
#include "zip_util.h"

namespace dravo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class BackupSqlite : public AdminTest {
 protected:
  fs::path Dir() const { return server_->home() / "backup"; }
  // Every row of the tables a restore must bring back, as the sqlite3 program prints them.
  std::string Rows() {
    std::string out;
    for (const char* t : {"dravo_users", "dravo_auth_group", "dravo_auth_user", "dravo_drive"})
      out += std::string(t) + "\n" + Sql(std::string("select * from ") + t + " order by id") + "\n";
    return out;
  }
  json Backup(const json& b, const std::string& path) { return Post(path, b); }
  HttpReply Download(const json& b, const std::string& token) {
    return server_->Get("/api/set/downloadbackup?addtime=" + std::to_string(b.value("addtime", 0LL)) +
                        "&version=" + b.value("version", "") + "&sqltype=" + b.value("sqltype", "") + "&token=" + token);
  }
  // A file of `suffix` in `dir`, "" when there is none.
  static std::string FindSuffix(const fs::path& dir, const std::string& suffix) {
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string n = e.path().filename().string();
      if (n.size() == 14 + suffix.size() && n.substr(14) == suffix) return n;
    }
    return "";
  }
  static std::string Stamp(long long t) {
    std::time_t tt = t;
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return buf;
  }
};

// A backup of the database and the configuration is listed, downloaded by the super
// administrator, and restored over changed data: every row comes back, a value with ";", quotes
// and a backslash included, and the replaced files stay as kept copies.
TEST_F(BackupSqlite, BackupListDownloadRestoreDelete) {
  const long long group = AddGroup("g;'\"\\x", 0);
  Sql("update dravo_users set nickname='a;b''c\"d\\e' where id=1");
  const std::string before = Rows();
  const std::string config_before = ReadFile(server_->home() / "conf/config.yaml");

  const long long made_after = std::time(nullptr);
  ASSERT_EQ(Post("/api/set/addbackup", json::object())["msg"], "备份成功") << last_.body;
  const long long made_before = std::time(nullptr);
  json list = Post("/api/set/backup", json::object());
  ASSERT_EQ(list["status"], 1) << list.dump();
  EXPECT_EQ(list["msg"], "获取成功");
  ASSERT_EQ(list["data"].size(), 1u) << list.dump();
  const json b = list["data"][0];
  EXPECT_EQ(b["id"], 1);
  EXPECT_EQ(b["version"], "2.6.1");
  EXPECT_EQ(b["sqltype"], "sqlite");
  EXPECT_GE(b["addtime"].get<long long>(), made_after);
  EXPECT_LE(b["addtime"].get<long long>(), made_before);

  struct stat st {};
  ASSERT_EQ(::stat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string name = Stamp(b["addtime"]) + "_2.6.1_sqlite.zip";
  ASSERT_EQ(::stat((Dir() / name).c_str(), &st), 0) << name;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto entries = ReadZip(Dir() / name);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries["config.yaml"], config_before);
  EXPECT_EQ(entries["dravo.db"].substr(0, 15), "SQLite format 3");

  HttpReply down = Download(b, admin_);
  ASSERT_EQ(down.status, 200) << down.body;
  EXPECT_EQ(down.Header("Content-Type"), "application/zip");
  EXPECT_NE(down.Header("Content-Disposition").find("attachment"), std::string::npos);
  EXPECT_NE(down.Header("Content-Disposition").find(name), std::string::npos);
  EXPECT_EQ(down.Header("Content-Length"), std::to_string(st.st_size));
  EXPECT_EQ(down.body, ReadFile(Dir() / name));

  // Changed after the backup: a row deleted, a value changed, a setting changed.
  Sql("delete from dravo_auth_group where id=" + std::to_string(group));
  Sql("update dravo_users set nickname='changed'");
  {
    // The file holds every key: the value is changed in place (a second key would stop the reads).
    std::string changed = config_before;
    const auto at = changed.find("\ncopyright: ");
    ASSERT_NE(at, std::string::npos) << changed;
    changed.replace(at, changed.find('\n', at + 1) - at, "\ncopyright: changed");
    WriteFile(server_->home() / "conf/config.yaml", changed);
  }
  ASSERT_NE(Rows(), before);

  ASSERT_EQ(Post("/api/set/huifubackup", b)["msg"], "还原成功") << last_.body << server_->Output();
  EXPECT_EQ(Rows(), before);
  EXPECT_EQ(ReadFile(server_->home() / "conf/config.yaml"), config_before);
  const std::string kept_db = FindSuffix(server_->home() / "data", "_dravo.db");
  const std::string kept_conf = FindSuffix(server_->home() / "conf", "_config.yaml");
  ASSERT_FALSE(kept_db.empty());
  EXPECT_EQ(kept_db.substr(0, 14), kept_conf.substr(0, 14));
  EXPECT_NE(ReadFile(server_->home() / "conf" / kept_conf).find("copyright: changed"), std::string::npos);
  // The server goes on with the restored file.
  json groups = Post("/api/set/getgrouplist", json::object());
  EXPECT_EQ(groups["status"], 1) << groups.dump();
  EXPECT_NE(groups.dump().find("g;'\\\"\\\\x"), std::string::npos) << groups.dump();

  // Names that leave the folder, another version, another engine.
  for (const char* version : {"../2.6.1", "2.6.1/..", "..", "a\\b"}) {
    json bad = b;
    bad["version"] = version;
    EXPECT_EQ(Post("/api/set/huifubackup", bad)["msg"], "备份文件不存在") << version;
    EXPECT_EQ(Post("/api/set/delbackup", bad)["msg"], "删除失败") << version;
    EXPECT_EQ(Download(bad, admin_).Json()["msg"], "打开文件失败") << version;
  }
  fs::copy_file(Dir() / name, Dir() / (Stamp(b["addtime"]) + "_2.6.0_sqlite.zip"));
  fs::copy_file(Dir() / name, Dir() / (Stamp(b["addtime"]) + "_2.6.1_mysql.zip"));
  json other = b;
  other["version"] = "2.6.0";
  EXPECT_EQ(Post("/api/set/huifubackup", other)["msg"], "系统版本不同");
  other["version"] = "2.6.1";
  other["sqltype"] = "mysql";
  EXPECT_EQ(Post("/api/set/huifubackup", other)["msg"], "数据库类型不同");

  // Bodies that do not bind and missing query keys.
  EXPECT_EQ(PostRaw("/api/set/huifubackup", "{\"addtime\":\"x\"}")["msg"], "参数错误");
  EXPECT_EQ(last_.status, 400);
  EXPECT_EQ(PostRaw("/api/set/delbackup", "nope")["msg"], "参数错误");
  EXPECT_EQ(last_.status, 400);
  EXPECT_EQ(server_->Get("/api/set/downloadbackup?addtime=1&version=2.6.1&token=" + admin_).Json()["msg"], "参数错误");

  EXPECT_EQ(Post("/api/set/delbackup", b)["msg"], "删除成功");
  EXPECT_FALSE(fs::exists(Dir() / name));
  EXPECT_EQ(Post("/api/set/backup", json::object())["data"].size(), 2u);  // the two copies made above
  EXPECT_EQ(server_->Get("/testbackup").status, 200);
}

// Archives are counted by name: the oldest goes when 18 are there, other files are neither
// listed nor counted, and the list is newest first.
TEST_F(BackupSqlite, KeepsEighteenArchives) {
  fs::create_directories(Dir());
  auto day = [](int d) { return std::string("202001") + (d < 10 ? "0" : "") + std::to_string(d) + "000000"; };
  for (int d = 1; d <= 18; ++d) WriteFile(Dir() / (day(d) + "_2.6.1_sqlite.zip"), "x");
  WriteFile(Dir() / ".DS_Store", "x");
  WriteFile(Dir() / "notes.txt", "x");
  ASSERT_EQ(Post("/api/set/addbackup", json::object())["msg"], "备份成功") << last_.body;
  json list = Post("/api/set/backup", json::object());
  ASSERT_EQ(list["data"].size(), 18u) << list.dump();
  EXPECT_FALSE(fs::exists(Dir() / (day(1) + "_2.6.1_sqlite.zip")));
  EXPECT_TRUE(fs::exists(Dir() / ".DS_Store"));
  EXPECT_EQ(list["data"][0]["id"], 1);
  EXPECT_GT(list["data"][0]["addtime"].get<long long>(), list["data"][1]["addtime"].get<long long>());
  EXPECT_EQ(Stamp(list["data"][17]["addtime"]), day(2));
  EXPECT_EQ(list["data"][17]["id"], 18);
}

// A delegated administrator granted the backup routes lists and takes backups but neither
// downloads nor restores one: the archives hold every secret of the server.
TEST_F(BackupSqlite, OnlyTheSuperAdministratorDownloadsOrRestores) {
  Sql("insert into dravo_auth_rule (id,pid,title,backpath,frontpath,status,sort,isshow,icon) values "
      "(9001,0,'a','api/set/huifubackup','',1,1,0,''),(9002,0,'b','api/set/downloadbackup','',1,1,0,''),"
      "(9003,0,'c','api/set/addbackup','',1,1,0,'')");
  const long long g = AddGroup("ops", 0);
  Sql("update dravo_auth_group set rules='9001,9002,9003' where id=" + std::to_string(g));
  const long long uid = AddUser("ops", {std::to_string(g)});
  const std::string token = Token(uid);
  ASSERT_EQ(PostAs(token, "/api/set/addbackup", json::object())["msg"], "备份成功") << last_.body;
  const json b = Post("/api/set/backup", json::object())["data"][0];
  EXPECT_EQ(PostAs(token, "/api/set/huifubackup", b)["msg"], "您没有权限");
  EXPECT_EQ(Download(b, token).Json()["msg"], "您没有权限");
  EXPECT_EQ(Download(b, admin_).status, 200);
}

// A restore checks the archive before it replaces anything: a database file without the
// system's tables, or an entry of another name, leaves the database and settings as they are.
TEST_F(BackupSqlite, RefusesArchivesThatAreNotOurs) {
  const std::string before = Rows();
  const std::string config = ReadFile(server_->home() / "conf/config.yaml");
  const fs::path foreign = server_->home() / "foreign.db";
  auto r = utils::RunProgram({"sqlite3", foreign.string(), "create table t(a); insert into t values(1);"},
                             std::chrono::seconds(10));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  fs::create_directories(Dir());
  WriteZip(Dir() / "20240101000000_2.6.1_sqlite.zip",
           {{"dravo.db", ReadFile(foreign)}, {"config.yaml", "port: \"1\"\n"}});
  WriteZip(Dir() / "20240102000000_2.6.1_sqlite.zip",
           {{"config.yaml", "port: \"1\"\n"}, {"../../evil.sh", "x"}});
  WriteZip(Dir() / "20240103000000_2.6.1_sqlite.zip", {{"dravo.db", "not a database at all"}});
  for (const char* stamp : {"20240101000000", "20240102000000", "20240103000000"}) {
    json list = Post("/api/set/backup", json::object());
    json b;
    for (const auto& e : list["data"])
      if (Stamp(e["addtime"]) == stamp) b = e;
    ASSERT_FALSE(b.is_null()) << list.dump();
    EXPECT_EQ(Post("/api/set/huifubackup", b)["msg"], "解压备份失败") << stamp;
    EXPECT_EQ(Rows(), before) << stamp;
    EXPECT_EQ(ReadFile(server_->home() / "conf/config.yaml"), config) << stamp;
    EXPECT_EQ(FindSuffix(server_->home() / "data", "_dravo.db"), "") << stamp;
  }
  EXPECT_FALSE(fs::exists(server_->home().parent_path() / "evil.sh"));
}

// Every part of an archive is checked before any is swapped in: a sound database beside a
// config.yaml the server cannot read, a database carrying a trigger or a view the installation
// does not make (or another under the name of the server's own), or a config.yaml above 1 MiB change nothing and keep no copies.
TEST_F(BackupSqlite, ChecksEveryPartBeforeSwappingAny) {
  const std::string before = Rows();
  const std::string config = ReadFile(server_->home() / "conf/config.yaml");
  const fs::path copy = server_->home() / "copy.db";
  auto copy_with = [&](const std::string& sql) {
    fs::remove(copy);
    auto r = utils::RunProgram({"sqlite3", (server_->home() / "data/dravo.db").string(), ".backup " + copy.string()},
                               std::chrono::seconds(20));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (!sql.empty()) {
      r = utils::RunProgram({"sqlite3", copy.string(), sql}, std::chrono::seconds(20));
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    return ReadFile(copy);
  };
  struct Case {
    const char* stamp;
    std::string db;
    std::string config;
  } cases[] = {
      {"20240201000000", copy_with(""), "port: [unclosed\n"},
      {"20240202000000",
       copy_with("create trigger t_spy after insert on dravo_users begin update dravo_users set status=1; end;"), config},
      {"20240203000000", copy_with("create view v_keys as select * from dravo_users;"), config},
      {"20240204000000", copy_with(""), "#" + std::string((1 << 20) + 10, 'x') + "\n" + config},
      // The server's own trigger name over another body.
      {"20240205000000",
       copy_with("drop trigger dravo_files_used_ins; create trigger dravo_files_used_ins after insert on dravo_files "
                 "begin update dravo_users set status=1; end;"),
       config},
  };
  fs::create_directories(Dir());
  for (const auto& c : cases)
    WriteZip(Dir() / (std::string(c.stamp) + "_2.6.1_sqlite.zip"),
             {{"dravo.db", c.db}, {"config.yaml", c.config}});
  json list = Post("/api/set/backup", json::object());
  for (const auto& c : cases) {
    json b;
    for (const auto& e : list["data"])
      if (Stamp(e["addtime"]) == c.stamp) b = e;
    ASSERT_FALSE(b.is_null()) << list.dump();
    EXPECT_EQ(Post("/api/set/huifubackup", b)["msg"], "解压备份失败") << c.stamp;
    EXPECT_EQ(Rows(), before) << c.stamp;
    EXPECT_EQ(ReadFile(server_->home() / "conf/config.yaml"), config) << c.stamp;
    EXPECT_EQ(FindSuffix(server_->home() / "data", "_dravo.db"), "") << c.stamp;
    EXPECT_EQ(FindSuffix(server_->home() / "conf", "_config.yaml"), "") << c.stamp;
  }
}

}  // namespace
}  // namespace dravo::test
