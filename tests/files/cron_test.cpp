// The scan schedule's notation: the next firing of each `timecycle` value from a fixed clock in a
// fixed time zone, and the values that are no schedule.
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "controller/indexing/cron.h"

namespace dravo::test::files {
namespace {

using controller::indexing::CronSchedule;

// Local time in UTC, so that the table reads in plain dates.
std::time_t At(int y, int mo, int d, int h, int mi, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
  return timegm(&tm);
}

class CronTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// Every value the settings page offers, five-field forms and the descriptors fire when cron would.
TEST_F(CronTest, NextFiringFromAFixedClock) {
  // Wednesday 2025-01-15 10:07:30.
  const std::time_t now = At(2025, 1, 15, 10, 7, 30);
  struct Case {
    const char* spec;
    std::time_t next;
  } cases[] = {
      {"@every 600s", now + 600},
      {"@every 1800s", now + 1800},
      {"@every 5h", now + 5 * 3600},
      {"@every 1h30m", now + 5400},
      {"@hourly", At(2025, 1, 15, 11, 0)},
      {"@daily", At(2025, 1, 16, 0, 0)},
      {"@midnight", At(2025, 1, 16, 0, 0)},
      {"@weekly", At(2025, 1, 19, 0, 0)},  // the next Sunday
      {"@monthly", At(2025, 2, 1, 0, 0)},
      {"@yearly", At(2026, 1, 1, 0, 0)},
      {"*/5 * * * *", At(2025, 1, 15, 10, 10)},
      {"0 3 * * 1", At(2025, 1, 20, 3, 0)},  // the next Monday
      {"30 10 * * *", At(2025, 1, 15, 10, 30)},
      {"7 10 * * *", At(2025, 1, 16, 10, 7)},  // this minute has begun: tomorrow
      {"0 0 29 2 *", At(2028, 2, 29, 0, 0)},
      {"0 12 1,15 * *", At(2025, 1, 15, 12, 0)},
      {"0 9-17/4 * * *", At(2025, 1, 15, 13, 0)},
      {"0 0 1 * 0", At(2025, 1, 19, 0, 0)},  // day of month or day of week, whichever comes first
      {"0 0 * * 7", At(2025, 1, 19, 0, 0)},  // 7 is Sunday too
  };
  for (const auto& c : cases) {
    auto s = CronSchedule::Parse(c.spec);
    ASSERT_TRUE(s.has_value()) << c.spec;
    EXPECT_EQ(s->Next(now), c.next) << c.spec;
  }
  // A firing is followed by the next one, not by itself.
  auto hourly = CronSchedule::Parse("@hourly");
  EXPECT_EQ(hourly->Next(At(2025, 1, 15, 11, 0)), At(2025, 1, 15, 12, 0));
  EXPECT_EQ(CronSchedule::Parse("0 0 31 2 *")->Next(now), 0) << "a day that never comes";
}

TEST_F(CronTest, ValuesThatAreNoSchedule) {
  for (const char* bad : {"", "close", "@every", "@every 0s", "@every 10", "@every 5x", "@every 1m5h", "@every -5s",
                          "@sometimes", "* * * *", "* * * * * *", "60 * * * *", "* 24 * * *", "* * 0 * *",
                          "* * * 13 *", "* * * * 8", "*/0 * * * *", "5-1 * * * *", "a * * * *", "1,,2 * * * *"}) {
    EXPECT_FALSE(CronSchedule::Parse(bad).has_value()) << "'" << bad << "'";
  }
}

}  // namespace
}  // namespace dravo::test::files
