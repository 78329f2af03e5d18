// The used bytes kept in each drive row against the sums they stand for, on both engines, through
// every kind of write a drive's entries and album items see.
#include <gtest/gtest.h>

#include "database/schema.h"
#include "database/used.h"
#include "engines.h"

namespace dravo::database {
namespace {

class UsedTotals : public ::testing::TestWithParam<std::string> {};

// Every drive's `used` equals its owner's sizes under its id, files and album items together.
void ExpectTotalsMatchSums(Executor& db, const std::string& step) {
  const auto rows = db.Query(
      "select d.id, d.used, "
      "coalesce((select sum(size) from dravo_files f where f.uid=d.uid and f.drive_id=d.id),0) + "
      "coalesce((select sum(resourceSize) from dravo_album a where a.uid=d.uid and a.drive_id=d.id),0) as summed "
      "from dravo_drive d order by d.id");
  ASSERT_FALSE(rows.empty());
  for (const auto& r : rows) {
    EXPECT_EQ(r.Int("used"), r.Int("summed")) << "drive " << r.Int("id") << " after " << step;
  }
}

int64_t UsedOf(Executor& db, int64_t id) {
  auto r = db.QueryOne("select used from dravo_drive where id=?", id);
  return r ? r->Int("used") : -1;
}

TEST_P(UsedTotals, KeptThroughEveryWrite) {
  test::TempDir dir;
  DRAVO_OPEN_ENGINE(handle, dir);
  RunSchemaScript(*handle, GetParam());
  auto& db = *handle;
  db.Exec("insert into dravo_drive (id,uid,name,capacity) values (1,1,'a',1000000),(2,1,'b',1000000),(3,2,'c',1000000)");
  // Rows written before the totals are kept (an older installation) are counted at start, and a
  // stale total is corrected.
  db.Exec("insert into dravo_files (uid,drive_id,file_id,size) values (1,1,'old',500),(2,1,'foreign',70)");
  db.Exec("update dravo_drive set used=12345 where id=2");
  EnsureUsedTotals(db);
  EnsureUsedTotals(db);  // a second start finds the triggers in place
  ASSERT_TRUE(UsedTotalsKept());
  EXPECT_EQ(UsedOf(db, 1), 500);
  EXPECT_EQ(UsedOf(db, 2), 0);
  ExpectTotalsMatchSums(db, "start");

  const struct {
    const char* step;
    const char* sql;
  } steps[] = {
      {"upload", "insert into dravo_files (uid,drive_id,file_id,size) values (1,1,'f1',1000),(1,2,'f2',30)"},
      {"large file", "insert into dravo_files (uid,drive_id,file_id,size) values (1,1,'big',5000000000)"},
      {"folder of another owner", "insert into dravo_files (uid,drive_id,file_id,size) values (2,2,'x',9)"},
      {"overwrite", "update dravo_files set size=1500 where file_id='f1'"},
      {"rename only", "update dravo_files set name='n' where file_id='f1'"},
      {"move to another drive", "update dravo_files set drive_id=2 where file_id='f1'"},
      {"given to another owner", "update dravo_files set uid=2, drive_id=3 where file_id='f2'"},
      {"album backup", "insert into dravo_album (uid,drive_id,file_id,resourceSize) values (1,1,'p1',300),(2,3,'p2',4)"},
      {"album item replaced", "update dravo_album set resourceSize=350 where file_id='p1'"},
      {"album item moved", "update dravo_album set drive_id=2 where file_id='p1'"},
      {"permanent delete", "delete from dravo_files where file_id in ('old','big')"},
      {"album delete", "delete from dravo_album where file_id='p2'"},
      {"drive given to another owner", "update dravo_drive set uid=2 where id=2"},
      {"drive given back", "update dravo_drive set uid=1 where id=2"},
  };
  for (const auto& s : steps) {
    db.Exec(s.sql);
    ExpectTotalsMatchSums(db, s.step);
  }

  // A drive made under an id that still holds rows starts from them.
  db.Exec("insert into dravo_files (uid,drive_id,file_id,size) values (1,9,'orphan',77)");
  db.Exec("insert into dravo_drive (id,uid,name,capacity) values (9,1,'again',1000)");
  EXPECT_EQ(UsedOf(db, 9), 77);
  db.Exec("insert into dravo_drive (uid,name,capacity) values (1,'fresh',1000)");
  ExpectTotalsMatchSums(db, "new drives");

  // A write that is rolled back leaves the total as it was.
  const int64_t before = UsedOf(db, 1);
  {
    Transaction tx(db);
    tx.Exec("insert into dravo_files (uid,drive_id,file_id,size) values (1,1,'gone',999)");
    EXPECT_EQ(UsedOf(tx, 1), before + 999);  // the writer's own view
  }
  EXPECT_EQ(UsedOf(db, 1), before);
  ExpectTotalsMatchSums(db, "rollback");
}

INSTANTIATE_TEST_SUITE_P(Engines, UsedTotals, ::testing::ValuesIn(test::kEngines));

}  // namespace
}  // namespace dravo::database
