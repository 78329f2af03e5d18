#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <Poco/Exception.h>
#include <Poco/Net/StreamSocket.h>

#include "server/proxy_trust.h"
#include "server/server.h"

namespace dravo::server {

using Clock = std::chrono::steady_clock;

// One open connection as the book sees it.
struct Live {
  Poco::Net::StreamSocket socket;
  std::optional<Clock::time_point> deadline;  // while the head is awaited; guarded by the book
  std::atomic<bool> timed_out{false};
};

// Who holds the server's places, and the clock that ends request heads that take too long.
class Book {
 public:
  explicit Book(const Limits& limits)
      : limits_(limits), trust_(limits.trusted_proxies), clock_([this] { Tick(); }) {}
  ~Book() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    clock_.join();
  }

  // The peer that an admission counted; the connection gives its place back on its end.
  struct Peer {
    std::string address;  // empty: not counted
    bool proxy = false;
  };

  // The admission of a new connection from `address`; nullopt when it is refused. A trusted
  // proxy's connections count only against the whole server's limit.
  std::optional<Peer> Admit(const std::string& address) {
    const bool proxy = trust_.Trusts(address);
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_ || open_ >= limits_.max_connections) return std::nullopt;
    if (!proxy && !ChargeLocked(address)) return std::nullopt;
    ++open_;
    return Peer{address, proxy};
  }

  // A request that a trusted proxy brought on behalf of `client` takes one of the client's
  // share while it runs; false when the client holds all it may.
  bool Charge(const std::string& client) {
    std::lock_guard<std::mutex> lk(mu_);
    return ChargeLocked(client);
  }
  void Release(const std::string& client) {
    std::lock_guard<std::mutex> lk(mu_);
    ReleaseLocked(client);
  }

  const ProxyTrust& trust() const { return trust_; }

  void Enter(Live* l) {
    std::lock_guard<std::mutex> lk(mu_);
    live_.insert(l);
    if (stopping_) Shut(l);
  }

  void Leave(Live* l, const Peer& peer) {
    std::lock_guard<std::mutex> lk(mu_);
    Unarm(l);
    live_.erase(l);
    if (peer.address.empty()) return;
    --open_;
    if (!peer.proxy) ReleaseLocked(peer.address);
  }

  // The head must be in by `deadline`; past it the connection's reading side is shut, which
  // ends the blocked read.
  void Arm(Live* l, Clock::time_point deadline) {
    bool sooner;
    {
      std::lock_guard<std::mutex> lk(mu_);
      Unarm(l);
      l->deadline = deadline;
      deadlines_.emplace(deadline, l);
      sooner = deadline < wakes_at_;
    }
    // The clock sleeps until the earliest deadline it knew of (one disarmed since only wakes it
    // for nothing): only a deadline before that needs to wake it, not one per request.
    if (sooner) cv_.notify_one();
  }

  void Disarm(Live* l) {
    std::lock_guard<std::mutex> lk(mu_);
    Unarm(l);
  }

  // Refuses new connections and ends the open ones.
  void Stop() {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
    for (Live* l : live_) Shut(l);
  }

  // Read between the requests of every connection: no lock.
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }

  int Open() const {
    std::lock_guard<std::mutex> lk(mu_);
    return open_;
  }

 private:
  // What one address may hold now: per_address times the square of the free fraction of the
  // places, rounded up. An empty server lets an address take nearly per_address; as it fills,
  // each address gets less, so that the last places go one by one to addresses that hold none.
  int Share() const {
    const double free = static_cast<double>(limits_.max_connections - open_) / std::max(limits_.max_connections, 1);
    return std::max(1, static_cast<int>(std::ceil(limits_.per_address * free * free)));
  }

  bool ChargeLocked(const std::string& address) {
    int& held = per_address_[address];
    if (held >= Share()) {
      if (held == 0) per_address_.erase(address);
      return false;
    }
    ++held;
    return true;
  }
  void ReleaseLocked(const std::string& address) {
    if (auto it = per_address_.find(address); it != per_address_.end() && --it->second <= 0) per_address_.erase(it);
  }

  void Unarm(Live* l) {
    if (!l->deadline) return;
    deadlines_.erase({*l->deadline, l});
    l->deadline.reset();
  }

  static void Shut(Live* l) {
    try {
      l->socket.shutdown();
    } catch (const Poco::Exception&) {
      // already closed by the peer
    }
  }

  void Tick() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!quit_) {
      if (deadlines_.empty()) {
        wakes_at_ = Clock::time_point::max();
        cv_.wait(lk);
        continue;
      }
      auto first = deadlines_.begin();
      if (first->first > Clock::now()) {
        // A copy: the wait lets go of the lock, and the entry may be erased meanwhile.
        const Clock::time_point when = first->first;
        wakes_at_ = when;
        cv_.wait_until(lk, when);
        continue;
      }
      Live* l = first->second;
      deadlines_.erase(first);
      l->deadline.reset();
      l->timed_out = true;
      try {
        l->socket.shutdownReceive();
      } catch (const Poco::Exception&) {
      }
    }
  }

  const Limits limits_;
  const ProxyTrust trust_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int open_ = 0;
  std::atomic<bool> stopping_{false};  // written under mu_
  bool quit_ = false;
  std::unordered_map<std::string, int> per_address_;
  std::unordered_set<Live*> live_;
  std::set<std::pair<Clock::time_point, Live*>> deadlines_;
  Clock::time_point wakes_at_ = Clock::time_point::max();  // when the clock's sleep ends
  std::thread clock_;
};

}  // namespace dravo::server
