#pragma once

#include <cstdint>

namespace dravo::utils {

// The rows a listing skips to show page `page` (counted from 1) of `limit` rows: (page - 1) × limit.
// A page below 1 or a limit below 1 skips nothing; a product past the range of int64_t stays at
// its largest value (a page beyond every row, never a negative or wrapped offset).
std::int64_t PageOffset(std::int64_t page, std::int64_t limit);

}  // namespace dravo::utils
