// The SQL modes every pooled MySQL connection sets for itself, whatever the database server's
// defaults: a value that does not fit its column is refused on every kind of table, never cut.
#include <gtest/gtest.h>

#include "database/database.h"
#include "engines.h"
#include "support/support.h"

namespace dravo::test {
namespace {

namespace db = database;

class SessionModes : public ::testing::TestWithParam<std::string> {
 protected:
  TempDir dir_{"dravo-session"};
};

// A multi-row insert whose later row is too long for its column fails whole, on a transactional
// table and on one without transactions (where the server's default strict mode would cut the
// value and warn); so does an update, and nothing was cut in either table.
TEST_P(SessionModes, TooLongValuesAreRefusedNotCut) {
  DRAVO_OPEN_ENGINE(h, dir_);
  for (const char* engine : {"InnoDB", "MyISAM"}) {
    SCOPED_TRACE(engine);
    auto s = h->Acquire();
    s.Exec(std::string("create table t (n varchar(3) not null default '') ENGINE=") + engine);
    EXPECT_THROW(s.Exec("insert into t (n) values (?),(?)", "ab", "abcdef"), db::DatabaseError);
    s.Exec("insert into t (n) values (?)", "ab");
    EXPECT_THROW(s.Exec("update t set n=?", "abcdef"), db::DatabaseError);
    std::string kept;
    for (const auto& r : s.Query("select n from t order by n")) kept += r.Text("n") + ";";
    EXPECT_TRUE(kept == "ab;" || kept == "ab;ab;") << kept;  // a table without transactions keeps the first row
    EXPECT_EQ(kept.find("abc"), std::string::npos) << kept;
    s.Exec("drop table t");
  }
  // Every connection of the pool, not only the first.
  auto a = h->Acquire();
  auto b = h->Acquire();
  for (auto* s : {&a, &b}) {
    const auto mode = s->QueryOne("select @@SESSION.sql_mode as m")->Text("m");
    EXPECT_NE(mode.find("STRICT_ALL_TABLES"), std::string::npos) << mode;
    EXPECT_EQ(mode.find("ANSI_QUOTES"), std::string::npos) << mode;
    EXPECT_EQ(mode.find("PIPES_AS_CONCAT"), std::string::npos) << mode;
  }
}

INSTANTIATE_TEST_SUITE_P(Mysql, SessionModes, ::testing::Values("mysql"), [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dravo::test
