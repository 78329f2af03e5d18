#pragma once

// The fixture of the administration tests: an installed server, SQL on its database, and tokens
// for any user.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/server_fixture.h"

namespace dravo::test {

class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Runs SQL on the server's database; the rows as the sqlite3 program prints them ("a|b"), lines
  // joined by "\n".
  std::string Sql(const std::string& sql);

  // A token for `uid` on a fresh device row of that user.
  std::string Token(long long uid);

  // POST with a JSON body; the token defaults to the administrator's.
  nlohmann::json Post(const std::string& path, const nlohmann::json& body);
  nlohmann::json PostAs(const std::string& token, const std::string& path, const nlohmann::json& body);
  // POST with a raw body (for bodies that do not bind).
  nlohmann::json PostRaw(const std::string& path, const std::string& body);

  // Creates a user through the administration; answers its id.
  long long AddUser(const std::string& name, const std::vector<std::string>& groups, long long capacity = 10,
                    const std::string& unit = "GB");
  // Creates a group; answers its id.
  long long AddGroup(const std::string& title, long long pid, int status = 1);

  // Extra configuration lines for the server (set before SetUp by subclasses).
  std::string extra_config_;
  int changepasstype_ = 1;
  std::unique_ptr<DravoServer> server_;
  std::string admin_;
  HttpReply last_;
};

// Lower-case hexadecimal MD5.
std::string Md5(const std::string& s);

}  // namespace dravo::test
