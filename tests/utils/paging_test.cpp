#include "utils/paging.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace dravo::utils {
namespace {

// Page n of a listing skips (n - 1) × limit rows; pages and limits below 1 skip nothing, and a
// product past int64_t stays at the largest offset instead of wrapping to a negative one.
TEST(PageOffset, SkipsWholePagesAndNeverWraps) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t page, limit, want;
  } cases[] = {
      {1, 20, 0},
      {2, 20, 20},
      {3, 7, 14},
      {0, 20, 0},
      {-1, 20, 0},
      {kMin, 20, 0},
      {5, 0, 0},
      {5, -10, 0},
      {2, kMax, kMax},
      {kMax, 1, kMax - 1},
      {kMax, 2, kMax},
      {kMax, kMax, kMax},
      {4611686018427387904, 2, kMax - 1},  // (2^62 - 1) × 2 = 2^63 - 2: the last that fits
      {4611686018427387905, 2, kMax},      // 2^62 × 2 = 2^63: one past
  };
  for (const auto& c : cases) EXPECT_EQ(PageOffset(c.page, c.limit), c.want) << c.page << " x " << c.limit;
}

}  // namespace
}  // namespace dravo::utils
