#pragma once

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Runnable.h>

#include "router/http/socket_loop.h"
#include "server/connection.h"
#include "server/workers.h"

namespace dravo::server {

// How long a websocket's write may stay blocked: a peer that stopped reading is ended.
constexpr auto kWriteTimeout = std::chrono::seconds(10);

// The one loop under every connection that waits: it accepts new connections and holds them, and
// kept-alive ones between requests, in one epoll set without a thread each. A connection that
// sends is served for as long as it has work by the thread that took its event: a few pollers
// wait on that set themselves and serve what comes, and a new poller starts whenever the last
// free one takes a request, so that one always waits (while all may run long requests, the
// loop's thread hands what waits to the pool). Under load a request then costs no hand-over
// between threads. A silent connection ends at its deadline. Websockets wait in the loop's own
// set (router::SocketLoop): their reads on a pool thread when bytes come, their queued writes
// drained by the loop's thread without blocking.
class Loop final : public router::SocketLoop {
 public:
  Loop(Shared& shared, Poco::Net::ServerSocket listener, int threads)
      : shared_(shared),
        listener_(std::move(listener)),
        pool_(2, std::max(threads, 2), shared.limits.idle_thread),
        max_pollers_(std::min(std::max(threads, 2), std::max(8, 2 * static_cast<int>(std::thread::hardware_concurrency())))) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    conn_ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    halt_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (ep_ < 0 || conn_ep_ < 0 || wake_ < 0 || halt_ < 0) throw std::runtime_error("epoll: " + std::string(std::strerror(errno)));
    listener_.setBlocking(false);
    AddFd(ep_, wake_);
    AddFd(ep_, listener_.impl()->sockfd());
    // Never read: once written, every poller's wait returns at once.
    AddFd(conn_ep_, halt_);
  }
  ~Loop() {
    Stop();
    if (spare_ >= 0) ::close(spare_);
    ::close(halt_);
    ::close(wake_);
    ::close(conn_ep_);
    ::close(ep_);
  }

  void Start() {
    thread_ = std::thread([this] { Run(); });
    for (int i = 0; i < kPollersAtStart; ++i) SpawnPoller();
  }

  // Ends the loop and every connection waiting in it; waits for the requests being served.
  void Stop() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    halted_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(halt_, &one, sizeof one);
    Wake();
    if (thread_.joinable()) thread_.join();
    {
      // The pollers end once the requests they serve end (the book has shut every connection).
      std::unique_lock<std::mutex> lk(pollers_mu_);
      pollers_done_.wait(lk, [this] { return pollers_ == 0; });
    }
    std::unordered_map<int, Parked> left;
    {
      std::lock_guard<std::mutex> lk(mu_);
      left.swap(parked_);
      deadlines_.clear();
    }
    left.clear();
    // Websockets end with the server: a read in progress returns at once.
    std::unordered_map<int, Watched> watched;
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (const auto& entry : watched_) ::shutdown(entry.first, SHUT_RDWR);
    }
    pool_.JoinAll();
    {
      std::lock_guard<std::mutex> lk(mu_);
      watched.swap(watched_);
      reads_done_.clear();
      flushes_.clear();
    }
    for (auto& entry : watched) entry.second.watcher->Ended();
  }

  bool Watch(int fd, std::shared_ptr<Watcher> watcher) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopped_) return false;
    Watched& entry = watched_[fd];
    entry = Watched();
    entry.watcher = std::move(watcher);
    // It leaves the connections' set, where it stayed disarmed since its last request.
    ::epoll_ctl(conn_ep_, EPOLL_CTL_DEL, fd, nullptr);
    if (!Arm(ep_, fd, EPOLLIN | EPOLLRDHUP, true)) {
      watched_.erase(fd);
      return false;
    }
    return true;
  }

  // A websocket asks once until the loop has written for it: a burst of frames to many sockets
  // (a presence notice to all) costs one wake of the loop, not one per socket and frame.
  void Flush(int fd) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopped_) return;
      auto it = watched_.find(fd);
      if (it == watched_.end() || it->second.flush_asked) return;
      it->second.flush_asked = true;
      flushes_.push_back(fd);
      if (!WakeLocked()) return;
    }
    Wake();
  }

  int Port() const { return listener_.address().port(); }
  int BusyThreads() const {
    std::lock_guard<std::mutex> lk(pollers_mu_);
    return pool_.Busy() + pollers_ - free_pollers_.load();
  }

  // Holds the connection until it sends (then it is served again) or `deadline` passes. `fresh`:
  // a head is awaited (nothing sent yet, or only part of a head), answered 408 at the deadline.
  void Park(std::unique_ptr<Link> link, Clock::time_point deadline, bool fresh) {
    const int fd = link->fd();
    const Link* const mine = link.get();
    const bool added = link->in_set;
    link->in_set = true;
    bool earliest;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopped_) return;  // the link ends with its connection
      earliest = deadlines_.empty() || deadline < deadlines_.begin()->first;
      deadlines_.emplace(deadline, fd);
      parked_[fd] = Parked{std::move(link), deadline, fresh};
    }
    // Armed once it is in the set of parked connections, so that its event finds it there; out
    // of the lock, which the loop takes for every event. A connection stays in the epoll set
    // between its waits (disarmed while it is served), so one call re-arms it.
    if (!Arm(conn_ep_, fd, EPOLLIN | EPOLLRDHUP, !added)) {
      std::unique_ptr<Link> gone;
      std::lock_guard<std::mutex> lk(mu_);
      if (auto it = parked_.find(fd); it != parked_.end() && it->second.link.get() == mine) {
        deadlines_.erase({it->second.deadline, fd});
        gone = std::move(it->second.link);
        parked_.erase(it);
      }
      return;  // the connection ends
    }
    if (earliest && std::this_thread::get_id() != thread_.get_id()) Wake();
  }

  // Arms `fd` for one event of `events`: added to the epoll set when `add`, else re-armed; either
  // way round when the first guess about its membership was wrong.
  static bool Arm(int ep, int fd, std::uint32_t events, bool add) {
    epoll_event ev{};
    ev.events = events | EPOLLONESHOT;
    ev.data.fd = fd;
    if (::epoll_ctl(ep, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) == 0) return true;
    if (errno != (add ? EEXIST : ENOENT)) return false;
    return ::epoll_ctl(ep, add ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  // Serves the connection on a pool thread; it is parked again when it waits for more.
  void Dispatch(std::unique_ptr<Link> link) {
    auto* task = new Task(*this, std::move(link));
    if (!pool_.Start(task)) delete task;  // no thread: the connection ends
  }

 private:
  struct Parked {
    std::unique_ptr<Link> link;
    Clock::time_point deadline;
    bool fresh = false;
  };

  // A websocket in the loop.
  struct Watched {
    std::shared_ptr<Watcher> watcher;
    bool reading = false;  // a Readable() call runs
    bool blocked = false;  // its bytes wait for the socket to take them
    bool ending = false;   // ends once the running read returns
    bool flush_asked = false;  // in flushes_
    std::optional<Clock::time_point> deadline;  // of a blocked write
  };

  class ReadTask final : public Poco::Runnable {
   public:
    ReadTask(Loop& loop, int fd, std::shared_ptr<Watcher> w) : loop_(loop), fd_(fd), watcher_(std::move(w)) {}
    void run() override {
      std::unique_ptr<ReadTask> self(this);
      bool more = false;
      try {
        more = watcher_->Readable();
      } catch (...) {
        more = false;
      }
      watcher_.reset();
      loop_.ReadDone(fd_, more);
    }

   private:
    Loop& loop_;
    const int fd_;
    std::shared_ptr<Watcher> watcher_;
  };

  void ReadDone(int fd, bool more) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopped_) return;
      reads_done_.emplace_back(fd, more);
      if (!WakeLocked()) return;
    }
    Wake();
  }

  // Under mu_: whether the caller must wake the loop for what it just queued; false when a wake
  // is already on its way (the loop takes every queued item once it comes).
  bool WakeLocked() {
    if (settle_asked_) return false;
    settle_asked_ = true;
    return true;
  }

  // The loop's thread: an event on a websocket.
  void OnWatched(int fd, std::uint32_t e) {
    std::shared_ptr<Watcher> w;
    bool write = false, read = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = watched_.find(fd);
      if (it == watched_.end() || it->second.ending) return;
      Watched& x = it->second;
      if ((e & EPOLLOUT) || ((e & (EPOLLHUP | EPOLLERR)) && x.blocked)) {
        x.blocked = false;
        write = true;
      }
      if ((e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && !x.reading) {
        x.reading = true;
        read = true;
      }
      w = x.watcher;
    }
    if (write && !Write(fd, w)) return;
    if (read) Read(fd, std::move(w));
    Rearm(fd);
  }

  void Read(int fd, std::shared_ptr<Watcher> w) {
    auto* task = new ReadTask(*this, fd, std::move(w));
    if (!pool_.Start(task)) {
      delete task;
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (auto it = watched_.find(fd); it != watched_.end()) it->second.reading = false;
      }
      End(fd);
    }
  }

  // Lets the watcher write; false when the watch ended. `changed`: whether it now waits for room
  // to write where it did not, or the other way round (only then must it be re-armed).
  bool Write(int fd, const std::shared_ptr<Watcher>& w, bool* changed = nullptr) {
    Watcher::Write r = Watcher::Write::kEnd;
    try {
      r = w->Writable();
    } catch (...) {
    }
    if (r == Watcher::Write::kEnd) {
      End(fd);
      return false;
    }
    std::lock_guard<std::mutex> lk(mu_);
    auto it = watched_.find(fd);
    if (it == watched_.end()) return false;
    Watched& x = it->second;
    const bool was = x.blocked;
    x.blocked = r == Watcher::Write::kBlocked;
    if (changed) *changed = was != x.blocked;
    // The timeout runs from the last time the socket took bytes (a blocked write is tried again
    // only once it may go on): a peer that reads, however far behind, is kept.
    if (x.deadline) {
      deadlines_.erase({*x.deadline, fd});
      x.deadline.reset();
    }
    if (x.blocked) {
      x.deadline = Clock::now() + kWriteTimeout;
      deadlines_.emplace(*x.deadline, fd);
    }
    return true;
  }

  // Waits again for what the websocket needs: bytes to read unless a read runs, room to write
  // while its bytes wait.
  void Rearm(int fd) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = watched_.find(fd);
    if (it == watched_.end() || it->second.ending) return;
    const Watched& x = it->second;
    // Armed with no interest, a hang-up would still be reported again and again: a socket whose
    // read runs and that has nothing to write stays disarmed until the read returns.
    if (x.reading && !x.blocked) return;
    epoll_event ev{};
    ev.events = EPOLLONESHOT | (x.reading ? 0u : (EPOLLIN | EPOLLRDHUP)) | (x.blocked ? EPOLLOUT : 0u);
    ev.data.fd = fd;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
  }

  // Ends a watch; with a read running, once it returns (the socket is shut so that it does).
  void End(int fd) {
    std::shared_ptr<Watcher> w;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = watched_.find(fd);
      if (it == watched_.end()) return;
      Watched& x = it->second;
      if (x.deadline) {
        deadlines_.erase({*x.deadline, fd});
        x.deadline.reset();
      }
      ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
      if (x.reading) {
        x.ending = true;
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      w = std::move(x.watcher);
      watched_.erase(it);
    }
    w->Ended();
  }

  // The loop's thread: reads that returned, and writes asked for.
  void Settle() {
    std::vector<std::pair<int, bool>> done;
    std::vector<int> flush;
    {
      std::lock_guard<std::mutex> lk(mu_);
      done.swap(reads_done_);
      flush.swap(flushes_);
      settle_asked_ = false;
    }
    for (auto [fd, more] : done) {
      bool end;
      {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = watched_.find(fd);
        if (it == watched_.end()) continue;
        it->second.reading = false;
        end = !more || it->second.ending;
      }
      if (end) {
        End(fd);
      } else {
        Rearm(fd);
      }
    }
    for (int fd : flush) {
      std::shared_ptr<Watcher> w;
      {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = watched_.find(fd);
        if (it == watched_.end()) continue;
        it->second.flush_asked = false;
        // A blocked write goes on when the socket takes more.
        if (it->second.blocked || it->second.ending) continue;
        w = it->second.watcher;
      }
      // A write that leaves the socket's wait as it was needs no system call.
      bool changed = false;
      if (Write(fd, w, &changed) && changed) Rearm(fd);
    }
  }

  class Task final : public Poco::Runnable {
   public:
    Task(Loop& loop, std::unique_ptr<Link> link) : loop_(loop), link_(std::move(link)) {}
    void run() override {
      std::unique_ptr<Task> self(this);
      loop_.Serve(std::move(link_));
    }

   private:
    Loop& loop_;
    std::unique_ptr<Link> link_;
  };

  static void AddFd(int ep, int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) throw std::runtime_error("epoll: " + std::string(std::strerror(errno)));
  }

  // A parked connection whose event came, with what it sent read without blocking: taken out of
  // the parked set when a head is in, to be served. nullptr when it is not there, when its peer
  // ended with nothing sent (it then ends here, unserved), or when only part of a head is in: it
  // then waits again, its deadline counted from the head's first byte, and holds no thread.
  std::unique_ptr<Link> Ready(int fd) {
    auto p = Unpark(fd);
    if (!p) return nullptr;
    switch (p->link->watch->Gather()) {
      case HeadWatch::Gathered::kHead:
        return std::move(p->link);
      case HeadWatch::Gathered::kEnd:
        return nullptr;
      case HeadWatch::Gathered::kPart:
        break;
    }
    Rest(std::move(p->link), p->deadline, p->fresh);
    return nullptr;
  }

  // Parks a connection that waits: for the rest of a head begun (by its first byte's deadline),
  // else for its next request (by `deadline`).
  void Rest(std::unique_ptr<Link> link, Clock::time_point deadline, bool fresh) {
    if (link->watch->Started()) {
      deadline = link->watch->since() + shared_.limits.head_timeout;
      fresh = true;
    }
    Park(std::move(link), deadline, fresh);
  }

  // Serves a connection on this thread until it waits again (parked) or ends.
  void Serve(std::unique_ptr<Link> link) {
    try {
      if (!ServeConnection(*link)) return;
    } catch (...) {
      return;
    }
    Rest(std::move(link), Clock::now() + shared_.limits.keep_alive, false);
  }

  // False when no poller could start (as many run as may).
  bool SpawnPoller() {
    std::lock_guard<std::mutex> lk(pollers_mu_);
    if (pollers_ >= max_pollers_ || halted_) return false;
    // Counted free before it runs: it may take an event at once, and the count must be there
    // for it to take (else it would not see itself as the last free one).
    ++pollers_;
    ++free_pollers_;
    try {
      std::thread([this] { Poll(); }).detach();
    } catch (const std::system_error&) {
      --pollers_;
      --free_pollers_;
      return false;
    }
    return true;
  }

  // A poller: waits for a parked connection's event and serves it. One event at a time, so that
  // no ready connection waits behind the one being served.
  void Poll() {
    for (;;) {
      epoll_event ev{};
      const int n = ::epoll_wait(conn_ep_, &ev, 1, static_cast<int>(shared_.limits.idle_thread.count()));
      if (halted_ || (n < 0 && errno != EINTR)) break;
      if (n == 0) {
        if (Retire()) return;
        continue;
      }
      if (n < 0 || ev.data.fd == halt_) continue;
      taken_.fetch_add(1, std::memory_order_relaxed);
      auto link = Ready(ev.data.fd);
      if (!link) continue;
      // Another poller waits while this one serves; when none may start, the loop's thread hands
      // what comes to the pool until one is free again.
      if (free_pollers_.fetch_sub(1) <= 1) {
        pressed_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        if (!SpawnPoller()) Wake();
      }
      Serve(std::move(link));
      // Pollers a burst started end when many wait idle again and none was short for a while:
      // under a light load after it the waits would take turns, and none would stay idle long
      // enough to end.
      if (++free_pollers_ > kSparePollers &&
          Clock::now() - Clock::time_point(Clock::duration(pressed_.load(std::memory_order_relaxed))) >
              shared_.limits.idle_thread &&
          Retire())
        return;
    }
    // The last touch of the loop: Stop may return once the count is down.
    std::lock_guard<std::mutex> lk(pollers_mu_);
    --free_pollers_;
    if (--pollers_ == 0) pollers_done_.notify_all();
  }

  // Ends the calling poller (free) when more than the first ones run; true when it did. Its
  // last touch of the loop.
  bool Retire() {
    std::lock_guard<std::mutex> lk(pollers_mu_);
    if (pollers_ <= kPollersAtStart) return false;
    --free_pollers_;
    --pollers_;
    return true;
  }

  bool parked_empty() {
    std::lock_guard<std::mutex> lk(mu_);
    return parked_.empty();
  }

  // The loop's thread, while no poller is free: what is ready goes to the pool.
  void HandOver() {
    epoll_event events[64];
    const int n = ::epoll_wait(conn_ep_, events, 64, 0);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == halt_) continue;
      if (auto link = Ready(events[i].data.fd)) Dispatch(std::move(link));
    }
  }

  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }

  // Takes a parked connection out of the set; nullptr when it is not there.
  std::optional<Parked> Unpark(int fd) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = parked_.find(fd);
    if (it == parked_.end()) return std::nullopt;
    Parked p = std::move(it->second);
    parked_.erase(it);
    deadlines_.erase({p.deadline, fd});
    // Its one-shot event disarmed it; it stays in the epoll set for its next wait.
    return p;
  }

  void Run() {
    std::vector<epoll_event> events(256);
    for (;;) {
      int timeout = -1;
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (stopped_) return;
        if (!deadlines_.empty()) {
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlines_.begin()->first - Clock::now()).count();
          timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
        }
      }
      // Tasks that wait for a thread are looked at again soon, and so are connections while every
      // poller serves one.
      // While every poller serves, and whenever no poller took a connection since the last look
      // (a safety net: no ready connection waits on a poller that does not come), what is ready
      // goes to the pool. Looked at again soon: every kPatience while no poller is free, every
      // kSweep while connections are parked.
      const bool none_free = free_pollers_.load() <= 0;
      const auto taken = taken_.load(std::memory_order_relaxed);
      if (none_free || taken == taken_seen_) HandOver();
      taken_seen_ = taken;
      auto grow = pool_.Grow().count();
      const auto cap = [&grow](std::chrono::milliseconds at_most) {
        grow = grow < 0 ? at_most.count() : std::min<long long>(grow, at_most.count());
      };
      if (none_free) cap(Workers::kPatience);
      if (!parked_empty()) cap(kSweep);
      if (grow >= 0 && (timeout < 0 || grow < timeout)) timeout = static_cast<int>(grow);
      const int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), timeout);
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_) {
          std::uint64_t count;
          [[maybe_unused]] const ssize_t r = ::read(wake_, &count, sizeof count);
          Settle();
        } else if (fd == listener_.impl()->sockfd()) {
          Accept();
        } else {
          OnWatched(fd, events[i].events);
        }
      }
      Expire();
    }
  }

  // Connections past their deadline: one whose head is awaited is answered 408 (here: the reply
  // is small and the first the socket is given, so it cannot block), a kept-alive one closed.
  void Expire() {
    std::vector<Parked> due;
    std::vector<int> stuck;  // websockets whose write stayed blocked
    {
      std::lock_guard<std::mutex> lk(mu_);
      const auto now = Clock::now();
      while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        const int fd = deadlines_.begin()->second;
        deadlines_.erase(deadlines_.begin());
        auto it = parked_.find(fd);
        if (it == parked_.end()) {
          if (auto w = watched_.find(fd); w != watched_.end() && w->second.deadline) {
            w->second.deadline.reset();
            stuck.push_back(fd);
          }
          continue;
        }
        due.push_back(std::move(it->second));
        parked_.erase(it);
        // Out of the epoll set before it is served or closed: no event may come for it now.
        ::epoll_ctl(conn_ep_, EPOLL_CTL_DEL, fd, nullptr);
        due.back().link->in_set = false;
      }
    }
    for (Parked& p : due)
      if (p.fresh) ::send(p.link->fd(), TimeoutReply().data(), TimeoutReply().size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    for (int fd : stuck) End(fd);
  }

  static const std::string& TimeoutReply() {
    static const std::string reply = [] {
      Poco::Net::HTTPResponse r(Poco::Net::HTTPMessage::HTTP_1_1, Poco::Net::HTTPResponse::HTTP_REQUEST_TIMEOUT);
      r.setContentLength(0);
      r.setKeepAlive(false);
      std::ostringstream out;
      r.write(out);
      return out.str();
    }();
    return reply;
  }

  void Accept() {
    for (;;) {
      const int fd = ::accept4(listener_.impl()->sockfd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors: the connection waiting first is taken with the one kept spare and
        // closed, so that the listening socket does not stay ready while nothing can be done.
        if ((errno == EMFILE || errno == ENFILE) && spare_ >= 0) {
          ::close(spare_);
          const int shed = ::accept4(listener_.impl()->sockfd(), nullptr, nullptr, SOCK_CLOEXEC);
          if (shed >= 0) ::close(shed);
          spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          continue;
        }
        return;  // EAGAIN: all taken
      }
      Poco::Net::StreamSocket socket(new Poco::Net::StreamSocketImpl(fd));
      std::string address;
      try {
        address = socket.peerAddress().host().toString();
        socket.setNoDelay(true);
      } catch (const Poco::Exception&) {
        continue;  // gone already
      }
      auto peer = shared_.book.Admit(address);
      if (!peer) continue;
      Park(std::make_unique<Link>(shared_, socket, std::move(*peer), this), Clock::now() + shared_.limits.head_timeout,
           true);
    }
  }

  Shared& shared_;
  Poco::Net::ServerSocket listener_;
  Workers pool_;
  int ep_ = -1, wake_ = -1, spare_ = -1;
  // The parked connections' set, waited on by the pollers; `halt_` ends their waits.
  int conn_ep_ = -1, halt_ = -1;
  static constexpr int kPollersAtStart = 2;
  static constexpr int kSparePollers = 4;  // free pollers beyond which one that comes free ends
  const int max_pollers_;
  std::atomic<bool> halted_{false};
  mutable std::mutex pollers_mu_;
  std::condition_variable pollers_done_;
  int pollers_ = 0;                     // guarded by pollers_mu_
  std::atomic<int> free_pollers_{0};    // pollers waiting for an event
  std::atomic<std::uint64_t> taken_{0};  // events the pollers took
  std::atomic<Clock::rep> pressed_{0};     // when the last free poller last took an event
  std::uint64_t taken_seen_ = 0;         // the loop's thread's last look at taken_
  static constexpr std::chrono::milliseconds kSweep{100};
  std::thread thread_;
  std::mutex mu_;
  bool stopped_ = false;
  std::unordered_map<int, Parked> parked_;
  std::set<std::pair<Clock::time_point, int>> deadlines_;  // parked connections, blocked websocket writes
  std::unordered_map<int, Watched> watched_;
  std::vector<std::pair<int, bool>> reads_done_;  // websocket reads that returned, and whether to go on
  std::vector<int> flushes_;                     // websockets with frames queued
  bool settle_asked_ = false;                    // the loop was woken for the two lists above
};

}  // namespace dravo::server
