/*
 * Holds one store for the whole process and forwards the free functions to it. They copy the
 * shared pointer under a shared lock and then work without it, so a slow store call does not hold
 * up Install. They differ in how a failing store shows: Set and Update report through *error,
 * Find, Put and Spend throw, Get and Delete answer as for a missing entry.
 */
#include "drive/cache/cache.h"

#include <algorithm>

#include <mutex>
#include <shared_mutex>

#include "log/logger.h"

namespace dravo::drive::cache {
namespace {

std::shared_mutex g_mutex;
std::shared_ptr<Store> g_store;

// The returned copy keeps the store alive for its caller even when Install replaces it meanwhile.
std::shared_ptr<Store> Current() {
  std::shared_lock lock(g_mutex);
  return g_store;
}

}  // namespace

void Init(const settings::Config& cfg) {
  if (cfg.cachetype == "memery") {
    Install(MakeMemoryStore());
  } else if (cfg.cachetype == "redis") {
    auto store = MakeRedisStore(cfg.redis.host, cfg.redis.password);
    if (auto why = store->Unreachable()) DLOG_ERROR(*why);
    Install(std::move(store));
  } else {
    // Thrown before Install is reached, so a store already in place stays.
    throw CacheError(kCacheSettingError);
  }
}

void Init() { Init(settings::GetConfig()); }

void Install(std::unique_ptr<Store> store) {
  // Declared outside the locked block so that the old store's destructor, which may have to join a
  // thread, runs after the lock is released.
  std::shared_ptr<Store> old;
  {
    std::unique_lock lock(g_mutex);
    old = std::move(g_store);
    g_store = std::move(store);
  }
}

// The raw pointer does not keep the store alive; it must not be used after a later Install.
Store* Instance() { return Current().get(); }

bool Set(const std::string& key, const std::string& value, std::chrono::seconds ttl,
         std::string* error) {
  auto store = Current();
  if (!store) {
    if (error) *error = "cache store is not set up";
    return false;
  }
  return store->Set(key, value, ttl, error);
}

std::optional<std::string> Get(const std::string& key) {
  auto store = Current();
  if (!store) return std::nullopt;
  return store->Get(key);
}

std::optional<std::string> Find(const std::string& key) {
  auto store = Current();
  if (!store) throw Unavailable("cache store is not set up");
  std::string error;
  auto value = store->Get(key, &error);
  // A plain miss leaves `error` empty, so its text is what tells an outage from a missing key.
  if (!value && !error.empty()) throw Unavailable(error);
  return value;
}

void Put(const std::string& key, const std::string& value, std::chrono::seconds ttl) {
  auto store = Current();
  if (!store) throw Unavailable("cache store is not set up");
  std::string error;
  if (!store->Set(key, value, ttl, &error)) throw Unavailable(error.empty() ? "cache store refused the write" : error);
}

bool Delete(const std::string& key) {
  auto store = Current();
  if (!store) return false;
  return store->Delete(key);
}

bool Spend(const std::string& key) {
  auto store = Current();
  if (!store) throw Unavailable("cache store is not set up");
  if (store->Delete(key)) return true;
  // Delete answers false for a missing entry and for a store that cannot be reached alike.
  if (auto why = store->Unreachable()) throw Unavailable(*why);
  return false;
}

std::optional<std::string> Update(const std::string& key, const ChangeFn& change, std::string* error) {
  auto store = Current();
  if (!store) {
    if (error) *error = "cache store is not set up";
    return std::nullopt;
  }
  // Each lost race means another writer's step was done: the entry moves on with every round, and
  // a step gives up only after this many others came first.
  constexpr int kRounds = 1000;
  // Example: the entry holds "1" and `change` adds one. If another writer stores "2" before the
  // Swap, the answer is kChanged, and the next round reads "2" and writes "3".
  for (int round = 0; round < kRounds; ++round) {
    std::string why;
    auto now = store->Get(key, &why);
    if (!now && !why.empty()) {
      if (error) *error = why;
      return std::nullopt;
    }
    auto next = change(now);
    if (!next) return now;
    // The floor of one second matters because a ttl of 0 could be taken as no expiry.
    switch (store->Swap(key, now, next->value, std::max(next->ttl, std::chrono::seconds(1)), &why)) {
      case Store::Swapped::kDone:
        return std::move(next->value);
      case Store::Swapped::kChanged:
        continue;
      case Store::Swapped::kFailed:
        if (error) *error = why;
        return std::nullopt;
    }
  }
  if (error) *error = "the entry kept changing: " + key;
  return std::nullopt;
}

}  // namespace dravo::drive::cache
