#include "utils/subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/support.h"

using namespace std::chrono_literals;
using dravo::utils::RunProgram;
using dravo::utils::Subprocess;

// Arguments reach the child as they are: no shell ever reads them.
TEST(Subprocess, ArgumentsAreNotInterpreted) {
  auto r = RunProgram({"printf", "%s|", "a b", "$(id)", ";rm -rf x"}, 5s);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "a b|$(id)|;rm -rf x|");
}

// Exit status, standard input and standard error are reported.
TEST(Subprocess, StatusInputAndErrors) {
  auto r = RunProgram({"sh", "-c", "cat; echo oops >&2; exit 3"}, 5s, "hello");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "hello");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_THROW(RunProgram({"/no/such/program"}, 1s), std::runtime_error);
}

// A child that outlives its time limit is killed, and so is one left behind by its owner. The
// child never ends by itself: only the time limit can end the run.
TEST(Subprocess, TimeLimitAndCleanup) {
  auto r = RunProgram({"sleep", "infinity"}, 200ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, 128 + SIGKILL);

  pid_t pid;
  {
    auto p = Subprocess::Start({"sleep", "30"});
    pid = p->pid();
    EXPECT_TRUE(p->running());
  }
  EXPECT_NE(kill(pid, 0), 0);
}

// A process that runs (a zombie has ended: who reaps it is not the test's business).
bool Alive(pid_t pid) {
  if (kill(pid, 0) != 0) return false;
  const std::string stat = dravo::test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// A child started to die with its parent ends when the process that started it is killed, which
// no destructor can see; it gets its arguments, folder and output like any other, and a program
// that cannot start is reported to the caller.
TEST(Subprocess, TiedChildEndsWithItsParent) {
  dravo::test::TempDir dir;
  Subprocess::Options o;
  o.die_with_parent = true;
  o.cwd = dir.str();
  o.stdout_path = dir.str() + "/out.txt";
  {
    auto p = Subprocess::Start({"sh", "-c", "pwd; echo \"$1\"", "sh", "a b"}, o);
    EXPECT_EQ(p->wait(30s), 0);
  }
  EXPECT_EQ(dravo::test::ReadFile(dir.path() / "out.txt"), dir.str() + "\na b\n");
  EXPECT_THROW(Subprocess::Start({"/no/such/program"}, o), std::runtime_error);

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // The middle process: starts the tied child, reports its pid and waits to be killed.
    Subprocess::Options tied;
    tied.die_with_parent = true;
    auto p = Subprocess::Start({"sleep", "infinity"}, tied);
    const pid_t child = p->pid();
    [[maybe_unused]] ssize_t w = write(pipe_fds[1], &child, sizeof child);
    for (;;) pause();
  }
  close(pipe_fds[1]);
  pid_t child = 0;
  ASSERT_EQ(read(pipe_fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  close(pipe_fds[0]);
  EXPECT_TRUE(Alive(child));
  kill(parent, SIGKILL);
  int status = 0;
  waitpid(parent, &status, 0);
  // The kernel kills the child as its parent goes.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (Alive(child) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Alive(child)) << "the tied child outlived its parent";
  if (Alive(child)) kill(child, SIGKILL);
}
