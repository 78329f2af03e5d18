#pragma once

#include <optional>
#include <string>

namespace dravo::utils {

// The failure of a helper as text; nullopt on success:
//   if (auto err = MkdirWithCreatePath(dir)) { DLOG_ERROR(*err); }
using Error = std::optional<std::string>;

}  // namespace dravo::utils
