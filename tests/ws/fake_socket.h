#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/hub.h"
#include "tasks/tasks.h"

namespace dravo::test {

using namespace std::chrono_literals;

// Polls a condition until it holds or the time runs out.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Both ends of an in-memory connection: the test plays the peer.
struct FakeWire {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> inbound;
  std::vector<std::string> written;
  size_t cursor = 0;
  bool ended = false;
  bool close_written = false;
  bool stalled = false;  // the peer stopped reading: writes block until the connection ends

  void Send(std::string payload) {
    std::lock_guard<std::mutex> lk(mu);
    inbound.push_back(std::move(payload));
    cv.notify_all();
  }
  void Hangup() {
    std::lock_guard<std::mutex> lk(mu);
    ended = true;
    cv.notify_all();
  }
  // The next frame the hub wrote, parsed; nullopt when none arrives in time.
  std::optional<nlohmann::json> Next(std::chrono::milliseconds timeout = 3000ms) {
    std::unique_lock<std::mutex> lk(mu);
    if (!cv.wait_for(lk, timeout, [&] { return cursor < written.size(); })) return std::nullopt;
    return nlohmann::json::parse(written[cursor++]);
  }
  // True when nothing more is written within the time.
  bool Quiet(std::chrono::milliseconds timeout = 150ms) { return !Next(timeout).has_value(); }
  bool Ended() {
    std::lock_guard<std::mutex> lk(mu);
    return ended;
  }
};

class FakeSocket : public dravo::hub::Socket {
 public:
  explicit FakeSocket(std::shared_ptr<FakeWire> w) : w_(std::move(w)) {}
  bool ReadMessage(std::string& out) override {
    std::unique_lock<std::mutex> lk(w_->mu);
    w_->cv.wait(lk, [&] { return w_->ended || !w_->inbound.empty(); });
    if (w_->ended) return false;
    out = std::move(w_->inbound.front());
    w_->inbound.pop_front();
    return true;
  }
  bool WriteText(const std::string& frame) override {
    std::unique_lock<std::mutex> lk(w_->mu);
    w_->cv.wait(lk, [&] { return w_->ended || !w_->stalled; });
    if (w_->ended) return false;
    w_->written.push_back(frame);
    w_->cv.notify_all();
    return true;
  }
  void WriteClose() override {
    std::lock_guard<std::mutex> lk(w_->mu);
    if (!w_->ended) w_->close_written = true;
  }
  void Abort() override { w_->Hangup(); }

 private:
  std::shared_ptr<FakeWire> w_;
};

struct FakeConn {
  std::shared_ptr<FakeWire> wire;
  dravo::hub::ClientPtr client;
};

// A hub of the test's own whose connections' reader and writer threads run on a pool of its own:
// they are joined once the hub has ended them, as the program's stop joins those of its pool,
// instead of being left to the process's pool, which no test stops.
struct TestHub {
  explicit TestHub(dravo::hub::HubOptions opt = {}) : hub(OnPool(opt, pool)) {}
  tasks::Pool pool;
  dravo::hub::ClientManager hub;

 private:
  static dravo::hub::HubOptions OnPool(dravo::hub::HubOptions opt, tasks::Pool& p) {
    opt.pool = &p;
    return opt;
  }
};

// Attaches an in-memory connection and waits until the hub registered it.
inline FakeConn Connect(dravo::hub::ClientManager& hub, const std::string& id, const std::string& device) {
  auto wire = std::make_shared<FakeWire>();
  auto c = hub.Attach(id, device, std::make_unique<FakeSocket>(wire));
  WaitFor([&] { return hub.IsRegistered(c); });
  return {wire, c};
}

}  // namespace dravo::test
