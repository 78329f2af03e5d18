#include "utils/http_date.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <limits>
#include <string>

namespace dravo::utils {
namespace {

// Dates are written in the fixed English form in UTC; instants outside the four-digit years are
// held at the nearest end of that range instead of being written wrong.
TEST(HttpDate, FixedFormInUtc) {
  struct Case {
    std::int64_t t;
    std::string want;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {1797221106, "Mon, 14 Dec 2026 04:05:06 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {253402300800, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {std::numeric_limits<std::int64_t>::max(), "Fri, 31 Dec 9999 23:59:59 GMT"},
      {-62135596800, "Mon, 01 Jan 0001 00:00:00 GMT"},
      {std::numeric_limits<std::int64_t>::min(), "Mon, 01 Jan 0001 00:00:00 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(HttpDate(c.t), c.want) << c.t;
}

// The names do not follow the process locale.
TEST(HttpDate, IgnoresTheLocale) {
  const std::string before = std::setlocale(LC_TIME, nullptr);
  if (!std::setlocale(LC_TIME, "de_DE.UTF-8") && !std::setlocale(LC_TIME, "fr_FR.UTF-8"))
    GTEST_SKIP() << "no other locale installed";
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  std::setlocale(LC_TIME, before.c_str());
}

}  // namespace
}  // namespace dravo::utils
