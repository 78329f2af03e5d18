#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dravo::utils {

// A child process started from an argument vector (never through a shell). Move-only; the
// destructor stops a child that is still running (SIGTERM, a short grace period, then SIGKILL)
// and reaps it without throwing.
class Subprocess {
 public:
  struct Options {
    std::optional<std::string> cwd;
    // Extra "NAME=value" entries added to the parent's environment.
    std::vector<std::string> env;
    // Where the child's output goes: a file path, or empty for /dev/null. Use RunProgram() to capture.
    std::string stdout_path;
    std::string stderr_path;
    // The child is killed (SIGKILL) when the thread that started it ends, with its process
    // however it ends: the peers of the tests, which must not outlive the test that started them.
    bool die_with_parent = false;
  };

  // Starts argv[0] (looked up on PATH when it has no "/"). Throws std::runtime_error when the
  // program cannot be started.
  static std::unique_ptr<Subprocess> Start(const std::vector<std::string>& argv, const Options& opts);
  static std::unique_ptr<Subprocess> Start(const std::vector<std::string>& argv) { return Start(argv, Options{}); }

  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits up to `timeout` for the child to end; returns its exit status (128 + signal when it was
  // killed), or std::nullopt when it is still running.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Sends SIGTERM, waits up to `grace`, then SIGKILL; returns the exit status.
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

 private:
  explicit Subprocess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::optional<int> status_;
};

struct RunResult {
  int exit_code = -1;     // 128 + signal when killed
  bool timed_out = false; // the time limit ran out and the child was killed
  std::string out;        // standard output, up to max_output bytes
  std::string err;        // standard error, up to max_output bytes
};

// Runs a program to its end with a time limit, capturing its output. `input` is written to its
// standard input. Throws std::runtime_error when the program cannot be started.
RunResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
              const std::string& input = {}, std::size_t max_output = 16 << 20);

}  // namespace dravo::utils
