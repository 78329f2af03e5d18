/*
 * Starts child processes without a shell and collects how they end. Subprocess::Start has two
 * routes: posix_spawn through SpawnSetup and Spawn, or the fork and exec of SpawnTied when the
 * child must die with its parent. Both give the child its own process group, default signal
 * handling and an empty signal mask. The pid then belongs to the Subprocess, whose wait and stop
 * reap it and store the result in status_. RunProgram takes the posix_spawn route on its own,
 * feeding and draining pipes in a poll loop before it reaps the child.
 */
#include "utils/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace dravo::utils {
namespace {

// Folds a wait status into one number: exit code 3 gives 3, death by SIGKILL (9) gives 128 + 9 =
// 137. A program that itself exits with 137 looks the same.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// File actions and attributes for one posix_spawn call, released together. Callers add their
// redirections to actions before handing the setup to Spawn.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The child gets default signal handling whatever the server installed.
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // An attribute set above counts only when its flag is given here. Process group 0 makes the
    // child the leader of a new group, so a terminal's Ctrl-C sent to the parent's group does not
    // reach it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// The pointers borrow the strings of argv, which must outlive the result. The closing null marks
// the end of the list for exec.
std::vector<char*> MakeArgv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// The parent's environment with extra laid over it: an inherited entry is dropped when extra has
// the same name, so HOME=/a with an extra HOME=/b leaves only HOME=/b.
struct Env {
  std::vector<std::string> storage;
  std::vector<char*> ptrs;
  explicit Env(const std::vector<std::string>& extra) {
    for (char** e = environ; e && *e; ++e) {
      std::string entry(*e);
      auto name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& x : extra) {
        if (x.substr(0, x.find('=')) == name) replaced = true;
      }
      if (!replaced) storage.push_back(std::move(entry));
    }
    for (const auto& x : extra) storage.push_back(x);
    // Pointers are taken only once storage is complete, since a growing vector moves its strings
    // and would leave earlier pointers dangling.
    for (auto& s : storage) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
};

pid_t Spawn(const std::vector<std::string>& argv, SpawnSetup& setup, const std::vector<std::string>& env) {
  if (argv.empty()) throw std::runtime_error("empty command");
  auto args = MakeArgv(argv);
  Env e(env);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &setup.actions, &setup.attr, args.data(), e.ptrs.data());
  // posix_spawnp returns the error number itself, so the text comes from rc and not from errno.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// argv[0] found on PATH (or as given when it has a "/"); empty when there is no such program.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // The <= lets an empty last element count: "/a:" tries /a and then the current directory.
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// fork and exec with the child asking the kernel to kill it when its parent ends, which
// posix_spawn cannot ask for. Between fork and exec the child calls only async-signal-safe
// functions; an exec failure comes back through a close-on-exec pipe.
pid_t SpawnTied(const std::vector<std::string>& argv, const Subprocess::Options& opts) {
  if (argv.empty()) throw std::runtime_error("empty command");
  // The PATH search, the argument list and the environment are built before the fork because they
  // allocate memory, which the child must not do. execve does not search PATH, hence the resolved
  // name.
  const std::string program = FindProgram(argv[0]);
  if (program.empty()) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(ENOENT));
  auto args = MakeArgv(argv);
  Env e(opts.env);
  const std::string out = opts.stdout_path.empty() ? std::string("/dev/null") : opts.stdout_path;
  const std::string err = opts.stderr_path.empty() ? std::string("/dev/null") : opts.stderr_path;
  const char* cwd = opts.cwd ? opts.cwd->c_str() : nullptr;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const int code = errno;
    close(report[0]);
    close(report[1]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(code));
  }
  if (pid == 0) {
    auto fail = [&](int code) {
      [[maybe_unused]] ssize_t w = write(report[1], &code, sizeof code);
      _exit(127);
    };
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (getppid() != parent) _exit(127);  // the parent ended before the request took hold
    setpgid(0, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // exec resets caught signals by itself but leaves ignored ones ignored, so each is set back
    // here. Calls that fail, as for SIGKILL, change nothing and need no check.
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int in_fd = open("/dev/null", O_RDONLY);
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) fail(errno);
    if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) fail(errno);
    if (cwd && chdir(cwd) != 0) fail(errno);
    execve(program.c_str(), args.data(), e.ptrs.data());
    fail(errno);
  }
  // The parent's copy of the write end has to go first, or the read below would never see end of
  // file.
  close(report[1]);
  int code = 0;
  ssize_t got;
  while ((got = read(report[0], &code, sizeof code)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  // A successful exec closes the child's end and the read gives 0; a full int is the errno of the
  // step that failed. The failed child is reaped here because no Subprocess will own it.
  if (got == static_cast<ssize_t>(sizeof code)) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(code));
  }
  return pid;
}

}  // namespace

std::unique_ptr<Subprocess> Subprocess::Start(const std::vector<std::string>& argv, const Options& opts) {
  if (opts.die_with_parent) return std::unique_ptr<Subprocess>(new Subprocess(SpawnTied(argv, opts)));
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  auto out = opts.stdout_path.empty() ? std::string("/dev/null") : opts.stdout_path;
  auto err = opts.stderr_path.empty() ? std::string("/dev/null") : opts.stderr_path;
  // O_APPEND keeps what the file already holds, and lets both streams share one path without
  // overwriting each other.
  posix_spawn_file_actions_addopen(&setup.actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&setup.actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Actions run in the order they were added, so relative output paths are opened from the
  // parent's directory before the child changes to its own.
  if (opts.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, opts.cwd->c_str());
  return std::unique_ptr<Subprocess>(new Subprocess(Spawn(argv, setup, opts.env)));
}

Subprocess::~Subprocess() {
  try {
    // A child that has ended but was not waited for also goes through stop, which reaps it.
    if (!status_) stop(std::chrono::milliseconds(1000));
  } catch (...) {
  }
}

bool Subprocess::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

// Tries waitpid every 5 ms until the child ends or the deadline passes; a zero timeout makes a
// single try, which is what running() uses. The result is kept, because a reaped child cannot be
// waited for again.
std::optional<int> Subprocess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = DecodeStatus(status);
      return status_;
    }
    // The child can no longer be waited for (ECHILD, for example), so its status is unknown; -1 is
    // recorded as final.
    if (r < 0 && errno != EINTR) {
      status_ = -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int Subprocess::stop(std::chrono::milliseconds grace) {
  // Once the child is reaped the kernel may give its pid to another process, so no signal may be
  // sent after status_ is set.
  if (status_) return *status_;
  kill(pid_, SIGTERM);
  if (auto s = wait(grace)) return *s;
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = DecodeStatus(status);
  return *status_;
}

RunResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, const std::string& input,
              std::size_t max_output) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the child from inheriting the parent's ends; holding the write end of its
  // own input, it would never see end of file there. The dup2 copies on 0, 1 and 2 stay open.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_pipe[1], 2);
  pid_t pid;
  try {
    pid = Spawn(argv, setup, {});
  } catch (...) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    throw;
  }
  // With the child's ends still open here, the reads below would not reach end of file when the
  // child exits.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  int in_fd = in_pipe[1], out_fd = out_pipe[0], err_fd = err_pipe[0];
  // A blocking write of a large input could stall while the child itself waits for its output to
  // be read.
  fcntl(in_fd, F_SETFL, O_NONBLOCK);
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  RunResult result;
  std::size_t written = 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  while (out_fd >= 0 || err_fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    int pr = poll(fds, n, static_cast<int>(std::min<long>(left.count(), 1000)));
    if (pr < 0 && errno != EINTR) break;
    // After an interrupted poll the revents are still the zeros set above, so this pass does
    // nothing.
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      if (fd == in_fd) {
        ssize_t w = write(fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 && errno != EAGAIN) written = input.size();
        if (written >= input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      ssize_t r = read(fd, buf, sizeof buf);
      std::string& sink = fd == out_fd ? result.out : result.err;
      if (r > 0) {
        // Output past the limit is still read but dropped, so the child does not block on a full
        // pipe. With max_output 10 and 8 bytes held, a read of 5 adds 2.
        if (sink.size() < max_output) sink.append(buf, std::min<std::size_t>(r, max_output - sink.size()));
      } else if (r == 0 || errno != EINTR) {
        close(fd);
        (fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  for (int fd : {in_fd, out_fd, err_fd}) {
    if (fd >= 0) close(fd);
  }
  int status = 0;
  // The kill has to come before the blocking waitpid, which would otherwise last as long as the
  // child does.
  if (result.timed_out) {
    kill(pid, SIGKILL);
  }
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = DecodeStatus(status);
  return result;
}

}  // namespace dravo::utils
