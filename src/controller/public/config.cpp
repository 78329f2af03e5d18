/*
 * Keeps one shared settings record in process memory, with its expiry on the steady clock so that
 * changes to the system time do not matter; one mutex guards all of it.
 */
#include "controller/public/config.h"

#include <mutex>

namespace dravo::controller::pub {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_mutex;
std::shared_ptr<const util::Config> g_copy;
Clock::time_point g_expires;
std::chrono::milliseconds g_ttl = std::chrono::seconds(60);

}  // namespace

std::shared_ptr<const util::Config> GetConfig() {
  {
    std::lock_guard lock(g_mutex);
    if (g_copy && Clock::now() < g_expires) return g_copy;
  }
  // Read outside the lock: a slow disk must not stall every other caller's hit.
  auto fresh = std::make_shared<const util::Config>(util::GetConfig("cache"));
  // Callers that miss together each read the file, and the last to get here sets the copy.
  std::lock_guard lock(g_mutex);
  g_copy = fresh;
  g_expires = Clock::now() + g_ttl;
  return fresh;
}

void CacheConfig(const util::Config& cfg) {
  auto copy = std::make_shared<const util::Config>(cfg);
  std::lock_guard lock(g_mutex);
  g_copy = std::move(copy);
  g_expires = Clock::now() + g_ttl;
}

void ResetConfigCache() {
  std::lock_guard lock(g_mutex);
  g_copy.reset();
}

// Applies from the next store; a copy already held keeps its expiry.
void SetConfigCacheTtl(std::chrono::milliseconds ttl) {
  std::lock_guard lock(g_mutex);
  g_ttl = ttl;
}

}  // namespace dravo::controller::pub
