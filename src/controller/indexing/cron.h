#pragma once

#include <bitset>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace dravo::controller::indexing {

// A scan schedule as `timecycle` writes it: five cron fields (minute, hour, day of month, month,
// day of week; "*", numbers, ranges "a-b", steps "/n" and comma lists) in the server's local time,
// one of @yearly, @annually, @monthly, @weekly, @daily, @midnight, @hourly, or "@every" with a
// duration made of hours, minutes and seconds ("600s", "5h", "1h30m").
class CronSchedule {
 public:
  // nullopt when `spec` is none of these.
  static std::optional<CronSchedule> Parse(const std::string& spec);
  // The first firing strictly after `after` (Unix seconds); for "@every", `after` plus the
  // interval. 0 when the fields never meet (for example "0 0 31 2 *").
  std::time_t Next(std::time_t after) const;

 private:
  bool DayMatches(const std::tm& t) const;

  int64_t every_ = 0;  // seconds; 0 for field schedules
  std::bitset<60> minute_;
  std::bitset<24> hour_;
  std::bitset<32> dom_;
  std::bitset<13> month_;
  std::bitset<8> dow_;  // 0 and 7 are both Sunday
  bool dom_any_ = false, dow_any_ = false;
};

}  // namespace dravo::controller::indexing
