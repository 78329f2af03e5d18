#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dravo::test {

// Many websocket clients on one epoll set, driven by the thread that calls Pump(): each connects
// from a loopback address of its own choosing (127.x.y.z, so that no one address holds more than
// its share), sends the handshake, and from then on reads everything the server writes as fast
// as it comes. A peer marked `parse` has its text frames counted; the others' bytes are only
// drained. Everything happens on the pumping thread, so the counts need no lock.
class Swarm {
 public:
  enum class State { kConnecting, kHandshake, kOpen, kRefused, kDropped, kClosed };
  struct Peer {
    int fd = -1;
    State state = State::kConnecting;
    bool parse = false;
    bool held = false;  // not read for now
    std::string in;  // unparsed bytes (the handshake answer, then frames of a parsed peer)
    std::string request;
    std::size_t online = 0, offline = 0, texts = 0;
  };

  explicit Swarm(int port) : port_(port) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) throw std::runtime_error("epoll_create1");
  }
  ~Swarm() {
    for (Peer& p : peers_)
      if (p.fd >= 0) ::close(p.fd);
    ::close(ep_);
  }
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  // Starts a connection to "/ws?uid=<uid>&device=<device>" from `source`; `rcvbuf` (when not 0)
  // is the client's receive buffer, set before it connects. Returns the peer's index.
  std::size_t Open(const std::string& uid, const std::string& device, const std::string& source, bool parse = false,
                   int rcvbuf = 0) {
    Peer p;
    p.parse = parse;
    p.request = "GET /ws?uid=" + uid + "&device=" + device +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (p.fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    if (rcvbuf > 0) ::setsockopt(p.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    const int one = 1;
    ::setsockopt(p.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port_));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    const std::size_t index = peers_.size();
    if (::bind(p.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(p.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
      ::close(p.fd);
      p.fd = -1;
      p.state = State::kRefused;
      ++refused_;
      peers_.push_back(std::move(p));
      return index;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = index;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, p.fd, &ev);
    peers_.push_back(std::move(p));
    ++pending_;
    return index;
  }

  // The client ends its connection (no close message: as a tab that goes away).
  void Close(std::size_t i) {
    Peer& p = peers_[i];
    if (p.fd < 0) return;
    if (p.state == State::kConnecting || p.state == State::kHandshake) --pending_;
    ::close(p.fd);
    p.fd = -1;
    p.state = State::kClosed;
  }

  // A held peer is not read (as a client busy with something else); once let go, it reads again
  // at once.
  void Hold(std::size_t i, bool held) {
    Peer& p = peers_[i];
    p.held = held;
    if (!held && p.fd >= 0 && (p.state == State::kHandshake || p.state == State::kOpen)) Drain(p);
  }

  // Handles what is ready, waiting at most `wait` for it.
  void Pump(std::chrono::milliseconds wait) {
    epoll_event events[256];
    const int n = ::epoll_wait(ep_, events, 256, static_cast<int>(wait.count()));
    for (int k = 0; k < n; ++k) {
      Peer& p = peers_[events[k].data.u64];
      if (p.fd < 0) continue;
      if (p.state == State::kConnecting && (events[k].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) Connected(p);
      if (p.fd >= 0 && !p.held && (p.state == State::kHandshake || p.state == State::kOpen)) Drain(p);
    }
  }

  // Pumps until `done` holds or `timeout` passes; false on the timeout.
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      Pump(std::chrono::milliseconds(20));
    }
    return true;
  }

  const Peer& peer(std::size_t i) const { return peers_[i]; }
  std::size_t size() const { return peers_.size(); }
  // Connections whose handshake is not answered yet.
  std::size_t pending() const { return pending_; }
  std::size_t opened() const { return opened_; }
  // Connections refused (at connect or by the handshake's answer) and connections the server
  // ended while the client kept them.
  std::size_t refused() const { return refused_; }
  std::size_t dropped() const { return dropped_; }

 private:
  void Connected(Peer& p) {
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    // A handshake of a few hundred bytes always fits an empty send buffer.
    if (err != 0 || ::send(p.fd, p.request.data(), p.request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(p.request.size())) {
      Fail(p, State::kRefused);
      return;
    }
    p.state = State::kHandshake;
  }

  void Drain(Peer& p) {
    for (;;) {
      const ssize_t n = ::recv(p.fd, buf_, sizeof buf_, 0);
      if (n > 0) {
        if (p.state == State::kHandshake || p.parse) p.in.append(buf_, static_cast<std::size_t>(n));
        if (p.state == State::kHandshake && !Answered(p)) return;
        if (p.parse && !Frames(p)) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      Fail(p, p.state == State::kOpen ? State::kDropped : State::kRefused);
      return;
    }
  }

  // The handshake's answer; false when the peer failed.
  bool Answered(Peer& p) {
    const std::size_t end = p.in.find("\r\n\r\n");
    if (end == std::string::npos) return true;
    if (p.in.compare(0, 12, "HTTP/1.1 101") != 0) {
      Fail(p, State::kRefused);
      return false;
    }
    p.in.erase(0, end + 4);
    p.state = State::kOpen;
    --pending_;
    ++opened_;
    if (!p.parse) p.in.clear();
    return !p.parse || Frames(p);
  }

  // Counts the whole frames waiting in `in`; false when the server sent a close message.
  bool Frames(Peer& p) {
    std::size_t at = 0;
    for (;;) {
      if (p.in.size() - at < 2) break;
      const auto* b = reinterpret_cast<const unsigned char*>(p.in.data() + at);
      std::uint64_t len = b[1] & 0x7f;
      std::size_t head = 2;
      if (len == 126) {
        if (p.in.size() - at < 4) break;
        len = (std::uint64_t(b[2]) << 8) | b[3];
        head = 4;
      } else if (len == 127) {
        if (p.in.size() - at < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
        head = 10;
      }
      if (p.in.size() - at - head < len) break;
      const int op = b[0] & 0x0f;
      if (op == 0x8) {
        Fail(p, State::kDropped);
        return false;
      }
      if (op == 0x1) {
        const std::string_view text(p.in.data() + at + head, len);
        ++p.texts;
        if (text.find(R"("message":"online")") != std::string_view::npos) ++p.online;
        if (text.find(R"("message":"offline")") != std::string_view::npos) ++p.offline;
      }
      at += head + len;
    }
    p.in.erase(0, at);
    return true;
  }

  void Fail(Peer& p, State s) {
    if (p.state == State::kConnecting || p.state == State::kHandshake) --pending_;
    ::close(p.fd);
    p.fd = -1;
    p.state = s;
    ++(s == State::kRefused ? refused_ : dropped_);
  }

  const int port_;
  int ep_ = -1;
  std::vector<Peer> peers_;
  std::size_t pending_ = 0, opened_ = 0, refused_ = 0, dropped_ = 0;
  char buf_[256 << 10];
};

// The loopback source address of the n-th client when each address holds `per_address` clients:
// 127.0.1.1, 127.0.1.2, ... (127.0.0.1 stays for the test's own clients).
inline std::string SwarmAddress(std::size_t n, std::size_t per_address) {
  const std::size_t a = n / per_address;
  return "127.0." + std::to_string(1 + a / 250) + "." + std::to_string(1 + a % 250);
}

}  // namespace dravo::test
