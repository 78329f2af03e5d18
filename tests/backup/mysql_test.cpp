// Backups and restores of a MySQL installation on the throw-away MariaDB: the dump brings back
// every row, key and constraint, and a dump holding a statement of another form runs nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>

#include "support/mysql_server_fixture.h"
#include "utils/utils.h"
#include "zip_util.h"

namespace dravo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class BackupMysql : public MysqlServerTest {
 protected:
  // Every row of the tables under test and the full definition of each.
  std::string Snapshot() {
    std::string out;
    for (const char* t : {"dravo_users", "dravo_auth_group", "dravo_auth_user", "dravo_device", "dravo_ploy",
                          "dravo_notice"}) {
      out += Sql(std::string("show create table ") + t) + "\n";
      out += Sql(std::string("select * from ") + t + " order by id") + "\n";
    }
    return out;
  }
};

// After a restore the database is the one that was backed up: rows (a value with ";", quotes
// and a backslash among them), secondary keys and foreign keys with their cascades.
TEST_F(BackupMysql, RestoresTheDatabaseThatWasBackedUp) {
  Sql("insert into dravo_auth_group (title,pid,status,rules,level,path) values ('a;b\\'c\"d\\\\e',0,1,'',0,'/9')");
  Sql("insert into dravo_auth_user (uid,groupid,status) values (1,(select max(id) from dravo_auth_group),1)");
  Sql("insert into dravo_notice (uid,title,content,addtime,status) values (1,'t',NULL,0,1)");
  const std::string before = Snapshot();
  ASSERT_NE(before.find("FOREIGN KEY"), std::string::npos) << before;
  ASSERT_NE(before.find("a;b'c\"d\\\\e"), std::string::npos) << before;  // the client prints "\" as "\\"

  ASSERT_EQ(Post("/api/set/addbackup", json::object())["msg"], "备份成功") << last_.body << server_->Output();
  const json list = Post("/api/set/backup", json::object());
  ASSERT_EQ(list["data"].size(), 1u) << list.dump();
  const json b = list["data"][0];
  EXPECT_EQ(b["sqltype"], "mysql");
  fs::path archive;
  for (const auto& e : fs::directory_iterator(server_->home() / "backup")) archive = e.path();
  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto entries = ReadZip(archive);
  ASSERT_EQ(entries.count("mysql.sql"), 1u);
  EXPECT_EQ(entries.at("mysql.sql").rfind("SET FOREIGN_KEY_CHECKS = 0;", 0), 0u);
  EXPECT_EQ(entries.at("mysql.sql").find('\n'), std::string::npos);
  EXPECT_FALSE(fs::exists(server_->home() / "tmp/mysqlbackup.sql"));

  Sql("delete from dravo_auth_group where path='/9'");
  Sql("update dravo_users set nickname='changed'");
  Sql("alter table dravo_auth_user drop foreign key dravo_auth_user_ibfk_1");
  ASSERT_NE(Snapshot(), before);

  ASSERT_EQ(Post("/api/set/huifubackup", b)["msg"], "还原成功") << last_.body << server_->Output();
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Sql("select content is null from dravo_notice where title='t'"), "1");
  // The cascade is back: deleting the group deletes its memberships.
  Sql("delete from dravo_auth_group where path='/9'");
  EXPECT_EQ(Sql("select count(*) from dravo_auth_user where groupid not in (select id from dravo_auth_group)"), "0");
  // The connection went back to the pool with its foreign-key checks on.
  EXPECT_EQ(Post("/api/set/getgrouplist", json::object())["status"], 1);
}

// A dump with one statement of another form is refused before anything runs.
TEST_F(BackupMysql, RefusesAHostileDump) {
  const std::string password = Sql("select password from dravo_users where id=1");
  fs::create_directories(server_->home() / "backup");
  for (const std::string& extra : std::vector<std::string>{"update dravo_users set password='x' where id=1",
                                  "insert into dravo_users select * from dravo_users",
                                  "DROP DATABASE " + db_}) {
    WriteZip(server_->home() / "backup/20240101000000_2.6.1_mysql.zip",
             {{"mysql.sql", "SET FOREIGN_KEY_CHECKS = 0;DROP TABLE IF EXISTS dravo_notice;" + extra +
                                ";SET FOREIGN_KEY_CHECKS = 1;"},
              {"config.yaml", ReadFile(server_->home() / "conf/config.yaml")}});
    const json b = Post("/api/set/backup", json::object())["data"][0];
    EXPECT_EQ(Post("/api/set/huifubackup", b)["msg"], "执行错误") << extra;
    EXPECT_EQ(Sql("select password from dravo_users where id=1"), password);
    EXPECT_EQ(Sql("select count(*) from information_schema.tables where table_schema='" + db_ +
                  "' and table_name='dravo_notice'"),
              "1")
        << extra;
  }
}

// A SQLite site's backup restored onto a MySQL installation: the rows come over, the backup's
// secret with them (so its password still signs in), and the installation keeps what names it
// (engine, database, port); the reply says what was kept and where the replaced settings are.
TEST_F(BackupMysql, SqliteBackupRestoresOntoMysql) {
  DravoServer::Options o;
  o.install = true;
  DravoServer old(o);
  auto add = old.Post("/api/set/addbackup", json::object(), {{"Authorization", "Bearer " + old.AdminToken()}});
  ASSERT_EQ(add.Json()["msg"], "备份成功") << add.body;
  fs::path archive;
  for (const auto& e : fs::directory_iterator(old.home() / "backup")) archive = e.path();
  ASSERT_NE(archive.filename().string().find("_sqlite.zip"), std::string::npos);
  old.Stop();
  fs::create_directories(server_->home() / "backup");
  fs::copy_file(archive, server_->home() / "backup" / archive.filename());
  const std::string config_here = ReadFile(server_->home() / "conf/config.yaml");

  const json b = Post("/api/set/backup", json::object())["data"][0];
  ASSERT_EQ(b["sqltype"], "sqlite");
  const json r = Post("/api/set/huifubackup", b);
  ASSERT_EQ(r["msg"], "还原成功") << last_.body << server_->Output();
  const std::string replaced = r["data"]["replaced"];
  EXPECT_EQ(ReadFile(server_->home() / replaced), config_here);
  EXPECT_NE(r["data"]["kept"].dump().find("mysql"), std::string::npos) << r.dump();

  const std::string config = ReadFile(server_->home() / "conf/config.yaml");
  EXPECT_NE(config.find("passwordkey: " + old.passwordkey()), std::string::npos) << config;
  EXPECT_NE(config.find("sqltype: mysql"), std::string::npos) << config;
  EXPECT_NE(config.find(db_), std::string::npos) << config;
  EXPECT_EQ(Sql("select username from dravo_users where id=1"), "admin");
  // The old site's administrator signs in here with the old site's password.
  server_->Restart();
  const auto signin = server_->Post("/api/checklogin", {{"username", "admin"}, {"password", utils::Md5("admin123")}, {"deviceid", "pc"}});
  EXPECT_EQ(signin.Json()["status"], 1) << signin.body;
}

}  // namespace
}  // namespace dravo::test
