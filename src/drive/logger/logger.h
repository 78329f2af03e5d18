#pragma once

#include <string>

// The process logger: console plus logs/log.log and one file per level (error, info, debug) beside
// the executable, written by one writer task fed through a bounded queue.
namespace dravo::drive::logger {

enum class Level { Error = 3, Warning = 4, Info = 6, Debug = 7 };

// Queues one message; blocks only while the queue is full. `file` is the calling source file
// (its base name is written), `line` the calling line.
void Write(Level level, const char* file, int line, std::string body);

// Waits until every message queued so far has been written (tests and orderly shutdown).
void Flush();

}  // namespace dravo::drive::logger

#define DLOG_ERROR(body) ::dravo::drive::logger::Write(::dravo::drive::logger::Level::Error, __FILE__, __LINE__, (body))
#define DLOG_WARNING(body) ::dravo::drive::logger::Write(::dravo::drive::logger::Level::Warning, __FILE__, __LINE__, (body))
#define DLOG_INFO(body) ::dravo::drive::logger::Write(::dravo::drive::logger::Level::Info, __FILE__, __LINE__, (body))
#define DLOG_DEBUG(body) ::dravo::drive::logger::Write(::dravo::drive::logger::Level::Debug, __FILE__, __LINE__, (body))
