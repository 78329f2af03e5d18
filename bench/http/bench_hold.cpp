// Connections held and served from many loopback source addresses (each client its own
// 127.x.y.z), run by hand through bench/http/hold.sh; prints figures, asserts nothing.
//
//   bench_http_hold hold PORT PID KEEPALIVE WEBSOCKETS TOKENFILE
//     opens KEEPALIVE connections that make a request each and stay open (each asks again every
//     few seconds, so that none reaches the server's keep-alive limit), then WEBSOCKETS
//     websockets (tokens from TOKENFILE, one a line, used in turn) whose frames are read as they
//     come, as a browser does; prints the time per thousand websockets opened and what the server
//     process PID holds for them all: memory (VmRSS) and threads, in all and per connection.
//   bench_http_hold load PORT CONNS SECONDS TARGET [TOKEN | @TOKENFILE]
//     CONNS keep-alive connections each sending POST TARGET (GET when no TOKEN) one after another
//     for SECONDS; prints replies per second, failed replies and refused or dropped connections.
//     With @TOKENFILE connection i signs in with the file's token i (one a line, used in turn):
//     as many users as connections.
//   bench_http_hold slow PORT PID CONNS ADDRESSES SECONDS TARGET [TOKEN]
//     CONNS connections from ADDRESSES client addresses send their heads a byte at a time (each a
//     byte every half second, so that none is whole before the server's head deadline; one the
//     server ends is opened again) for SECONDS, while a normal client asks TARGET ten times a
//     second on a new connection; prints the server's threads (before, highest, after) and how
//     the normal client's requests were answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Client number i's source address: 127.<base>.<i / 250>.<i % 250 + 1>, and further bases past 62,500.
std::string Source(int base, int i) {
  return "127." + std::to_string(base + i / 62500) + "." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1);
}

int Connect(int port, const std::string& source, bool blocking) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& s) {
  std::size_t at = 0;
  while (at < s.size()) {
    ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Where the first reply in `buf` ends (head and body), 0 while it is not whole; its status.
std::size_t ReplyEnd(const std::string& buf, int* status) {
  const std::size_t head = buf.find("\r\n\r\n");
  if (head == std::string::npos) return 0;
  if (status) *status = buf.size() > 12 ? std::atoi(buf.c_str() + 9) : 0;
  std::string lower = buf.substr(0, head);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (const std::size_t cl = lower.find("\ncontent-length:"); cl != std::string::npos) {
    const std::size_t len = std::strtoull(lower.c_str() + cl + 16, nullptr, 10);
    return buf.size() >= head + 4 + len ? head + 4 + len : 0;
  }
  if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    const std::size_t end = buf.find("\r\n0\r\n\r\n", head);
    return end == std::string::npos ? 0 : end + 7;
  }
  return head + 4;
}

// Reads one reply on a blocking socket; its status, 0 when none came.
int ReadReply(int fd) {
  std::string buf;
  char tmp[8192];
  int status = 0;
  while (ReplyEnd(buf, &status) == 0) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  return status;
}

// A line of /proc/PID/status ("VmRSS", "Threads") as a number (kB for sizes).
long ProcStatus(int pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string want = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.rfind(want, 0) == 0) return std::atol(line.c_str() + want.size());
  return -1;
}

void Settle() { std::this_thread::sleep_for(std::chrono::seconds(2)); }

// Held keep-alive connections, each asking again every `period` on one of a few threads; a
// connection the server ended counts as lost.
class Pinger {
 public:
  Pinger(std::vector<int> fds, std::string request, std::chrono::seconds period)
      : request_(std::move(request)), period_(period) {
    constexpr std::size_t kThreads = 4;
    std::vector<std::vector<int>> shares(kThreads);
    for (std::size_t i = 0; i < fds.size(); ++i) shares[i % kThreads].push_back(fds[i]);
    for (auto& share : shares) threads_.emplace_back([this, share] { Run(share); });
  }
  ~Pinger() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  long Served() const { return served_; }
  long Lost() const { return lost_; }
  long Late() const { return late_; }

 private:
  void Run(std::vector<int> fds) {
    std::vector<bool> alive(fds.size(), true);
    while (!stop_) {
      const auto round = Clock::now();
      for (std::size_t i = 0; i < fds.size() && !stop_; ++i) {
        if (!alive[i]) continue;
        if (SendAll(fds[i], request_) && ReadReply(fds[i]) == 200) {
          ++served_;
        } else {
          alive[i] = false;
          ++lost_;
        }
      }
      // A round that took longer than the period means some connection waited longer.
      if (Clock::now() - round > period_) ++late_;
      while (!stop_ && Clock::now() - round < period_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  const std::string request_;
  const std::chrono::seconds period_;
  std::atomic<bool> stop_{false};
  std::atomic<long> served_{0}, lost_{0}, late_{0};
  std::vector<std::thread> threads_;
};

// Reads whatever the held websockets are sent, on one epoll thread, and counts it; a websocket
// the server ended counts as lost.
class Drain {
 public:
  Drain() : ep_(::epoll_create1(EPOLL_CLOEXEC)), thread_([this] { Run(); }) {}
  ~Drain() {
    stop_ = true;
    thread_.join();
    ::close(ep_);
  }
  void Add(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }
  long long Bytes() const { return bytes_; }
  long Lost() const { return lost_; }

 private:
  void Run() {
    epoll_event evs[512];
    static char buf[1 << 16];
    while (!stop_) {
      const int n = ::epoll_wait(ep_, evs, 512, 100);
      for (int i = 0; i < n; ++i) {
        const int fd = evs[i].data.fd;
        for (;;) {
          const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
          if (got > 0) {
            bytes_ += got;
            continue;
          }
          if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
            ++lost_;
          }
          break;
        }
      }
    }
  }

  const int ep_;
  std::atomic<bool> stop_{false};
  std::atomic<long long> bytes_{0};
  std::atomic<long> lost_{0};
  std::thread thread_;
};

int Hold(int argc, char** argv) {
  if (argc < 7) return 2;
  const int port = std::atoi(argv[2]), pid = std::atoi(argv[3]);
  const int keepalive = std::atoi(argv[4]), websockets = std::atoi(argv[5]);
  std::vector<std::string> tokens;
  {
    std::ifstream in(argv[6]);
    for (std::string t; std::getline(in, t);)
      if (!t.empty()) tokens.push_back(t);
  }
  if (websockets > 0 && tokens.empty()) {
    std::fprintf(stderr, "no tokens in %s\n", argv[6]);
    return 2;
  }
  const std::string token = tokens.empty() ? "" : tokens.front();
  const long rss0 = ProcStatus(pid, "VmRSS"), threads0 = ProcStatus(pid, "Threads");
  std::printf("server before: %ld KiB resident, %ld threads\n", rss0, threads0);

  std::vector<int> fds;
  std::mutex mu;
  std::atomic<int> failed{0};
  // Opens `count` connections with `open(i)`, on 8 threads.
  auto open_many = [&](int count, const std::function<int(int)>& open) {
    std::vector<std::thread> workers;
    std::atomic<int> next{0};
    for (int w = 0; w < 8; ++w)
      workers.emplace_back([&] {
        for (int i; (i = next++) < count;) {
          const int fd = open(i);
          if (fd < 0) {
            ++failed;
            continue;
          }
          std::lock_guard<std::mutex> lk(mu);
          fds.push_back(fd);
        }
      });
    for (auto& t : workers) t.join();
  };
  const std::string request = "POST /api/device/getdevicelist HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " +
                              token + "\r\nContent-Length: 0\r\n\r\n";
  auto start = Clock::now();
  open_many(keepalive, [&](int i) {
    const int fd = Connect(port, Source(20, i), true);
    if (fd < 0) return -1;
    if (!SendAll(fd, request) || ReadReply(fd) != 200) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
  const double ka_secs = std::chrono::duration<double>(Clock::now() - start).count();
  Pinger pinger(fds, request, std::chrono::seconds(3));
  Settle();
  const long rss1 = ProcStatus(pid, "VmRSS"), threads1 = ProcStatus(pid, "Threads");
  const int held_ka = static_cast<int>(fds.size());
  std::printf("%d keep-alive connections held (%d failed, opened in %.1f s): %ld KiB resident (+%ld), %ld threads (+%ld); "
              "%.1f KiB per idle keep-alive connection\n",
              held_ka, failed.load(), ka_secs, rss1, rss1 - rss0, threads1, threads1 - threads0,
              held_ka ? double(rss1 - rss0) / held_ka : 0.0);

  failed = 0;
  start = Clock::now();
  Drain drain;
  // The time of each thousand opened: a cost per websocket that grows with those already open
  // shows here as thousands that take longer and longer.
  std::atomic<int> opened{0};
  std::mutex marks_mu;
  std::vector<double> marks;
  open_many(websockets, [&](int i) {
    const int fd = Connect(port, Source(40, i), true);
    if (fd < 0) return -1;
    const std::string hs = "GET /ws?token=" + tokens[static_cast<std::size_t>(i) % tokens.size()] +
                           " HTTP/1.1\r\nHost: bench\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!SendAll(fd, hs) || ReadReply(fd) != 101) {
      ::close(fd);
      return -1;
    }
    drain.Add(fd);
    if (++opened % 1000 == 0) {
      std::lock_guard<std::mutex> lk(marks_mu);
      marks.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    return fd;
  });
  const double ws_secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(marks.begin(), marks.end());
  std::printf("websockets: seconds per thousand opened:");
  for (std::size_t k = 0; k < marks.size(); ++k) std::printf(" %.1f", marks[k] - (k ? marks[k - 1] : 0.0));
  std::printf("\n");
  Settle();
  const long rss2 = ProcStatus(pid, "VmRSS"), threads2 = ProcStatus(pid, "Threads");
  const int held_ws = static_cast<int>(fds.size()) - held_ka;
  std::printf("%d websockets held beside them (%d failed, opened in %.1f s): %ld KiB resident (+%ld), %ld threads (+%ld); "
              "%.1f KiB per idle websocket\n",
              held_ws, failed.load(), ws_secs, rss2, rss2 - rss1, threads2, threads2 - threads1,
              held_ws ? double(rss2 - rss1) / held_ws : 0.0);
  const int all = held_ka + held_ws;
  std::printf("all %d idle connections: %.1f KiB each (goal 64)\n", all, all ? double(rss2 - rss0) / all : 0.0);
  std::printf("the keep-alive connections asked every 3 s: %ld replies, %ld connections lost, %ld late rounds; "
              "the websockets were sent %.1f MiB, %ld of them lost\n",
              pinger.Served(), pinger.Lost(), pinger.Late(), double(drain.Bytes()) / (1 << 20), drain.Lost());
  for (int fd : fds) ::close(fd);
  return 0;
}

struct Conn {
  int fd = -1;
  int index = 0;
  std::string in;
  bool sent = false;
  std::string request;
};

int Load(int argc, char** argv) {
  if (argc < 6) return 2;
  const int port = std::atoi(argv[2]), conns = std::atoi(argv[3]), secs = std::max(std::atoi(argv[4]), 1);
  const std::string target = argv[5];
  std::vector<std::string> tokens;
  if (argc > 6 && argv[6][0] == '@') {
    std::ifstream in(argv[6] + 1);
    for (std::string t; std::getline(in, t);)
      if (!t.empty()) tokens.push_back(t);
    if (tokens.empty()) {
      std::fprintf(stderr, "no tokens in %s\n", argv[6] + 1);
      return 2;
    }
  } else if (argc > 6) {
    tokens.push_back(argv[6]);
  }
  auto request_of = [&](int i) -> std::string {
    if (tokens.empty()) return "GET " + target + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    return "POST " + target + " HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " +
           tokens[static_cast<std::size_t>(i) % tokens.size()] + "\r\nContent-Length: 0\r\n\r\n";
  };
  std::atomic<long> replies{0}, bad{0}, refused{0}, dropped{0};
  const int threads = 4;
  const auto end = Clock::now() + std::chrono::seconds(secs);
  std::vector<std::thread> workers;
  for (int w = 0; w < threads; ++w)
    workers.emplace_back([&, w] {
      const int ep = ::epoll_create1(EPOLL_CLOEXEC);
      std::vector<Conn> mine;
      for (int i = w; i < conns; i += threads) mine.push_back(Conn{-1, i, {}, false, request_of(i)});
      auto open = [&](Conn& c) {
        c.fd = Connect(port, Source(60, c.index), false);
        c.in.clear();
        c.sent = false;
        if (c.fd < 0) {
          ++refused;
          return;
        }
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN;
        ev.data.ptr = &c;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
      };
      for (Conn& c : mine) open(c);
      epoll_event evs[256];
      char buf[65536];
      while (Clock::now() < end) {
        const int n = ::epoll_wait(ep, evs, 256, 100);
        for (int k = 0; k < n; ++k) {
          Conn& c = *static_cast<Conn*>(evs[k].data.ptr);
          if (c.fd < 0) continue;
          bool lost = (evs[k].events & (EPOLLERR | EPOLLHUP)) != 0;
          if (!lost && !c.sent && (evs[k].events & EPOLLOUT)) {
            lost = !SendAll(c.fd, c.request);
            c.sent = true;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = &c;
            ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
          }
          if (!lost && (evs[k].events & EPOLLIN)) {
            for (;;) {
              const ssize_t got = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
              if (got > 0) {
                c.in.append(buf, static_cast<std::size_t>(got));
                continue;
              }
              if (got == 0 || (errno != EAGAIN && errno != EINTR)) lost = true;
              break;
            }
            int status = 0;
            if (const std::size_t done = ReplyEnd(c.in, &status); done > 0) {
              ++replies;
              if (status != 200) ++bad;
              c.in.erase(0, done);
              lost = lost || !SendAll(c.fd, c.request);
            }
          }
          if (lost) {
            ++dropped;
            ::close(c.fd);
            c.fd = -1;
            if (Clock::now() < end) open(c);
          }
        }
      }
      for (Conn& c : mine)
        if (c.fd >= 0) ::close(c.fd);
      ::close(ep);
    });
  for (auto& t : workers) t.join();
  std::printf("%.0f replies/s over %d connections (%ld not 200, %ld connections refused, %ld dropped)\n",
              double(replies) / secs, conns, bad.load(), refused.load(), dropped.load());
  return 0;
}

int Slow(int argc, char** argv) {
  if (argc < 8) return 2;
  const int port = std::atoi(argv[2]), pid = std::atoi(argv[3]), conns = std::atoi(argv[4]);
  const int addresses = std::max(std::atoi(argv[5]), 1), secs = std::max(std::atoi(argv[6]), 1);
  const std::string target = argv[7];
  const std::string token = argc > 8 ? argv[8] : "";
  const std::string request =
      token.empty() ? "GET " + target + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n"
                    : "POST " + target + " HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + token +
                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string slow_head = "GET /slow HTTP/1.1\r\nHost: bench\r\nX-Slow: " + std::string(40, 's') + "\r\n\r\n";
  const long threads0 = ProcStatus(pid, "Threads");
  std::atomic<long> highest{threads0};
  std::atomic<bool> stop{false};
  std::thread sampler([&] {
    while (!stop) {
      const long t = ProcStatus(pid, "Threads");
      for (long h = highest; t > h && !highest.compare_exchange_weak(h, t);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // The slow clients: one thread sends each its next byte, every connection once per round.
  std::atomic<long> opened{0}, ended{0};
  std::atomic<int> holding{0};
  std::thread flood([&] {
    struct Slowpoke {
      int fd = -1;
      std::size_t at = 0;
    };
    std::vector<Slowpoke> all(static_cast<std::size_t>(conns));
    const auto end = Clock::now() + std::chrono::seconds(secs);
    while (!stop && Clock::now() < end) {
      const auto round = Clock::now();
      int held = 0;
      for (int i = 0; i < conns; ++i) {
        Slowpoke& c = all[static_cast<std::size_t>(i)];
        char b[512];
        if (c.fd >= 0 && ::recv(c.fd, b, sizeof b, MSG_DONTWAIT) == 0) {
          ::close(c.fd);
          c.fd = -1;
          ++ended;
        }
        if (c.fd < 0) {
          c.fd = Connect(port, "127.70." + std::to_string(i % addresses / 250) + "." + std::to_string(i % addresses % 250 + 1), false);
          c.at = 0;
          if (c.fd < 0) continue;
          ++opened;
        }
        if (::send(c.fd, slow_head.data() + c.at, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) c.at = (c.at + 1) % slow_head.size();
        ++held;
      }
      holding = held;
      while (!stop && Clock::now() - round < std::chrono::milliseconds(500)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto& c : all)
      if (c.fd >= 0) ::close(c.fd);
  });
  // The normal client.
  long asked = 0, answered = 0;
  std::vector<double> ms;
  const auto end = Clock::now() + std::chrono::seconds(secs);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the flood opens first
  while (Clock::now() < end) {
    const auto t0 = Clock::now();
    ++asked;
    const int fd = Connect(port, "127.71.0.1", true);
    if (fd >= 0) {
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (SendAll(fd, request) && ReadReply(fd) == 200) {
        ++answered;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      ::close(fd);
    }
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(100));
  }
  const int held = holding;
  stop = true;
  flood.join();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stop = true;
  sampler.join();
  std::sort(ms.begin(), ms.end());
  const auto pct = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  std::printf("%d slow connections from %d addresses (%ld opened, %ld ended by the server): server threads %ld before, "
              "%ld at most, %ld after\n",
              held, addresses, opened.load(), ended.load(), threads0, highest.load(), ProcStatus(pid, "Threads"));
  std::printf("normal client: %ld of %ld requests answered 200; median %.1f ms, p99 %.1f ms, slowest %.1f ms\n", answered,
              asked, pct(0.5), pct(0.99), ms.empty() ? 0.0 : ms.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold") return Hold(argc, argv);
  if (mode == "load") return Load(argc, argv);
  if (mode == "slow") return Slow(argc, argv);
  std::fprintf(stderr, "usage: %s hold PORT PID KEEPALIVE WEBSOCKETS TOKENFILE | load PORT CONNS SECONDS TARGET [TOKEN] "
               "| slow PORT PID CONNS ADDRESSES SECONDS TARGET [TOKEN]\n", argv[0]);
  return 2;
}
