#include "tasks/tasks.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "log/logger.h"

namespace dravo::tasks {

struct State {
  explicit State(PoolOptions o) : options(o) {}
  struct Job {
    std::string name;
    Task task;
  };

  const PoolOptions options;
  mutable std::mutex mu;
  std::condition_variable work_cv;  // workers: a job came, or the stop
  std::condition_variable done_cv;  // Stop: a task ended
  std::condition_variable stop_cv;  // StopToken::WaitFor
  std::atomic<bool> stopping{false};
  std::deque<Job> queue;
  std::vector<std::thread> workers;
  size_t idle = 0;  // workers waiting for a job
  uint64_t next_id = 0;
  std::map<uint64_t, std::string> running;  // the names of the running tasks, by id
  std::map<uint64_t, std::thread> services;
  std::vector<uint64_t> finished;  // services that ended and are not joined yet
};

namespace {

// A task never takes the process down: what escapes it is logged with its name.
void RunGuarded(const std::string& name, const Task& task, const StopToken& token) {
  try {
    task(token);
  } catch (const std::exception& e) {
    DLOG_ERROR("后台任务 " + name + " 失败: " + e.what());
  } catch (...) {
    DLOG_ERROR("后台任务 " + name + " 失败");
  }
}

void WorkerLoop(const std::shared_ptr<State>& s) {
  std::unique_lock<std::mutex> lk(s->mu);
  for (;;) {
    ++s->idle;
    s->work_cv.wait(lk, [&] { return !s->queue.empty() || s->stopping.load(); });
    --s->idle;
    if (s->queue.empty()) {
      s->done_cv.notify_all();
      return;
    }
    State::Job job = std::move(s->queue.front());
    s->queue.pop_front();
    const uint64_t id = ++s->next_id;
    s->running.emplace(id, job.name);
    lk.unlock();
    RunGuarded(job.name, job.task, StopToken(s));
    job.task = nullptr;  // what it holds goes before the next job
    lk.lock();
    s->running.erase(id);
    s->done_cv.notify_all();
  }
}

// Joins the services that ended. Called with the lock held: a finished service only returns
// from its thread once it has let the lock go.
void Reap(State& s) {
  for (uint64_t id : s.finished) {
    auto it = s.services.find(id);
    if (it == s.services.end()) continue;
    if (it->second.joinable()) it->second.join();
    s.services.erase(it);
  }
  s.finished.clear();
}

std::vector<std::string> Names(const State& s) {
  std::vector<std::string> out;
  for (const auto& [_, name] : s.running) out.push_back(name);
  for (const auto& job : s.queue) out.push_back(job.name);
  return out;
}

std::vector<std::string> StopFor(const std::shared_ptr<State>& s, std::optional<std::chrono::milliseconds> deadline) {
  std::unique_lock<std::mutex> lk(s->mu);
  s->stopping = true;
  s->work_cv.notify_all();
  s->stop_cv.notify_all();
  auto idle = [&] { return s->running.empty() && s->queue.empty(); };
  if (deadline) {
    if (!s->done_cv.wait_for(lk, *deadline, idle)) {
      std::vector<std::string> left = Names(*s);
      lk.unlock();
      for (const auto& name : left) DLOG_ERROR("停止时后台任务仍在运行: " + name);
      return left;
    }
  } else {
    s->done_cv.wait(lk, idle);
  }
  std::vector<std::thread> workers = std::move(s->workers);
  s->workers.clear();
  std::map<uint64_t, std::thread> services = std::move(s->services);
  s->services.clear();
  s->finished.clear();
  lk.unlock();
  for (auto& t : workers) t.join();
  for (auto& [_, t] : services)
    if (t.joinable()) t.join();
  return {};
}

}  // namespace

bool StopToken::stopping() const { return state_ && state_->stopping.load(); }

bool StopToken::WaitFor(std::chrono::milliseconds d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock<std::mutex> lk(state_->mu);
  return state_->stop_cv.wait_for(lk, d, [this] { return state_->stopping.load(); });
}

Pool::Pool(PoolOptions options) : state_(std::make_shared<State>(options)) {}

Pool::~Pool() { StopFor(state_, std::nullopt); }

bool Pool::Submit(const std::string& name, Task task) {
  std::string refusal;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    State& s = *state_;
    if (s.stopping) {
      refusal = "服务正在停止";
    } else if (s.queue.size() >= s.options.queue_limit) {
      refusal = "任务队列已满 (" + std::to_string(s.options.queue_limit) + " 个等待中)";
    } else {
      s.queue.push_back({name, std::move(task)});
      if (s.idle < s.queue.size() && s.workers.size() < s.options.workers) {
        try {
          s.workers.emplace_back([st = state_] { WorkerLoop(st); });
        } catch (const std::system_error& e) {
          // The job waits for a worker that is busy now; with none at all it cannot run.
          if (s.workers.empty()) {
            s.queue.pop_back();
            refusal = std::string("无法启动工作线程: ") + e.what();
          }
        }
      }
      if (refusal.empty()) {
        s.work_cv.notify_one();
        return true;
      }
    }
  }
  DLOG_ERROR("后台任务被拒绝: " + name + ": " + refusal);
  return false;
}

bool Pool::Spawn(const std::string& name, Task task) {
  std::string refusal;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    State& s = *state_;
    Reap(s);
    if (s.stopping) {
      refusal = "服务正在停止";
    } else if (s.services.size() >= s.options.services) {
      refusal = "独立任务已达上限 (" + std::to_string(s.options.services) + ")";
    } else {
      const uint64_t id = ++s.next_id;
      s.running.emplace(id, name);
      try {
        // The thread ends its bookkeeping under the lock, after the map holds it.
        s.services.emplace(id, std::thread([st = state_, id, name, task = std::move(task)] {
                             RunGuarded(name, task, StopToken(st));
                             std::lock_guard<std::mutex> done(st->mu);
                             st->running.erase(id);
                             st->finished.push_back(id);
                             st->done_cv.notify_all();
                           }));
        return true;
      } catch (const std::system_error& e) {
        s.running.erase(id);
        refusal = std::string("无法启动线程: ") + e.what();
      }
    }
  }
  DLOG_ERROR("后台任务被拒绝: " + name + ": " + refusal);
  return false;
}

std::vector<std::string> Pool::Stop(std::chrono::milliseconds deadline) { return StopFor(state_, deadline); }

std::vector<std::string> Pool::Running() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  std::vector<std::string> out;
  for (const auto& [_, name] : state_->running) out.push_back(name);
  return out;
}

std::vector<std::string> Pool::Queued() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  std::vector<std::string> out;
  for (const auto& job : state_->queue) out.push_back(job.name);
  return out;
}

Pool& Background() {
  // Never destroyed: a task that outlived the stop's deadline may still run while the process ends.
  static Pool* pool = new Pool();
  return *pool;
}

}  // namespace dravo::tasks
