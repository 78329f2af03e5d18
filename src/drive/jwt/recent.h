#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace dravo::drive::jwt {

// How long the token checks keep what they read: a device removed or a user disabled is refused
// everywhere within this time even where no Forget() reaches.
inline constexpr std::chrono::seconds kCheckLifetime{5};

// What Forget and ForgetAll name for "every user".
inline constexpr std::int64_t kEveryUser = -1;

// Cluster mode: the relay is told of each Forget (the user's id) and ForgetAll (kEveryUser) of
// any table of recent answers in this process, so that it tells the other servers; a forget they
// tell is applied to every table here by ForgetRelayed, which tells nobody again.
void SetForgetRelay(std::function<void(std::int64_t uid)> relay);
void ForgetRelayed(std::int64_t uid);

namespace detail {
// Every table of the process, for ForgetRelayed.
class Forgetter {
 public:
  virtual void ForgetHere(std::int64_t uid) = 0;

 protected:
  ~Forgetter() = default;
};
void Enlist(Forgetter* f);
void Leave(Forgetter* f);
// Tells the relay, unless this thread applies a relayed forget.
void Told(std::int64_t uid);
}  // namespace detail

// Answers read from the database, kept for a short lifetime by key and tied to the user they
// are about, so that whatever changes that user's rows drops all of the user's answers at once
// with Forget(). The generation makes an answer that was read before a Forget() and stored after
// it never enter: take generation() before the read and pass it to Remember().
template <class V>
class RecentAnswers : private detail::Forgetter {
 public:
  using Steady = std::chrono::steady_clock;
  static constexpr std::size_t kShards = 16;
  static constexpr std::size_t kShardLimit = 8192;

  explicit RecentAnswers(Steady::duration lifetime) : lifetime_(lifetime) { detail::Enlist(this); }
  ~RecentAnswers() { detail::Leave(this); }
  RecentAnswers(const RecentAnswers&) = delete;
  RecentAnswers& operator=(const RecentAnswers&) = delete;

  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // A copy of the answer while it is fresh.
  std::optional<V> Find(std::string_view key) {
    Shard& s = ShardOf(key);
    std::lock_guard lock(s.mu);
    auto it = s.entries.find(key);
    if (it == s.entries.end()) return std::nullopt;
    if (Steady::now() >= it->second.expires) {
      s.entries.erase(it);
      return std::nullopt;
    }
    return it->second.value;
  }

  // Keeps `value` for the lifetime, or until `until` when that comes first.
  void Remember(std::string key, std::int64_t uid, V value, std::uint64_t seen_generation,
                std::optional<Steady::time_point> until = std::nullopt) {
    Shard& s = ShardOf(key);
    const auto now = Steady::now();
    auto expires = now + lifetime_;
    if (until && *until < expires) expires = *until;
    std::lock_guard lock(s.mu);
    // Checked under the shard lock that Forget() takes after raising the generation.
    if (generation() != seen_generation) return;
    if (s.entries.size() >= kShardLimit) {
      std::erase_if(s.entries, [&](const auto& e) { return now >= e.second.expires; });
      if (s.entries.size() >= kShardLimit) s.entries.clear();
    }
    s.entries.insert_or_assign(std::move(key), Entry{uid, expires, std::move(value)});
  }

  // Drops every answer (the rows of all users were replaced at once).
  void ForgetAll() {
    ForgetHere(kEveryUser);
    detail::Told(kEveryUser);
  }

  void Forget(std::int64_t uid) {
    ForgetHere(uid);
    detail::Told(uid);
  }

 private:
  void ForgetHere(std::int64_t uid) override {
    generation_.fetch_add(1, std::memory_order_acq_rel);
    for (Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      if (uid == kEveryUser) {
        s.entries.clear();
      } else {
        std::erase_if(s.entries, [&](const auto& e) { return e.second.uid == uid; });
      }
    }
  }

  struct Entry {
    std::int64_t uid;
    Steady::time_point expires;
    V value;
  };
  // Looks a key up by its view, without building a text.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> entries;
  };
  Shard& ShardOf(std::string_view key) { return shards_[KeyHash{}(key) % kShards]; }

  const Steady::duration lifetime_;
  std::atomic<std::uint64_t> generation_{0};
  std::array<Shard, kShards> shards_;
};

}  // namespace dravo::drive::jwt
