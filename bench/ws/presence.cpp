// Presence under a mass disconnect, measured: N connections end at once (each announcing
// "offline"), then a new connection registers; prints how long until a listener has its "online"
// and how many "offline" notices came before it. The target is one second for 5,000.
//
//   presence [connections]
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controller/ws/hub.h"
#include "fake_socket.h"

namespace {

namespace ws = dravo::controller::ws;
using dravo::test::Connect;

// A connection that only waits for its end and counts what it is sent.
class CountingSocket : public ws::Socket {
 public:
  bool ReadMessage(std::string&) override {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return ended_; });
    return false;
  }
  bool WriteText(const std::string&) override { return true; }
  void WriteClose() override {}
  void Abort() override { Hangup(); }
  void Hangup() {
    std::lock_guard<std::mutex> lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const int peers = argc > 1 ? std::atoi(argv[1]) : 5000;
  ws::ClientManager hub;
  const std::vector<std::string> known = {"1", "2"};
  hub.SetUserLookup([known](const std::string& id, ws::HubUser& out, std::string& err) {
    for (const auto& k : known)
      if (k == id) {
        out = {"user" + id, "", ""};
        return true;
      }
    err = "no such user";
    return false;
  });
  hub.Start();
  auto listener = Connect(hub, "1", "d1");
  std::vector<CountingSocket*> sockets;
  for (int i = 0; i < peers; ++i) {
    auto s = std::make_unique<CountingSocket>();
    sockets.push_back(s.get());
    if (!hub.Attach("peer" + std::to_string(i), "d", std::move(s))) {
      std::fprintf(stderr, "connection %d refused\n", i);
      return 1;
    }
  }
  while (hub.ConnectionCount() != static_cast<size_t>(peers) + 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (auto* s : sockets) s->Hangup();
  const auto start = std::chrono::steady_clock::now();
  auto newcomer = Connect(hub, "2", "d2");
  size_t offline = 0;
  bool online = false;
  while (!online) {
    auto f = listener.wire->Next(std::chrono::seconds(60));
    if (!f) break;
    if (f->value("message", "") == "offline") ++offline;
    online = f->value("message", "") == "online" && f->value("sender", "") == "2";
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (!online) {
    std::fprintf(stderr, "no \"online\" came\n");
    return 1;
  }
  std::printf("machine: %u cores; online after %d disconnects: %lld ms (%zu offline notices before it)\n",
              std::thread::hardware_concurrency(), peers, static_cast<long long>(took.count()), offline);
  return 0;
}
