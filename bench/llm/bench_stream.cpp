// Streamed answers through the server beside the same streams read from the stand-in directly:
// 100 answers of 500 pieces one after another (time to the first and to the last piece, p50 and
// p99, and what the server adds), then 200 answers at once.
//
//   bash bench/llm/run.sh [build-folder]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/llm_standin.h"
#include "support/raw_client.h"
#include "support/server_fixture.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Both times are in milliseconds from just before the request is sent and stay -1 until their
// marker turns up. A stream that breaks off can hold a real first_ms beside a last_ms of -1, which
// is why main counts a stream as complete by last_ms >= 0 alone.
struct Timing {
  double first_ms = -1;
  double last_ms = -1;
  std::string head;  // the first bytes of the reply, shown for a stream that did not complete
};

// Sends `request` to 127.0.0.1:port and times the arrival of `first` and of `last`.
// `source` is the loopback address the client connects from: the server admits only so many
// connections of one address, as it would of one browser.
Timing Time(int port, const std::string& request, const std::string& first, const std::string& last,
            const std::string& source = "127.0.0.1") {
  Timing t;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one and only the source address is pinned. The
  // bind has to come before connect, which would otherwise choose the address itself.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return t;
  }
  // The clock starts once the connection stands: the TCP handshake is outside the figures, the
  // sending of the request inside.
  const auto start = Clock::now();
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[16384];
  auto ms = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
  // The loop ends when `last` is seen, when 120 s pass without data, or when the peer closes or
  // recv fails. The 120 s apply to each wait, not to the whole stream. The latter two endings
  // leave last_ms at -1 and keep a first_ms already found.
  while (t.last_ms < 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    // Only the tail can complete a marker: keep a short overlap.
    got.append(buf, static_cast<std::size_t>(n));
    // Holds at most 400 bytes over several reads: after a first read of 300 bytes, a second of 300
    // adds only 100.
    if (t.head.size() < 400) t.head.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), 400 - t.head.size()));
    // The search runs over `got`, not over `buf`, so a marker split between two reads is still
    // found. One read may complete both markers, and the two times are then almost equal.
    if (t.first_ms < 0 && got.find(first) != std::string::npos) t.first_ms = ms();
    if (got.find(last) != std::string::npos) t.last_ms = ms();
    // Trimming comes after both searches, so no byte is dropped unsearched. The 256 bytes kept
    // must cover a marker less one byte; the longest one used here, "done":true with its quotes,
    // has 11.
    if (got.size() > 4096) got.erase(0, got.size() - 256);
  }
  ::close(fd);
  return t;
}

std::string Post(const std::string& path, const std::string& body, const std::string& token) {
  std::string r = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n";
  if (!token.empty()) r += "Authorization: Bearer " + token + "\r\n";
  return r + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Takes the vector by value, so the sort leaves the caller's order alone; an empty one gives -1.
double Pct(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  // Rounds to the nearest index on a scale of 0 to size - 1. With 100 values, p = .5 gives 49.5 +
  // 0.5, index 50, and p = .99 gives 98.01 + 0.5, cut to index 98.
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

// The "added" figure is the difference of the two medians, not the median of the differences
// between paired requests.
void Report(const char* what, const std::vector<Timing>& ours, const std::vector<Timing>& direct) {
  std::vector<double> of, ol, df, dl;
  for (const auto& t : ours) of.push_back(t.first_ms), ol.push_back(t.last_ms);
  for (const auto& t : direct) df.push_back(t.first_ms), dl.push_back(t.last_ms);
  std::printf("%s\n", what);
  std::printf("  first piece: server p50 %.2f ms p99 %.2f ms; stand-in p50 %.2f ms p99 %.2f ms; added p50 %.2f ms\n",
              Pct(of, .5), Pct(of, .99), Pct(df, .5), Pct(df, .99), Pct(of, .5) - Pct(df, .5));
  std::printf("  last piece:  server p50 %.2f ms p99 %.2f ms; stand-in p50 %.2f ms p99 %.2f ms; added p50 %.2f ms\n",
              Pct(ol, .5), Pct(ol, .99), Pct(dl, .5), Pct(dl, .99), Pct(ol, .5) - Pct(dl, .5));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace dravo::test;
  const int answers = argc > 1 ? std::atoi(argv[1]) : 100;
  const int together = argc > 2 ? std::atoi(argv[2]) : 200;
  RaiseOpenFileLimit();
  LlmStandin standin(together + 16);
  DravoServer server({.install = true});
  const std::string admin = server.AdminToken();
  auto post = [&](const std::string& path, const json& body) {
    return server.Post(path, body, {{"Authorization", "Bearer " + admin}}).Json();
  };
  post("/api/llmset/saveproviders", {{"id", 1}, {"apikey", "bench"}, {"apipath", standin.base()}, {"status", 1}});
  const long long fast = post("/api/llmset/addmodel", {{"providerid", 1}, {"models", {{"name", "pieces:500:0"}}}})["data"];
  const long long paced = post("/api/llmset/addmodel", {{"providerid", 1}, {"models", {{"name", "pieces:500:2"}}}})["data"];
  post("/api/llmset/changellmset", {{"label", "defaultmodel"}, {"value", std::to_string(fast)}, {"optionsfmt", json::object()}});
  // The first assistant and its first topic serve every `ask`, the concurrent ones included.
  const long long aid = post("/api/llm/getassistantlist", json::object())["data"][0]["id"];
  const long long tid = post("/api/llm/getassistanttopics", {{"assistantid", aid}})["data"][0]["id"];
  auto ask = [&](long long model) {
    return Post("/api/llm/response",
                json({{"message", "问"}, {"requestid", "b"}, {"topicid", tid}, {"modelid", model}, {"assistantid", aid}}).dump(),
                admin);
  };
  auto straight = [&](const std::string& model) {
    return Post("/v1/chat/completions", json({{"model", model}, {"messages", json::array()}, {"stream", true}}).dump(), "");
  };
  std::printf("machine: %u cores, shared with whatever else runs now\n", std::thread::hardware_concurrency());

  std::vector<Timing> ours, direct;
  for (int i = 0; i < answers; ++i) {
    ours.push_back(Time(server.port(), ask(fast), "\"p0 \"", "\"done\":true"));
    direct.push_back(Time(standin.port(), straight("pieces:500:0"), "\"p0 \"", "[DONE]"));
  }
  Report(("" + std::to_string(answers) + " answers of 500 pieces, one after another").c_str(), ours, direct);

  for (const char* who : {"server", "stand-in"}) {
    // Sized up front so that each thread can write its own element without a lock; the elements
    // are read only after the join.
    std::vector<Timing> all(together);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < together; ++i) {
      // `i` is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, i] {
        // Ten clients per loopback address, as from twenty browsers.
        const std::string source = "127.0.1." + std::to_string(1 + i / 10);
        all[i] = std::string(who) == "server" ? Time(server.port(), ask(paced), "\"p0 \"", "\"done\":true", source)
                                               : Time(standin.port(), straight("pieces:500:2"), "\"p0 \"", "[DONE]", source);
      });
    }
    for (auto& t : threads) t.join();
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    int complete = 0;
    std::vector<double> first, last;
    bool shown = false;
    for (const auto& t : all) {
      // Only the first incomplete stream in index order is printed, so a broad failure does not
      // flood the output.
      if (t.last_ms >= 0) ++complete;
      else if (!shown) shown = true, std::printf("  a stream that did not complete began with: %s\n", t.head.c_str());
      first.push_back(t.first_ms);
      last.push_back(t.last_ms);
    }
    // The address count rounds up to match 1 + i / 10 above: 200 streams give 20 addresses, 201
    // give 21.
    std::printf("%d streams at once (from %d addresses) through the %s (500 pieces 2 ms apart): %d complete in %.0f ms; first piece p50 %.1f p99 %.1f ms, "
                "last piece p50 %.1f p99 %.1f ms\n",
                together, (together + 9) / 10, who, complete, wall, Pct(first, .5), Pct(first, .99), Pct(last, .5), Pct(last, .99));
  }
  return 0;
}
