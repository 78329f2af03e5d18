// Signing a OneDrive policy in to its account through the running server, against the loopback
// stand-in for the identity platform and Graph.
#include "admin_test.h"
#include "onedrive/graph_standin.h"
#include "support/engine_server_fixture.h"

namespace dravo::test {
namespace {

using nlohmann::json;

class OneDriveSignIn : public AdminTest {
 protected:
  void SetUp() override {
    extra_config_ += "onedrive:\n  global_login: " + graph_.origin() + "\n  graph: " + graph_.graph() + "\n";
    AdminTest::SetUp();
  }

  // Adds a OneDrive policy through the administration; its id.
  std::string AddPolicy(const std::string& title, const std::string& client, const std::string& oddriver = "") {
    json body = {{"title", title}, {"name", "onedrive"}, {"status", "1"}, {"path", "od"}, {"thumb", "0"},
                 {"alc", "private"}, {"onedrivetype", "1"}, {"accesskeysecret", "secret"}, {"bucket", client},
                 {"oddriver", oddriver}, {"region", ""}};
    EXPECT_EQ(Post("/api/set/saveploy", body)["msg"], "添加策略成功");
    return Sql("select id from dravo_ploy where title='" + title + "'");
  }

  // Starts a sign-in; the state its address carries.
  std::string Start(const std::string& id, const std::string& token = "") {
    json r = PostAs(token.empty() ? admin_ : token, "/api/set/getployauth", {{"id", std::stoll(id)}});
    EXPECT_EQ(r["status"], 1) << r.dump();
    EXPECT_FALSE(r.contains("msg"));
    const std::string url = r.value("data", "");
    auto at = url.find("state=");
    return at == std::string::npos ? "" : url.substr(at + 6);
  }

  HttpReply Callback(const std::string& query) {
    return server_->Get("/api/callback/onedrive/auth?" + query, {{"X-Forwarded-Proto", "https"}});
  }

  onedrive::GraphStandin graph_;
};

// With `domain.url` set, the callback the sign-in address names is built on it, whatever Host
// and X-Forwarded-Proto the administrator's request carries.
class ConfiguredSiteSignIn : public OneDriveSignIn {
 protected:
  void SetUp() override {
    extra_config_ = "domain:\n  url: https://drive.example/\n";
    OneDriveSignIn::SetUp();
  }
};

TEST_F(ConfiguredSiteSignIn, RedirectUsesTheConfiguredSite) {
  const std::string id = AddPolicy("od", "app-1");
  auto r = server_->Post("/api/set/getployauth", {{"id", std::stoll(id)}},
                         {{"Authorization", "Bearer " + admin_}, {"Host", "elsewhere.example:8080"},
                          {"X-Forwarded-Proto", "http"}})
               .Json();
  ASSERT_EQ(r["status"], 1) << r;
  const std::string url = r["data"];
  EXPECT_NE(url.find("redirect_uri=https%3A%2F%2Fdrive.example%2Fapi%2Fcallback%2Fonedrive%2Fauth&"), std::string::npos)
      << url;
  EXPECT_EQ(url.find("elsewhere"), std::string::npos) << url;
}

// The sign-in address names the application, the callback, the scopes and a state; the callback
// with its code and state stores the refresh token and sends the browser to the policy page.
TEST_F(OneDriveSignIn, CodeExchangeStoresTheRefreshToken) {
  const std::string id = AddPolicy("od", "app-1");
  json r = Post("/api/set/getployauth", {{"id", std::stoll(id)}});
  const std::string url = r["data"];
  const std::string redirect = "http%3A%2F%2F127.0.0.1%3A" + std::to_string(server_->port()) +
                               "%2Fapi%2Fcallback%2Fonedrive%2Fauth";
  EXPECT_EQ(url.rfind(graph_.origin() + "/common/oauth2/v2.0/authorize?", 0), 0u) << url;
  for (const std::string& part : std::vector<std::string>{"client_id=app-1", "redirect_uri=" + redirect,
                                                          "response_type=code", "scope=offline_access"}) {
    EXPECT_NE(url.find(part), std::string::npos) << part << " in " << url;
  }
  const std::string state = url.substr(url.find("state=") + 6);
  ASSERT_GE(state.size(), 40u);

  HttpReply ok = Callback("code=" + graph_.code + "&state=" + state);
  EXPECT_EQ(ok.status, 303) << ok.body;
  EXPECT_EQ(ok.Header("Location"), "https://127.0.0.1:" + std::to_string(server_->port()) +
                                       "/setting/ploy?err=&msg=%E6%8E%88%E6%9D%83%E6%88%90%E5%8A%9F&status=1");
  EXPECT_EQ(Sql("select accesskeyid||'|'||oddriver from dravo_ploy where id=" + id), graph_.RefreshToken() + "|");
  json listed = Post("/api/set/getploylist", {{"leixing", "onedrive"}});
  EXPECT_EQ(listed["data"][0]["accesskeyid"], "******");
  EXPECT_EQ(listed["data"][0]["onedrivetype"], "1");

  // The state was good for that one callback.
  EXPECT_EQ(Callback("code=" + graph_.code + "&state=" + state).Json()["msg"], "获取策略id失败");
}

// Callbacks without a code, without a state or with an unknown one change nothing; a refused code
// leaves the state for the right one.
TEST_F(OneDriveSignIn, RefusedCallbacks) {
  const std::string id = AddPolicy("od", "app-1");
  const std::string state = Start(id);
  struct Case {
    std::string query;
    const char* msg;
  } cases[] = {
      {"state=" + state, "获取code失败"},
      {"code=" + graph_.code, "获取策略id失败"},
      {"code=" + graph_.code + "&state=forged", "获取策略id失败"},
      {"code=wrong&state=" + state, "AccessToken 获取失败"},
  };
  for (const auto& c : cases) {
    HttpReply r = Callback(c.query);
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.Json()["msg"], c.msg) << c.query;
  }
  EXPECT_EQ(Sql("select accesskeyid from dravo_ploy where id=" + id), "");
  EXPECT_EQ(Callback("code=" + graph_.code + "&state=" + state).status, 303);
  EXPECT_EQ(Callback("code=" + graph_.code + "&state=" + state).Json()["msg"], "获取策略id失败");
  Sql("update dravo_ploy set accesskeyid='' where id=" + id);

  // A sign-in whose administrator signed out in between is refused.
  const std::string again = Start(id);
  Sql("delete from dravo_device where uid=1");
  EXPECT_EQ(Callback("code=" + graph_.code + "&state=" + again).Json()["msg"], "您没有权限");
  EXPECT_EQ(Sql("select accesskeyid from dravo_ploy where id=" + id), "");
}

// A code exchange that fails once (the platform's passing failure) keeps the sign-in: the
// administrator's second callback within the window stores the token, on either engine.
class OneDriveRetry : public ::testing::TestWithParam<std::string>, protected EngineServer {
 protected:
  void SetUp() override {
    StartServer(GetParam() == "mysql",
                {.config_yaml = "onedrive:\n  global_login: " + graph_.origin() + "\n  graph: " + graph_.graph() + "\n"});
  }
  onedrive::GraphStandin graph_;
};

TEST_P(OneDriveRetry, FailedExchangeIsTriedAgain) {
  json added = Post("/api/set/saveploy", {{"title", "od"}, {"name", "onedrive"}, {"status", "1"}, {"path", "od"},
                                          {"thumb", "0"}, {"alc", "private"}, {"onedrivetype", "1"},
                                          {"accesskeysecret", "secret"}, {"bucket", "app-1"}, {"oddriver", ""},
                                          {"region", ""}});
  ASSERT_EQ(added["msg"], "添加策略成功") << added;
  const std::string id = Sql("select id from dravo_ploy where title='od'");
  json started = Post("/api/set/getployauth", {{"id", std::stoll(id)}});
  const std::string url = started.value("data", "");
  ASSERT_NE(url.find("state="), std::string::npos) << started;
  const std::string callback =
      "/api/callback/onedrive/auth?code=" + graph_.code + "&state=" + url.substr(url.find("state=") + 6);

  graph_.fail_exchanges = 1;
  EXPECT_EQ(server_->Get(callback).Json()["msg"], "AccessToken 获取失败");
  EXPECT_EQ(Sql("select accesskeyid from dravo_ploy where id=" + id), "");
  HttpReply retry = server_->Get(callback);
  EXPECT_EQ(retry.status, 303) << retry.body;
  EXPECT_EQ(Sql("select accesskeyid from dravo_ploy where id=" + id), graph_.RefreshToken());
  EXPECT_EQ(server_->Get(callback).Json()["msg"], "获取策略id失败");
}

INSTANTIATE_TEST_SUITE_P(Engines, OneDriveRetry, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

// A policy naming a SharePoint site gets the site's drive as its drive resource.
TEST_F(OneDriveSignIn, SharePointSiteBecomesTheDrive) {
  const std::string id = AddPolicy("sp", "app-2", "https://contoso.sharepoint.com:443/sites/team/");
  const std::string state = Start(id);
  ASSERT_EQ(Callback("code=" + graph_.code + "&state=" + state).status, 303);
  EXPECT_EQ(Sql("select oddriver from dravo_ploy where id=" + id), "sites/contoso.sharepoint.com,site-guid,web-guid/drive");
  EXPECT_EQ(Sql("select accesskeyid from dravo_ploy where id=" + id), graph_.RefreshToken())
      << "the token renewed by the site lookup is the one kept";
}

// Only OneDrive policies are signed in.
TEST_F(OneDriveSignIn, StartRefusals) {
  struct Case {
    json body;
    int http;
    const char* msg;
  } cases[] = {{{{"id", 1}}, 200, "获取策略错误"}, {{{"id", 0}}, 200, "策略ID错误"}, {{{"id", "1"}}, 400, "参数错误"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Post("/api/set/getployauth", c.body)["msg"], c.msg) << c.body.dump();
    EXPECT_EQ(last_.status, c.http);
  }
}

}  // namespace
}  // namespace dravo::test
