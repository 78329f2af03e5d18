#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "utils/error.h"

// Slows down guessing of passwords and codes: failures are counted per key (an account, a client
// address); from a number of failures on, each one locks the key for a time that doubles up to a
// ceiling. A success forgets the key's failures.
//
// A guess is reserved before it is judged and settled after, in one atomic step each: while a key
// has as many guesses being judged as its failures still allow (one at a time once it has locked),
// further guesses are refused unjudged. However many guesses are sent together, no more of them
// are judged than the limit allows.
namespace dravo::controller::user {

class Throttle {
 public:
  struct Limits {
    int free_failures;                // the failure that locks the key first
    std::chrono::seconds first_lock;  // the first lock; each further failure doubles it
    std::chrono::seconds max_lock;
    std::chrono::seconds forget;    // failures older than this (after any lock) no longer count
  };
  explicit Throttle(Limits limits) : limits_(limits) {}
  // Counts kept in the process's cache store under "throttle:<name>:<digest of the site's
  // secret and the key>" (on Redis: kept across restarts and shared by the servers of a site),
  // by the wall clock, and in this process's memory as well: a guess is refused while either
  // refuses it, so a store that cannot count (down, refusing writes, full) or that evicts the
  // entry never lifts a lock. In cluster mode the store's counts are the site's and decide alone
  // (a success through one server lifts the lock on every server); the process counts only the
  // steps the store could not take.
  Throttle(Limits limits, std::string name) : limits_(limits), name_(std::move(name)) {}

  // Reserves one guess of `key`; false when the key is locked or its guesses are all being
  // judged. A reserved guess is settled by exactly one of Failed, Succeeded or Released.
  bool Reserve(const std::string& key);
  void Failed(const std::string& key);
  // Whether the key is locked now (a guess would be refused for its failures, not for the
  // guesses being judged); reserves nothing.
  bool Locked(const std::string& key);
  // Forgets the key's failures (and the guesses being judged with it).
  void Succeeded(const std::string& key);
  // The guess was not judged (the server failed under it): it counts for nothing.
  void Released(const std::string& key);
  // Forgets every count kept in this process's memory (tests); those of the cache store lapse.
  void Clear();

  // A key's counts, in milliseconds of the clock they are kept by.
  struct Entry {
    int failures = 0;
    int64_t locked_until = 0, last = 0;
    int pending = 0;           // guesses reserved and not settled
    int64_t pending_until = 0;  // after this the reservations are taken as lost (a server that died)
  };

 private:
  bool Stored() const;
  // Cluster mode with a store: the store's counts alone, while it answers.
  bool Shared() const;
  std::string StoreKey(const std::string& key) const;
  // The same step on the cache store's entry; false when the store cannot answer. `reserved`
  // tells whether the guess was reserved there (Reserve only).
  bool StoreStep(const std::string& key, int step, bool* reserved);

  const Limits limits_;
  const std::string name_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// One guess of a key reserved on a throttle; released unjudged when it goes out of scope unsettled.
class Attempt {
 public:
  Attempt() = default;
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;
  ~Attempt() { Release(); }
  // Reserves the guess (an attempt holds one); false when the throttle refuses it.
  bool Take(Throttle& throttle, std::string key);
  void Wrong();
  // Forgets the key's failures.
  void Right();
  void Release();
  bool held() const { return throttle_ != nullptr; }

 private:
  Throttle* throttle_ = nullptr;
  std::string key_;
};

// The refusal while a key is locked.
inline constexpr const char* kThrottledMessage = utils::kTooManyTries;

// A guess at an account's secret (password, two-step code) on the three throttles whose counts
// live in the cache store, so that a restart clears no lock, and in the process, so that the
// store's failures clear none either. An account locks quickly for an address that keeps failing
// on it, and only after many more failures (from any addresses) for everyone, so that a
// stranger's guesses do not lock its owner out at once; an address locks after failures on any
// accounts.
class Guess {
 public:
  Guess() = default;
  Guess(const Guess&) = delete;
  Guess& operator=(const Guess&) = delete;
  // Reserves the guess on the address; throws the refusal (HttpError kThrottledMessage).
  void From(const std::string& address);
  // Reserves it on the account at `address` and on the account; throws the refusal. What was
  // reserved before stays reserved.
  void At(const std::string& account_key, const std::string& address);
  // Whether a guess at the account from `address` would be refused for the failures counted (a
  // credential verified before is not judged again, and is refused only while this holds).
  static bool Locked(const std::string& account_key, const std::string& address);
  // The guess was wrong: one failure for every throttle it was reserved on.
  void Wrong();
  // Right: the account's failures at this address are forgotten (the others decay with time, so
  // that a guesser cannot clear them with a sign-in of its own).
  void Right();

 private:
  Attempt address_, at_, account_;
};

// The key of an account in the throttles of the sign-in and of two-step codes. A lock belongs to
// the account's stored password: a new one (the administrator's `resetpass`, a reset, a change)
// starts the count afresh, in the cache store and in every process's memory alike.
std::string AccountKey(int64_t uid, const std::string& stored_password);
// Forgets every count of the account throttles kept in this process's memory (tests).
void ResetSignInThrottles();

}  // namespace dravo::controller::user
