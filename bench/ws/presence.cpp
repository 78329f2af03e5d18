// Presence under a mass disconnect, measured: N connections end at once (each announcing
// "offline"), then a new connection registers; prints how long until a listener has its "online"
// and how many "offline" notices came before it. The target is one second for 5,000. The N
// connections are served as the server serves websockets (through its loop, no thread each).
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

#include "fake_socket.h"
#include "hub/hub.h"

namespace {

namespace hub = dravo::hub;
using dravo::test::Connect;

// A connection that is served the way the server's loop serves a websocket: no thread of its
// own; the frames queued for it are taken at once on the thread that asks for them to be written
// (the loop's thread in the server), and its end is reported through its hooks, as the loop
// does when the peer hangs up.
class CountingSocket : public hub::Socket {
 public:
  bool ReadMessage(std::string&) override { return false; }
  bool WriteText(const std::string&) override { return true; }
  void WriteClose() override {}
  void Abort() override {}
  bool Evented() const override { return true; }
  void Serve(Hooks hooks) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      hooks_ = std::move(hooks);
    }
    Flush();
  }
  void Flush() override {
    std::lock_guard<std::mutex> lk(mu_);
    if (!hooks_.next) return;
    std::vector<hub::Outbound> frames;
    bool closed = false;
    while (hooks_.next(frames, 64 << 10, closed)) {
      for (const hub::Outbound& o : frames) written_ += static_cast<long>(o.Frames());
      frames.clear();
    }
  }
  // The peer hung up: the loop tells the hub at once, then the watch ends.
  void Hangup() {
    hub::Socket::Hooks hooks;
    {
      std::lock_guard<std::mutex> lk(mu_);
      hooks = std::move(hooks_);
      hooks_ = {};
    }
    if (hooks.hungup) hooks.hungup();
    if (hooks.ended) hooks.ended();
    auto released = std::move(hooks.released);
    hooks = {};
    if (released) released();
  }

 private:
  std::mutex mu_;
  Hooks hooks_;
  long written_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int peers = argc > 1 ? std::atoi(argv[1]) : 5000;
  hub::ClientManager hub;
  const std::vector<std::string> known = {"1", "2"};
  hub.SetUserLookup([known](const std::string& id, hub::HubUser& out, std::string& err) {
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
  const auto start = std::chrono::steady_clock::now();
  for (auto* s : sockets) s->Hangup();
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
