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
namespace util = dravo::controller::util;

// Init reads sqltype from the settings file and opens data/dravo.db beside the program; the
// migration run stores the program version, and leaves a newer stored version alone.
TEST(DatabaseStartup, InitFromConfigThenUpdatesql) {
  dravo::test::TempDir home;
  util::SetExeDir(home.path());
  std::filesystem::create_directories(home.path() / "conf");
  util::Config cfg;
  cfg.sqltype = "sqlite";
  cfg.passwordkey = "k";
  cfg.version = "2.5.9";
  util::SetConfig(cfg);

  ASSERT_FALSE(db::Init()) << *db::Init();
  EXPECT_TRUE(std::filesystem::exists(home.path() / "data" / "dravo.db"));
  db::RunSchemaScript(db::GetDB(), "sqlite");
  db::Updatesql();
  EXPECT_EQ(util::GetConfig().version, "2.6.1");

  cfg = util::GetConfig();
  cfg.version = "2.7.0";
  util::SetConfig(cfg);
  db::Updatesql();
  EXPECT_EQ(util::GetConfig().version, "2.7.0");

  // Later calls open nothing new, whatever the settings say.
  cfg.sqltype = "mysql";
  util::SetConfig(cfg);
  EXPECT_FALSE(db::Init());
  EXPECT_EQ(db::GetDB().engine(), db::Engine::Sqlite);
}
