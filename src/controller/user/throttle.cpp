#include "controller/user/throttle.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "database/lease.h"
#include "drive/cache/cache.h"
#include "log/logger.h"
#include "router/context.h"
#include "settings/config.h"
#include "utils/utils.h"

namespace dravo::controller::user {

namespace {

// Beyond this many remembered keys the expired ones are dropped.
constexpr size_t kPruneAbove = 50000;
// A reservation not settled within this time is taken as lost (its server died under it).
constexpr int64_t kHoldMs = 120000;

enum Step { kReserve, kFail, kSucceed, kRelease };

int64_t Ms(std::chrono::seconds s) { return std::chrono::duration_cast<std::chrono::milliseconds>(s).count(); }

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Takes one step on a key's counts at `now` (ms of the clock the entry is kept by); for kReserve,
// whether the guess may be judged. The one rule of the process's counts and the store's.
bool Apply(Throttle::Entry& e, const Throttle::Limits& limits, Step step, int64_t now) {
  if (e.pending_until <= now) e.pending = 0;
  if (e.failures > 0 && now - std::max(e.last, e.locked_until) > Ms(limits.forget)) {
    e.failures = 0;
    e.locked_until = e.last = 0;
  }
  switch (step) {
    case kReserve: {
      if (e.locked_until > now) return false;
      // Failures short of the first lock may be judged together; past it, one at a time.
      const int room = e.failures < limits.free_failures ? limits.free_failures - e.failures : 1;
      if (e.pending >= room) return false;
      ++e.pending;
      e.pending_until = now + kHoldMs;
      return true;
    }
    case kFail: {
      if (e.pending > 0) --e.pending;
      e.failures++;
      e.last = now;
      if (e.failures >= limits.free_failures) {
        const int extra = std::min(e.failures - limits.free_failures, 20);
        const auto lock = std::min<std::chrono::seconds>(limits.first_lock * (int64_t{1} << extra), limits.max_lock);
        e.locked_until = now + Ms(lock);
      }
      return true;
    }
    case kSucceed:
      e = Throttle::Entry{};
      return true;
    case kRelease:
      if (e.pending > 0) --e.pending;
      return true;
  }
  return false;
}

Throttle::Entry Parse(const std::optional<std::string>& text) {
  Throttle::Entry e;
  if (!text) return e;
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return e;
  e.failures = j.value("failures", 0);
  e.locked_until = j.value("locked_until", int64_t{0});
  e.last = j.value("last", int64_t{0});
  e.pending = j.value("pending", 0);
  e.pending_until = j.value("pending_until", int64_t{0});
  return e;
}

}  // namespace

bool Throttle::Stored() const { return !name_.empty() && drive::cache::Instance() != nullptr; }

bool Throttle::Shared() const { return Stored() && database::InCluster(); }

// The digest takes the site's secret in: sites sharing one Redis keep their counts apart, and the
// store shows no account or address.
std::string Throttle::StoreKey(const std::string& key) const {
  std::string secret;
  try {
    secret = settings::FreshConfig()->passwordkey;
  } catch (const std::exception&) {
  }
  return "throttle:" + name_ + ":" + utils::Sha1(secret + '\n' + key);
}

bool Throttle::StoreStep(const std::string& key, int step, bool* reserved) {
  const std::string k = StoreKey(key);
  std::string error;
  bool refused = false;  // the store answered, and the step left its entry as it was
  const auto done = drive::cache::Update(
      k,
      [&](const std::optional<std::string>& now_text) -> std::optional<drive::cache::Change> {
        const int64_t now = WallMs();
        Entry e = Parse(now_text);
        const bool ok = Apply(e, limits_, static_cast<Step>(step), now);
        if (reserved) *reserved = ok;
        refused = !ok;
        if (!ok) return std::nullopt;
        // Kept while it still counts: past the lock and the time after which failures are
        // forgotten, and past its reservations.
        const int64_t until = e.failures > 0 ? std::max(e.locked_until, e.last) + Ms(limits_.forget) : 0;
        const int64_t keep = std::max(until, e.pending > 0 ? e.pending_until : 0) - now;
        return drive::cache::Change{nlohmann::json{{"failures", e.failures},
                                                   {"locked_until", e.locked_until},
                                                   {"last", e.last},
                                                   {"pending", e.pending},
                                                   {"pending_until", e.pending_until}}
                                        .dump(),
                                    std::chrono::seconds(std::max<int64_t>(keep, 0) / 1000 + 1)};
      },
      &error);
  if (!done && !refused) {
    DLOG_ERROR("记录登录失败次数失败: " + error);
    return false;
  }
  return true;
}

bool Throttle::Reserve(const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  const int64_t now = SteadyMs();
  if (entries_.size() > kPruneAbove) {
    std::erase_if(entries_, [&](const auto& kv) {
      const Entry& e = kv.second;
      return e.pending_until <= now && now - std::max(e.last, e.locked_until) > Ms(limits_.forget);
    });
  }
  // The site's counts decide alone while the store answers.
  bool reserved = true;
  if (Shared() && StoreStep(key, kReserve, &reserved)) return reserved;
  Entry& e = entries_[key];
  if (!Apply(e, limits_, kReserve, now)) return false;
  // The process's own counts reserved it; the store must too, unless it cannot answer (then the
  // process's counts decide alone).
  if (!Shared() && Stored() && StoreStep(key, kReserve, &reserved) && !reserved) {
    Apply(e, limits_, kRelease, now);
    return false;
  }
  return true;
}

bool Throttle::Locked(const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = entries_.find(key);
  const bool here = it != entries_.end() && it->second.locked_until > SteadyMs();
  if (Shared()) {
    try {
      return Parse(drive::cache::Find(StoreKey(key))).locked_until > WallMs();
    } catch (const drive::cache::Unavailable&) {
      return here;
    }
  }
  if (here) return true;
  if (!Stored()) return false;
  return Parse(drive::cache::Get(StoreKey(key))).locked_until > WallMs();
}

void Throttle::Failed(const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  if (Stored() && StoreStep(key, kFail, nullptr) && Shared()) return;
  Apply(entries_[key], limits_, kFail, SteadyMs());
}

void Throttle::Succeeded(const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  if (Stored()) drive::cache::Delete(StoreKey(key));
  entries_.erase(key);
}

void Throttle::Released(const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  if (Stored() && StoreStep(key, kRelease, nullptr) && Shared()) return;
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  Apply(it->second, limits_, kRelease, SteadyMs());
  if (it->second.failures == 0 && it->second.pending == 0) entries_.erase(it);
}

void Throttle::Clear() {
  std::lock_guard<std::mutex> lk(mu_);
  entries_.clear();
}

bool Attempt::Take(Throttle& throttle, std::string key) {
  Release();
  if (!throttle.Reserve(key)) return false;
  throttle_ = &throttle;
  key_ = std::move(key);
  return true;
}

void Attempt::Wrong() {
  if (throttle_) std::exchange(throttle_, nullptr)->Failed(key_);
}

void Attempt::Right() {
  if (throttle_) std::exchange(throttle_, nullptr)->Succeeded(key_);
}

void Attempt::Release() {
  if (throttle_) std::exchange(throttle_, nullptr)->Released(key_);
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

void Guess::From(const std::string& address) {
  if (!address.empty() && !address_.Take(AddressThrottle(), address)) throw utils::HttpError(kThrottledMessage);
}

void Guess::At(const std::string& account_key, const std::string& address) {
  if (!at_.Take(SignInThrottle(), AtAddress(account_key, address)) || !account_.Take(AccountThrottle(), account_key))
    throw utils::HttpError(kThrottledMessage);
}

bool Guess::Locked(const std::string& account_key, const std::string& address) {
  return SignInThrottle().Locked(AtAddress(account_key, address)) || AccountThrottle().Locked(account_key) ||
         (!address.empty() && AddressThrottle().Locked(address));
}

void Guess::Wrong() {
  at_.Wrong();
  account_.Wrong();
  address_.Wrong();
}

void Guess::Right() {
  at_.Right();
  account_.Release();
  address_.Release();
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
