#include "server/workers.h"

#include <malloc.h>

#include <algorithm>
#include <system_error>
#include <thread>

namespace dravo::server {

Workers::Workers(int min, int max, std::chrono::milliseconds idle)
    : min_(min),
      max_(std::max(max, 1)),
      quick_(std::min(max_, std::max(8, 2 * static_cast<int>(std::thread::hardware_concurrency())))),
      idle_(idle) {}

Workers::~Workers() { JoinAll(); }

bool Workers::Start(Poco::Runnable* task) {
  std::unique_lock<std::mutex> lk(mu_);
  if (ending_) return false;
  if (!waiting_.empty()) {
    Waiting* w = waiting_.back();
    waiting_.pop_back();
    w->task = task;
    // Woken under the lock: the waiter's condition lives on its stack, and once the lock is let go
    // it may take the task (by a wake of its own or its time running out), run it and leave.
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

std::chrono::milliseconds Workers::Grow() {
  std::lock_guard<std::mutex> lk(mu_);
  if (queue_.empty()) return std::chrono::milliseconds(-1);
  const auto waited = Clock::now() - queue_.front().since;
  if (waited < kPatience) return std::chrono::ceil<std::chrono::milliseconds>(kPatience - waited);
  if (threads_ < max_) Spawn();
  return kPatience;
}

int Workers::Busy() const {
  std::lock_guard<std::mutex> lk(mu_);
  return threads_ - static_cast<int>(waiting_.size());
}

int Workers::Threads() const {
  std::lock_guard<std::mutex> lk(mu_);
  return threads_;
}

void Workers::JoinAll() {
  std::unique_lock<std::mutex> lk(mu_);
  ending_ = true;
  for (Waiting* w : waiting_) w->cv.notify_one();
  // Tasks queued with no thread to take them yet.
  while (queue_.size() > static_cast<std::size_t>(threads_) && Spawn()) {
  }
  done_.wait(lk, [this] { return threads_ == 0; });
}

bool Workers::Spawn() {
  try {
    std::thread([this] { Serve(); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  ++threads_;
  return true;
}

void Workers::Serve() {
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

}  // namespace dravo::server
