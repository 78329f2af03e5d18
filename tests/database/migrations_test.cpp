// Version steps on both engines: a database at an old version (made from the current schema by
// undoing the steps after that version) is brought to the current schema; a failing step stops
// the run and is retried next time.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "database/schema.h"
#include "database/updatesql.h"
#include "downgrade.h"
#include "engines.h"
#include "utils/util.h"

namespace db = dravo::database;
using dravo::test::DropColumns;
using dravo::test::Downgrade;
using dravo::test::TempDir;

namespace {

int64_t Count(db::Executor& ex, const std::string& sql) { return db::AsInt(ex.QueryOne(sql)->at(0)); }

int64_t TableCount(db::Executor& ex) {
  if (ex.engine() == db::Engine::Sqlite)
    return Count(ex, "select count(*) from sqlite_master where type='table' and name like 'dravo%'");
  return Count(ex, "select count(*) from information_schema.tables where table_schema=database() and table_name like 'dravo%'");
}

// Table name -> its column names, sorted (migrations append added columns at the end).
std::map<std::string, std::vector<std::string>> Columns(db::Executor& ex) {
  std::map<std::string, std::vector<std::string>> out;
  if (ex.engine() == db::Engine::Sqlite) {
    for (const auto& t : ex.Query("select name from sqlite_master where type='table' and name like 'dravo%'"))
      for (const auto& c : ex.Query("select name from pragma_table_info(?)", t.Text("name")))
        out[t.Text("name")].push_back(c.Text("name"));
  } else {
    for (const auto& c : ex.Query("select table_name as t, column_name as c from information_schema.columns "
                                  "where table_schema=database()"))
      out[c.Text("t")].push_back(c.Text("c"));
  }
  for (auto& [t, cols] : out) std::sort(cols.begin(), cols.end());
  return out;
}

std::vector<std::string> RuleRows(db::Executor& ex) {
  std::vector<std::string> out;
  for (const auto& r : ex.Query("select * from dravo_auth_rule order by id")) {
    std::string line;
    for (const auto& v : r.values()) line += db::AsText(v) + "|";
    out.push_back(line);
  }
  return out;
}

struct Case {
  std::string stored;
  std::vector<std::string> sqlite_steps, mysql_steps;
};

class Migrations : public ::testing::TestWithParam<std::string> {
 protected:
  TempDir dir_;
};

}  // namespace

TEST(MigrationSteps, OrderAndEngines) {
  const auto& steps = db::MigrationSteps();
  ASSERT_EQ(steps.size(), 29u);
  EXPECT_STREQ(steps.front().version, "2.0.5");
  EXPECT_STREQ(steps.back().version, "2.5.10");
  int mysql_only = 0;
  for (const auto& s : steps) mysql_only += s.mysql && !s.sqlite;
  EXPECT_EQ(mysql_only, 3);  // 2.0.7, 2.1.2, 2.5.5
}

// From each old version the steps after it run in order and leave the current schema and rows.
TEST_P(Migrations, OldDatabaseReachesCurrentVersion) {
  DRAVO_OPEN_ENGINE(h, dir_);
  const bool mysql = GetParam() == "mysql";
  TempDir fresh_dir;
  std::string skip;
  auto fresh = dravo::test::OpenFreshDatabase(GetParam(), fresh_dir, &skip);
  db::RunSchemaScript(*fresh, GetParam());
  const auto want_columns = Columns(*fresh);
  const auto want_rules = RuleRows(*fresh);
  const Case cases[] = {
      {"2.0.4",
       {"2.0.5", "2.1.3", "2.1.4", "2.1.6", "2.1.7", "2.2.0", "2.2.1", "2.2.3", "2.2.5", "2.2.8", "2.2.9", "2.3.0", "2.3.1",
        "2.3.3", "2.3.6", "2.3.7", "2.3.8", "2.4.0", "2.4.1", "2.5.1", "2.5.2", "2.5.4", "2.5.6", "2.5.7", "2.5.8",
        "2.5.10"},
       {"2.0.5", "2.0.7", "2.1.2", "2.1.3", "2.1.4", "2.1.6", "2.1.7", "2.2.0", "2.2.1", "2.2.3", "2.2.5", "2.2.8", "2.2.9",
        "2.3.0", "2.3.1", "2.3.3", "2.3.6", "2.3.7", "2.3.8", "2.4.0", "2.4.1", "2.5.1", "2.5.2", "2.5.4", "2.5.5",
        "2.5.6", "2.5.7", "2.5.8", "2.5.10"}},
      {"2.5.0", {"2.5.1", "2.5.2", "2.5.4", "2.5.6", "2.5.7", "2.5.8", "2.5.10"},
       {"2.5.1", "2.5.2", "2.5.4", "2.5.5", "2.5.6", "2.5.7", "2.5.8", "2.5.10"}},
      {"2.5.5", {"2.5.6", "2.5.7", "2.5.8", "2.5.10"}, {"2.5.5", "2.5.6", "2.5.7", "2.5.8", "2.5.10"}},
      {"2.5.9", {"2.5.10"}, {"2.5.10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    db::RunSchemaScript(*h, GetParam());
    Downgrade(*h, c.stored);
    std::ostringstream out;
    auto r = db::RunMigrations(*h, GetParam(), c.stored, out);
    EXPECT_FALSE(r.failed) << r.error << "\n" << out.str();
    EXPECT_EQ(r.ran, mysql ? c.mysql_steps : c.sqlite_steps);
    EXPECT_EQ(r.version, std::optional<std::string>("2.6.1"));
    EXPECT_NE(out.str().find(mysql ? "升级mysql版本2.6.0数据库成功" : "升级sqlite版本2.6.0数据库成功"), std::string::npos)
        << out.str();

    EXPECT_EQ(TableCount(*h), 60);
    EXPECT_EQ(Columns(*h), want_columns);
    EXPECT_EQ(RuleRows(*h), want_rules);
    EXPECT_EQ(h->QueryOne("select title from dravo_auth_rule where id=116")->Text("title"), "助手");
    auto providers = h->Query("select status, apikey from dravo_llm_providers");
    ASSERT_EQ(providers.size(), 5u);
    for (const auto& p : providers) {
      EXPECT_EQ(p.Int("status"), 0);
      EXPECT_EQ(p.Text("apikey"), "");
    }
    EXPECT_EQ(Count(*h, "select count(*) from dravo_llm_set"), 3);
    EXPECT_EQ(Count(*h, "select count(*) from dravo_album_group"), 0);
    EXPECT_EQ(Count(*h, "select count(*) from dravo_llm_agent"),
              static_cast<int64_t>(nlohmann::json::parse(db::BundledAgentCatalogue()).size()));
    if (c.stored < "2.5.8") {
      EXPECT_EQ(h->QueryOne("select path from dravo_auth_group where id=2")->Text("path"), "/2");
      // SQLite gives every account a membership, MySQL only the active ones.
      EXPECT_EQ(Count(*h, "select count(*) from dravo_auth_user"), mysql ? 2 : 3);
      EXPECT_EQ(Count(*h, "select count(*) from dravo_auth_user where uid=1 and groupid=2 and status=1 and def=1"), 1);
    }
    EXPECT_EQ(Count(*h, "select count(*) from dravo_share"), 0);
    EXPECT_EQ(Count(*h, "select count(*) from dravo_files where share>0"), 0);
    // Columns that the steps add are usable.
    h->Exec("insert into dravo_sharepay (jsid) values (1)");
    h->Exec("insert into dravo_ploy (accesskeyid, options, forcepathstyle, disablessl) values ('', '{}', 1, 1)");
    h->Exec("insert into dravo_library (ployid, type) values (1, 'local')");
    h->Exec("insert into dravo_llm_models (provider, name) values ('openai', 'm')");
  }
}

// Current or newer stored versions run nothing; a newer one is not overwritten. The database's
// record rules; the settings file's copy serves a database without one.
TEST_P(Migrations, CurrentAndNewerVersionsRunNothing) {
  DRAVO_OPEN_ENGINE(h, dir_);
  db::RunSchemaScript(*h, GetParam());
  std::ostringstream out;
  ASSERT_FALSE(db::StoredSchemaVersion(*h));
  auto newer = db::RunMigrations(*h, GetParam(), "2.7.0", out);  // only the settings file says so
  EXPECT_TRUE(newer.ran.empty());
  EXPECT_FALSE(newer.version);
  EXPECT_FALSE(newer.failed);
  EXPECT_FALSE(db::StoredSchemaVersion(*h));
  auto same = db::RunMigrations(*h, GetParam(), "2.6.1", out);
  EXPECT_TRUE(same.ran.empty());
  EXPECT_EQ(same.version, std::optional<std::string>("2.6.1"));
  EXPECT_EQ(db::StoredSchemaVersion(*h), std::optional<std::string>("2.6.1"));
  // A newer program's record, whatever the settings file says (an empty version would else run
  // every step again).
  db::WriteSchemaVersion(*h, "2.7.0");
  for (const char* config : {"2.6.1", ""}) {
    auto r = db::RunMigrations(*h, GetParam(), config, out);
    EXPECT_TRUE(r.ran.empty()) << config;
    EXPECT_FALSE(r.version) << config;
    EXPECT_EQ(db::StoredSchemaVersion(*h), std::optional<std::string>("2.7.0"));
  }
  // The program's own record with an emptied settings file runs nothing either.
  db::WriteSchemaVersion(*h, "2.6.1");
  auto emptied = db::RunMigrations(*h, GetParam(), "", out);
  EXPECT_TRUE(emptied.ran.empty());
  EXPECT_EQ(out.str(), "");
}

// A journal table from before rows named their server gains the column at the next start, its
// rows kept (unsigned); a second start finds it in place.
TEST_P(Migrations, JournalGainsItsServerColumn) {
  DRAVO_OPEN_ENGINE(h, dir_);
  db::RunSchemaScript(*h, GetParam());
  DropColumns(*h, "dravo_journal", {"server"});
  h->Exec("insert into dravo_journal (batch,root,op,src,dst,addtime) values ('b','/r','mkdir','x','',0)");
  for (int run = 0; run < 2; ++run) {
    std::ostringstream out;
    auto r = db::RunMigrations(*h, GetParam(), "2.6.1", out);
    EXPECT_FALSE(r.failed) << r.error;
    EXPECT_EQ(out.str(), "");
  }
  EXPECT_EQ(h->QueryOne("select server from dravo_journal where batch='b'")->Text("server"), "");
  h->Exec("insert into dravo_journal (batch,server,root,op,src,dst,addtime) values ('c','s1','/r','mkdir','y','',0)");
}

// A site of this version from before storage problems were kept gains their table at the next
// start, with the identifiers' collation a fresh install gives it; a second start keeps its rows.
TEST_P(Migrations, StorageProblemsTableIsAdded) {
  DRAVO_OPEN_ENGINE(h, dir_);
  db::RunSchemaScript(*h, GetParam());
  h->ExecScript("DROP TABLE dravo_storageproblem");
  for (int run = 0; run < 2; ++run) {
    std::ostringstream out;
    auto r = db::RunMigrations(*h, GetParam(), "2.6.1", out);
    EXPECT_FALSE(r.failed) << r.error;
    if (run == 0) h->Exec("insert into dravo_storageproblem (root,op,src,dst,msg) values ('/r','rename','a','b','m')");
  }
  EXPECT_EQ(Count(*h, "select count(*) from dravo_storageproblem"), 1);
  if (GetParam() == "mysql") {
    EXPECT_EQ(h->QueryOne("select collation_name as c from information_schema.columns where table_schema=database() "
                          "and table_name='dravo_storageproblem' and column_name='src'")
                  ->Text("c"),
              db::NamesCollation(*h));
  }
}

// A database whose share-list rule names a path no route has gets the route's path, whatever
// version it stores; a rule already changed to something else is left alone.
TEST_P(Migrations, ShareListRulePathIsCorrected) {
  DRAVO_OPEN_ENGINE(h, dir_);
  db::RunSchemaScript(*h, GetParam());
  EXPECT_EQ(h->QueryOne("select backpath from dravo_auth_rule where id=97")->Text("backpath"), "api/set/share");
  std::ostringstream out;
  for (const char* stored : {"2.6.1", "2.5.9"}) {
    SCOPED_TRACE(stored);
    h->Exec("update dravo_auth_rule set backpath='api/set/allshare' where id=97");
    auto r = db::RunMigrations(*h, GetParam(), stored, out);
    EXPECT_FALSE(r.failed) << r.error;
    EXPECT_EQ(h->QueryOne("select backpath from dravo_auth_rule where id=97")->Text("backpath"), "api/set/share");
  }
  h->Exec("update dravo_auth_rule set backpath='api/set/mine' where id=97");
  db::RunMigrations(*h, GetParam(), "2.6.1", out);
  EXPECT_EQ(h->QueryOne("select backpath from dravo_auth_rule where id=97")->Text("backpath"), "api/set/mine");
}

// A database made before docset aliases were unique gets the index and room for passcode digests;
// two docsets that already share an alias keep the run going without the index.
TEST_P(Migrations, DocsetAliasBecomesUnique) {
  DRAVO_OPEN_ENGINE(h, dir_);
  db::RunSchemaScript(*h, GetParam());
  const bool lite = GetParam() != "mysql";
  h->ExecScript(lite ? "DROP INDEX \"docs_alias\"" : "ALTER TABLE `dravo_docs` DROP INDEX `docs_alias`");
  if (!lite) h->ExecScript("ALTER TABLE `dravo_docs` MODIFY COLUMN `passcode` varchar(20) NOT NULL DEFAULT ''");
  h->Exec("insert into dravo_docs (alias,passcode) values ('a',''),('a','')");
  std::ostringstream out;
  EXPECT_FALSE(db::RunMigrations(*h, GetParam(), "2.6.1", out).failed);
  h->Exec("delete from dravo_docs where id=(select max(id) from (select id from dravo_docs) t)");
  EXPECT_FALSE(db::RunMigrations(*h, GetParam(), "2.6.1", out).failed);
  EXPECT_THROW(h->Exec("insert into dravo_docs (alias) values ('a')"), db::DatabaseError);
  h->Exec("insert into dravo_docs (alias,passcode) values ('b',?)", std::string(60, 'p'));
  EXPECT_EQ(h->QueryOne("select passcode from dravo_docs where alias='b'")->Text("passcode").size(), 60u);
}

// An installed site made before the devices and memberships had an index by user gets one at the
// next start, on both engines; a second start changes nothing.
TEST_P(Migrations, DevicesAndMembershipsGainTheirUserIndex) {
  DRAVO_OPEN_ENGINE(h, dir_);
  db::RunSchemaScript(*h, GetParam());
  const bool lite = GetParam() != "mysql";
  // The indexes whose first column is "uid", per table.
  auto by_user = [&](const std::string& table) {
    if (lite)
      return Count(*h, "select count(*) from sqlite_master m, pragma_index_info(m.name) i where m.type='index' and "
                       "m.tbl_name='" + table + "' and i.seqno=0 and i.name='uid'");
    return Count(*h, "select count(*) from information_schema.statistics where table_schema=database() and "
                     "table_name='" + table + "' and seq_in_index=1 and column_name='uid'");
  };
  ASSERT_EQ(by_user("dravo_device"), 1);
  ASSERT_EQ(by_user("dravo_auth_user"), 1);
  h->ExecScript(lite ? "DROP INDEX \"device_uid\"; DROP INDEX \"auth_user_uid\";"
                     : "ALTER TABLE `dravo_device` DROP INDEX `uid`");
  ASSERT_EQ(by_user("dravo_device"), 0);
  std::ostringstream out;
  for (int start = 0; start < 2; ++start) {
    EXPECT_FALSE(db::RunMigrations(*h, GetParam(), "2.6.1", out).failed);
    EXPECT_EQ(by_user("dravo_device"), 1) << "start " << start;
    EXPECT_EQ(by_user("dravo_auth_user"), 1) << "start " << start;
  }
}

// The column types of every table (type, collation, nullability, default), for MySQL.
std::map<std::string, std::string> ColumnTypes(db::Executor& ex) {
  std::map<std::string, std::string> out;
  for (const auto& c : ex.Query("select table_name as t, column_name as c, column_type as y, collation_name as o, "
                                "is_nullable as n, column_default as d from information_schema.columns "
                                "where table_schema=database()"))
    out[c.Text("t") + "." + c.Text("c")] = c.Text("y") + " " + c.Text("o") + " " + c.Text("n") + " " + c.Text("d");
  return out;
}

// An installed MySQL site whose identifier columns use the default collation and whose names hold
// 200 characters gets the install script's columns at the next start, every row kept byte for
// byte (names that differ only by trailing spaces stay two names); a second start changes nothing.
TEST_P(Migrations, IdentifiersBecomeBinaryAndNamesWide) {
  if (GetParam() != "mysql") GTEST_SKIP() << "SQLite compares texts byte for byte already";
  DRAVO_OPEN_ENGINE(h, dir_);
  TempDir fresh_dir;
  std::string skip;
  auto fresh = dravo::test::OpenFreshDatabase(GetParam(), fresh_dir, &skip);
  db::RunSchemaScript(*fresh, GetParam());
  const auto want = ColumnTypes(*fresh);
  db::RunSchemaScript(*h, GetParam());
  // The columns as the older install script made them.
  for (const auto& c : h->Query("select table_name as t, column_name as c, column_type as y, is_nullable as n, "
                                "column_default as d from information_schema.columns where table_schema=database() "
                                "and collation_name in ('utf8mb4_bin','utf8mb4_nopad_bin','utf8mb4_0900_bin') "
                                "and data_type<>'longtext'")) {  // JSON columns are binary anyway
    std::string type = c.Text("y");
    if (c.Text("c") == "name" && type == "varchar(255)") type = "varchar(200)";
    if (c.Text("t") == "dravo_webdav" && c.Text("c") == "path") type = "varchar(255)";
    if (type == "mediumtext") type = "text";
    std::string def = c.Text("n") == "NO" ? " NOT NULL" : "";
    if (!std::holds_alternative<std::monostate>(c["d"])) def += " DEFAULT " + c.Text("d");
    h->ExecScript("ALTER TABLE `" + c.Text("t") + "` MODIFY COLUMN `" + c.Text("c") + "` " + type +
                  " CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci" + def);
  }
  ASSERT_NE(ColumnTypes(*h), want);
  const std::vector<std::string> names = {"Docs", "docs", "café", "cafe", "😀", "😎", std::string(200, 'n'), "w.txt", "w.txt "};
  for (size_t i = 0; i < names.size(); ++i)
    h->Exec("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,path) values (1,1,?,'root',?,?)",
            "f" + std::to_string(i), names[i], "/" + names[i]);
  h->Exec("insert into dravo_share (share_id,file_id) values ('AbCd','Docs')");
  for (int run = 0; run < 2; ++run) {
    std::ostringstream out;
    auto r = db::RunMigrations(*h, GetParam(), "2.6.1", out);
    EXPECT_FALSE(r.failed) << r.error;
    const auto got = ColumnTypes(*h);
    for (const auto& [column, type] : want) {
      auto it = got.find(column);
      EXPECT_TRUE(it != got.end() && it->second == type)
          << column << ": " << (it == got.end() ? "missing" : it->second) << " instead of " << type;
    }
    EXPECT_EQ(got.size(), want.size());
  }
  std::vector<std::string> kept;
  for (const auto& r : h->Query("select name from dravo_files order by id")) kept.push_back(r.Text("name"));
  EXPECT_EQ(kept, names);
  EXPECT_EQ(Count(*h, "select count(*) from dravo_files where name='docs'"), 1);
  EXPECT_EQ(Count(*h, "select count(*) from dravo_files where name='😎'"), 1);
  EXPECT_EQ(Count(*h, "select count(*) from dravo_share where share_id='abcd'"), 0);
  EXPECT_EQ(Count(*h, "select count(*) from dravo_files where name='w.txt'"), 1);
  h->Exec("insert into dravo_files (name) values (?)", std::string(255, 'w'));
}

// A site installed with the padding binary collation ("w.txt " is "w.txt" there) compares names
// with their trailing spaces after its next start.
TEST_P(Migrations, TrailingSpacesTellNamesApart) {
  if (GetParam() != "mysql") GTEST_SKIP() << "SQLite compares texts byte for byte already";
  DRAVO_OPEN_ENGINE(h, dir_);
  h->ExecScript(std::string(*db::SchemaScript("mysql")));
  h->Exec("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,path) values (1,1,'f1','root','w.txt','/w.txt')");
  ASSERT_EQ(Count(*h, "select count(*) from dravo_files where name='w.txt   '"), 1) << "the old collation pads";
  std::ostringstream out;
  auto r = db::RunMigrations(*h, GetParam(), "2.6.1", out);
  EXPECT_FALSE(r.failed) << r.error;
  EXPECT_EQ(Count(*h, "select count(*) from dravo_files where name='w.txt   '"), 0);
  EXPECT_EQ(Count(*h, "select count(*) from dravo_files where name='w.txt'"), 1);
  EXPECT_EQ(Count(*h, "select count(*) from dravo_files where path='/w.txt '"), 0);
  EXPECT_EQ(Count(*h, "select count(*) from information_schema.columns where table_schema=database() and "
                      "collation_name='utf8mb4_bin' and data_type<>'longtext'"),  // JSON columns are binary anyway
            0);
}

// A failing step stops the run; the version stays at the last step that succeeded, and the next
// run retries from there.
TEST_P(Migrations, FailingStepIsRetried) {
  DRAVO_OPEN_ENGINE(h, dir_);
  db::RunSchemaScript(*h, GetParam());
  Downgrade(*h, "2.5.5");
  // The first step that must change something fails: the stored version stays.
  h->ExecScript("ALTER TABLE dravo_auth_rule RENAME TO dravo_auth_rule_away");
  std::ostringstream out;
  auto r = db::RunMigrations(*h, GetParam(), "2.5.5", out);
  ASSERT_TRUE(r.failed);
  EXPECT_EQ(*r.failed, "2.5.6");
  EXPECT_TRUE(!r.version || *r.version == "2.5.5");
  EXPECT_EQ(r.ran.back(), "2.5.6");
  EXPECT_NE(out.str().find("数据库失败"), std::string::npos);
  h->ExecScript("ALTER TABLE dravo_auth_rule_away RENAME TO dravo_auth_rule");

  // A later step fails (its rule is already there): the version records the step before it.
  h->Exec("insert into dravo_auth_rule (id,pid,title,backpath) values (121,110,'视频转码','videotranscode')");
  r = db::RunMigrations(*h, GetParam(), "2.5.5", out);
  ASSERT_TRUE(r.failed);
  EXPECT_EQ(*r.failed, "2.5.8");
  EXPECT_EQ(r.version, std::optional<std::string>("2.5.7"));
  EXPECT_EQ(TableCount(*h), 53);  // dravo_auth_user and the tables of the last step are not back yet

  // Retried from there: the same failure stops it again until the cause is gone.
  r = db::RunMigrations(*h, GetParam(), "2.5.7", out);
  EXPECT_EQ(r.failed, std::optional<std::string>("2.5.8"));
  EXPECT_EQ(r.version, std::optional<std::string>("2.5.7"));
  h->Exec("delete from dravo_auth_rule where id=121");
  r = db::RunMigrations(*h, GetParam(), "2.5.7", out);
  EXPECT_FALSE(r.failed) << r.error;
  EXPECT_EQ(r.version, std::optional<std::string>("2.6.1"));
  EXPECT_EQ(TableCount(*h), 60);
  EXPECT_EQ(Count(*h, "select count(*) from dravo_auth_rule where id=121"), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, Migrations, ::testing::ValuesIn(dravo::test::kEngines));
