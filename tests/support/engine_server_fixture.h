// A test of the real server on either database engine: the test's parameter names it ("sqlite":
// the program folder's own database; "mysql": a fresh database of the shared throw-away MariaDB,
// skipped when MariaDB cannot start here). The server is installed and signed in as the
// administrator (user 1 on device "d1").
//
//   class MyTest : public EngineServerTest {};
//   TEST_P(MyTest, Works) { EXPECT_EQ(Post("/api/...", {...})["status"], 1); Sql("select ..."); }
//   INSTANTIATE_TEST_SUITE_P(Engines, MyTest, ::testing::Values("sqlite", "mysql"),
//                            [](const auto& info) { return info.param; });
//
// A derived SetUp calls EngineServerTest::SetUp() first and returns when it skipped or failed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/mariadb_peer.h"
#include "support/server_fixture.h"
#include "utils/subprocess.h"

namespace dravo::test {

// The server of a test and its database, for the fixtures below.
class EngineServer {
 protected:
  // Starts the server installed on SQLite (its own program folder) or, with `mysql`, on a fresh
  // database of the shared MariaDB, with the administrator "admin" and a token for it on device
  // "d1". Skips the test when MariaDB cannot start here. `options` are the child's (its
  // environment, extra settings); `install` is set here on SQLite.
  void StartServer(bool mysql, DravoServer::Options options = {}) {
    if (mysql) {
      peer_ = &MariadbPeer::Shared();
      if (!peer_->ok()) GTEST_SKIP() << peer_->reason();
      db_ = peer_->CreateDatabase();
      server_ = std::make_unique<DravoServer>(options);
      auto r = server_->Post("/api/confirminstall",
                             {{"domaintitle", "T"}, {"sqltype", "mysql"}, {"cachetype", "memery"},
                              {"mysqlhost", peer_->host()}, {"mysqlport", std::to_string(peer_->port())},
                              {"mysqlname", db_}, {"mysqluser", peer_->user()},
                              {"mysqlpassword", peer_->password()}, {"adminname", "admin"},
                              {"adminpassword", "secret"}});
      ASSERT_EQ(r.Json()["status"], 1) << r.body << server_->Output();
    } else {
      options.install = true;
      server_ = std::make_unique<DravoServer>(options);
    }
    Sql("insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) values (1,'d1',0,'t','web','x',0)");
    token_ = server_->MakeToken("1", "d1");
  }

  // The rows, tab-separated, lines joined by "\n" (no trailing newline), on either engine.
  std::string Sql(const std::string& sql) const {
    std::string out;
    if (peer_) {
      out = peer_->Sql(sql, db_);
    } else {
      auto r = utils::RunProgram({"sqlite3", "-tabs", "-cmd", ".timeout 20000",
                                  (server_->home() / "data/dravo.db").string(), sql},
                                 std::chrono::seconds(30));
      EXPECT_EQ(r.exit_code, 0) << r.err << "\n" << sql;
      out = r.out;
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // POST as the administrator; the reply's JSON.
  nlohmann::json Post(const std::string& path, const nlohmann::json& body) const {
    return server_->Post(path, body, {{"Authorization", "Bearer " + token_}}).Json();
  }

  // A text as an SQL string literal (quotes doubled), for the values a test writes into Sql().
  static std::string Quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }

  MariadbPeer* peer_ = nullptr;  // null on SQLite
  std::string db_;
  std::unique_ptr<DravoServer> server_;
  std::string token_;
};

class EngineServerTest : public ::testing::TestWithParam<std::string>, protected EngineServer {
 protected:
  void SetUp() override { StartServer(GetParam() == "mysql"); }
};

}  // namespace dravo::test
