#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Background work of the process: every task has a name, runs on a thread the pool owns, sees the
// stop flag of the pool and is waited for when the server stops.
//
//   if (!tasks::Background().Submit("zip " + name, [job](const tasks::StopToken& stop) { ... }))
//     throw HttpError("...");   // the queue is full: refused and logged, nothing runs
namespace dravo::tasks {

struct State;

// What a task sees of the pool's stop: long tasks check it between steps (files of an archive,
// rounds of a sweep) and end early, leaving nothing half done under a final name.
class StopToken {
 public:
  // A token that never stops: for work that runs on the caller's thread instead.
  StopToken() = default;
  explicit StopToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  bool stopping() const;
  // Sleeps up to `d`; returns early, true, once the stop comes (a service's pause between rounds).
  bool WaitFor(std::chrono::milliseconds d) const;

 private:
  std::shared_ptr<State> state_;
};

using Task = std::function<void(const StopToken&)>;

struct PoolOptions {
  // Jobs that run at once; a worker is started when a job finds none idle.
  size_t workers = 8;
  // Jobs waiting for a worker; one more is refused.
  size_t queue_limit = 256;
  // Tasks on threads of their own at once (services, transcoding runs, the two sides of each
  // websocket: 8,000 websockets at most).
  size_t services = 16384;
};

class Pool {
 public:
  explicit Pool(PoolOptions options = {});
  // Stops without a deadline: every task has ended when it returns.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues a job (work that ends by itself) for a worker. False, with a log line naming it, when
  // the queue is full or the pool stops; the job is then dropped and the caller answers the failure.
  bool Submit(const std::string& name, Task task);
  // Runs a task that lasts (a service loop, one side of a connection) on a thread of its own.
  // False, logged, when `services` such tasks run already or the pool stops.
  bool Spawn(const std::string& name, Task task);

  // Refuses new tasks, raises the stop flag and waits up to `deadline` for the running and queued
  // tasks (queued jobs still run once, seeing the flag). Returns the names of the tasks still
  // running when the deadline passed, each logged; empty when all ended.
  std::vector<std::string> Stop(std::chrono::milliseconds deadline);

  // The names of the running tasks, and of the queued jobs.
  std::vector<std::string> Running() const;
  std::vector<std::string> Queued() const;

 private:
  std::shared_ptr<State> state_;
};

// The process's pool.
Pool& Background();

}  // namespace dravo::tasks
