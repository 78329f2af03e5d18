// The server under a hostile signed-in client, spoken to over HTTP: JSON bodies built to cost
// memory, requests from another site riding on the browser's cookie.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_client.h"
#include "support/server_fixture.h"

namespace dravo::test {
namespace {

using nlohmann::json;

// A figure of /proc/<pid>/status in kB ("VmHWM", "VmRSS"); -1 when absent.
long StatusKb(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

class HostileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new DravoServer({.install = true});
    token_ = new std::string(server_->AdminToken());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete token_;
    server_ = nullptr;
    token_ = nullptr;
  }
  static std::map<std::string, std::string> Auth() { return {{"Authorization", "Bearer " + *token_}}; }
  static DravoServer* server_;
  static std::string* token_;
};
DravoServer* HostileTest::server_ = nullptr;
std::string* HostileTest::token_ = nullptr;

// Twelve 30 MiB bodies of empty objects at once: each is refused before its tree is built, and
// the server's peak memory stays a small multiple of the bodies it holds.
TEST_F(HostileTest, TwelveHugeBodiesAtOnceStayBounded) {
  std::string body = "[";
  body.reserve(30u << 20);
  while (body.size() < (30u << 20) - 4) body += "{},";
  body += "{}]";
  const long before = StatusKb(server_->pid(), "VmHWM");
  ASSERT_GT(before, 0);
  std::vector<HttpReply> replies(12);
  std::vector<std::thread> clients;
  for (int i = 0; i < 12; ++i)
    clients.emplace_back([&, i] { replies[i] = server_->Request("POST", "/api/file/saveeditor", body, Auth()); });
  for (auto& t : clients) t.join();
  for (const auto& r : replies) {
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Json()["msg"], "数据提交错误");
  }
  const long peak = StatusKb(server_->pid(), "VmHWM");
  std::printf("server peak resident memory: %ld kB before, %ld kB after 12 x 30 MiB bodies\n", before, peak);
  EXPECT_LT(peak, 500L * 1024);
}

// A decoded line break or NUL in a /static name is a bad request, never a failure of the server.
TEST_F(HostileTest, StaticNamesWithLineBreaksAreBadRequests) {
  for (const char* target : {"/static/%0D%0A", "/static/a%0Ab", "/static/a%00b"}) {
    auto r = server_->Get(target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.body, "invalid URL path") << target;
  }
}

// A request that changes something and carries the token only in the cookie is refused when the
// browser says a page of another site made it; the token in the header, a read, a page of this
// site, or a request naming no origin pass as before.
TEST_F(HostileTest, CookieOnlyRequestsFromAnotherSiteAreRefused) {
  const std::string self = "http://127.0.0.1:" + std::to_string(server_->port());
  const std::string cookie = "token=" + *token_;
  struct Case {
    const char* name;
    std::string method;
    std::map<std::string, std::string> headers;
    bool refused;
  } cases[] = {
      {"foreign origin", "POST", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}, true},
      {"text/plain, foreign origin", "POST",
       {{"Cookie", cookie}, {"Origin", "https://evil.example"}, {"Content-Type", "text/plain"}}, true},
      {"foreign referer", "POST", {{"Cookie", cookie}, {"Referer", "http://evil.example/page"}}, true},
      {"null origin", "POST", {{"Cookie", cookie}, {"Origin", "null"}}, true},
      {"same host, other port", "POST", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:1"}}, true},
      {"own origin", "POST", {{"Cookie", cookie}, {"Origin", self}}, false},
      {"own referer", "POST", {{"Cookie", cookie}, {"Referer", self + "/files"}}, false},
      {"no origin", "POST", {{"Cookie", cookie}}, false},
      {"header token, foreign origin", "POST",
       {{"Authorization", "Bearer " + *token_}, {"Cookie", cookie}, {"Origin", "http://evil.example"}}, false},
      {"read, foreign origin", "GET", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}, false},
  };
  for (const auto& c : cases) {
    const bool post = c.method == "POST";
    auto r = server_->Request(c.method, post ? "/api/device/getdevicelist" : "/api/file/view/none", post ? "{}" : "",
                              c.headers);
    if (c.refused) {
      EXPECT_EQ(r.status, 403) << c.name;
      EXPECT_EQ(r.Json(), (json{{"status", 403}, {"msg", "跨站请求被拒绝"}})) << c.name;
    } else {
      EXPECT_NE(r.status, 403) << c.name;
      const json j = r.Json();
      EXPECT_TRUE(!j.is_object() || j.value("status", 0) != 403) << c.name << ": " << r.body;
      if (post) { EXPECT_EQ(j.value("status", 0), 1) << c.name << ": " << r.body; }
    }
  }
}

}  // namespace
}  // namespace dravo::test
