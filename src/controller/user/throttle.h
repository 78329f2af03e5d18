#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

// Slows down guessing of passwords and two-step codes: failures are counted per key (an account,
// a client address); from a number of failures on, each one locks the key for a time that doubles
// up to a ceiling. A success forgets the key's failures.
namespace dravo::controller::user {

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    int free_failures;                // the failure that locks the key first
    std::chrono::seconds first_lock;  // the first lock; each further failure doubles it
    std::chrono::seconds max_lock;
    std::chrono::seconds forget;    // failures older than this (after any lock) no longer count
  };
  explicit Throttle(Limits limits) : limits_(limits) {}
  // Counts kept in the process's cache store under "throttle:<name>:<digest of the site's
  // secret and the key>" (on Redis: kept across restarts), by the wall clock, and always in this
  // process's memory as well: a key is locked while either holds a lock, so a store that cannot
  // count (down, refusing writes, full) or that evicts the entry never lifts a lock.
  Throttle(Limits limits, std::string name) : limits_(limits), name_(std::move(name)) {}

  // Seconds left in the key's lock; 0 when the key may try.
  int64_t LockedFor(const std::string& key, Clock::time_point now = Clock::now());
  void Failed(const std::string& key, Clock::time_point now = Clock::now());
  void Succeeded(const std::string& key);
  void Clear();

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point locked_until{};
    Clock::time_point last{};
  };
  void Prune(Clock::time_point now);
  // The key's entry in the cache store; false when this throttle keeps none there.
  bool Stored() const;
  std::string StoreKey(const std::string& key) const;

  const Limits limits_;
  const std::string name_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// The refusal while a key is locked.
inline constexpr const char* kThrottledMessage = "尝试次数过多，请稍后再试";

// The counts of these three live in the cache store (Throttle's named form), so that a restart
// clears no lock, and in the process, so that the store's failures clear none either.
//
// Refuses (throws the reply) while the account is locked for this address, the account is locked
// everywhere, or the address is locked. An account locks quickly for an address that keeps
// failing on it, and only after many more failures (from any addresses) for everyone, so that a
// stranger's guesses do not lock its owner out at once.
void CheckNotThrottled(const std::string& account_key, const std::string& address);
// Counts one failed attempt against the account at this address, the account and the address; a
// success forgets the account's failures at this address (the others decay with time, so that a
// guesser cannot clear them with a sign-in of its own).
void CountFailure(const std::string& account_key, const std::string& address);
void CountSuccess(const std::string& account_key, const std::string& address);
// The key of an account in the throttles of the sign-in and of two-step codes. A lock belongs to
// the account's stored password: a new one (the administrator's `resetpass`, a reset, a change)
// starts the count afresh, in the cache store and in every process's memory alike.
std::string AccountKey(int64_t uid, const std::string& stored_password);
// Forgets every count kept in this process's memory (tests); those of the cache store lapse.
void ResetSignInThrottles();

}  // namespace dravo::controller::user
