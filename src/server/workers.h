#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <Poco/Runnable.h>

#include "server/book.h"

namespace dravo::server {

// The threads that serve connections with work. A task goes to a thread that waits for one; else
// to a new thread while fewer than `quick` run; else it waits in the queue for a thread to come
// free, and Grow() adds a thread (up to `max`) for a task that waited longer than kPatience, as
// when the running ones are held by long requests. Under load the threads take queued tasks one
// after another without sleeping, so that a request does not cost the wake of a thread. A
// thread that waited `idle` for work ends, down to `min`. Handing out a task is constant time.
class Workers {
 public:
  static constexpr auto kPatience = std::chrono::milliseconds(5);

  Workers(int min, int max, std::chrono::seconds idle)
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
    if (queue_.size() < waiting_) {
      queue_.push_back({task, Clock::now()});
      lk.unlock();
      cv_.notify_one();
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
    if (queue_.size() <= waiting_) return std::chrono::milliseconds(-1);
    const auto waited = Clock::now() - queue_[waiting_].since;
    if (waited < kPatience) return std::chrono::ceil<std::chrono::milliseconds>(kPatience - waited);
    if (threads_ < max_) Spawn();
    return kPatience;
  }

  // Threads running a task now.
  int Busy() const {
    std::lock_guard<std::mutex> lk(mu_);
    return threads_ - static_cast<int>(waiting_);
  }

  // Lets the queued and running tasks end, then ends every thread and waits for them.
  void JoinAll() {
    std::unique_lock<std::mutex> lk(mu_);
    ending_ = true;
    cv_.notify_all();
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
    for (;;) {
      while (queue_.empty() && !ending_) {
        ++waiting_;
        const bool woken = cv_.wait_for(lk, idle_) == std::cv_status::no_timeout;
        --waiting_;
        if (!woken && queue_.empty() && threads_ > min_) break;
      }
      if (queue_.empty()) break;  // ending, or idle too long
      Poco::Runnable* task = queue_.front().task;
      queue_.pop_front();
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
  }

  const int min_, max_, quick_;
  const std::chrono::seconds idle_;
  mutable std::mutex mu_;
  std::condition_variable cv_, done_;
  std::deque<Queued> queue_;
  int threads_ = 0;
  std::size_t waiting_ = 0;
  bool ending_ = false;
};

}  // namespace dravo::server
