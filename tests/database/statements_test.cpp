// Prepared statements kept by each pooled connection, on both engines: they follow schema
// changes, keep every connection's own state, and bind each run's values afresh.
#include <gtest/gtest.h>

#include "database/database.h"
#include "engines.h"
#include "support/support.h"
#include "utils/subprocess.h"

namespace dravo::test {
namespace {

namespace db = database;

std::vector<std::string> Columns(const std::vector<db::Row>& rows) {
  return rows.empty() ? std::vector<std::string>{} : rows.front().columns();
}

class KeptStatements : public ::testing::TestWithParam<std::string> {
 protected:
  TempDir dir_{"dravo-statements"};
};

// A kept "select *" sees columns added by its own connection and by another one of the pool, a
// table made anew with other columns, and fails (then works again) while its table is gone.
TEST_P(KeptStatements, FollowSchemaChanges) {
  DRAVO_OPEN_ENGINE(h, dir_);
  auto reader = h->Acquire();
  auto other = h->Acquire();
  const std::string select = "select * from t where 1=?";
  reader.Exec("create table t (a int, b varchar(10))");
  reader.Exec("insert into t (a,b) values (?,?)", 1, "x");
  EXPECT_EQ(Columns(reader.Query(select, 1)), (std::vector<std::string>{"a", "b"}));

  struct Step {
    db::Session* by;
    const char* change;
    std::vector<std::string> columns;
  } steps[] = {
      {&reader, "alter table t add column c int", {"a", "b", "c"}},
      {&other, "alter table t add column d int", {"a", "b", "c", "d"}},
      {&other, "drop table t", {}},
      {&other, "create table t (z int)", {"z"}},
  };
  for (const auto& s : steps) {
    s.by->Exec(s.change);
    if (s.columns.empty()) {
      EXPECT_THROW(reader.Query(select, 1), db::DatabaseError) << s.change;
      continue;
    }
    if (s.columns.size() == 1) reader.Exec("insert into t (z) values (?)", 7);
    auto rows = reader.Query(select, 1);
    ASSERT_EQ(rows.size(), 1u) << s.change;
    EXPECT_EQ(rows[0].columns(), s.columns) << s.change;
    EXPECT_EQ(rows[0].size(), s.columns.size()) << s.change;
    EXPECT_EQ(rows[0].Int(s.columns.front()), s.columns.size() == 1 ? 7 : 1) << s.change;
  }
}

// Changes made outside this process (an operator's, another server's) reach a kept "select *"
// too: columns added, dropped, renamed and, on MySQL, moved; each value stays under its name.
TEST_P(KeptStatements, FollowChangesMadeOutsideTheProcess) {
  DRAVO_OPEN_ENGINE(h, dir_);
  const bool mysql = GetParam() == "mysql";
  auto reader = h->Acquire();
  const std::string select = "select * from t where 1=?";
  reader.Exec("create table t (a int, b varchar(10), c int)");
  reader.Exec("insert into t (a,b,c) values (?,?,?)", 1, "x", 3);
  const std::string name = mysql ? reader.QueryOne("select database() as d")->Text("d") : "";
  auto outside = [&](const std::string& sql) {
    if (mysql) {
      MariadbPeer::Shared().Sql(sql, name);
      return;
    }
    auto r = utils::RunProgram({"sqlite3", (dir_.path() / "data" / "dravo.db").string(), sql}, std::chrono::seconds(20));
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  struct Change {
    const char* sql;
    std::vector<std::string> columns;
    bool mysql_only;
  } changes[] = {
      {"alter table t add column e int", {"a", "b", "c", "e"}, false},
      {"alter table t drop column e", {"a", "b", "c"}, false},
      {"alter table t rename column c to cc", {"a", "b", "cc"}, false},
      {"alter table t rename column cc to c", {"a", "b", "c"}, false},
      {"alter table t modify column c int after a", {"a", "c", "b"}, true},
      {"alter table t drop column a, add column a int after b", {"c", "b", "a"}, true},
  };
  EXPECT_EQ(Columns(reader.Query(select, 1)), (std::vector<std::string>{"a", "b", "c"}));
  for (const auto& c : changes) {
    if (c.mysql_only && !mysql) continue;
    outside(c.sql);
    auto rows = reader.Query(select, 1);
    ASSERT_EQ(rows.size(), 1u) << c.sql;
    EXPECT_EQ(rows[0].columns(), c.columns) << c.sql;
    EXPECT_EQ(rows[0].Text("b"), "x") << c.sql;
    if (rows[0].find("cc")) { EXPECT_EQ(rows[0].Int("cc"), 3) << c.sql; }
    if (rows[0].find("c")) { EXPECT_EQ(rows[0].Int("c"), 3) << c.sql; }
  }
}

// Inserted ids, changed-row counts and temporary tables stay with the connection that ran the
// statement, though every connection runs the same texts.
TEST_P(KeptStatements, KeepEachConnectionsOwnState) {
  DRAVO_OPEN_ENGINE(h, dir_);
  h->Exec(GetParam() == "sqlite" ? "create table n (id integer primary key autoincrement, v int)"
                                 : "create table n (id int primary key auto_increment, v int)");
  auto a = h->Acquire();
  auto b = h->Acquire();
  const std::string insert = "insert into n (v) values (?)";
  EXPECT_EQ(a.Exec(insert, 10).last_insert_id, 1);
  EXPECT_EQ(b.Exec(insert, 20).last_insert_id, 2);
  EXPECT_EQ(a.Exec(insert, 30).last_insert_id, 3);
  EXPECT_EQ(a.Exec("update n set v=v+1 where v>=?", 20).affected, 2);
  EXPECT_EQ(b.Exec("update n set v=v+1 where v>=?", 100).affected, 0);

  a.Exec("create temporary table scratch (x int)");
  EXPECT_EQ(a.Exec("insert into scratch (x) values (?)", 1).affected, 1);
  EXPECT_THROW(b.Exec("insert into scratch (x) values (?)", 2), db::DatabaseError);
  b.Exec("create temporary table scratch (x int)");
  EXPECT_EQ(b.Exec("insert into scratch (x) values (?)", 2).affected, 1);
  EXPECT_EQ(a.QueryOne("select sum(x) as s from scratch where x>=?", 0)->Int("s"), 1);
  EXPECT_EQ(b.QueryOne("select sum(x) as s from scratch where x>=?", 0)->Int("s"), 2);
}

// Each run binds its own values, whatever their kind was the run before; a run with the wrong
// number of values fails alone.
TEST_P(KeptStatements, BindEachRunAfresh) {
  DRAVO_OPEN_ENGINE(h, dir_);
  auto s = h->Acquire();
  const std::string echo = "select ? as v, ? as w";
  struct Case {
    db::Value v, w;
  } cases[] = {
      {int64_t{5}, std::string("five")},
      {db::Value{}, int64_t{-1}},
      {std::string("longer text than the one before"), db::Value{}},
      {2.5, std::string()},
  };
  for (const auto& c : cases) {
    auto rows = s.QueryValues(echo, {c.v, c.w});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(db::IsNull(rows[0]["v"]), db::IsNull(c.v));
    EXPECT_EQ(db::AsText(rows[0]["v"]), db::AsText(c.v));
    EXPECT_EQ(db::IsNull(rows[0]["w"]), db::IsNull(c.w));
    EXPECT_EQ(db::AsText(rows[0]["w"]), db::AsText(c.w));
  }
  try {
    s.QueryValues(echo, {int64_t{1}});
    ADD_FAILURE() << "one value for two placeholders";
  } catch (const db::DatabaseError& e) {
    EXPECT_STREQ(e.what(), "sql: expected 2 arguments, got 1");
  }
  EXPECT_EQ(s.QueryValues(echo, {int64_t{1}, int64_t{2}})[0].Int("w"), 2);
}

// Many different texts on one connection: every one still runs, and the kept ones stay bounded
// (on MySQL the server closes what the connection lets go, and prepares a text once while kept).
TEST_P(KeptStatements, StayBoundedAndArePreparedOnce) {
  DRAVO_OPEN_ENGINE(h, dir_);
  auto s = h->Acquire();
  auto status = [&](const char* name) {
    return s.QueryOne(std::string("show session status like '") + name + "'")->Int("Value");
  };
  const bool mysql = GetParam() == "mysql";
  const int64_t prepared = mysql ? status("Com_stmt_prepare") : 0;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s.QueryOne("select ?+1 as n", i)->Int("n"), i + 1);
  if (mysql) { EXPECT_EQ(status("Com_stmt_prepare") - prepared, 1); }

  const int64_t closed = mysql ? status("Com_stmt_close") : 0;
  for (int i = 0; i < 300; ++i)
    EXPECT_EQ(s.QueryOne("select ?+" + std::to_string(i) + " as n", 1)->Int("n"), i + 1);
  if (mysql) { EXPECT_GE(status("Com_stmt_close") - closed, 300 - 96); }
}

INSTANTIATE_TEST_SUITE_P(Engines, KeptStatements, ::testing::ValuesIn(kEngines));

}  // namespace
}  // namespace dravo::test
