/*
 * Speaks HTTP/1.1 over plain sockets, so that a test controls the source address, the moment of
 * sending and the closing of each connection. RawConnection moves the bytes, RequestText builds a
 * request and ParseReply turns the received bytes into an HttpReply; RawHttp and RawHttpTogether
 * join these steps. Reads work against one deadline fixed at the start, however many pieces
 * arrive. UnreadAtServer looks from the kernel's side at what the server has not yet read.
 */
#include "support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

namespace dravo::test {

// On a failure the socket is closed and fd_ is not assigned, so callers must ask ok() before use.
RawConnection::RawConnection(int port, const std::string& source) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// send may take part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns a closed
// peer into a false result; otherwise SIGPIPE would end the test process.
bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Returns whatever has arrived at the close or the timeout; `closed` tells the two apart.
std::string RawConnection::ReadUntilClose(std::chrono::milliseconds timeout, bool* closed) {
  std::string out;
  if (closed) *closed = false;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return out;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A reset counts as closed, just like an orderly end of the stream.
    if (n <= 0) {
      if (closed) *closed = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// For connections that stay open: returns as soon as one reply is complete. A timeout or an early
// close gives an empty string, and the partial bytes are dropped.
std::string RawConnection::ReadReply(std::chrono::milliseconds timeout) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const auto head = out.find("\r\n\r\n"); head != std::string::npos) {
      const HttpReply r = ParseReply(out);
      const std::size_t length = r.HasHeader("content-length") ? std::stoul(r.Header("content-length")) : 0;
      // With the blank line found at 38 and a length of 5, 38 + 4 + 5 = 47 bytes are needed.
      // Without Content-Length the reply counts as complete at the end of its head.
      if (out.size() >= head + 4 + length) return out;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return {};
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    out.append(buf, static_cast<size_t>(n));
  }
}

// Closes the sending half: the server sees the end of input while its reply can still be read.
bool RawConnection::ShutWrite() { return fd_ >= 0 && ::shutdown(fd_, SHUT_WR) == 0; }

// Reads and discards incoming data while it waits, so nothing is left for a later read.
bool RawConnection::ClosedWithin(std::chrono::milliseconds timeout) {
  bool closed = false;
  ReadUntilClose(timeout, &closed);
  return closed;
}

// Has the same "address:port" form as the keys of UnreadAtServer, so a connection can find its own
// entry there.
std::string RawConnection::LocalEnd() const {
  sockaddr_in me{};
  socklen_t len = sizeof me;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&me), &len) != 0) return {};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &me.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(me.sin_port));
}

std::map<std::string, int> UnreadAtServer(int port) {
  std::map<std::string, int> out;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the titles
  char server[16];
  std::snprintf(server, sizeof server, "0100007F:%04X", static_cast<unsigned>(port));
  while (std::getline(in, line)) {
    // "  12: 0100007F:1F90 0307007F:A0D2 01 00000000:00000000 ..."
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues) || local != server) continue;
    const auto colon = remote.find(':');
    const auto split = queues.find(':');
    if (colon == std::string::npos || split == std::string::npos) continue;
    in_addr a{};
    a.s_addr = static_cast<in_addr_t>(std::stoul(remote.substr(0, colon), nullptr, 16));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    // The queue column is "send:receive" in hex; the part after the colon is what the server has
    // yet to read.
    out[std::string(text) + ":" + std::to_string(std::stoul(remote.substr(colon + 1), nullptr, 16))] =
        static_cast<int>(std::stoul(queues.substr(split + 1), nullptr, 16));
  }
  return out;
}

// Bytes that do not start with "HTTP/" give a default reply. Names are lower-cased, so look them
// up in lower case.
HttpReply ParseReply(const std::string& bytes) {
  HttpReply r;
  if (bytes.rfind("HTTP/", 0) != 0) return r;
  auto sp = bytes.find(' ');
  r.status = std::atoi(bytes.c_str() + sp + 1);
  auto head_end = bytes.find("\r\n\r\n");
  std::string head = bytes.substr(0, head_end);
  // Starts at the first line break, which skips the status line.
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      r.headers.emplace(name, value);
    }
    pos = next;
  }
  if (head_end != std::string::npos) {
    r.body = bytes.substr(head_end + 4);
    // Cuts off bytes beyond the declared length but adds none: with length 5, 8 bytes become 5 and
    // 3 stay 3.
    if (r.HasHeader("content-length")) r.body.resize(std::min<size_t>(r.body.size(), std::stoul(r.Header("content-length"))));
  }
  return r;
}

namespace {

// "Connection: close" asks the server to end the connection, which ReadUntilClose waits for. A
// caller replaces the JSON default by passing a header spelled exactly "Content-Type".
std::string RequestText(int port, const std::string& method, const std::string& target, const std::string& body,
                        const std::map<std::string, std::string>& headers) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  bool has_type = false;
  for (const auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
    if (k == "Content-Type") has_type = true;
  }
  if (!body.empty() && !has_type) req += "Content-Type: application/json\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return req;
}

}  // namespace

// A failed connection or send gives a default HttpReply, not an exception.
HttpReply RawHttp(int port, const std::string& source, const std::string& method, const std::string& target,
                  const std::string& body, const std::map<std::string, std::string>& headers) {
  RawConnection c(port, source);
  if (!c.ok()) return {};
  if (!c.Send(RequestText(port, method, target, body, headers))) return {};
  return ParseReply(c.ReadUntilClose(std::chrono::seconds(30)));
}

// Connects all, then sends all, then reads, so the requests overlap at the server. A failed
// connection still adds a default reply, which keeps n entries in connection order.
std::vector<HttpReply> RawHttpTogether(int n, int port, const std::string& source, const std::string& method,
                                       const std::string& target, const std::string& body,
                                       const std::map<std::string, std::string>& headers) {
  const std::string req = RequestText(port, method, target, body, headers);
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (int i = 0; i < n; ++i) conns.push_back(std::make_unique<RawConnection>(port, source));
  for (auto& c : conns)
    if (c->ok()) c->Send(req);
  std::vector<HttpReply> replies;
  for (auto& c : conns) replies.push_back(c->ok() ? ParseReply(c->ReadUntilClose(std::chrono::seconds(60))) : HttpReply{});
  return replies;
}

// Replies whose body is not a JSON object are passed over.
int CountMsg(const std::vector<HttpReply>& replies, const std::string& msg) {
  int n = 0;
  for (const auto& r : replies) {
    const auto j = r.Json();
    if (j.is_object() && j.value("msg", "") == msg) ++n;
  }
  return n;
}

// A process may raise its soft limit up to the hard one without privileges, which makes room for
// tests with many sockets.
void RaiseOpenFileLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
    l.rlim_cur = l.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &l);
  }
}

}  // namespace dravo::test
