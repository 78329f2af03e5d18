#pragma once

#include <memory>
#include <stdexcept>

#include "files/stores/handler.h"

namespace dravo::files::stores {

// Thrown by NewHandler for a kind outside the eight storage words: "策略错误".
class PolicyError : public std::runtime_error {
 public:
  PolicyError() : std::runtime_error("策略错误") {}
};

// Picks the driver for a drive by its `type` (compared exactly). Throws PolicyError for an unknown
// kind, or the error of a driver whose construction fails.
std::unique_ptr<Handler> NewHandler(const drivecommon::DriveInfo& drive);

}  // namespace dravo::files::stores
