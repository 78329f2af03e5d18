// A test whose server is installed on a fresh database of the shared throw-away MariaDB, signed
// in as the administrator (user 1 on device "d1"). Skips when MariaDB cannot start here.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/engine_server_fixture.h"
#include "support/mariadb_peer.h"
#include "support/server_fixture.h"

namespace dravo::test {

class MysqlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = &MariadbPeer::Shared();
    if (!peer_->ok()) GTEST_SKIP() << peer_->reason();
    db_ = peer_->CreateDatabase();
    server_ = std::make_unique<DravoServer>();
    auto r = InstallOnMariadb(*server_, *peer_, db_);
    ASSERT_EQ(r.Json()["status"], 1) << r.body << server_->Output();
    Sql("insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) values (1,'d1',0,'t','web','x',0)");
    token_ = server_->MakeToken("1", "d1");
  }

  // The rows, tab-separated, lines joined by "\n" (no trailing newline).
  std::string Sql(const std::string& sql) {
    std::string out = peer_->Sql(sql, db_);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // POST as the administrator; the reply is kept in `last_`.
  nlohmann::json Post(const std::string& path, const nlohmann::json& body) {
    last_ = server_->Post(path, body, {{"Authorization", "Bearer " + token_}});
    return last_.Json();
  }

  MariadbPeer* peer_ = nullptr;
  std::string db_;
  std::unique_ptr<DravoServer> server_;
  std::string token_;
  HttpReply last_;
};

}  // namespace dravo::test
