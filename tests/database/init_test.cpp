// The process-wide handle: its own binary, because the set-up runs once per process.
#include <gtest/gtest.h>

#include "controller/database/database.h"
#include "support/support.h"

namespace db = dravo::controller::database;

// Use before set-up is the fatal error; the first set-up's outcome sticks for the process.
TEST(DatabaseInit, FirstOutcomeSticks) {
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

  dravo::test::TempDir dir;
  db::Settings good;
  good.sqltype = "sqlite";
  good.sqlite_path = dir.path() / "data" / "dravo.db";
  auto again = db::Init(good);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, "不支持的数据库类型: ");
  EXPECT_FALSE(std::filesystem::exists(good.sqlite_path));
  EXPECT_THROW(db::GetDB(), db::NotInitialized);
}
