#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "drive/cache/cache.h"

namespace dravo::drive::cache {

// The clock of a memory store's lifetimes (tests move their own).
using TimeSource = std::function<std::chrono::steady_clock::time_point()>;

// MakeMemoryStore on the clock `clock` in place of the steady clock.
std::unique_ptr<Store> MakeMemoryStore(std::chrono::seconds sweep, TimeSource clock);

}  // namespace dravo::drive::cache
