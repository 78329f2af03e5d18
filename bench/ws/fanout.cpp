// Fan-out benchmark of the websocket hub: N real websocket clients on loopback, a burst of
// notices addressed to single users and a burst of broadcasts, reporting delivery rate and
// latency percentiles (from the moment a notice is handed to the hub until a client has read it).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/hub.h"
#include "hub_server.h"
#include "ws_client.h"

namespace {

namespace hub = dravo::hub;
using Clock = std::chrono::steady_clock;

// Send and receive stamps both come from this steady clock in one process, so their difference is
// a true latency that wall-clock changes can't disturb.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Args {
  int clients = 1000;
  int per_user = 4;
  int notices = 5000;
  int broadcasts = 50;
  int payload = 200;
};

// Arguments are read as flag and value pairs: an unknown flag is skipped along with its value, and
// a last flag with no value is ignored.
Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (k == "--clients") a.clients = v;
    else if (k == "--per-user") a.per_user = v;
    else if (k == "--notices") a.notices = v;
    else if (k == "--broadcasts") a.broadcasts = v;
    else if (k == "--payload") a.payload = v;
  }
  // main divides by this, so it must be at least 1.
  a.per_user = std::max(1, a.per_user);
  return a;
}

// Readers append to latencies_ns under mu, while delivered is atomic so that the waiting main
// thread can poll it without the lock.
struct Results {
  std::mutex mu;
  std::vector<int64_t> latencies_ns;
  std::atomic<int64_t> delivered{0};
};

// Sorts the samples in place and then empties them, so the next phase starts with none; delivered
// is not touched here and is reset by main.
void Report(const char* phase, Results& r, int64_t expected, double seconds) {
  std::lock_guard<std::mutex> lk(r.mu);
  auto& v = r.latencies_ns;
  std::sort(v.begin(), v.end());
  // Takes the sample at the truncated rank: with 100 samples, p50 is index 49 (0.5 * 99 = 49.5).
  // Dividing by 1e6 turns nanoseconds into milliseconds.
  auto pct = [&](double p) -> double {
    if (v.empty()) return 0;
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1)))] / 1e6;
  };
  std::printf("%-10s delivered %lld/%lld in %.3f s: %.0f frames/s; latency ms p50 %.2f p90 %.2f p99 %.2f max %.2f\n",
              phase, static_cast<long long>(v.size()), static_cast<long long>(expected), seconds,
              v.size() / std::max(seconds, 1e-9), pct(0.5), pct(0.9), pct(0.99), pct(1.0));
  v.clear();
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = Parse(argc, argv);
  // Rounds up, so a remainder gets a user of its own: 1000 clients at 4 each make 250 users, 10 at
  // 4 make 3.
  const int users = (args.clients + args.per_user - 1) / args.per_user;

  // Queues deep enough for a broadcast burst: the benchmark measures delivery, not drops.
  hub::ClientManager hub(hub::HubOptions{std::max(hub::kSendQueueBytes, static_cast<size_t>(std::max(0, args.broadcasts)) * 2 * (static_cast<size_t>(std::max(0, args.payload)) + 4096)), 1 << 20});
  hub.SetUserLookup([](const std::string& id, hub::HubUser& u, std::string&) {
    u.Username = "user" + id;
    return true;
  });
  hub.Start();
  dravo::test::HubServer server(hub);

  std::printf("connecting %d clients (%d users x %d)...\n", args.clients, users, args.per_user);
  std::vector<std::unique_ptr<dravo::test::WsClient>> clients;
  clients.reserve(args.clients);
  for (int i = 0; i < args.clients; ++i) {
    // Deals clients out to users in turn: with 250 users, clients 0, 250, 500 and 750 all become
    // user 1, told apart by their device names.
    const std::string uid = std::to_string(i % users + 1);
    clients.push_back(std::make_unique<dravo::test::WsClient>(server.port(), "/ws?uid=" + uid + "&device=d" +
                                                                                 std::to_string(i)));
  }
  while (hub.ConnectionCount() < static_cast<size_t>(args.clients)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Let the presence notices of the connection phase drain.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  Results results;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  readers.reserve(clients.size());
  for (auto& c : clients) {
    // cl is a borrowed pointer; clients keeps ownership, so the threads must be joined before that
    // vector is destroyed. The 200 ms timeout lets an idle reader notice stop.
    readers.emplace_back([&, cl = c.get()] {
      while (!stop) {
        auto text = cl->NextText(std::chrono::milliseconds(200));
        if (!text) continue;
        auto j = nlohmann::json::parse(*text, nullptr, false);
        // Only the frames built below carry data.t; others, such as presence notices, are not
        // counted.
        if (!j.is_object() || !j.contains("data") || !j["data"].contains("t")) continue;
        const int64_t lat = NowNs() - j["data"]["t"].get<int64_t>();
        {
          std::lock_guard<std::mutex> lk(results.mu);
          results.latencies_ns.push_back(lat);
        }
        // Raised after the sample is stored, so once wait_for sees the expected count, Report
        // finds those samples in the vector.
        ++results.delivered;
      }
    });
  }

  const std::string pad(static_cast<size_t>(std::max(0, args.payload)), 'x');
  // Builds a new frame on each call, because t must be the time just before that frame is handed
  // over; encoding it is therefore part of the latency.
  auto frame = [&](int seq) {
    hub::Message m;
    m.Type = "aria2";
    m.Msg = "downloading";
    m.Addtime = std::time(nullptr);
    return hub::MakeFrame(hub::EncodeMessage(m, nlohmann::json{{"t", NowNs()}, {"seq", seq}, {"pad", pad}}));
  };
  // Gives up after 60 seconds without an error; a shortfall then shows in the delivered/expected
  // figures.
  auto wait_for = [&](int64_t expected) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (results.delivered < expected && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };

  // Phase 1: notices to one user each (every connection of that user gets one frame).
  int64_t expected = 0;
  auto t0 = Clock::now();
  // The target is the sum of what SendToUser returns, not a figure worked out from the arguments.
  for (int i = 0; i < args.notices; ++i) expected += hub.SendToUser(std::to_string(i % users + 1), frame(i));
  // Taken before the wait, so it covers only building the frames and handing them over.
  const double hand_s = std::chrono::duration<double>(Clock::now() - t0).count();
  wait_for(expected);
  Report("per-user", results, expected, std::chrono::duration<double>(Clock::now() - t0).count());
  std::printf("           handing %d notices to the hub took %.3f ms (%.2f us each)\n", args.notices, hand_s * 1e3,
              hand_s * 1e6 / std::max(1, args.notices));

  // Phase 2: broadcasts to every connection.
  results.delivered = 0;
  // Widened before multiplying so that large arguments don't overflow int; the defaults give 50 *
  // 1000 = 50000 frames.
  expected = static_cast<int64_t>(args.broadcasts) * args.clients;
  t0 = Clock::now();
  for (int i = 0; i < args.broadcasts; ++i) hub.Broadcast(frame(i));
  wait_for(expected);
  Report("broadcast", results, expected, std::chrono::duration<double>(Clock::now() - t0).count());

  std::printf("connections still registered: %zu of %d\n", hub.ConnectionCount(), args.clients);
  stop = true;
  for (auto& t : readers) t.join();
  return 0;
}
