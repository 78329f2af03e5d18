#include "controller/user/throttle.h"

#include <algorithm>

#include "router/http/context.h"

namespace dravo::controller::user {

namespace {

// Beyond this many remembered keys the expired ones are dropped.
constexpr size_t kPruneAbove = 50000;

}  // namespace

int64_t Throttle::LockedFor(const std::string& key, Clock::time_point now) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.locked_until <= now) return 0;
  auto left = std::chrono::ceil<std::chrono::seconds>(it->second.locked_until - now).count();
  return std::max<int64_t>(left, 1);
}

void Throttle::Failed(const std::string& key, Clock::time_point now) {
  std::lock_guard<std::mutex> lk(mu_);
  if (entries_.size() > kPruneAbove) Prune(now);
  Entry& e = entries_[key];
  if (e.failures > 0 && now - std::max(e.last, e.locked_until) > limits_.forget) e = Entry{};
  e.failures++;
  e.last = now;
  if (e.failures >= limits_.free_failures) {
    const int extra = std::min(e.failures - limits_.free_failures, 20);
    auto lock = std::min<std::chrono::seconds>(limits_.first_lock * (int64_t{1} << extra), limits_.max_lock);
    e.locked_until = now + lock;
  }
}

void Throttle::Succeeded(const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  entries_.erase(key);
}

void Throttle::Clear() {
  std::lock_guard<std::mutex> lk(mu_);
  entries_.clear();
}

void Throttle::Prune(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& kv) {
    return now - std::max(kv.second.last, kv.second.locked_until) > limits_.forget;
  });
}

namespace {

Throttle& SignInThrottle() {
  // An account at one address: locked 30 s after 5 failures, doubling with each further one up
  // to 15 min.
  static Throttle t({5, std::chrono::seconds(30), std::chrono::minutes(15), std::chrono::minutes(30)});
  return t;
}

Throttle& AccountThrottle() {
  // An account from every address: the slower limit, locked after 50 failures.
  static Throttle t({50, std::chrono::seconds(30), std::chrono::minutes(15), std::chrono::minutes(30)});
  return t;
}

std::string AtAddress(const std::string& account_key, const std::string& address) {
  return account_key + '\0' + address;
}

Throttle& AddressThrottle() {
  // Addresses try many accounts (and offices share one address): locked after 20 failures.
  static Throttle t({20, std::chrono::seconds(30), std::chrono::minutes(15), std::chrono::minutes(30)});
  return t;
}

}  // namespace

void CheckNotThrottled(const std::string& account_key, const std::string& address) {
  if ((!account_key.empty() && (SignInThrottle().LockedFor(AtAddress(account_key, address)) > 0 ||
                                AccountThrottle().LockedFor(account_key) > 0)) ||
      (!address.empty() && AddressThrottle().LockedFor(address) > 0))
    throw router::HttpError(kThrottledMessage);
}

void CountFailure(const std::string& account_key, const std::string& address) {
  if (!account_key.empty()) {
    SignInThrottle().Failed(AtAddress(account_key, address));
    AccountThrottle().Failed(account_key);
  }
  if (!address.empty()) AddressThrottle().Failed(address);
}

void CountSuccess(const std::string& account_key, const std::string& address) {
  if (!account_key.empty()) SignInThrottle().Succeeded(AtAddress(account_key, address));
}

std::string AccountKey(int64_t uid) { return "uid:" + std::to_string(uid); }

void ResetSignInThrottles() {
  SignInThrottle().Clear();
  AccountThrottle().Clear();
  AddressThrottle().Clear();
}

}  // namespace dravo::controller::user
