// The task pool: bounded workers and queue, refusals the caller sees, the stop flag and the drain.
#include "tasks/tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "support/support.h"

namespace dravo::tasks {
namespace {

using namespace std::chrono_literals;
using test::Gate;

// Counts arrivals; the test waits for a number of them.
class Arrivals {
 public:
  void Arrive() {
    std::lock_guard<std::mutex> lk(mu_);
    ++n_;
    cv_.notify_all();
  }
  void WaitFor(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// No more jobs run at once than there are workers; the next ones wait in the queue by name, and one
// beyond the queue's limit is refused while the accepted ones all run.
TEST(TaskPool, WorkersAndQueueAreBounded) {
  Pool pool({.workers = 2, .queue_limit = 2, .services = 4});
  Gate gate;
  Arrivals started;
  std::atomic<int> ran{0};
  auto job = [&](const StopToken&) {
    started.Arrive();
    gate.Wait();
    ++ran;
  };
  ASSERT_TRUE(pool.Submit("a", job));
  ASSERT_TRUE(pool.Submit("b", job));
  started.WaitFor(2);
  ASSERT_TRUE(pool.Submit("c", job));
  ASSERT_TRUE(pool.Submit("d", job));
  EXPECT_FALSE(pool.Submit("e", job)) << "the queue holds two";
  EXPECT_EQ(Sorted(pool.Running()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pool.Queued(), (std::vector<std::string>{"c", "d"}));
  gate.Open();
  EXPECT_EQ(pool.Stop(600s), std::vector<std::string>{});
  EXPECT_EQ(ran, 4);
}

// Services run on threads of their own beside busy workers, up to their own limit.
TEST(TaskPool, ServicesRunBesideBusyWorkers) {
  Pool pool({.workers = 1, .queue_limit = 1, .services = 2});
  Gate gate;
  Arrivals started;
  ASSERT_TRUE(pool.Submit("busy", [&](const StopToken&) {
    started.Arrive();
    gate.Wait();
  }));
  started.WaitFor(1);
  auto service = [&](const StopToken&) {
    started.Arrive();
    gate.Wait();
  };
  ASSERT_TRUE(pool.Spawn("s1", service));
  ASSERT_TRUE(pool.Spawn("s2", service));
  started.WaitFor(3);
  EXPECT_FALSE(pool.Spawn("s3", service));
  gate.Open();
  EXPECT_EQ(pool.Stop(600s), std::vector<std::string>{});
}

// A stop wakes a service from its pause and lets queued jobs run once, seeing the flag; after it
// every new task is refused.
TEST(TaskPool, StopWakesServicesAndDrainsTheQueue) {
  Pool pool({.workers = 1, .queue_limit = 4, .services = 4});
  std::atomic<int> rounds{0};
  std::atomic<bool> service_saw_stop{false};
  Arrivals service_ended;
  ASSERT_TRUE(pool.Spawn("sweep", [&](const StopToken& stop) {
    while (!stop.WaitFor(3600s)) ++rounds;
    service_saw_stop = stop.stopping();
    service_ended.Arrive();
  }));
  Gate gate;
  Arrivals started;
  ASSERT_TRUE(pool.Submit("first", [&](const StopToken&) {
    started.Arrive();
    gate.Wait();
  }));
  started.WaitFor(1);
  std::atomic<bool> queued_saw_stop{false};
  ASSERT_TRUE(pool.Submit("queued", [&](const StopToken& stop) { queued_saw_stop = stop.stopping(); }));
  auto stopped = std::async(std::launch::async, [&] { return pool.Stop(600s); });
  // The stop woke the service at once; the busy job still holds the drain.
  service_ended.WaitFor(1);
  EXPECT_FALSE(pool.Submit("late", [](const StopToken&) {}));
  gate.Open();
  EXPECT_EQ(stopped.get(), std::vector<std::string>{});
  EXPECT_EQ(rounds, 0);
  EXPECT_TRUE(service_saw_stop);
  EXPECT_TRUE(queued_saw_stop);
  EXPECT_FALSE(pool.Spawn("after", [](const StopToken&) {}));
}

// A task that ignores the stop past the deadline is named in the stop's answer, and the pool's
// end still waits for it.
TEST(TaskPool, DeadlineNamesTasksStillRunning) {
  Gate gate;
  Pool pool({.workers = 2, .queue_limit = 2, .services = 2});
  Arrivals started;
  ASSERT_TRUE(pool.Submit("stubborn", [&](const StopToken&) {
    started.Arrive();
    gate.Wait();
  }));
  started.WaitFor(1);
  EXPECT_EQ(pool.Stop(50ms), std::vector<std::string>{"stubborn"});
  gate.Open();
}

// What a task throws is caught and logged: the worker goes on with the next job.
TEST(TaskPool, AThrowingTaskLeavesThePoolWorking) {
  Pool pool({.workers = 1, .queue_limit = 2, .services = 1});
  std::atomic<bool> next_ran{false};
  ASSERT_TRUE(pool.Submit("throws", [](const StopToken&) { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool.Submit("next", [&](const StopToken&) { next_ran = true; }));
  ASSERT_TRUE(pool.Spawn("throwing service", [](const StopToken&) { throw 7; }));
  EXPECT_EQ(pool.Stop(600s), std::vector<std::string>{});
  EXPECT_TRUE(next_ran);
}

}  // namespace
}  // namespace dravo::tasks
