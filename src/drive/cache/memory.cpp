/*
 * Keeps entries in a hash map under one mutex, each with the moment it expires. Expiry is enforced
 * twice: readers and writers compare that moment with the clock, so a stale entry counts as
 * missing at once, and a background thread frees the entries nobody asks for again. The destructor
 * stops and joins that thread before the map goes away.
 */
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "drive/cache/memory.h"

namespace dravo::drive::cache {
namespace {

using SteadyClock = std::chrono::steady_clock;

class MemoryStore final : public Store {
 public:
  MemoryStore(std::chrono::seconds sweep, TimeSource clock) : sweep_(sweep), clock_(std::move(clock)) {
    // Started in the constructor's body, when the mutex, the flag and the map it uses already
    // exist.
    sweeper_ = std::thread([this] { SweepLoop(); });
  }

  ~MemoryStore() override {
    {
      // The flag is set under the mutex so that the sweeper cannot miss the wake-up between
      // testing it and going to sleep.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    sweeper_.join();
  }

  bool Set(const std::string& key, const std::string& value, std::chrono::seconds ttl,
           std::string* /*error*/) override {
    // The largest time point stands for "no expiry", so the comparisons need no special case.
    Entry e{value, ttl.count() > 0 ? Now() + ttl : SteadyClock::time_point::max()};
    std::lock_guard lock(mutex_);
    entries_[key] = std::move(e);
    return true;
  }

  std::optional<std::string> Get(const std::string& key, std::string* /*error*/ = nullptr) override {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    // The end is exclusive: an entry stored at second 10 for 5 seconds is gone at exactly 15.
    if (Now() >= it->second.expires) {
      entries_.erase(it);
      return std::nullopt;
    }
    return it->second.value;
  }

  bool Delete(const std::string& key) override {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    // An expired entry not yet swept is removed too, but reported as missing.
    bool live = Now() < it->second.expires;
    entries_.erase(it);
    return live;
  }

  Swapped Swap(const std::string& key, const std::optional<std::string>& expected, const std::string& value,
               std::chrono::seconds ttl, std::string* /*error*/) override {
    std::lock_guard lock(mutex_);
    const auto now = Now();
    auto it = entries_.find(key);
    const bool live = it != entries_.end() && now < it->second.expires;
    // An expired entry counts as absent: with `expected` nullopt it is overwritten, with a value
    // expected the answer is kChanged.
    if (live != expected.has_value() || (live && it->second.value != *expected)) return Swapped::kChanged;
    entries_[key] = Entry{value, ttl.count() > 0 ? now + ttl : SteadyClock::time_point::max()};
    return Swapped::kDone;
  }

 private:
  struct Entry {
    std::string value;
    SteadyClock::time_point expires;
  };

  // The clock is called from several threads, often with the mutex held, so a supplied one must
  // not call back into the store.
  SteadyClock::time_point Now() const { return clock_ ? clock_() : SteadyClock::now(); }

  void SweepLoop() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      // The wait releases the mutex, so the store stays usable between sweeps; a stop ends it
      // early.
      wake_.wait_for(lock, sweep_, [this] { return stop_; });
      if (stop_) break;
      const auto now = Now();
      for (auto it = entries_.begin(); it != entries_.end();) {
        it = now >= it->second.expires ? entries_.erase(it) : std::next(it);
      }
    }
  }

  const std::chrono::seconds sweep_;
  const TimeSource clock_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::unordered_map<std::string, Entry> entries_;
  std::thread sweeper_;
};

}  // namespace

std::unique_ptr<Store> MakeMemoryStore(std::chrono::seconds sweep, TimeSource clock) {
  return std::make_unique<MemoryStore>(sweep, std::move(clock));
}

std::unique_ptr<Store> MakeMemoryStore(std::chrono::seconds sweep) { return MakeMemoryStore(sweep, {}); }

}  // namespace dravo::drive::cache
