#include "server/loop.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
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
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Runnable.h>

#include "router/socket_loop.h"
#include "server/connection.h"
#include "server/exchange.h"
#include "server/hangup.h"
#include "server/workers.h"

namespace dravo::server {
namespace {

// How long a websocket's write may stay blocked: a peer that stopped reading is ended.
constexpr auto kWriteTimeout = std::chrono::seconds(10);

}  // namespace

class Loop::Impl final : public router::SocketLoop {
 public:
  Impl(Shared& shared, Poco::Net::ServerSocket listener, int threads)
      : shared_(shared),
        listener_(std::move(listener)),
        pool_(2, std::max(threads, 2), shared.limits.idle_thread) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    halt_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (ep_ < 0 || wake_ < 0 || halt_ < 0) throw std::runtime_error("epoll: " + std::string(std::strerror(errno)));
    listener_.setBlocking(false);
    AddFd(ep_, wake_);
    AddFd(ep_, listener_.impl()->sockfd());
    const int count = std::clamp(Cores(), 2, 64);
    for (int i = 0; i < count; ++i) {
      auto shelf = std::make_unique<Shelf>();
      shelf->ep = ::epoll_create1(EPOLL_CLOEXEC);
      shelf->bell = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (shelf->ep < 0 || shelf->bell < 0) throw std::runtime_error("epoll: " + std::string(std::strerror(errno)));
      AddFd(shelf->ep, shelf->bell);
      // Never read: once written, every owner's wait returns at once.
      AddFd(shelf->ep, halt_);
      shelves_.push_back(std::move(shelf));
    }
  }
  ~Impl() {
    Stop();
    if (spare_ >= 0) ::close(spare_);
    ::close(halt_);
    ::close(wake_);
    ::close(ep_);
  }

  void Start() {
    for (auto& shelf : shelves_) StartOwner(*shelf);
    thread_ = std::thread([this] { Run(); });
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
    // Websockets end with the server: a read in progress returns at once.
    std::unordered_map<int, Watched> watched;
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (const auto& entry : watched_) ::shutdown(entry.first, SHUT_RDWR);
    }
    // The owners end at the halt, the requests being served end with their connections (the
    // book has shut every one).
    pool_.JoinAll();
    for (auto& shelf : shelves_) {
      std::unordered_map<int, Held> left;
      {
        std::lock_guard<std::mutex> lk(shelf->mu);
        left.swap(shelf->held);
        shelf->deadlines.clear();
        shelf->ready.clear();
      }
      left.clear();
      ::close(shelf->bell);
      ::close(shelf->ep);
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      watched.swap(watched_);
      reads_done_.clear();
      flushes_.clear();
      deadlines_.clear();
    }
    for (auto& entry : watched) entry.second.watcher->Ended();
  }

  bool Watch(int fd, std::shared_ptr<Watcher> watcher) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopped_) return false;
    Watched& entry = watched_[fd];
    entry = Watched();
    entry.hangup = dynamic_cast<HangupWatcher*>(watcher.get());
    entry.watcher = std::move(watcher);
    // It leaves its shelf once the request that made it a websocket ends (the connection ends
    // there); until then an event on the shelf finds it served and waits for that.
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
  // Threads that serve a request or a websocket's read now: the owners waiting on their shelves
  // are not among them.
  int BusyThreads() const { return std::max(0, pool_.Busy() - waiting_owners_.load()); }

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

 private:
  // A connection on a shelf.
  struct Held {
    std::unique_ptr<Link> link;
    Clock::time_point deadline;
    bool fresh = false;  // a head is awaited: answered 408 at the deadline
    bool busy = false;   // a thread serves it; nobody else touches the link
    bool again = false;  // an event came for it while it was served
    bool ended = false;  // an event told of the peer's end (its last bytes may have come with it)
    // Its entry in the shelf's deadlines, at or before `deadline`: an entry that comes due
    // early is put back at the deadline, so that a request costs no change of the set.
    std::optional<Clock::time_point> entry;
  };

  // An epoll set of connections and the deadlines of those that wait, with one owner at a time.
  struct Shelf {
    int ep = -1;
    int bell = -1;  // wakes the owner for a deadline before its wait ends
    std::mutex mu;  // guards what follows; taken by the owner a few times per request, rarely by others
    std::unordered_map<int, Held> held;
    std::set<std::pair<Clock::time_point, int>> deadlines;
    // Connections whose event one wait took beside the one its owner serves: whoever owns the
    // shelf serves them, in order, before it waits again (an owner whose term ended meanwhile
    // leaves them to the next).
    std::deque<int> ready;
    unsigned gen = 0;    // the owner's term
    bool owned = false;  // a task runs (or is on its way) as the owner of term `gen`
    bool waiting = false;  // the owner sleeps until `wakes_at`
    Clock::time_point wakes_at = Clock::time_point::max();
    std::atomic<Clock::rep> busy_since{0};  // since when the owner serves (0: it does not)
    std::atomic<Clock::rep> first_due{Clock::time_point::max().time_since_epoch().count()};
    std::atomic<bool> orphan{false};  // no owner could start: the loop tries again
  };

  // A websocket in the loop.
  struct Watched {
    std::shared_ptr<Watcher> watcher;
    HangupWatcher* hangup = nullptr;  // the watcher, when it hears of hang-ups
    bool hung = false;                // it heard of one
    bool reading = false;  // a Readable() call runs
    bool blocked = false;  // its bytes wait for the socket to take them
    bool ending = false;   // ends once the running read returns
    bool flush_asked = false;  // in flushes_
    std::optional<Clock::time_point> deadline;  // of a blocked write
  };

  class ReadTask final : public Poco::Runnable {
   public:
    ReadTask(Impl& loop, int fd, std::shared_ptr<Watcher> w) : loop_(loop), fd_(fd), watcher_(std::move(w)) {}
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
    Impl& loop_;
    const int fd_;
    std::shared_ptr<Watcher> watcher_;
  };

  class OwnTask final : public Poco::Runnable {
   public:
    OwnTask(Impl& loop, Shelf& shelf, unsigned gen) : loop_(loop), shelf_(shelf), gen_(gen) {}
    void run() override {
      std::unique_ptr<OwnTask> self(this);
      loop_.Own(shelf_, gen_);
    }

   private:
    Impl& loop_;
    Shelf& shelf_;
    const unsigned gen_;
  };

  static Clock::rep Ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

  // The cores this process may run on (a container or taskset may give it fewer than the machine's).
  static int Cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    return static_cast<int>(std::thread::hardware_concurrency());
  }

  // Under the shelf's lock: the earliest entry is published for the owner's cheap check.
  static void Published(Shelf& s) {
    s.first_due.store(s.deadlines.empty() ? Ticks(Clock::time_point::max()) : Ticks(s.deadlines.begin()->first),
                      std::memory_order_relaxed);
  }

  // Under the shelf's lock: an entry for `fd` at `when`; true when the owner sleeps past it and
  // must be woken.
  static bool Enter(Shelf& s, Held& h, int fd, Clock::time_point when) {
    h.entry = when;
    s.deadlines.emplace(when, fd);
    Published(s);
    return s.waiting && when < s.wakes_at;
  }

  static void Ring(Shelf& s) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(s.bell, &one, sizeof one);
  }

  // A new owner for the shelf: a task of the pool, which takes it from a waiting thread or starts
  // one. Where none can start, the loop tries again on its next pass.
  void StartOwner(Shelf& s) {
    unsigned gen;
    {
      std::lock_guard<std::mutex> lk(s.mu);
      if (s.owned) return;
      gen = ++s.gen;
      s.owned = true;
    }
    auto* task = new OwnTask(*this, s, gen);
    if (pool_.Start(task)) {
      s.orphan.store(false, std::memory_order_relaxed);
      return;
    }
    delete task;
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.gen == gen) s.owned = false;
    s.orphan.store(true, std::memory_order_relaxed);
  }

  // The owner of term `gen`: waits for the shelf's events and serves them, one at a time (the
  // events one wait took beside the first wait in the shelf's ready list for whoever owns it
  // next), until the halt or until another took the shelf over while it served.
  void Own(Shelf& s, unsigned gen) {
    epoll_event events[kEventsAtOnce];
    for (;;) {
      if (halted_) return;
      int fd = -1;
      int timeout = -1;
      {
        std::lock_guard<std::mutex> lk(s.mu);
        if (s.gen != gen) return;
        if (!s.ready.empty()) {
          fd = s.ready.front();
          s.ready.pop_front();
        } else {
          s.wakes_at = s.deadlines.empty() ? Clock::time_point::max() : s.deadlines.begin()->first;
          s.waiting = true;
          if (!s.deadlines.empty()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(s.wakes_at - Clock::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
          }
        }
      }
      if (fd < 0) {
        ++waiting_owners_;
        const int n = ::epoll_wait(s.ep, events, kEventsAtOnce, timeout);
        --waiting_owners_;
        bool rang = false;
        {
          std::lock_guard<std::mutex> lk(s.mu);
          s.waiting = false;
          for (int i = 0; i < n; ++i) {
            const int got = events[i].data.fd;
            if (got == halt_) continue;
            if (got == s.bell) {
              rang = true;
              continue;
            }
            if (events[i].events & (EPOLLRDHUP | EPOLLHUP)) {
              auto it = s.held.find(got);
              if (it != s.held.end()) it->second.ended = true;
            }
            if (fd < 0) {
              fd = got;
            } else {
              s.ready.push_back(got);
            }
          }
        }
        if (halted_ || (n < 0 && errno != EINTR)) return;
        if (rang) {
          std::uint64_t count;
          [[maybe_unused]] const ssize_t r = ::read(s.bell, &count, sizeof count);
        }
      }
      if (Clock::now().time_since_epoch().count() >= s.first_due.load(std::memory_order_relaxed)) Expire(s);
      if (fd < 0) continue;
      Clock::rep since = Ticks(Clock::now());
      s.busy_since.store(since, std::memory_order_relaxed);
      if (busy_shelves_.fetch_add(1) == 0 && monitor_asleep_.exchange(false)) Wake();
      Serve(s, fd);
      // Unless the shelf was taken over meanwhile: its new owner's mark stays.
      s.busy_since.compare_exchange_strong(since, 0, std::memory_order_relaxed);
      busy_shelves_.fetch_sub(1);
    }
  }

  // Serves the connection `fd` of the shelf that an event came for, on this thread, until it
  // waits again (it stays on the shelf) or ends (it leaves).
  void Serve(Shelf& s, int fd) {
    Link* link;
    bool ended;
    {
      std::lock_guard<std::mutex> lk(s.mu);
      auto it = s.held.find(fd);
      if (it == s.held.end()) return;
      Held& h = it->second;
      if (h.busy) {
        h.again = true;  // its server looks again before it lets go
        return;
      }
      h.busy = true;
      link = h.link.get();
      ended = h.ended;
    }
    // The sets are edge-triggered: an end that came with the last bytes comes in no event of its
    // own, so the connection reads on past them instead of waiting for one.
    if (ended) link->watch->PeerEnded();
    bool served = false;
    for (;;) {
      HeadWatch::Gathered got;
      try {
        got = link->watch->Gather();
      } catch (...) {
        got = HeadWatch::Gathered::kEnd;
      }
      if (got == HeadWatch::Gathered::kHead) {
        bool waits;
        try {
          waits = ServeConnection(*link);
        } catch (...) {
          waits = false;  // whatever escaped the connection's own handling ends it
        }
        if (!waits) return Drop(s, fd, link);
        served = true;
      } else if (got == HeadWatch::Gathered::kEnd) {
        return Drop(s, fd, link);
      }
      // It waits: for the rest of a head begun (by its first byte's deadline), else for its next
      // request after one served, else as it waited before.
      bool ring = false;
      {
        std::lock_guard<std::mutex> lk(s.mu);
        auto it = s.held.find(fd);
        if (it == s.held.end()) return;
        Held& h = it->second;
        if (h.again) {
          h.again = false;
          continue;  // what came meanwhile is read before the connection is let go
        }
        if (link->watch->Started()) {
          h.deadline = link->watch->since() + shared_.limits.head_timeout;
          h.fresh = true;
        } else if (served) {
          h.deadline = Clock::now() + shared_.limits.keep_alive;
          h.fresh = false;
        }
        h.busy = false;
        if (!h.entry || *h.entry > h.deadline) {
          if (h.entry) s.deadlines.erase({*h.entry, fd});
          ring = Enter(s, h, fd, h.deadline);
        }
      }
      if (ring) Ring(s);
      return;
    }
  }

  // The connection leaves its shelf and ends (a websocket it became lives on without it). Its
  // descriptor is still open here, so that the number names this connection alone.
  void Drop(Shelf& s, int fd, const Link* link) {
    std::unique_ptr<Link> gone;
    {
      std::lock_guard<std::mutex> lk(s.mu);
      auto it = s.held.find(fd);
      if (it == s.held.end() || it->second.link.get() != link) return;
      if (it->second.entry) s.deadlines.erase({*it->second.entry, fd});
      Published(s);
      gone = std::move(it->second.link);
      s.held.erase(it);
      ::epoll_ctl(s.ep, EPOLL_CTL_DEL, fd, nullptr);
    }
  }

  // The shelf's connections past their deadline: one whose head is awaited is answered 408 (the
  // reply is small and the first the socket is given, so it cannot block), a kept-alive one
  // closed. One being served has its deadline set again when it waits.
  void Expire(Shelf& s) {
    std::vector<std::pair<std::unique_ptr<Link>, bool>> due;
    {
      std::lock_guard<std::mutex> lk(s.mu);
      const auto now = Clock::now();
      while (!s.deadlines.empty() && s.deadlines.begin()->first <= now) {
        const int fd = s.deadlines.begin()->second;
        s.deadlines.erase(s.deadlines.begin());
        auto it = s.held.find(fd);
        if (it == s.held.end()) continue;
        Held& h = it->second;
        h.entry.reset();
        if (h.busy) continue;
        // Bytes that came before the deadline and wait for this thread (it served another
        // connection meanwhile) are a request, not silence: its event serves it.
        int pending = 0;
        if (h.deadline <= now && ::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0)
          h.deadline = now + shared_.limits.head_timeout;
        if (h.deadline > now) {
          h.entry = h.deadline;
          s.deadlines.emplace(h.deadline, fd);
          continue;
        }
        ::epoll_ctl(s.ep, EPOLL_CTL_DEL, fd, nullptr);
        due.emplace_back(std::move(h.link), h.fresh);
        s.held.erase(it);
      }
      Published(s);
    }
    for (auto& [link, fresh] : due)
      if (fresh) ::send(link->fd(), TimeoutReply().data(), TimeoutReply().size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }

  // The loop's thread: shelves whose owner has served one request for longer than kPatience get
  // a new owner, and so do shelves left without one. How long until the next look is due (-1:
  // no owner serves).
  long long Oversee() {
    long long next = -1;
    const auto soonest = [&next](long long ms) { next = next < 0 ? ms : std::min(next, ms); };
    const auto now = Clock::now();
    for (auto& shelf : shelves_) {
      Shelf& s = *shelf;
      const Clock::rep since = s.busy_since.load(std::memory_order_relaxed);
      if (since != 0) {
        const auto served = now - Clock::time_point(Clock::duration(since));
        if (served < Workers::kPatience) {
          soonest(std::max<long long>(1, std::chrono::ceil<std::chrono::milliseconds>(Workers::kPatience - served).count()));
        } else {
          bool take = false;
          {
            std::lock_guard<std::mutex> lk(s.mu);
            if (s.owned && s.busy_since.load(std::memory_order_relaxed) == since) {
              // The serving owner finds at its request's end that its term is over.
              ++s.gen;
              s.owned = false;
              s.busy_since.store(0, std::memory_order_relaxed);
              take = true;
            }
          }
          if (take) StartOwner(s);
        }
      }
      if (s.orphan.load(std::memory_order_relaxed)) {
        StartOwner(s);
        soonest(Workers::kPatience.count());
      }
    }
    return next;
  }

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
    HangupWatcher* hungup = nullptr;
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
        // Told before its read is queued, which may wait behind a burst of others.
        if ((e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && x.hangup && !x.hung) {
          x.hung = true;
          hungup = x.hangup;
        }
      }
      w = x.watcher;
    }
    if (write && !Write(fd, w)) return;
    if (hungup) {
      try {
        hungup->HungUp();  // `w` holds it
      } catch (...) {
        // the read finds the end all the same
      }
    }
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

  static void AddFd(int ep, int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) throw std::runtime_error("epoll: " + std::string(std::strerror(errno)));
  }

  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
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
      const auto cap = [&timeout](long long at_most) {
        if (at_most >= 0 && (timeout < 0 || at_most < timeout)) timeout = static_cast<int>(at_most);
      };
      // Tasks that wait for a thread are looked at again soon, and so are the shelves while an
      // owner serves: once none does, the loop sleeps until an owner begins to serve and wakes
      // it (only the first of a run of busy owners does), or kSweep at most.
      cap(pool_.Grow().count());
      long long look = Oversee();
      if (look < 0) {
        monitor_asleep_.store(true);
        look = busy_shelves_.load() > 0 && monitor_asleep_.exchange(false) ? Workers::kPatience.count() : kSweep.count();
      }
      cap(look);
      const int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), timeout);
      monitor_asleep_.store(false);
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

  // Websockets whose write stayed blocked past the write timeout end.
  void Expire() {
    std::vector<int> stuck;
    {
      std::lock_guard<std::mutex> lk(mu_);
      const auto now = Clock::now();
      while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        const int fd = deadlines_.begin()->second;
        deadlines_.erase(deadlines_.begin());
        if (auto w = watched_.find(fd); w != watched_.end() && w->second.deadline) {
          w->second.deadline.reset();
          stuck.push_back(fd);
        }
      }
    }
    for (int fd : stuck) End(fd);
  }

  static const std::string& TimeoutReply() {
    static const std::string reply = RefusalText(408);
    return reply;
  }

  // A new connection joins the next shelf, awaiting its head by the head deadline.
  void Place(std::unique_ptr<Link> link) {
    const int fd = link->fd();
    Shelf& s = *shelves_[next_shelf_++ % shelves_.size()];
    const auto deadline = Clock::now() + shared_.limits.head_timeout;
    bool ring;
    {
      std::lock_guard<std::mutex> lk(s.mu);
      // A number still on the shelf would be a connection whose descriptor was closed before it
      // left: never another's entry is replaced (the new connection ends instead).
      auto [it, fresh] = s.held.try_emplace(fd);
      if (!fresh) return;
      Held& h = it->second;
      h.link = std::move(link);
      h.deadline = deadline;
      h.fresh = true;
      ring = Enter(s, h, fd, deadline);
      // In the set once it is on the shelf, so that its first event finds it there.
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
      ev.data.fd = fd;
      if (::epoll_ctl(s.ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
        s.deadlines.erase({deadline, fd});
        Published(s);
        std::unique_ptr<Link> gone = std::move(h.link);
        s.held.erase(it);
        return;  // the connection ends
      }
    }
    if (ring) Ring(s);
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
      std::unique_ptr<Link> link;
      {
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
        link = std::make_unique<Link>(shared_, socket, std::move(*peer), this);
      }
      // The link holds the connection's socket alone from here: once it is placed, a thread may
      // serve it and end it at once, and the descriptor closes (and its socket is freed) where
      // the link ends, never here behind that thread's back.
      Place(std::move(link));
    }
  }

  Shared& shared_;
  Poco::Net::ServerSocket listener_;
  Workers pool_;
  int ep_ = -1, wake_ = -1, spare_ = -1;
  int halt_ = -1;  // in every shelf's set: ends the owners' waits
  std::vector<std::unique_ptr<Shelf>> shelves_;
  std::size_t next_shelf_ = 0;  // the loop's thread's
  std::atomic<bool> halted_{false};
  std::atomic<int> waiting_owners_{0};
  std::atomic<int> busy_shelves_{0};       // owners serving now
  std::atomic<bool> monitor_asleep_{false};  // the loop sleeps without looking at the shelves
  // The longest the loop sleeps while no owner serves (a net under the wake an owner gives it).
  static constexpr std::chrono::milliseconds kSweep{100};
  // The events an owner takes from its shelf in one wait: under load, one system call for many
  // requests; the owner serves them one after another.
  static constexpr int kEventsAtOnce = 32;
  std::thread thread_;
  std::mutex mu_;
  bool stopped_ = false;
  std::set<std::pair<Clock::time_point, int>> deadlines_;  // blocked websocket writes
  std::unordered_map<int, Watched> watched_;
  std::vector<std::pair<int, bool>> reads_done_;  // websocket reads that returned, and whether to go on
  std::vector<int> flushes_;                     // websockets with frames queued
  bool settle_asked_ = false;                    // the loop was woken for the two lists above
};

Loop::Loop(Shared& shared, Poco::Net::ServerSocket listener, int threads)
    : impl_(std::make_unique<Impl>(shared, std::move(listener), threads)) {}
Loop::~Loop() = default;
void Loop::Start() { impl_->Start(); }
void Loop::Stop() { impl_->Stop(); }
int Loop::Port() const { return impl_->Port(); }
int Loop::BusyThreads() const { return impl_->BusyThreads(); }

}  // namespace dravo::server
