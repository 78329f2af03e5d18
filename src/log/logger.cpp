/*
 * Formats log messages and writes them to the console and to files that are cut by month, line
 * count and size. The calling thread stamps a message and queues it under a lock; one writer
 * thread takes the whole queue as a batch, escapes each body, writes the lines and flushes once. A
 * message goes to log.log and, unless it is a warning, to the file of its level as well. A global
 * shared pointer holds the current logger, which the first write creates when none is set.
 */
#include "log/logger.h"
#include "log/audit.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "utils/paths.h"
#include "utils/utils.h"

namespace dravo::log {
namespace {

using SysClock = std::chrono::system_clock;

// Owns its strings, because the writer reads them after the logging call has returned.
struct Message {
  Level level;
  SysClock::time_point time;
  std::string file;
  int line;
  std::string body;
};

// localtime_r fills a tm of our own; localtime would share one static buffer between threads.
std::tm LocalTime(SysClock::time_point t) {
  std::time_t secs = SysClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// Fraction of a second with `digits` digits, trailing zeros removed, "" when all are zero.
std::string Fraction(SysClock::time_point t, int digits) {
  auto since = t.time_since_epoch();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count() % 1000000;
  // A time before 1970 leaves a negative remainder; adding a second makes it a positive fraction.
  if (micros < 0) micros += 1000000;
  int64_t value = micros;
  for (int i = digits; i < 6; ++i) value /= 10;
  char buf[8];
  // The padding keeps the place value: 5000 microseconds at 3 digits is 5, printed as 005. Only
  // zeros at the end are dropped, so 120 becomes 12.
  std::snprintf(buf, sizeof buf, "%0*lld", digits, static_cast<long long>(value));
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  return s;
}

const char* LevelString(Level level) {
  switch (level) {
    case Level::Error: return "Error";
    case Level::Warning: return "Warning";
    case Level::Info: return "Info";
    case Level::Debug: return "Debug";
  }
  return "Unknown";
}

}  // namespace

std::string EscapeControls(std::string_view body) {
  // The parameter must be unsigned: as a signed char, a UTF-8 byte of 0x80 or more would be
  // negative, pass the < 0x20 test and be escaped.
  auto is_control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  std::size_t i = 0;
  while (i < body.size() && !is_control(static_cast<unsigned char>(body[i]))) ++i;
  if (i == body.size()) return std::string(body);
  std::string out(body.substr(0, i));
  out.reserve(body.size() + 8);
  for (; i < body.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(body[i]);
    if (!is_control(c)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        out += "\\x";
        out += utils::HexLower(&c, 1);
      }
    }
  }
  return out;
}

namespace {

// YYYY-MM-DD-hh.mm.ss.ffff of the line and size cuts.
std::string CutStamp(SysClock::time_point t) {
  std::tm tm = LocalTime(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d-%H.%M.%S", &tm);
  std::string frac = Fraction(t, 4);
  return frac.empty() ? std::string(buf) : std::string(buf) + "." + frac;
}

// Year and month as one number, 202612 for December 2026; tm_mon counts from 0.
int YearMonth(SysClock::time_point t) {
  std::tm tm = LocalTime(t);
  return (tm.tm_year + 1900) * 100 + tm.tm_mon + 1;
}

// One log file with its slicing state. Used only by the writer task.
class SliceFile {
 public:
  SliceFile(std::filesystem::path path, int64_t max_lines, int64_t max_kib)
      : path_(std::move(path)), max_lines_(max_lines), max_kib_(max_kib) {}
  ~SliceFile() { Close(); }

  // Appends one line; slicing is checked before it. The line stays in the file's buffer until
  // Flush(), which the writer calls once per batch.
  void Write(const std::string& line, SysClock::time_point now) {
    if (!Open(now)) return;
    // One line causes at most one cut, and the month is tested first. A limit of 0 turns its own
    // test off.
    if (YearMonth(now) != opened_month_) {
      Cut("_" + std::to_string(opened_month_), now);
    } else if (max_lines_ > 0 && lines_ >= max_lines_) {
      // With max_lines at 10000 the old file keeps 10000 lines and the next line starts the new
      // one.
      Cut("." + CutStamp(now), now);
    } else if (max_kib_ > 0 && size_ / 1024 >= max_kib_) {
      // Whole KiB are compared: with max_kib at 1, 1023 bytes stay and 1024 are cut. The line that
      // crosses the limit is still in the old file.
      Cut("." + CutStamp(now), now);
    }
    // Cut() closes the file and may fail to open the new one; the line is then dropped.
    if (file_ == nullptr) return;
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) {
      Report(std::strerror(errno));
      return;
    }
    size_ += static_cast<int64_t>(line.size());
    // EscapeControls() has replaced the line breaks of the body, so one line adds one '\n', the
    // character CountExisting() counts.
    ++lines_;
  }

  void Flush() {
    if (file_ != nullptr && std::fflush(file_) != 0) Report(std::strerror(errno));
  }

  // The next line opens the file again by its name.
  void Reopen() { Close(); }

 private:
  bool Open(SysClock::time_point now) {
    if (file_ != nullptr) return true;
    // Append mode keeps what earlier runs wrote and creates a missing file. After a failure file_
    // stays null, so the next line tries again.
    file_ = std::fopen(path_.c_str(), "ab");
    if (file_ == nullptr) {
      Report(std::strerror(errno));
      return false;
    }
    opened_month_ = YearMonth(now);
    CountExisting();
    return true;
  }

  // Counts what the file already holds, so that the limits carry over a restart or a reopening.
  // This reads the whole file.
  void CountExisting() {
    lines_ = 0;
    size_ = 0;
    FILE* in = std::fopen(path_.c_str(), "rb");
    if (in == nullptr) return;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
      size_ += static_cast<int64_t>(n);
      for (size_t i = 0; i < n; ++i) lines_ += buf[i] == '\n';
    }
    std::fclose(in);
  }

  void Close() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }

  // Renames the file to stem + suffix + extension (never over an existing file) and opens a fresh one.
  void Cut(const std::string& suffix, SysClock::time_point now) {
    // Closed before the rename, since an open handle would follow the renamed file and take the
    // later lines there.
    Close();
    const std::string base = (path_.parent_path() / path_.stem()).string() + suffix;
    const std::string ext = path_.extension().string();
    std::string target = base + ext;
    // If log_202612.log is taken, log_202612.1.log is tried, then .2 and so on; rename would
    // replace an existing file.
    for (int i = 1; std::filesystem::exists(target); ++i) target = base + "." + std::to_string(i) + ext;
    std::error_code ec;
    std::filesystem::rename(path_, target, ec);
    if (ec) Report(ec.message());
    Open(now);
  }

  // Uses standard error because it runs on the writer thread: a logged message would enter the
  // queue that this same thread has to empty.
  void Report(const std::string& error) {
    std::cerr << "logger: unable write loggerMessage to adapter:file, error: " << path_.string() << ": "
              << error << std::endl;
  }

  std::filesystem::path path_;
  int64_t max_lines_, max_kib_;
  FILE* file_ = nullptr;
  int opened_month_ = 0;
  int64_t lines_ = 0;
  int64_t size_ = 0;
};

// Push() and Flush() run on the callers' threads, Run() and Emit() on writer_. Once started, the
// writer alone uses the files and line_, so these need no lock.
class Logger {
 public:
  explicit Logger(Options options) : options_(std::move(options)) {
    if (!options_.clock) options_.clock = [] { return SysClock::now(); };
    if (options_.dir.empty()) options_.dir = utils::ExePath("logs");
    // With a size of 0, Push() would wait for room that can never appear.
    if (options_.queue_size == 0) options_.queue_size = 1;
    std::error_code ec;
    if (!std::filesystem::exists(options_.dir, ec)) {
      std::filesystem::create_directories(options_.dir, ec);
      if (ec) std::cout << "创建日志目录失败: " << ec.message() << std::endl;
    }
    auto make = [&](const char* name) {
      return std::make_unique<SliceFile>(options_.dir / name, options_.max_lines, options_.max_kib);
    };
    all_ = make("log.log");
    error_ = make("error.log");
    info_ = make("info.log");
    debug_ = make("debug.log");
    // Started last, because Run() uses the files and options set above.
    writer_ = std::thread([this] { Run(); });
  }

  ~Logger() {
    {
      // Set under the mutex, so the writer cannot miss it between its test and its sleep. Run()
      // returns only on an empty queue, so the join waits for queued messages.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    not_empty_.notify_all();
    writer_.join();
  }

  void Push(Level level, const char* file, int line, std::string body) {
    // Stamped before any wait for room, so the time is that of the call.
    Message m{level, options_.clock(), BaseName(file), line, std::move(body)};
    std::unique_lock lock(mutex_);
    if (queue_.size() >= options_.queue_size) {
      ++full_waiters_;
      not_full_.wait(lock, [this] { return queue_.size() < options_.queue_size; });
      --full_waiters_;
    }
    queue_.push_back(std::move(m));
    ++queued_;
    // Only a writer that sleeps needs waking; a busy one finds the message at its next batch.
    if (writer_idle_) not_empty_.notify_one();
  }

  // Only sets a flag, as closing here could take a file from the writer in mid-batch. A sleeping
  // writer is not woken for it.
  void Reopen() { reopen_ = true; }

  void Flush() {
    std::unique_lock lock(mutex_);
    // With queued_ at 7 and written_ at 5, this waits for the two outstanding messages; later ones
    // do not move the target.
    const uint64_t target = queued_;
    ++flush_waiters_;
    drained_.wait(lock, [&] { return written_ >= target; });
    --flush_waiters_;
  }

 private:
  static std::string BaseName(const char* file) {
    if (file == nullptr) return "";
    const char* slash = std::strrchr(file, '/');
    return slash ? slash + 1 : file;
  }

  // Takes everything queued at once, writes it in order and flushes each output once per batch.
  void Run() {
    std::deque<Message> batch;
    std::unique_lock lock(mutex_);
    for (;;) {
      writer_idle_ = true;
      not_empty_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      writer_idle_ = false;
      if (queue_.empty()) return;  // stopping and drained
      // The swap with the empty batch frees the whole queue at once, and the slow writing below
      // runs unlocked while callers queue on.
      batch.swap(queue_);
      if (full_waiters_ > 0) not_full_.notify_all();
      lock.unlock();
      if (reopen_.exchange(false)) {
        for (auto* f : {all_.get(), error_.get(), info_.get(), debug_.get()}) f->Reopen();
      }
      for (const Message& m : batch) Emit(m);
      FlushOutputs();
      const auto done = batch.size();
      batch.clear();
      lock.lock();
      // Raised only after FlushOutputs(), so a waiting Flush() does not return while its lines are
      // still in the buffers.
      written_ += done;
      if (flush_waiters_ > 0) drained_.notify_all();
    }
  }

  void Emit(const Message& m) {
    const std::string stamp = MillisecondFormat(m.time);
    const char* level = LevelString(m.level);
    const std::string body = EscapeControls(m.body);
    if (options_.console) {
      line_.clear();
      line_.append(stamp).append(" [").append(level).append("] ").append(body).push_back('\n');
      std::fwrite(line_.data(), 1, line_.size(), stdout);
    }
    line_.clear();
    line_.append(stamp).append(" [").append(level).append("] [").append(m.file).append(":");
    line_.append(std::to_string(m.line)).append("] ").append(body).append("\r\n");
    // The message's own time, not the time of writing, decides the month cut.
    all_->Write(line_, m.time);
    switch (m.level) {
      case Level::Error: error_->Write(line_, m.time); break;
      case Level::Info: info_->Write(line_, m.time); break;
      case Level::Debug: debug_->Write(line_, m.time); break;
      case Level::Warning: break;
    }
  }

  void FlushOutputs() {
    if (options_.console) std::fflush(stdout);
    all_->Flush();
    error_->Flush();
    info_->Flush();
    debug_->Flush();
  }

  Options options_;
  std::unique_ptr<SliceFile> all_, error_, info_, debug_;
  // Guards the queue, the counters, writer_idle_ and stop_. reopen_ is set without it and is
  // therefore atomic.
  std::mutex mutex_;
  std::condition_variable not_empty_, not_full_, drained_;
  std::deque<Message> queue_;
  uint64_t queued_ = 0, written_ = 0;
  int full_waiters_ = 0, flush_waiters_ = 0;
  bool writer_idle_ = false;
  bool stop_ = false;
  std::atomic<bool> reopen_{false};
  std::string line_;  // the writer's line buffer, reused
  std::thread writer_;
};

std::mutex g_mutex;
std::shared_ptr<Logger> g_logger;

// The returned copy keeps the logger alive for its caller even if Init() replaces it meanwhile.
std::shared_ptr<Logger> Current() {
  std::lock_guard lock(g_mutex);
  if (!g_logger) g_logger = std::make_shared<Logger>(Options{});
  return g_logger;
}

}  // namespace

std::string MillisecondFormat(SysClock::time_point t) {
  std::tm tm = LocalTime(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string frac = Fraction(t, 3);
  return frac.empty() ? std::string(buf) : std::string(buf) + "." + frac;
}

void Write(Level level, const char* file, int line, std::string body) {
  Current()->Push(level, file, line, std::move(body));
}

// Does nothing when no logger exists. The wait is outside g_mutex, so other threads can go on
// logging.
void Flush() {
  std::shared_ptr<Logger> logger;
  {
    std::lock_guard lock(g_mutex);
    logger = g_logger;
  }
  if (logger) logger->Flush();
}

void Init(Options options) {
  std::shared_ptr<Logger> old;
  {
    std::lock_guard lock(g_mutex);
    old = std::move(g_logger);
  }
  old.reset();  // drains and closes the previous files before the new ones open
  auto fresh = std::make_shared<Logger>(std::move(options));
  std::lock_guard lock(g_mutex);
  g_logger = std::move(fresh);
}

void CredentialFailure(std::string_view kind, std::string_view who, std::string_view address,
                       std::source_location where) {
  std::string body = "认证失败 ip=";
  body.append(address.empty() ? "-" : address).append(" kind=").append(kind).append(" who=\"");
  for (char c : who) {
    // A quote in the name cannot end the field: a"b becomes a\"b. Emit() later writes a real line
    // break as \n, while a typed \n has become \\n here, so the two stay distinct.
    if (c == '"' || c == '\\') body.push_back('\\');
    body.push_back(c);
  }
  body.push_back('"');
  Write(Level::Warning, where.file_name(), static_cast<int>(where.line()), std::move(body));
}

void ReopenFiles() {
  std::shared_ptr<Logger> logger;
  {
    std::lock_guard lock(g_mutex);
    logger = g_logger;
  }
  if (logger) logger->Reopen();
}

}  // namespace dravo::log
