#pragma once

#include <chrono>
#include <memory>

#include "controller/util/config.h"

namespace dravo::controller::pub {

// The cached copy of the settings for hot paths: a record read through util::GetConfig at most once
// per 60 seconds and shared by every caller in between (treat it as read-only). The copy lives in
// this process, not in the cache store, so that a hit costs no YAML parse. Throws
// util::ConfigError when a fresh read fails.
std::shared_ptr<const util::Config> GetConfig();

// Replaces the cached copy with `cfg` for the next 60 seconds (the paid-service settings save).
void CacheConfig(const util::Config& cfg);

// Drops the cached copy; the next GetConfig reads the file.
void ResetConfigCache();

// Lifetime of the cached copy (60 seconds); tests shorten it.
void SetConfigCacheTtl(std::chrono::milliseconds ttl);

}  // namespace dravo::controller::pub
