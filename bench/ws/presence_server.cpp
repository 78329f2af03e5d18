// Presence end to end, measured through the server's loop and real sockets: the program's HTTP
// server runs in a child process with a hub of its own (every user id is a known user), and this
// process opens N websockets from many loopback addresses (each address below its share), one
// observer among them. Prints how long the N opens take (until every handshake is answered, and
// until the observer has every "online"), then closes M of them at once and prints how long until
// the observer has every "offline". Refused and dropped connections are failures: they are
// counted and printed, and the exit status is 1 when there were any. No figure is a bound.
// The opening is also printed per thousand handshakes (each thousand's seconds: flat when
// opening N sockets costs O(N)); --per-user gives each user id that many connections (157 users
// of 64 devices open 10,048).
//
//   presence_server [--connections 10000] [--closing 5000] [--per-address 50] [--window 256]
//                   [--per-user 1]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hub/hub.h"
#include "loop_server.h"
#include "ws_swarm.h"

namespace {

namespace hub = dravo::hub;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// The server's process: serves until the parent closes `hold`.
[[noreturn]] void Serve(int port_out, int hold) {
  hub::ClientManager hub;
  hub.SetUserLookup([](const std::string& id, hub::HubUser& out, std::string&) {
    out = {"user" + id, "", ""};
    return true;
  });
  hub.Start();
  dravo::server::Limits limits;
  limits.max_connections = 1 << 16;
  dravo::test::LoopHubServer server(hub, limits);
  // The server's log lines (a dropped connection) would drown the figures.
  if (!std::getenv("BENCH_LOG") && (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)))
    std::_Exit(2);
  const int port = server.port();
  if (::write(port_out, &port, sizeof port) != sizeof port) std::_Exit(2);
  char c;
  while (::read(hold, &c, 1) > 0) {
  }
  std::_Exit(0);  // the parent measured what it wanted; nothing to tear down
}

}  // namespace

int main(int argc, char** argv) {
  long connections = 10000, closing = 5000, per_address = 50, window = 256, per_user = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const long v = std::atol(argv[i + 1]);
    if (!std::strcmp(argv[i], "--connections")) connections = v;
    else if (!std::strcmp(argv[i], "--closing")) closing = v;
    else if (!std::strcmp(argv[i], "--per-address")) per_address = v;
    else if (!std::strcmp(argv[i], "--window")) window = v;
    else if (!std::strcmp(argv[i], "--per-user")) per_user = std::max(1L, v);
  }
  closing = std::min(closing, connections);
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < static_cast<rlim_t>(connections + 100))
    std::fprintf(stderr, "warning: %ld connections need more than the %llu open files allowed\n", connections,
                 static_cast<unsigned long long>(files.rlim_cur));

  int port_pipe[2], hold_pipe[2];
  if (::pipe(port_pipe) != 0 || ::pipe(hold_pipe) != 0) return 2;
  const pid_t child = ::fork();
  if (child < 0) return 2;
  if (child == 0) {
    ::close(port_pipe[0]);
    ::close(hold_pipe[1]);
    Serve(port_pipe[1], hold_pipe[0]);
  }
  ::close(port_pipe[1]);
  ::close(hold_pipe[0]);
  int port = 0;
  if (::read(port_pipe[0], &port, sizeof port) != sizeof port) return 2;

  int status = 0;
  {
    dravo::test::Swarm swarm(port);
    const std::size_t observer = swarm.Open("observer", "d", "127.0.0.1", true);
    if (!swarm.PumpUntil([&] { return swarm.pending() == 0; }, std::chrono::seconds(30)) ||
        swarm.peer(observer).state != dravo::test::Swarm::State::kOpen) {
      std::fprintf(stderr, "the observer could not connect\n");
      return 1;
    }
    // Registered before the others open: the observer's "online" notices count from here.
    const auto open_start = Clock::now();
    long next = 0;
    const auto open_end = open_start + std::chrono::seconds(600);
    // When each thousand handshakes was complete (the observer's own is not counted).
    std::vector<double> thousands;
    while ((next < connections || swarm.pending() > 0) && Clock::now() < open_end) {
      while (next < connections && static_cast<long>(swarm.pending()) < window) {
        swarm.Open("u" + std::to_string(next / per_user), "d" + std::to_string(next % per_user),
                   dravo::test::SwarmAddress(next, per_address));
        ++next;
      }
      swarm.Pump(std::chrono::milliseconds(10));
      while ((swarm.opened() - 1) / 1000 > thousands.size()) thousands.push_back(Seconds(open_start));
    }
    const double handshakes = Seconds(open_start);
    const std::size_t expect_online = swarm.opened() - 1;
    const bool all_online = swarm.PumpUntil(
        [&] { return swarm.peer(observer).online >= expect_online || swarm.peer(observer).fd < 0; },
        std::chrono::seconds(600));
    const double online = Seconds(open_start);
    std::printf("opened %zu of %ld websockets: handshakes %.2f s, observer had every \"online\" after %.2f s%s\n",
                expect_online, connections, handshakes, online, all_online ? "" : " (not all came)");
    std::printf("  refused %zu, dropped %zu, observer's \"online\" %zu%s\n", swarm.refused(), swarm.dropped(),
                swarm.peer(observer).online, swarm.peer(observer).fd < 0 ? ", observer DROPPED" : "");
    if (!thousands.empty()) {
      std::printf("  seconds per thousand opened (%ld per user):", per_user);
      for (std::size_t i = 0; i < thousands.size(); ++i)
        std::printf(" %.2f", thousands[i] - (i == 0 ? 0.0 : thousands[i - 1]));
      const double first = thousands[0], last = thousands.size() > 1 ? thousands.back() - thousands[thousands.size() - 2] : first;
      std::printf("   (last/first %.2f)\n", first > 0 ? last / first : 0.0);
    }
    std::fflush(stdout);

    const std::size_t offline_before = swarm.peer(observer).offline;
    const auto close_start = Clock::now();
    long closed = 0;
    for (std::size_t i = 1; i < swarm.size() && closed < closing; ++i) {
      if (swarm.peer(i).state != dravo::test::Swarm::State::kOpen) continue;
      swarm.Close(i);
      ++closed;
    }
    const std::size_t expect_offline = offline_before + static_cast<std::size_t>(closed);
    const bool all_offline = swarm.PumpUntil(
        [&] { return swarm.peer(observer).offline >= expect_offline || swarm.peer(observer).fd < 0; },
        std::chrono::seconds(120));
    const double took = Seconds(close_start);
    const bool observer_kept = swarm.peer(observer).state == dravo::test::Swarm::State::kOpen;
    std::printf("closed %ld at once: observer had every \"offline\" after %.3f s%s; observer %s\n", closed, took,
                all_offline && observer_kept ? "" : " (not all came)", observer_kept ? "kept" : "DROPPED");
    std::printf("  refused %zu, dropped %zu (failures); %u cores\n", swarm.refused(), swarm.dropped(),
                std::thread::hardware_concurrency());
    if (swarm.refused() || swarm.dropped() || !all_online || !all_offline || !observer_kept) status = 1;
  }
  ::close(hold_pipe[1]);
  int child_status = 0;
  ::waitpid(child, &child_status, 0);
  return status;
}
