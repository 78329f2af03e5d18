#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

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
  explicit Book(const Limits& limits);
  ~Book();

  // The peer that an admission counted; the connection gives its place back on its end.
  struct Peer {
    std::string address;  // empty: not counted
    bool proxy = false;
  };

  // The admission of a new connection from `address`; nullopt when it is refused. A trusted
  // proxy's connections count only against the whole server's limit.
  std::optional<Peer> Admit(const std::string& address);

  // A request that a trusted proxy brought on behalf of `client` takes one of the client's
  // share while it runs; false when the client holds all it may.
  bool Charge(const std::string& client);
  void Release(const std::string& client);

  const ProxyTrust& trust() const { return trust_; }

  void Enter(Live* l);

  void Leave(Live* l, const Peer& peer);

  // The head must be in by `deadline`; past it the connection's reading side is shut, which
  // ends the blocked read.
  void Arm(Live* l, Clock::time_point deadline);

  void Disarm(Live* l);

  // Refuses new connections and ends the open ones.
  void Stop();

  // Read between the requests of every connection: no lock.
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }

  int Open() const;

 private:
  // What one address may hold now: per_address times the square of the free fraction of the
  // places, rounded up. An empty server lets an address take nearly per_address; as it fills,
  // each address gets less, so that the last places go one by one to addresses that hold none.
  int Share() const;

  bool ChargeLocked(const std::string& address);
  void ReleaseLocked(const std::string& address);

  void Unarm(Live* l);

  static void Shut(Live* l);

  void Tick();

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
