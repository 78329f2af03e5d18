#pragma once

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <vector>
#include <mutex>
#include <system_error>
#include <thread>

#include <Poco/Runnable.h>

#include "server/book.h"

namespace dravo::server {

// The threads that serve connections with work. A task goes to the thread that began to wait
// last; else to a new thread while fewer than `quick` run; else it waits in the queue for a thread
// to come free, and Grow() adds a thread (up to `max`) for a task that waited longer than
// kPatience, as when the running ones are held by long requests. Under load the threads take
// queued tasks one after another without sleeping, so that a request does not cost the wake of a
// thread. Since the last to wait is the first given work, a light load keeps the few threads it
// needs busy and leaves the others waiting: a thread that waited `idle` for work ends, down to
// `min`, and once the pool is back at `min` the memory its threads let go of is given back to the
// system. Handing out a task is constant time.
class Workers {
 public:
  static constexpr auto kPatience = std::chrono::milliseconds(5);

  Workers(int min, int max, std::chrono::milliseconds idle)
      : min_(min),
        max_(std::max(max, 1)),
        quick_(std::min(max_, std::max(8, 2 * static_cast<int>(std::thread::hardware_concurrency())))),
        idle_(idle) {}
  ~Workers() { JoinAll(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs `task` (which owns itself) on a pool thread; false, with the task not taken, when as
  // many threads as may be run, or the pool is ending.
  bool Start(Poco::Runnable* task) {
    std::unique_lock<std::mutex> lk(mu_);
    if (ending_) return false;
    if (!waiting_.empty()) {
      Waiting* w = waiting_.back();
      waiting_.pop_back();
      w->task = task;
      lk.unlock();
      w->cv.notify_one();
      return true;
    }
    if (threads_ >= max_) return false;
    queue_.push_back({task, Clock::now()});
    if (threads_ < quick_ && !Spawn()) {
      queue_.pop_back();
      return false;
    }
    return true;
  }

  // A thread more for a task that waited too long; how long until the next check is due (-1:
  // nothing waits).
  std::chrono::milliseconds Grow() {
    std::lock_guard<std::mutex> lk(mu_);
    if (queue_.empty()) return std::chrono::milliseconds(-1);
    const auto waited = Clock::now() - queue_.front().since;
    if (waited < kPatience) return std::chrono::ceil<std::chrono::milliseconds>(kPatience - waited);
    if (threads_ < max_) Spawn();
    return kPatience;
  }

  // Threads running a task now.
  int Busy() const {
    std::lock_guard<std::mutex> lk(mu_);
    return threads_ - static_cast<int>(waiting_.size());
  }
  // Threads of the pool, busy or waiting.
  int Threads() const {
    std::lock_guard<std::mutex> lk(mu_);
    return threads_;
  }

  // Lets the queued and running tasks end, then ends every thread and waits for them.
  void JoinAll() {
    std::unique_lock<std::mutex> lk(mu_);
    ending_ = true;
    for (Waiting* w : waiting_) w->cv.notify_one();
    // Tasks queued with no thread to take them yet.
    while (queue_.size() > static_cast<std::size_t>(threads_) && Spawn()) {
    }
    done_.wait(lk, [this] { return threads_ == 0; });
  }

 private:
  struct Queued {
    Poco::Runnable* task;
    Clock::time_point since;
  };
  // A thread that waits for a task; Start() hands one to it.
  struct Waiting {
    std::condition_variable cv;
    Poco::Runnable* task = nullptr;
  };

  // Under mu_.
  bool Spawn() {
    try {
      std::thread([this] { Serve(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    ++threads_;
    return true;
  }

  void Serve() {
    std::unique_lock<std::mutex> lk(mu_);
    bool trim = false;
    for (;;) {
      Poco::Runnable* task = nullptr;
      if (!queue_.empty()) {
        task = queue_.front().task;
        queue_.pop_front();
      } else {
        if (ending_) break;
        Waiting me;
        waiting_.push_back(&me);
        me.cv.wait_for(lk, idle_, [&] { return me.task != nullptr || ending_; });
        task = me.task;
        if (!task) {
          waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &me));
          if (ending_) break;
          if (threads_ > min_) {
            trim = threads_ == min_ + 1;
            break;
          }
          continue;
        }
      }
      lk.unlock();
      try {
        task->run();
      } catch (...) {
        // a task ends its own work; nothing escapes to the thread
      }
      lk.lock();
    }
    // The last touch of the pool: JoinAll may return and destroy it once this lock is let go.
    if (--threads_ == 0) done_.notify_all();
    lk.unlock();
    // Back at its resting size: what the threads' work left free goes back to the system.
    if (trim) ::malloc_trim(0);
  }

  const int min_, max_, quick_;
  const std::chrono::milliseconds idle_;
  mutable std::mutex mu_;
  std::condition_variable done_;
  std::deque<Queued> queue_;
  std::vector<Waiting*> waiting_;  // the last to wait at the back
  int threads_ = 0;
  bool ending_ = false;
};

}  // namespace dravo::server
