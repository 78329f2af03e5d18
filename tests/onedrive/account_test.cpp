// The new account's folder on a OneDrive default policy, through the running server.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "accounts/smtp_sink.h"
#include "graph_standin.h"
#include "support/server_fixture.h"
#include "utils/subprocess.h"
#include "utils/utils.h"

namespace dravo::test::onedrive {
namespace {

using nlohmann::json;

class OneDriveAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
    graph.SetRefreshToken("rt-0");
    DravoServer::Options opts;
    opts.install = true;
    opts.config_yaml = "reguser: \"1\"\nsmtp:\n  host: 127.0.0.1\n  port: \"" + std::to_string(sink.port()) +
                       "\"\n  user: sender@example.org\n  pass: secret\n  name: Dravonet\n"
                       "onedrive:\n  global_login: " + graph.origin() + "\n";
    server = std::make_unique<DravoServer>(opts);
    Sql("update dravo_ploy set name='onedrive',path='files',endpoint='" + graph.origin() + "',domain='" +
        graph.graph() + "',bucket='app-1',accesskeysecret='secret',accesskeyid='rt-0' where id=1");
  }

  std::string Sql(const std::string& sql) {
    auto r = utils::RunProgram({"sqlite3", (server->home() / "data/dravo.db").string(), sql}, std::chrono::seconds(20));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  json Register(const std::string& name) {
    std::string email = name + "@example.org";
    std::size_t before = sink.count();
    json sent = server->Post("/api/sendemailyanzhengma", {{"email", email}, {"leixing", "reg"}}).Json();
    EXPECT_EQ(sent["status"], 1) << sent.dump();
    std::string code = sink.WaitForCode(email, before);
    return server
        ->Post("/api/register", {{"username", name},
                                 {"email", email},
                                 {"password", utils::Md5s("pw")},
                                 {"repassword", utils::Md5s("pw")},
                                 {"code", code}})
        .Json();
  }

  SmtpSink sink;
  GraphStandin graph;
  std::unique_ptr<DravoServer> server;
};

// Registration on a OneDrive default policy makes the folder named by the new id under the
// policy's path, and the refreshed token lands in the policy row; a refused refresh answers
// the platform's text and the account stays.
TEST_F(OneDriveAccountTest, RegistrationMakesTheUsersFolder) {
  json r = Register("ann");
  ASSERT_EQ(r["status"], 1) << r.dump();
  std::string uid = Sql("select id from dravo_users where username='ann'");
  EXPECT_TRUE(graph.IsFolder("files/" + uid));
  EXPECT_EQ(Sql("select accesskeyid from dravo_ploy where id=1"), graph.RefreshToken());
  EXPECT_EQ(graph.TokensLeaked(), 0);

  graph.refuse_refresh = true;
  Sql("update dravo_ploy set accesskeyid='revoked' where id=1");
  // A new policy id keeps the old token out of the way: the cached one belongs to policy 1.
  Sql("insert into dravo_ploy (id,title,name,status,path,endpoint,domain,bucket,accesskeysecret,accesskeyid,options) "
      "select 2,title,name,status,path,endpoint,domain,bucket,accesskeysecret,accesskeyid,options from dravo_ploy "
      "where id=1");
  Sql("update dravo_ploy set status=0 where id=1");
  r = Register("bob");
  EXPECT_EQ(r["msg"], "AADSTS700082: The refresh token has expired due to inactivity.") << r.dump();
  std::string bob = Sql("select id from dravo_users where username='bob'");
  EXPECT_FALSE(bob.empty());
  EXPECT_FALSE(graph.Exists("files/" + bob));
  EXPECT_EQ(Sql("select accesskeyid from dravo_ploy where id=2"), "revoked");
}

}  // namespace
}  // namespace dravo::test::onedrive
