#pragma once

#include <chrono>
#include <functional>

namespace dravo::database {

// The clock of the pools' connection lifetimes and idle times (Settings::lifetime, idle_time): the
// steady clock unless a test sets its own to move it; an empty one restores the steady clock.
using PoolClock = std::function<std::chrono::steady_clock::time_point()>;
void SetPoolClock(PoolClock clock);

}  // namespace dravo::database
