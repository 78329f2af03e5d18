/*
 * Turns a page number and page size into a row offset, saturating where the product would
 * overflow.
 */
#include "utils/paging.h"

#include <limits>

namespace dravo::utils {

std::int64_t PageOffset(std::int64_t page, std::int64_t limit) {
  if (page < 1 || limit < 1) return 0;
  std::int64_t out = 0;
  if (__builtin_mul_overflow(page - 1, limit, &out)) return std::numeric_limits<std::int64_t>::max();
  return out;
}

}  // namespace dravo::utils
