// Start-up path on the process-wide handle: Init from the settings file, then Updatesql.
#include <gtest/gtest.h>

#include <filesystem>

#include "database/database.h"
#include "database/schema.h"
#include "database/updatesql.h"
#include "settings/config.h"
#include "support/support.h"
#include "utils/paths.h"

namespace db = dravo::database;
namespace utils = dravo::utils;
namespace settings = dravo::settings;

// Init reads sqltype from the settings file and opens data/dravo.db beside the program; the
// migration run records the program version in the database and the settings file, and refuses a
// newer recorded version, leaving it alone.
TEST(DatabaseStartup, InitFromConfigThenUpdatesql) {
  dravo::test::TempDir home;
  utils::SetExeDir(home.path());
  std::filesystem::create_directories(home.path() / "conf");
  settings::Config cfg;
  cfg.sqltype = "sqlite";
  cfg.passwordkey = "k";
  cfg.version = "2.5.9";
  settings::SetConfig(cfg);

  ASSERT_FALSE(db::Init()) << *db::Init();
  EXPECT_TRUE(std::filesystem::exists(home.path() / "data" / "dravo.db"));
  db::RunSchemaScript(db::GetDB(), "sqlite");
  db::Updatesql();
  EXPECT_EQ(settings::GetConfig().version, "2.6.1");

  // The database records the version; the settings file mirrors it. A newer program's record
  // stops the start (this program could misread what that one wrote) and is left as it is.
  EXPECT_EQ(db::StoredSchemaVersion(db::GetDB()), std::optional<std::string>("2.6.1"));
  db::WriteSchemaVersion(db::GetDB(), "2.7.0");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(db::Updatesql(), ::testing::ExitedWithCode(1), "数据库版本 2\\.7\\.0 比本程序 2\\.6\\.1 新");
  EXPECT_EQ(settings::GetConfig().version, "2.6.1");
  EXPECT_EQ(db::StoredSchemaVersion(db::GetDB()), std::optional<std::string>("2.7.0"));

  // Later calls open nothing new, whatever the settings say.
  cfg.sqltype = "mysql";
  settings::SetConfig(cfg);
  EXPECT_FALSE(db::Init());
  EXPECT_EQ(db::GetDB().engine(), db::Engine::Sqlite);
}
