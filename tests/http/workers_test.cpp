// The pool of threads that serve connections, on its own: the threads a burst took end once it is
// over, even under a light load that keeps a few of them at work.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "server/workers.h"

namespace dravo::test {
namespace {

using namespace std::chrono_literals;

// Counts itself down when it has run; waits until `open` first when given a gate.
class Job final : public Poco::Runnable {
 public:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> inside{0}, done{0};
  };
  explicit Job(Gate& gate, bool wait) : gate_(gate), wait_(wait) {}
  void run() override {
    std::unique_ptr<Job> self(this);
    ++gate_.inside;
    if (wait_) {
      std::unique_lock<std::mutex> lk(gate_.mu);
      gate_.cv.wait(lk, [&] { return gate_.open; });
    }
    ++gate_.done;
  }

 private:
  Gate& gate_;
  const bool wait_;
};

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Forty tasks held at once take forty threads; once they are let go, one task after another
// (as a light load brings them) is served by the same few threads, and the others end, down to
// the pool's minimum. Were the waiting threads woken in turn, each would be given work before
// its idle time ran out, and none would end.
TEST(Workers, ThreadsOfABurstEndUnderALightLoad) {
  server::Workers pool(2, 64, 200ms);
  Job::Gate burst;
  constexpr int kBurst = 40;
  for (int i = 0; i < kBurst; ++i) {
    auto* job = new Job(burst, true);
    if (!pool.Start(job)) delete job;
  }
  ASSERT_TRUE(WaitUntil(
      [&] {
        pool.Grow();
        return burst.inside == kBurst;
      },
      30s));
  EXPECT_GE(pool.Threads(), kBurst);
  {
    std::lock_guard<std::mutex> lk(burst.mu);
    burst.open = true;
  }
  burst.cv.notify_all();
  ASSERT_TRUE(WaitUntil([&] { return burst.done == kBurst && pool.Busy() == 0; }, 30s));

  // The light load: a task at a time, each run to its end, and its thread back among the waiting
  // ones, before the next (a task handed out while the last one's thread is still on its way back
  // goes to another thread, and on a slow machine a few of them would keep taking turns).
  Job::Gate trickle;
  int started = 0;
  bool shrunk = false;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!shrunk && std::chrono::steady_clock::now() < end) {
    auto* job = new Job(trickle, false);
    ASSERT_TRUE(pool.Start(job));
    ++started;
    while (trickle.done < started || pool.Busy() != 0) std::this_thread::yield();
    shrunk = pool.Threads() <= 2;
  }
  EXPECT_TRUE(shrunk) << pool.Threads() << " threads after " << started << " tasks";
}

}  // namespace
}  // namespace dravo::test
