// Run by hand (not a test): what a burst of wrong sign-ins leaves behind, and what the slow form
// of WebDAV passwords costs a client. Prints:
//   - the answers judged of 200 wrong passwords sent together for one account;
//   - resident memory and threads of the server at start, at the peak of 300 wrong sign-ins sent
//     together (from one address, then from 300), and 10 s after each;
//   - the time of 1,000 WebDAV requests with a drawn password and with a chosen one, and the
//     stored form of the chosen one.
// bench/security/run.sh runs it on both cache kinds; by itself (the server on PATH is started):
//   ninja -C build bench_security_burst && PATH=build:$PATH build/tests/accounts/bench_security_burst [redis host:port]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "support/raw_client.h"
#include "utils/subprocess.h"
#include "utils/utils.h"
#include "support/server_fixture.h"

using namespace dravo::test;
using nlohmann::json;

namespace {

struct Usage {
  long rss_kib = 0;
  int threads = 0;
};

Usage Read(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Usage u;
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") in >> u.rss_kib;
    if (key == "Threads:") in >> u.threads;
  }
  return u;
}

// The answers by HTTP status and message, most frequent first.
void PrintAnswers(const std::vector<HttpReply>& replies) {
  std::map<std::string, int> seen;
  for (const auto& r : replies) {
    const json j = r.Json();
    // No reply: the connection was closed unanswered (an address holds at most so many).
    ++seen[r.status == 0 ? std::string("closed unanswered")
                         : std::to_string(r.status) + " " + (j.is_object() && j.contains("msg") ? j["msg"].dump() : "-")];
  }
  std::vector<std::pair<int, std::string>> order;
  for (const auto& [what, n] : seen) order.emplace_back(n, what);
  std::sort(order.rbegin(), order.rend());
  for (const auto& [n, what] : order) std::printf("    %4d x %s\n", n, what.c_str());
}

void Print(const char* when, Usage u) {
  std::printf("%-44s %8.1f MiB resident, %4d threads\n", when, u.rss_kib / 1024.0, u.threads);
}

// Sends the wrong sign-ins together from `addresses` sources and prints the peak and what is left
// 10 s after.
void Burst(DravoServer& server, int n, int addresses, const char* what) {
  const json wrong = {{"username", "admin"}, {"password", dravo::utils::Md5s("wrong")}, {"deviceid", "dev-b"}};
  const std::string body = wrong.dump();
  const std::string req = "POST /api/checklogin HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
                          "application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  Usage peak;
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done) {
      const Usage u = Read(server.pid());
      if (u.rss_kib > peak.rss_kib) peak.rss_kib = u.rss_kib;
      if (u.threads > peak.threads) peak.threads = u.threads;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // An ordinary request during the burst: the slowest answer of the token check.
  double slowest = 0;
  std::thread ordinary([&] {
    while (!done) {
      const auto t0 = std::chrono::steady_clock::now();
      server.Request("POST", "/api/checktoken", "{}", {{"Content-Type", "application/json"}});
      slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (int i = 0; i < n; ++i) {
    const int a = addresses == 1 ? 0 : i % addresses;
    conns.push_back(std::make_unique<RawConnection>(
        server.port(), "127.0." + std::to_string(10 + a / 250) + "." + std::to_string(1 + a % 250)));
  }
  for (auto& c : conns)
    if (c->ok()) c->Send(req);
  std::vector<HttpReply> replies;
  for (auto& c : conns) replies.push_back(c->ok() ? ParseReply(c->ReadUntilClose(std::chrono::seconds(120))) : HttpReply{});
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  done = true;
  watch.join();
  ordinary.join();
  std::printf("%s: %d judged (密码错误), %d refused as too many, %d other, in %.2f s\n", what,
              CountMsg(replies, "密码错误"), CountMsg(replies, "尝试次数过多，请稍后再试"),
              n - CountMsg(replies, "密码错误") - CountMsg(replies, "尝试次数过多，请稍后再试"), secs);
  PrintAnswers(replies);
  Print("  peak", peak);
  std::printf("  the slowest token check during the burst: %.3f s\n", slowest);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  Print("  10 s after", Read(server.pid()));
}

double TimeDav(DravoServer& server, const std::string& password, int n) {
  const std::string auth = "Basic " + [&] {
    const std::string s = "admin:" + password;
    std::string out(4 * ((s.size() + 2) / 3), '\0');
    out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                   reinterpret_cast<const unsigned char*>(s.data()),
                                                   static_cast<int>(s.size()))));
    return out;
  }();
  const auto start = std::chrono::steady_clock::now();
  int bad = 0;
  HttpReply first_bad;
  for (int i = 0; i < n; ++i) {
    auto r = server.Request("PROPFIND", "/webdav/", "", {{"Authorization", auth}, {"Depth", "0"}});
    if (r.status != 207 && bad++ == 0) first_bad = r;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (bad)
    std::printf("  %d of %d requests failed, the first with %d %s\n", bad, n, first_bad.status,
                first_bad.body.substr(0, 200).c_str());
  return secs;
}

// A WebDAV client's 1,000 requests with a drawn password (one account) and with a chosen one
// (another account of the same user), in turn for kRounds rounds (run before the bursts, which
// lock the account). Prints the medians and their ratio.
bool WebdavPasswords(DravoServer& server) {
  constexpr int kRounds = 5;
  const std::string token = server.AdminToken();
  const std::map<std::string, std::string> auth = {{"Authorization", "Bearer " + token}};
  std::string passwords[2];
  for (std::string& password : passwords) {
    auto made = server.Post("/api/file/addwebdav", {{"name", "top"}, {"driveid", "1"}, {"fileid", "root"}}, auth).Json();
    if (made["status"] != 1) {
      std::printf("WebDAV account refused: %s\n", made.dump().c_str());
      return false;
    }
    password = made["data"]["password"];
  }
  auto list = server.Post("/api/file/getwebdavlist", json::object(), auth).Json();
  int id = 0;
  for (const auto& a : list["data"]) id = std::max(id, a["id"].get<int>());
  passwords[1] = "a chosen password";
  auto changed = server.Post("/api/file/changewebdavpass", {{"id", id}, {"password", passwords[1]}}, auth).Json();
  if (changed["status"] != 1) {
    std::printf("change refused: %s\n", changed.dump().c_str());
    return false;
  }
  const auto stored = dravo::utils::RunProgram(
      {"sqlite3", (server.home() / "data/dravo.db").string(), "select password from dravo_webdav where id=" + std::to_string(id)},
      std::chrono::seconds(20));
  std::printf("the chosen WebDAV password is stored as %.40s...\n", stored.out.c_str());
  for (const std::string& password : passwords) TimeDav(server, password, 20);
  std::vector<double> secs[2];
  for (int round = 0; round < kRounds; ++round)
    for (int k : {round % 2, 1 - round % 2}) secs[k].push_back(TimeDav(server, passwords[k], 1000));
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double drawn = median(secs[0]), chosen = median(secs[1]);
  std::printf("1,000 WebDAV PROPFIND Depth 0 (median of %d rounds): drawn password %.3f s, chosen password %.3f s, "
              "ratio %.2f\n", kRounds, drawn, chosen, chosen / drawn);
  for (int k : {0, 1}) {
    std::printf("  %s:", k == 0 ? "drawn " : "chosen");
    for (double t : secs[k]) std::printf(" %.3f", t);
    std::printf("\n");
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  DravoServer::Options opts;
  opts.install = true;
  DravoServer server(opts);
  if (argc > 1) {
    auto conf = ReadFile(server.home() / "conf/config.yaml");
    for (auto [from, to] : {std::pair<std::string, std::string>{"cachetype: memery", "cachetype: redis"},
                            {"redis:\n  host: \"\"", std::string("redis:\n  host: \"") + argv[1] + "\""}}) {
      const auto at = conf.find(from);
      if (at != std::string::npos) conf.replace(at, from.size(), to);
    }
    WriteFile(server.home() / "conf/config.yaml", conf);
    server.Restart();
    std::printf("cache on Redis at %s\n", argv[1]);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  if (!WebdavPasswords(server)) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Print("at start", Read(server.pid()));
  {
    const json wrong = {{"username", "admin"}, {"password", dravo::utils::Md5s("wrong")}, {"deviceid", "dev-t"}};
    const auto replies = RawHttpTogether(200, server.port(), "127.0.0.2", "POST", "/api/checklogin", wrong.dump());
    std::printf("200 wrong passwords sent together: %d judged\n", CountMsg(replies, "密码错误"));
    PrintAnswers(replies);
  }
  Burst(server, 300, 1, "300 wrong sign-ins together from one address");
  Burst(server, 300, 300, "300 wrong sign-ins together from 300 addresses");

  return 0;
}
