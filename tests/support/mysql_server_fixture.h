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

class MysqlServerTest : public ::testing::Test, protected EngineServer {
 protected:
  void SetUp() override { StartServer(true); }

  // POST as the administrator; the reply is kept in `last_`.
  nlohmann::json Post(const std::string& path, const nlohmann::json& body) {
    last_ = server_->Post(path, body, {{"Authorization", "Bearer " + token_}});
    return last_.Json();
  }

  HttpReply last_;
};

}  // namespace dravo::test
