/*
 * Counts open connections against a server-wide limit and a per-address share that shrinks as the
 * server fills, and runs a thread that cuts off reads past their deadline. Admit takes a place and
 * Leave gives it back; Charge and Release do the same for a single proxied request. One mutex
 * guards the counts, the live set and the deadlines, which the thread takes earliest first.
 */
#include "server/book.h"

#include <algorithm>
#include <cmath>

#include <Poco/Exception.h>

namespace dravo::server {

// clock_ is declared last, so the thread starts only once the members that Tick uses exist.
Book::Book(const Limits& limits) : limits_(limits), trust_(limits.trusted_proxies), clock_([this] { Tick(); }) {}

Book::~Book() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Set under the lock, so Tick cannot miss the notify between testing quit_ and starting to
    // wait.
    quit_ = true;
  }
  cv_.notify_all();
  clock_.join();
}

std::optional<Book::Peer> Book::Admit(const std::string& address) {
  const bool proxy = trust_.Trusts(address);
  std::lock_guard<std::mutex> lk(mu_);
  if (stopping_ || open_ >= limits_.max_connections) return std::nullopt;
  // Charged last, so a refusal leaves no count behind.
  if (!proxy && !ChargeLocked(address)) return std::nullopt;
  ++open_;
  return Peer{address, proxy};
}

bool Book::Charge(const std::string& client) {
  std::lock_guard<std::mutex> lk(mu_);
  return ChargeLocked(client);
}

void Book::Release(const std::string& client) {
  std::lock_guard<std::mutex> lk(mu_);
  ReleaseLocked(client);
}

void Book::Enter(Live* l) {
  std::lock_guard<std::mutex> lk(mu_);
  live_.insert(l);
  // A connection admitted before Stop but entered after it missed Stop's loop.
  if (stopping_) Shut(l);
}

void Book::Leave(Live* l, const Peer& peer) {
  std::lock_guard<std::mutex> lk(mu_);
  // Must precede the end of l, or the clock would keep a dangling pointer.
  Unarm(l);
  live_.erase(l);
  if (peer.address.empty()) return;
  --open_;
  if (!peer.proxy) ReleaseLocked(peer.address);
}

void Book::Arm(Live* l, Clock::time_point deadline) {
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

void Book::Disarm(Live* l) {
  std::lock_guard<std::mutex> lk(mu_);
  Unarm(l);
}

void Book::Stop() {
  std::lock_guard<std::mutex> lk(mu_);
  stopping_ = true;
  for (Live* l : live_) Shut(l);
}

int Book::Open() const {
  std::lock_guard<std::mutex> lk(mu_);
  return open_;
}

int Book::Share() const {
  const double free = static_cast<double>(limits_.max_connections - open_) / std::max(limits_.max_connections, 1);
  // With 100 places, per_address 10 and 50 open, this is 10 * 0.25 = 2.5, so 3; with 90 open it is
  // 1.
  return std::max(1, static_cast<int>(std::ceil(limits_.per_address * free * free)));
}

bool Book::ChargeLocked(const std::string& address) {
  int& held = per_address_[address];
  if (held >= Share()) {
    if (held == 0) per_address_.erase(address);
    return false;
  }
  ++held;
  return true;
}

void Book::ReleaseLocked(const std::string& address) {
  if (auto it = per_address_.find(address); it != per_address_.end() && --it->second <= 0) per_address_.erase(it);
}

void Book::Unarm(Live* l) {
  if (!l->deadline) return;
  // The key must match what Arm stored; the pointer tells equal deadlines apart.
  deadlines_.erase({*l->deadline, l});
  l->deadline.reset();
}

void Book::Shut(Live* l) {
  try {
    l->socket.shutdown();
  } catch (const Poco::Exception&) {
    // already closed by the peer
  }
}

void Book::Tick() {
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
    // Cleared along with the entry, so a later Unarm does nothing.
    l->deadline.reset();
    l->timed_out = true;
    try {
      // Still under the lock, so Leave cannot finish while l is in use here.
      l->socket.shutdownReceive();
    } catch (const Poco::Exception&) {
    }
  }
}

}  // namespace dravo::server
