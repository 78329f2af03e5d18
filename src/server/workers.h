#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <vector>
#include <mutex>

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

  Workers(int min, int max, std::chrono::milliseconds idle);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs `task` (which owns itself) on a pool thread; false, with the task not taken, when as
  // many threads as may be run, or the pool is ending.
  bool Start(Poco::Runnable* task);

  // A thread more for a task that waited too long; how long until the next check is due (-1:
  // nothing waits).
  std::chrono::milliseconds Grow();

  // Threads running a task now.
  int Busy() const;
  // Threads of the pool, busy or waiting.
  int Threads() const;

  // Lets the queued and running tasks end, then ends every thread and waits for them.
  void JoinAll();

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
  bool Spawn();

  void Serve();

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
