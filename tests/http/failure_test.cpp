// The one failure road: handlers throw, the engine answers a failure value with its envelope and
// the adapter answers everything else with the fixed envelope, keeping details in the log.
#include <gtest/gtest.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "router/context.h"
#include "router/engine.h"
#include "server/server.h"
#include "settings/config.h"
#include "support/server_fixture.h"

namespace dravo::test {
namespace {

using nlohmann::json;

// Each route throws a different kind of exception, and the table pairs its path with the HTTP
// status and body expected over a real connection; a new kind needs both a route and a row.
TEST(FailureRoad, ThrownFailuresEndInOneEnvelope) {
  dravo::router::Engine engine;
  engine.Handle("GET", "/value", {[](dravo::router::Context&) { throw dravo::utils::HttpError(403, 5, "无权访问"); }});
  // Given a message alone, the failure arrives as HTTP 200 with -1 as the body's status, so only
  // the body tells it from success.
  engine.Handle("GET", "/plain", {[](dravo::router::Context&) { throw dravo::utils::HttpError("删除失败"); }});
  engine.Handle("GET", "/config", {[](dravo::router::Context&) {
                  // The path in this text must not reach the client: its row expects only the
                  // fixed message.
                  throw dravo::settings::ConfigError("open /srv/conf/config.yaml: Permission denied");
                }});
  engine.Handle("GET", "/std", {[](dravo::router::Context&) { throw std::out_of_range("map::at \"secret\""); }});
  // The unclosed brace makes parse throw, so dump() never runs.
  engine.Handle("GET", "/json", {[](dravo::router::Context&) { (void)json::parse("{").dump(); }});
  // Port 0 lets the system pick a free port, which the requests read back through Port().
  server::HttpServer server(engine, "127.0.0.1", 0);
  server.Start();
  struct Case {
    const char* path;
    int http;
    const char* body;
  } cases[] = {
      {"/value", 403, R"({"status":5,"msg":"无权访问"})"},
      {"/plain", 200, R"({"status":-1,"msg":"删除失败"})"},
      {"/config", 500, R"({"status":-1,"msg":"系统错误"})"},
      {"/std", 500, R"({"status":-1,"msg":"系统错误"})"},
      {"/json", 500, R"({"status":-1,"msg":"系统错误"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = HttpRequest(server.Port(), "GET", c.path);
    EXPECT_EQ(r.status, c.http);
    // Comparing parsed values ignores key order and spacing, yet an extra key carrying details
    // would still fail.
    EXPECT_EQ(r.Json(), json::parse(c.body));
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  }
}

}  // namespace
}  // namespace dravo::test
