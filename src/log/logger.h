#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

// The process logger: console plus logs/log.log and one file per level (error, info, debug) beside
// the executable, written by one writer task fed through a bounded queue.
namespace dravo::log {

enum class Level { Error = 3, Warning = 4, Info = 6, Debug = 7 };

// Queues one message; blocks only while the queue is full. The writer task takes the queued
// messages in order, a batch at a time, and flushes the files once per batch. `file` is the calling source file
// (its base name is written), `line` the calling line.
void Write(Level level, const char* file, int line, std::string body);

// Waits until every message queued so far has been written (tests and orderly shutdown).
void Flush();

// How the logger is set up. The defaults are the program's: logs/ beside the executable, files cut
// at 10000 lines and at 1048576 KiB, a queue of 100 messages, console output on.
struct Options {
  std::filesystem::path dir;  // empty: ExeDir()/"logs"
  int64_t max_lines = 10000;
  int64_t max_kib = 1048576;
  size_t queue_size = 100;
  bool console = true;
  // The time stamped on each message; tests put the clock where they need it.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// (Re)starts the logger: the previous writer drains its queue and closes its files first. Without
// a call the logger starts with the default options at the first Write.
void Init(Options options);

// The body as it goes into a line: CR, LF, tab and the other control characters are written as
// \r, \n, \t and \xHH, so that a logged value (a JSON key, a file name) never starts a line of
// its own. Everything else is kept byte for byte.
std::string EscapeControls(std::string_view body);

// The line-form time: local "2026-12-14 04:05:06.12" (milliseconds, trailing zeros dropped).
std::string MillisecondFormat(std::chrono::system_clock::time_point t);

}  // namespace dravo::log

#define DLOG_ERROR(body) ::dravo::log::Write(::dravo::log::Level::Error, __FILE__, __LINE__, (body))
#define DLOG_WARNING(body) ::dravo::log::Write(::dravo::log::Level::Warning, __FILE__, __LINE__, (body))
#define DLOG_INFO(body) ::dravo::log::Write(::dravo::log::Level::Info, __FILE__, __LINE__, (body))
#define DLOG_DEBUG(body) ::dravo::log::Write(::dravo::log::Level::Debug, __FILE__, __LINE__, (body))
