#pragma once

#include <memory>
#include <string>
#include <vector>

#include "database/database.h"
#include "support/mariadb_peer.h"
#include "support/support.h"

namespace dravo::test {

// A fresh empty database of one engine for a test: an SQLite file in its own folder, or a new
// database on the binary's shared MariaDB server. Returns nullptr and sets `skip` when the engine
// cannot be reached here.
inline std::unique_ptr<database::DB> OpenFreshDatabase(const std::string& sqltype, const TempDir& dir,
                                                                   std::string* skip) {
  namespace db = database;
  db::Settings s;
  s.sqltype = sqltype;
  if (sqltype == "sqlite") {
    s.sqlite_path = dir.path() / "data" / "dravo.db";
  } else {
    MariadbPeer& peer = MariadbPeer::Shared();
    if (!peer.ok()) {
      *skip = peer.reason();
      return nullptr;
    }
    s.host = peer.host();
    s.port = std::to_string(peer.port());
    s.user = peer.user();
    s.password = peer.password();
    s.name = peer.CreateDatabase();
  }
  return db::DB::Open(s);
}

inline const std::vector<std::string> kEngines = {"sqlite", "mysql"};

}  // namespace dravo::test

// Opens `db` for GetParam() or skips the test with the reason.
#define DRAVO_OPEN_ENGINE(db, dir)                                         \
  std::string skip_reason_;                                               \
  auto db = ::dravo::test::OpenFreshDatabase(GetParam(), dir, &skip_reason_); \
  if (!db) GTEST_SKIP() << skip_reason_
