#include "controller/user/throttle.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "drive/cache/cache.h"
#include "log/logger.h"
#include "router/context.h"
#include "settings/config.h"
#include "utils/utils.h"

namespace dravo::controller::user {

namespace {

// Beyond this many remembered keys the expired ones are dropped.
constexpr size_t kPruneAbove = 50000;

}  // namespace

namespace {

using Wall = std::chrono::system_clock;

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Wall::now().time_since_epoch()).count();
}

// An entry of the cache store: failures, the lock's end and the last failure (Unix ms).
struct StoredEntry {
  int failures = 0;
  int64_t locked_until = 0, last = 0;
};

std::optional<StoredEntry> ReadStored(const std::string& key) {
  const auto text = drive::cache::Get(key);
  if (!text) return std::nullopt;
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  StoredEntry e;
  e.failures = j.value("failures", 0);
  e.locked_until = j.value("locked_until", int64_t{0});
  e.last = j.value("last", int64_t{0});
  return e;
}

}  // namespace

bool Throttle::Stored() const { return !name_.empty() && drive::cache::Instance() != nullptr; }

// The digest takes the site's secret in: sites sharing one Redis keep their counts apart, and the
// store shows no account or address.
std::string Throttle::StoreKey(const std::string& key) const {
  std::string secret;
  try {
    secret = controller::util::FreshConfig()->passwordkey;
  } catch (const std::exception&) {
  }
  return "throttle:" + name_ + ":" + utils::Sha1(secret + '\n' + key);
}

int64_t Throttle::LockedFor(const std::string& key, Clock::time_point now) {
  std::lock_guard<std::mutex> lk(mu_);
  int64_t left_s = 0;
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.locked_until > now) {
    left_s = std::max<int64_t>(std::chrono::ceil<std::chrono::seconds>(it->second.locked_until - now).count(), 1);
  }
  if (Stored()) {
    const auto e = ReadStored(StoreKey(key));
    const int64_t left = e ? e->locked_until - WallMs() : 0;
    if (left > 0) left_s = std::max(left_s, std::max<int64_t>((left + 999) / 1000, 1));
  }
  return left_s;
}

void Throttle::Failed(const std::string& key, Clock::time_point now) {
  std::lock_guard<std::mutex> lk(mu_);
  if (Stored()) {
    const std::string k = StoreKey(key);
    const int64_t ms = WallMs();
    const int64_t forget = std::chrono::duration_cast<std::chrono::milliseconds>(limits_.forget).count();
    StoredEntry e = ReadStored(k).value_or(StoredEntry{});
    if (e.failures > 0 && ms - std::max(e.last, e.locked_until) > forget) e = StoredEntry{};
    e.failures++;
    e.last = ms;
    if (e.failures >= limits_.free_failures) {
      const int extra = std::min(e.failures - limits_.free_failures, 20);
      auto lock = std::min<std::chrono::seconds>(limits_.first_lock * (int64_t{1} << extra), limits_.max_lock);
      e.locked_until = ms + std::chrono::duration_cast<std::chrono::milliseconds>(lock).count();
    }
    // Kept while it still counts: past the lock and the time after which failures are forgotten.
    const auto ttl = std::chrono::seconds((std::max(e.locked_until, e.last) - ms + forget) / 1000 + 1);
    std::string error;
    if (!drive::cache::Set(k, nlohmann::json{{"failures", e.failures}, {"locked_until", e.locked_until}, {"last", e.last}}.dump(),
                           ttl, &error))
      DLOG_ERROR("记录登录失败次数失败: " + error);
  }
  // The process counts too, whatever the store does: a store that is down, refuses writes or
  // evicts the entry under memory pressure leaves the lock held here.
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
  if (Stored()) drive::cache::Delete(StoreKey(key));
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
  static Throttle t({5, std::chrono::seconds(30), std::chrono::minutes(15), std::chrono::minutes(30)}, "signin");
  return t;
}

Throttle& AccountThrottle() {
  // An account from every address: the slower limit, locked after 50 failures.
  static Throttle t({50, std::chrono::seconds(30), std::chrono::minutes(15), std::chrono::minutes(30)}, "account");
  return t;
}

std::string AtAddress(const std::string& account_key, const std::string& address) {
  return account_key + '\0' + address;
}

Throttle& AddressThrottle() {
  // Addresses try many accounts (and offices share one address): locked after 20 failures.
  static Throttle t({20, std::chrono::seconds(30), std::chrono::minutes(15), std::chrono::minutes(30)}, "address");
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

std::string AccountKey(int64_t uid, const std::string& stored_password) {
  return "uid:" + std::to_string(uid) + ':' + utils::Sha1(stored_password).substr(0, 16);
}

void ResetSignInThrottles() {
  SignInThrottle().Clear();
  AccountThrottle().Clear();
  AddressThrottle().Clear();
}

}  // namespace dravo::controller::user
