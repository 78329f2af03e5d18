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

}  // namespace
}  // namespace dravo::test
