// The server started on the database of an older program, on both engines: it migrates, records
// the version in the database and the settings file, and every record of the old site is there.
// A site whose settings file went missing refuses to start instead of making a new one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "database/database.h"
#include "database/schema.h"
#include "database/updatesql.h"
#include "downgrade.h"
#include "settings/config.h"
#include "support/mariadb_peer.h"
#include "support/server_fixture.h"
#include "utils/paths.h"

namespace db = dravo::database;
namespace utils = dravo::utils;
namespace settings = dravo::settings;
using dravo::test::DravoServer;

namespace {

int64_t Count(db::Executor& ex, const std::string& sql) { return db::AsInt(ex.QueryOne(sql)->at(0)); }

class UpgradeStart : public ::testing::TestWithParam<std::string> {
 protected:
  // The database settings of the site in `home`: its own SQLite file, or a fresh MariaDB database.
  bool Target(const std::filesystem::path& home, db::Settings& s) {
    s.sqltype = GetParam();
    if (s.sqltype == "sqlite") {
      s.sqlite_path = home / "data" / "dravo.db";
      return true;
    }
    auto& peer = dravo::test::MariadbPeer::Shared();
    if (!peer.ok()) return false;
    s.host = peer.host();
    s.port = std::to_string(peer.port());
    s.user = peer.user();
    s.password = peer.password();
    s.name = peer.CreateDatabase();
    return true;
  }
};

}  // namespace

// From the oldest version the steps support and from the previous release, the restarted server
// keeps the accounts, files and (from the previous release) shares; the database records the
// program's version and the settings file mirrors it; a second start runs no step.
TEST_P(UpgradeStart, OldDatabasesKeepTheirRecords) {
  for (const std::string old : {"2.0.4", "2.6.0"}) {
    SCOPED_TRACE(old);
    DravoServer server;  // not installed: it wrote its settings file and serves the installation page
    server.Stop();
    db::Settings s;
    if (!Target(server.home(), s)) GTEST_SKIP() << dravo::test::MariadbPeer::Shared().reason();
    {
      std::filesystem::create_directories(server.home() / "data");
      auto h = db::DB::Open(s);
      db::RunSchemaScript(*h, s.sqltype);
      dravo::test::Downgrade(*h, old);
      h->Exec("insert into dravo_files (file_id,uid,name,path) values ('f2',3,'notes.txt','/notes.txt')");
      h->Exec("insert into dravo_share (share_id,file_id) values ('s2','f2')");
      ASSERT_FALSE(db::StoredSchemaVersion(*h));  // as the old program left it
    }
    utils::SetExeDir(server.home());
    settings::Config cfg = settings::GetConfig();
    cfg.sqltype = s.sqltype;
    cfg.cachetype = "memery";
    cfg.mysql.host = s.host;
    cfg.mysql.port = s.port;
    cfg.mysql.user = s.user;
    cfg.mysql.password = s.password;
    cfg.mysql.name = s.name;
    cfg.version = old;
    settings::SetConfig(cfg);
    std::ofstream(server.home() / "conf/install.lock") << "x";

    for (int start = 0; start < 2; ++start) {
      server.Restart();
      EXPECT_EQ(server.Get("/").status, 200) << server.Output();
      server.Stop();
      EXPECT_EQ(settings::GetConfig().version, "2.6.1");
      auto h = db::DB::Open(s);
      EXPECT_EQ(db::StoredSchemaVersion(*h), std::optional<std::string>("2.6.1"));
      EXPECT_EQ(Count(*h, "select count(*) from dravo_users"), 3);
      EXPECT_EQ(Count(*h, "select count(*) from dravo_users where id=3 and username='bob'"), 1);
      EXPECT_EQ(Count(*h, "select count(*) from dravo_files where file_id='f2' and name='notes.txt'"), 1);
      // The oldest version's shares were of a form the 2.0.5 step clears; later ones are kept.
      EXPECT_EQ(Count(*h, "select count(*) from dravo_share"), old == "2.0.4" ? 0 : 1);
      EXPECT_EQ(Count(*h, "select count(*) from dravo_journal"), 0);
    }
    EXPECT_EQ(server.Output().find("升级数据库失败"), std::string::npos) << server.Output();
  }
}

// With the settings file gone, an installed site stops with one message saying how to bring it
// back: no new secret is made, nothing is migrated, the database's shares stay.
TEST(UpgradeStartRefusal, MissingSettingsFileStopsTheStart) {
  DravoServer server({.install = true});
  server.Stop();
  std::filesystem::remove(server.home() / "conf/config.yaml");
  const auto db_before = std::filesystem::file_size(server.home() / "data/dravo.db");
  EXPECT_THROW(server.Restart(), std::runtime_error);
  EXPECT_NE(server.Output().find("不存在，但本站已安装"), std::string::npos) << server.Output();
  EXPECT_NE(server.Output().find("放回"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(server.home() / "conf/config.yaml"));
  EXPECT_EQ(std::filesystem::file_size(server.home() / "data/dravo.db"), db_before);
  std::ifstream log(server.home() / "logs/error.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("不存在，但本站已安装"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Engines, UpgradeStart, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });
