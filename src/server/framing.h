#pragma once

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <system_error>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPSession.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocketImpl.h>

namespace Poco::Net {
class HTTPServerRequestImpl;
}

namespace dravo::router {
class SocketLoop;
}

// How a request is framed on the wire, checked to the letter of HTTP/1.1 where POCO forgives.
namespace dravo::server {

// Unbuffered reads from the session, so that nothing of the next request on the connection is
// taken with a chunked body (the session's own buffer is shared with the request parser).
struct SessionBytes : Poco::Net::HTTPSession {
  static int Get(Poco::Net::HTTPSession& s) { return (s.*(&SessionBytes::get))(); }
  static int Read(Poco::Net::HTTPSession& s, char* buf, std::streamsize n) { return (s.*(&SessionBytes::read))(buf, n); }
  static int Buffered(const Poco::Net::HTTPSession& s) { return (s.*(&SessionBytes::buffered))(); }
};

// The connection's socket as its HTTP session reads it. POCO's head parser forgives what RFC 9112
// section 5 does not (it drops a line without a colon, keeps a name followed by a space as
// another name), so the bytes of each head are kept as they pass by and checked after it. The
// descriptor stays the connection's own socket's: this one keeps that alive as long as it lives
// itself (a websocket outlives the connection's thread) and closes through it.
class HeadWatch final : public Poco::Net::StreamSocketImpl {
 public:
  HeadWatch(Poco::Net::SocketImpl* own, router::SocketLoop* loop)
      : Poco::Net::StreamSocketImpl(own->sockfd()), own_(own), loop_(loop) {
    own_->duplicate();
  }

  int receiveBytes(void* buffer, int length, int flags) override {
    const int n = Poco::Net::StreamSocketImpl::receiveBytes(buffer, length, flags);
    if (n > 0) Seen(static_cast<const char*>(buffer), static_cast<std::size_t>(n));
    return n;
  }
  void close() override {
    reset();
    own_->close();
  }
  // poll(2) on the one descriptor: POCO's own poll makes, arms and closes an epoll set per call,
  // and the session calls it before every request of a kept-alive connection.
  bool poll(const Poco::Timespan& timeout, int mode) override {
    pollfd p{sockfd(), 0, 0};
    if (mode & SELECT_READ) p.events |= POLLIN;
    if (mode & SELECT_WRITE) p.events |= POLLOUT;
    // Errors and hang-ups are always reported.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout.totalMicroseconds());
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      const int rc = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
      if (rc >= 0) return rc > 0;
      if (errno != EINTR) Poco::Net::SocketImpl::error();
    }
  }
  // A connected socket's addresses do not change: each is asked of the kernel once.
  Poco::Net::SocketAddress address() override {
    if (!local_) local_ = Poco::Net::StreamSocketImpl::address();
    return *local_;
  }
  Poco::Net::SocketAddress peerAddress() override {
    if (!peer_) peer_ = Poco::Net::StreamSocketImpl::peerAddress();
    return *peer_;
  }

  // A head begins; its first `buffered` bytes are the end of the last read (still in the
  // session's buffer).
  void BeginHead(int buffered) {
    const std::size_t n = std::min(static_cast<std::size_t>(std::max(buffered, 0)), last_.size());
    head_.assign(last_, last_.size() - n, n);
    watching_ = true;
  }
  // The bytes of the head (and maybe some after it) read since BeginHead().
  std::string EndHead() {
    watching_ = false;
    return std::move(head_);
  }
  // The server's loop, where a websocket on this connection waits.
  router::SocketLoop* Loop() const { return loop_; }
  // The connection waits with nothing unread: what was kept of the last read is not needed.
  void Idle() {
    std::string().swap(last_);
    std::string().swap(head_);
  }

 protected:
  ~HeadWatch() override {
    reset();
    own_->release();
  }

 private:
  // The session's buffer holds at most this much of one read.
  static constexpr std::size_t kKept = 4096;
  static constexpr std::size_t kHeadCap = 1 << 20;

  void Seen(const char* p, std::size_t n) {
    if (watching_ && head_.size() < kHeadCap) head_.append(p, std::min(n, kHeadCap - head_.size()));
    const std::size_t keep = std::min(n, kKept);
    last_.assign(p + n - keep, keep);
  }

  Poco::Net::SocketImpl* own_;
  router::SocketLoop* const loop_;
  std::optional<Poco::Net::SocketAddress> local_, peer_;
  std::string last_;
  std::string head_;
  bool watching_ = false;
};

// Why the field lines of a head as sent break RFC 9112 section 5, or nullptr: a line without a
// colon, a field name that is not a token (whitespace before the colon above all, which lets
// "Content-Length : 5" pass unseen), NUL or a lone CR in a value. Lines end in LF, with or without
// CR before it, as the parser reads them; a line opening with a blank continues the one before.
const char* FieldLineFault(std::string_view head);

// A chunked request body read to the letter of the HTTP/1.1 framing: every line ends in CR LF,
// chunk sizes are hexadecimal, the data of each chunk is followed by CR LF. Anything else breaks
// the body (reads end) and marks the request for a 400 and a closed connection, since the next
// request's first byte can no longer be found.
class StrictChunkedBuf final : public std::streambuf {
 public:
  explicit StrictChunkedBuf(Poco::Net::HTTPSession& session) : session_(session) {}
  bool broken() const { return broken_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (done_ || broken_) return traits_type::eof();
    if (left_ == 0) {
      if (started_ && !ExpectCRLF()) return Break();
      started_ = true;
      if (!ReadSize()) return Break();
      if (left_ == 0) {
        if (!ReadTrailers()) return Break();
        done_ = true;
        return traits_type::eof();
      }
    }
    const std::streamsize want = static_cast<std::streamsize>(std::min<std::uint64_t>(left_, sizeof buf_));
    int got = 0;
    try {
      got = SessionBytes::Read(session_, buf_, want);
    } catch (const Poco::Exception&) {
      got = -1;
    }
    if (got <= 0) return Break();
    left_ -= static_cast<std::uint64_t>(got);
    setg(buf_, buf_, buf_ + got);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int Get() {
    try {
      return SessionBytes::Get(session_);
    } catch (const Poco::Exception&) {
      return std::char_traits<char>::eof();
    }
  }

  int_type Break() {
    broken_ = true;
    return traits_type::eof();
  }

  // One line without its CR LF; false for a bare LF, a lone CR or a line too long.
  bool ReadLine(std::string& line) {
    line.clear();
    for (;;) {
      const int c = Get();
      if (c == std::char_traits<char>::eof()) return false;
      if (c == '\r') return Get() == '\n';
      if (c == '\n' || line.size() >= 4096) return false;
      line.push_back(static_cast<char>(c));
    }
  }

  bool ExpectCRLF() { return Get() == '\r' && Get() == '\n'; }

  bool ReadSize() {
    std::string line;
    if (!ReadLine(line)) return false;
    const std::string_view text(line);
    const std::size_t end = text.find(';');
    std::string_view digits = text.substr(0, end);
    while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t') && end != std::string_view::npos)
      digits.remove_suffix(1);
    if (digits.empty() || digits.size() > 15) return false;
    std::uint64_t size = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return false;
    left_ = size;
    return true;
  }

  bool ReadTrailers() {
    std::string line;
    for (int i = 0; i < 100; ++i) {
      if (!ReadLine(line)) return false;
      if (line.empty()) return true;
    }
    return false;
  }

  Poco::Net::HTTPSession& session_;
  char buf_[8192];
  std::uint64_t left_ = 0;
  bool started_ = false;
  bool done_ = false;
  bool broken_ = false;
};

// Why the request's framing cannot be trusted (RFC 9112 section 6), or nullptr. Each of these lets
// a front proxy and this server disagree on where the request ends.
const char* FramingFault(const Poco::Net::HTTPServerRequestImpl& req);

}  // namespace dravo::server
