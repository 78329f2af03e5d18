// The user authorizer (delegated project tokens) and the partner-application middleware, on an
// engine of test routes served in-process by the real HTTP adapter.
#include <gtest/gtest.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include "controller/bapis/common_req.h"
#include "controller/user/rules.h"
#include "database/database.h"
#include "database/schema.h"
#include "drive/jwt/jwt.h"
#include "router/context.h"
#include "router/engine.h"
#include "routes/authorize.h"
#include "server/server.h"
#include "support/server_fixture.h"
#include "utils/paths.h"
#include "utils/utils.h"

namespace dravo::test {
namespace {

namespace db = database;

class AuthorizeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new TempDir("dravo-authorize");
    dravo::utils::SetExeDir(home_->path());
    std::filesystem::create_directories(home_->path() / "conf");
    WriteFile(home_->path() / "conf/config.yaml",
              "passwordkey: k3y\nsqltype: sqlite\nauth_admin_user: chief,chief2\nthirdapp:\n  keyid: app1\n  keysecret: s3cret\n");
    ASSERT_EQ(db::Init(), std::nullopt);
    db::RunSchemaScript(db::GetDB(), "sqlite");
    auto& h = db::GetDB();
    h.Exec("insert into dravo_users (id,username,status) values (10,'owner',1),(11,'guest',1)");
    h.Exec("insert into dravo_device (uid,deviceid) values (11,'g')");
    h.Exec("insert into dravo_auth_folder (uid,fileid,auth) values (11,'ro','readonly'),(11,'nd','nodelete'),(11,'all','')");
    // The project folders: live folders of the owner.
    h.Exec("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,status,path,deep) values "
           "(10,1,'ro','root','ro','folder',1,'/ro',1),(10,1,'nd','root','nd','folder',1,'/nd',1),"
           "(10,1,'all','root','all','folder',1,'/all',1)");

    jwt_ = new drive::jwt::GinJWTMiddleware(drive::jwt::Standard("query:token,header:Authorization,cookie:token"));
    jwt_->Authorizator = dravo::routes::UserAuthorizator;
    engine_ = new dravo::router::Engine();
    auto echo = [](dravo::router::Context& c) {
      nlohmann::json body;
      c.ShouldBindJSON(body);
      c.JSON(200, {{"userID", c.GetString("userID")}, {"body", body}});
    };
    auto user = jwt_->MiddlewareFunc();
    for (const char* p : {"/api/file/list", "/api/file/rename", "/api/file/delete"}) engine_->Handle("POST", p, {user, echo});
    engine_->Handle("GET", "/api/file/down/*rest", {user, echo});
    engine_->Handle("POST", "/bapi/checktoken", {dravo::routes::ThirdAppMiddlewareFunc(), [](dravo::router::Context& c) {
                                                   c.JSON(200, {{"keyid", c.GetAs<controller::bapis::CommonReq>("postreq")->keyid}});
                                                 }});
    server_ = new server::HttpServer(*engine_, "127.0.0.1", 0);
    server_->Start();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete engine_;
    delete jwt_;
  }
  static HttpReply Call(const std::string& method, const std::string& target, const std::string& body,
                        const std::string& token) {
    return HttpRequest(server_->Port(), method, target, body, {{"Authorization", "Bearer " + token}});
  }
  static std::string Token(const std::string& id, const std::string& fzid) {
    return jwt_->TokenGenerator(id, fzid, "g").token;
  }
  static TempDir* home_;
  static drive::jwt::GinJWTMiddleware* jwt_;
  static dravo::router::Engine* engine_;
  static server::HttpServer* server_;
};
TempDir* AuthorizeTest::home_ = nullptr;
drive::jwt::GinJWTMiddleware* AuthorizeTest::jwt_ = nullptr;
dravo::router::Engine* AuthorizeTest::engine_ = nullptr;
server::HttpServer* AuthorizeTest::server_ = nullptr;

// A delegated token acts as the folder owner within its grant's path list; the project folder
// comes from the query first, else from the body, which the handler still reads whole.
TEST_F(AuthorizeTest, DelegatedTokens) {
  std::string delegated = Token("11", "10");
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    int status;
  } cases[] = {
      {"GET", "/api/file/down/ABC/x.txt?projectfileid=ro", "", 200},
      {"POST", "/api/file/rename", R"({"projectfileid":"ro"})", 403},
      {"POST", "/api/file/rename", R"({"projectfileid":"nd"})", 200},
      {"POST", "/api/file/delete", R"({"projectfileid":"nd"})", 403},
      {"POST", "/api/file/delete", R"({"projectfileid":"all"})", 200},
      {"POST", "/api/file/list", R"({"projectfileid":"nogrant"})", 403},
      {"POST", "/api/file/list?projectfileid=ro&p_file_id=ro", R"({"projectfileid":"nogrant"})", 200},
      {"GET", "/api/file/down/ABC/x.txt", "", 403},
      {"POST", "/api/file/list", R"({"projectfileid":5})", 403},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.target, c.body, delegated);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.Json()["userID"], "10") << c.target;
      if (!c.body.empty()) { EXPECT_EQ(r.Json()["body"], nlohmann::json::parse(c.body)); }
    } else {
      EXPECT_EQ(r.Json()["msg"], "您没有访问权限");
    }
  }
  // A partner user token (fzid equal to id) and an ordinary one need no project folder.
  for (const std::string& fzid : {std::string("11"), std::string("")}) {
    auto r = Call("POST", "/api/file/rename", "{}", Token("11", fzid));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Json()["userID"], "11");
  }
  EXPECT_EQ(dravo::routes::RequestKey("/API/File/Down/ABC/x.txt"), "api/file/down");
  EXPECT_EQ(dravo::routes::RequestKey("/api/file/"), "api/file");
  EXPECT_EQ(dravo::routes::RequestKey("/api"), "api");
}

// The partner middleware: the signature is SHA-1 hex of keyid + keysecret + date; each refusal
// has its message, 401 and "JWT realm=DRAVO", the binding failure included.
TEST_F(AuthorizeTest, PartnerMiddleware) {
  // The date must lie within five minutes of the server's clock.
  const std::string now = std::to_string(std::time(nullptr)), later = std::to_string(std::time(nullptr) + 1);
  const std::string stale = std::to_string(std::time(nullptr) - 600);
  std::string good = utils::Sha1s("app1s3cret" + now);
  struct Case {
    std::string target;
    std::map<std::string, std::string> headers;
    std::string body;
    int http;
    std::string msg;
  } cases[] = {
      {"/bapi/checktoken", {}, R"({"keyid":"app1","date":)" + now + "}", 401, "auth header is empty"},
      {"/bapi/checktoken", {{"Authorization", "bearer " + good}}, "{}", 401, "auth header is invalid"},
      {"/bapi/checktoken?sign=" + good, {}, R"({"keyid":"app1","date":")" + now + "\"}", 401, "参数错误"},
      {"/bapi/checktoken?sign=" + good, {}, R"({"date":)" + now + "}", 401, "缺少Keyid"},
      {"/bapi/checktoken?sign=" + good, {}, R"({"keyid":"app1","date":0})", 401, "缺少date参数"},
      {"/bapi/checktoken?sign=" + good, {}, R"({"keyid":"app2","date":)" + now + "}", 401, "获取应用错误"},
      {"/bapi/checktoken?sign=" + good, {}, R"({"keyid":"app1","date":)" + later + "}", 401, "Sign错误"},
      {"/bapi/checktoken?sign=" + utils::Sha1s("app1s3cret" + stale), {}, R"({"keyid":"app1","date":)" + stale + "}", 401,
       "Sign错误"},
  };
  for (const auto& c : cases) {
    auto r = HttpRequest(server_->Port(), "POST", c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.http) << c.msg;
    EXPECT_EQ(r.Json(), (nlohmann::json{{"status", 401}, {"msg", c.msg}})) << r.body;
    EXPECT_EQ(r.HasHeader("WWW-Authenticate"), c.http == 401) << c.msg;
    if (c.http == 401) { EXPECT_EQ(r.Header("WWW-Authenticate"), "JWT realm=DRAVO"); }
  }
  for (const auto& headers : {std::map<std::string, std::string>{{"Cookie", "sign=" + good}},
                              std::map<std::string, std::string>{{"Authorization", "Bearer " + good}}}) {
    auto ok = HttpRequest(server_->Port(), "POST", "/bapi/checktoken", R"({"keyid":"app1","date":)" + now + "}", headers);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.Json()["keyid"], "app1");
  }
}

// The super administrators are named in the settings, and the name of an account is remembered
// for a few seconds: once the account's rights are forgotten (as its removal and a restore do)
// the next check reads the name again, and an account that was missing is never remembered so.
TEST_F(AuthorizeTest, AccountNamesAreReadAgainOnceForgotten) {
  namespace user = controller::user;
  const std::string rule = "api/set/getuserlist";
  auto& h = db::GetDB();
  h.Exec("insert into dravo_users (id,username,status) values (20,'clerk',1)");
  EXPECT_FALSE(user::CheckAuth(20, rule));  // no membership, no rule
  EXPECT_FALSE(user::CheckAuth(21, rule));  // no account
  h.Exec("update dravo_users set username='chief' where id=20");
  h.Exec("insert into dravo_users (id,username,status) values (21,'chief2',1)");
  user::ForgetRights(20);
  EXPECT_TRUE(user::CheckAuth(20, rule));
  EXPECT_TRUE(user::CheckAuth(21, rule));
  h.Exec("update dravo_users set username='clerk' where id=20");
  user::ForgetAllRights();
  EXPECT_FALSE(user::CheckAuth(20, rule));
}

}  // namespace
}  // namespace dravo::test
