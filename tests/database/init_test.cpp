// The process-wide handle: its own binary, because the set-up runs once per process.
#include <gtest/gtest.h>

#include "database/database.h"
#include "support/support.h"

namespace db = dravo::database;

// Use before set-up is the fatal error; a failed set-up keeps nothing, so the next one (a
// corrected installation) opens the database; once open, later calls open nothing more.
TEST(DatabaseInit, FailedOpeningLeavesTheNextFree) {
  EXPECT_FALSE(db::IsInitialized());
  try {
    db::GetDB();
    FAIL() << "GetDB before Init must throw";
  } catch (const db::NotInitialized& e) {
    EXPECT_STREQ(e.what(), "数据库未初始化，请先调用 database.Init()");
  }

  db::Settings bad;
  bad.sqltype = "";
  auto err = db::Init(bad);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, "不支持的数据库类型: ");
  EXPECT_THROW(db::GetDB(), db::NotInitialized);

  dravo::test::TempDir dir;
  db::Settings good;
  good.sqltype = "sqlite";
  good.sqlite_path = dir.path() / "data" / "dravo.db";
  auto again = db::Init(good);
  EXPECT_FALSE(again.has_value()) << *again;
  EXPECT_TRUE(db::IsInitialized());
  // The file holds password hashes: readable by its owner only.
  EXPECT_EQ(std::filesystem::status(good.sqlite_path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  EXPECT_FALSE(db::Init(bad).has_value());
  EXPECT_EQ(&db::GetDB(), &db::GetDB());
  EXPECT_EQ(db::GetDB().sqltype(), "sqlite");
}
