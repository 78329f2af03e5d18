#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace dravo::files::stores::stores {

// Cuts `keys` into consecutive groups of at most `size` (none empty) and hands each to `del`.
void InBatches(const std::vector<std::string>& keys, std::size_t size,
               const std::function<void(const std::vector<std::string>&)>& del);

}  // namespace dravo::files::stores::stores
