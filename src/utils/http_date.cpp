/*
 * Turns Unix seconds into a 29-character HTTP date by splitting them into UTC fields and filling a
 * fixed buffer at constant offsets, with no shared state that changes.
 */
#include "utils/http_date.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace dravo::utils {

std::string HttpDate(std::int64_t unix_seconds) {
  constexpr std::int64_t kFirst = -62135596800;  // 0001-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
  // The clamp keeps the year within 1 to 9999, so year / 100 below is at most 99 and both halves
  // fit two digits.
  const std::time_t t = static_cast<std::time_t>(std::clamp(unix_seconds, kFirst, kLast));
  std::tm tm{};
  gmtime_r(&t, &tm);
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Written digit by digit: this runs for every entry of a folder listing.
  char buf[29];
  auto two = [](char* at, int v) {
    at[0] = static_cast<char>('0' + v / 10);
    at[1] = static_cast<char>('0' + v % 10);
  };
  const int year = tm.tm_year + 1900;
  std::memcpy(buf, kDays[tm.tm_wday], 3);
  buf[3] = ',';
  buf[4] = ' ';
  two(buf + 5, tm.tm_mday);
  buf[7] = ' ';
  std::memcpy(buf + 8, kMonths[tm.tm_mon], 3);
  buf[11] = ' ';
  // 1994 gives 19 and 94; the year 1 gives 00 and 01.
  two(buf + 12, year / 100);
  two(buf + 14, year % 100);
  buf[16] = ' ';
  two(buf + 17, tm.tm_hour);
  buf[19] = ':';
  two(buf + 20, tm.tm_min);
  buf[22] = ':';
  two(buf + 23, tm.tm_sec);
  std::memcpy(buf + 25, " GMT", 4);
  // The buffer has no terminating zero, so its length is passed.
  return std::string(buf, sizeof buf);
}

}  // namespace dravo::utils
