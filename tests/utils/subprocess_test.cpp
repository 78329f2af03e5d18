#include "utils/subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>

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
