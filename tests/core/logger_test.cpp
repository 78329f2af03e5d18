#include <chrono>
#include <algorithm>
#include <ctime>
#include <mutex>

#include <gtest/gtest.h>

#include "log/logger.h"
#include "support/support.h"

using dravo::test::ReadFile;
using dravo::test::TempDir;
using SysClock = std::chrono::system_clock;

namespace {

SysClock::time_point LocalTime(int y, int mon, int d, int h, int m, int s, int ms = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return SysClock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

// A logger on a temporary folder with a clock the test moves.
class LoggerTest : public ::testing::Test {
 protected:
  void Start(int64_t max_lines = 10000, int64_t max_kib = 1048576) {
    dravo::log::Options o;
    o.dir = dir_.path();
    o.max_lines = max_lines;
    o.max_kib = max_kib;
    o.console = false;
    o.clock = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
    dravo::log::Init(o);
  }
  void SetNow(SysClock::time_point t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void TearDown() override {
    dravo::log::Flush();
    dravo::log::Options o;
    o.dir = dir_.path() / "after";
    o.console = false;
    dravo::log::Init(o);
  }
  std::vector<std::string> Files() {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir_.path())) {
      if (e.is_regular_file()) names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Read(const std::string& name) { return ReadFile(dir_.path() / name); }

  TempDir dir_{"dravo-logger"};
  std::mutex mu_;
  SysClock::time_point now_ = LocalTime(2026, 12, 14, 4, 5, 6, 120);
};

// Line forms: time with trimmed milliseconds, level, base name and line, CRLF; level files get only
// their level and warnings reach no level file.
TEST_F(LoggerTest, LineFormsAndLevelFiles) {
  Start();
  DLOG_ERROR("boom");
  SetNow(LocalTime(2026, 12, 14, 4, 5, 7));
  DLOG_WARNING("careful");
  DLOG_INFO("hello");
  DLOG_DEBUG("trace");
  dravo::log::Flush();
  const std::string all = Read("log.log");
  EXPECT_NE(all.find("2026-12-14 04:05:06.12 [Error] [logger_test.cpp:"), std::string::npos) << all;
  EXPECT_NE(all.find("] boom\r\n2026-12-14 04:05:07 [Warning] [logger_test.cpp:"), std::string::npos) << all;
  EXPECT_NE(all.find("] hello\r\n"), std::string::npos);
  EXPECT_NE(all.find("] trace\r\n"), std::string::npos);
  EXPECT_EQ(Read("error.log").find("boom\r\n") + 6, Read("error.log").size());
  EXPECT_EQ(Read("info.log").find("[Info]"), 20u);  // "2026-12-14 04:05:07 " then the level
  EXPECT_EQ(Read("debug.log").find("careful"), std::string::npos);
  for (const char* f : {"error.log", "info.log", "debug.log"}) {
    EXPECT_EQ(Read(f).find("careful"), std::string::npos) << f;
  }
  EXPECT_EQ(dravo::log::MillisecondFormat(LocalTime(2026, 1, 2, 3, 4, 5, 7)), "2026-01-02 03:04:05.007");
}

// A logged value never forges a line of its own: CR, LF, tab and other control characters in a
// body are written escaped, so every message is one line whatever it carries; other bytes
// (UTF-8 included) stay as they are.
TEST_F(LoggerTest, ControlCharactersInBodiesAreEscaped) {
  struct Case {
    std::string body, written;
  } cases[] = {
      {"plain 文本 \\ \"q\"", "plain 文本 \\ \"q\""},
      {"key\r\n2026-12-14 04:05:06 [Error] [x.cpp:1] forged", "key\\r\\n2026-12-14 04:05:06 [Error] [x.cpp:1] forged"},
      {"a\nb", "a\\nb"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0bell\a\x1b[31m\x7f", 15), "nul\\x00bell\\x07\\x1b[31m\\x7f"},
  };
  Start();
  for (const auto& c : cases) DLOG_ERROR(c.body);
  dravo::log::Flush();
  const std::string error = Read("error.log");
  EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), static_cast<long>(std::size(cases))) << error;
  EXPECT_EQ(std::count(error.begin(), error.end(), '\r'), static_cast<long>(std::size(cases))) << error;
  for (const auto& c : cases) {
    EXPECT_NE(error.find("] " + c.written + "\r\n"), std::string::npos) << c.written << "\n" << error;
    EXPECT_EQ(dravo::log::EscapeControls(c.body), c.written);
  }
}

// Messages of one writer reach the files in the order they were logged, also when they come far
// faster than the queue of 100 drains, and Flush() returns only once all of them are written.
TEST_F(LoggerTest, BatchesKeepTheOrder) {
  Start();
  for (int i = 0; i < 3000; ++i) DLOG_DEBUG("n" + std::to_string(i));
  dravo::log::Flush();
  const std::string debug = Read("debug.log");
  size_t at = 0;
  for (int i = 0; i < 3000; ++i) {
    at = debug.find("] n" + std::to_string(i) + "\r\n", at);
    ASSERT_NE(at, std::string::npos) << i;
  }
}

// A file opened in one month is renamed with that month when a message of the next month comes.
TEST_F(LoggerTest, SlicesByMonth) {
  SetNow(LocalTime(2026, 12, 31, 23, 59, 0));
  Start();
  DLOG_ERROR("old month");
  dravo::log::Flush();
  SetNow(LocalTime(2027, 1, 1, 0, 1, 0));
  DLOG_ERROR("new month");
  dravo::log::Flush();
  EXPECT_NE(Read("error_202612.log").find("old month"), std::string::npos);
  EXPECT_EQ(Read("error_202612.log").find("new month"), std::string::npos);
  EXPECT_NE(Read("error.log").find("new month"), std::string::npos);
  EXPECT_EQ(Read("error.log").find("old month"), std::string::npos);
  EXPECT_NE(Read("log_202612.log").find("old month"), std::string::npos);
}

// Each file counts its own lines (those already there when opened included) and is cut with a
// time stamp once the limit is reached.
TEST_F(LoggerTest, SlicesByLineCountPerFile) {
  std::filesystem::create_directories(dir_.path());
  dravo::test::WriteFile(dir_.path() / "info.log", "earlier\r\n");
  Start(3);
  SetNow(LocalTime(2026, 12, 14, 4, 5, 6, 123));
  DLOG_INFO("i1");
  DLOG_INFO("i2");  // info.log now holds 3 lines
  DLOG_ERROR("e1");  // log.log holds 3 lines
  dravo::log::Flush();
  EXPECT_EQ(Files(), (std::vector<std::string>{"error.log", "info.log", "log.log"}));
  SetNow(LocalTime(2026, 12, 14, 4, 5, 7, 500));
  DLOG_INFO("i3");
  dravo::log::Flush();
  EXPECT_EQ(Files(), (std::vector<std::string>{"error.log", "info.2026-12-14-04.05.07.5.log", "info.log",
                                               "log.2026-12-14-04.05.07.5.log", "log.log"}));
  EXPECT_NE(Read("info.2026-12-14-04.05.07.5.log").find("earlier\r\n"), std::string::npos);
  EXPECT_NE(Read("info.2026-12-14-04.05.07.5.log").find("i2"), std::string::npos);
  EXPECT_NE(Read("info.log").find("i3"), std::string::npos);
  EXPECT_EQ(Read("info.log").find("i2"), std::string::npos);
  EXPECT_NE(Read("error.log").find("e1"), std::string::npos);
}

// The size limit is counted in whole KiB.
TEST_F(LoggerTest, SlicesBySizeInKiB) {
  Start(10000, 1);
  const std::string body(600, 'x');
  DLOG_DEBUG(body);  // ~650 bytes: below 1 KiB
  dravo::log::Flush();
  EXPECT_EQ(Files().size(), 2u);
  DLOG_DEBUG(body);  // written: the file was still below 1 KiB
  dravo::log::Flush();
  EXPECT_EQ(Files().size(), 2u);
  DLOG_DEBUG(body);  // the file reached 1 KiB: cut first
  dravo::log::Flush();
  auto files = Files();
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].rfind("debug.2026-12-14-04.05.06.12", 0), 0u) << files[0];
  EXPECT_EQ(Read("debug.log").size(), Read("debug.log").find("\r\n") + 2);
}

// Many writers at once: every message arrives, none is torn (the queue holds 100).
TEST_F(LoggerTest, ConcurrentWritersLoseNothing) {
  Start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 250; ++i) DLOG_INFO("t" + std::to_string(t) + "-" + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  dravo::log::Flush();
  const std::string info = Read("info.log");
  EXPECT_EQ(std::count(info.begin(), info.end(), '\n'), 2000);
  EXPECT_NE(info.find("] t7-249\r\n"), std::string::npos);
}

}  // namespace
