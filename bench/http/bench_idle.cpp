// A request beside idle connections: N idle connections of one address held open against the
// listener with its default limits, then requests of another address timed one by one.
//
//   cmake --build build --target bench_http_idle && build/tests/http/bench_http_idle [idle] [requests]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "router/context.h"
#include "router/engine.h"
#include "server/server.h"
#include "support/raw_client.h"

int main(int argc, char** argv) {
  using namespace dravo;
  const int idle_count = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 20;
  test::RaiseOpenFileLimit();
  dravo::router::Engine engine;
  engine.Handle("GET", "/ping", {[](dravo::router::Context& c) { c.Text(200, "pong"); }});
  server::HttpServer server(engine, "127.0.0.1", 0);
  server.Start();
  std::vector<test::RawConnection> idle;
  idle.reserve(idle_count);
  for (int i = 0; i < idle_count; ++i) idle.emplace_back(server.Port(), "127.0.0.1");
  long long worst = 0, total = 0;
  for (int i = 0; i < requests; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = test::RawHttp(server.Port(), "127.0.0.2", "GET", "/ping");
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (r.status != 200) std::fprintf(stderr, "request %d: status %d\n", i, r.status);
    worst = std::max(worst, ms);
    total += ms;
  }
  std::printf("machine: %u cores; beside %d idle connections: %lld ms on average, %lld ms at worst (target 1000)\n",
              std::thread::hardware_concurrency(), idle_count, total / std::max(requests, 1), worst);
  server.Stop();
  return 0;
}
