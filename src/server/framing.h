#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <system_error>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPSession.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocketImpl.h>

#include "server/head.h"

namespace Poco::Net {
class HTTPServerRequestImpl;
}

namespace dravo::router {
class SocketLoop;
}

namespace dravo::server {
// Told when the session must wait on the socket for more of a head than was read ahead: only
// then does the head's deadline have to be kept.
class HeadWait {
 public:
  virtual void Waits() = 0;

 protected:
  ~HeadWait() = default;
};
}  // namespace dravo::server

// How a request is framed on the wire, checked to the letter of HTTP/1.1 where POCO forgives.
namespace dravo::server {

// Unbuffered reads from the session, so that nothing of the next request on the connection is
// taken with a chunked body (the session's own buffer is shared with the request parser).
struct SessionBytes : Poco::Net::HTTPSession {
  static int Get(Poco::Net::HTTPSession& s) { return (s.*(&SessionBytes::get))(); }
  static int Read(Poco::Net::HTTPSession& s, char* buf, std::streamsize n) { return (s.*(&SessionBytes::read))(buf, n); }
  static int Buffered(const Poco::Net::HTTPSession& s) { return (s.*(&SessionBytes::buffered))(); }
};

// Where a request body's bytes come from: the connection just after the head, through the HTTP
// session that read the head or straight from the bytes read ahead and the socket.
class BodySource {
 public:
  // Up to `n` bytes (waiting for at least one); 0 when the peer ended. Throws Poco::Exception
  // when the read fails or times out.
  virtual int Read(char* buf, std::streamsize n) = 0;
  // One byte; eof when the peer ended. Throws as Read().
  virtual int Get() = 0;

 protected:
  ~BodySource() = default;
};

// Follows the bytes of a request head as they arrive, a few at a time, and tells when the
// session's parser would read no further: when the head is whole, or when the parser would stop
// at a fault (a method, target, version, name or value too long, too many fields). It reads as
// POCO's parser does: whitespace (line ends too) between the words of the request line, lines
// that end in LF with or without CR, a line opening with CR or LF ending the head, and a piece
// of two bytes of its line reader ("x" LF, which that reader takes for the empty line) ending it
// too. Where it cannot tell, it errs on the early side: the session then reads the rest itself.
class HeadScan {
 public:
  // Takes `bytes`; the offset in them just past the end of the head, or npos while it goes on.
  std::size_t Feed(std::string_view bytes);
  bool done() const { return state_ == kDone; }
  // A new head begins.
  void Reset() { *this = HeadScan(); }

 private:
  enum State : unsigned char {
    kLead, kMethod, kGap1, kTarget, kGap2, kVersion, kToEnd, kLineStart, kName, kValueLead, kValue, kValueCR,
    kAfterField, kLastLine, kFault, kDone
  };
  State state_ = kLead;
  std::uint32_t word_ = 0;    // bytes of the word or value being read
  std::uint32_t piece_ = 0;   // bytes of the line reader's current piece
  std::uint32_t fields_ = 0;  // field lines read
};

// The connection's socket as its HTTP session reads it. POCO's head parser forgives what RFC 9112
// section 5 does not (it drops a line without a colon, keeps a name followed by a space as
// another name), so the bytes of each head are kept as they pass by and checked after it. A head
// may be read ahead by the loop, without blocking, before any thread serves the connection
// (Gather): the session's reads take those bytes first. The descriptor stays the connection's own
// socket's: this one keeps that alive as long as it lives itself (a websocket outlives the
// connection's thread) and closes through it.
class HeadWatch final : public Poco::Net::StreamSocketImpl {
 public:
  HeadWatch(Poco::Net::SocketImpl* own, router::SocketLoop* loop)
      : Poco::Net::StreamSocketImpl(own->sockfd()), own_(own), loop_(loop) {
    own_->duplicate();
  }

  int receiveBytes(void* buffer, int length, int flags) override {
    int n;
    if (at_ < ahead_.size()) {
      n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(length, 0)), ahead_.size() - at_));
      std::memcpy(buffer, ahead_.data() + at_, static_cast<std::size_t>(n));
      if (!(flags & MSG_PEEK)) Consume(static_cast<std::size_t>(n));
    } else {
      if (wait_ && watching_) {
        wait_->Waits();
        wait_ = nullptr;
      }
      n = Poco::Net::StreamSocketImpl::receiveBytes(buffer, length, flags);
      if (!(flags & MSG_PEEK)) drained_ = n < length;
    }
    if (n > 0 && watching_ && head_.size() < kHeadCap)
      head_.append(static_cast<const char*>(buffer), std::min(static_cast<std::size_t>(n), kHeadCap - head_.size()));
    return n;
  }
  // Set once per connection: each session over the socket asks for the same value again.
  void setReceiveTimeout(const Poco::Timespan& timeout) override {
    if (receive_timeout_ && *receive_timeout_ == timeout) return;
    Poco::Net::StreamSocketImpl::setReceiveTimeout(timeout);
    receive_timeout_ = timeout;
  }
  int available() override { return static_cast<int>(ahead_.size() - at_) + Poco::Net::StreamSocketImpl::available(); }
  void close() override {
    reset();
    own_->close();
  }
  // poll(2) on the one descriptor: POCO's own poll makes, arms and closes an epoll set per call,
  // and the session calls it before every request of a kept-alive connection. Bytes read ahead
  // are there to read at once.
  bool poll(const Poco::Timespan& timeout, int mode) override {
    if ((mode & SELECT_READ) && at_ < ahead_.size()) return true;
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

  // What Gather() found.
  enum class Gathered {
    kHead,  // a head to parse: whole, or one the parser reads no further (the peer ended after
            // part of it, or it grew past kAheadCap)
    kPart,  // nothing more waits on the socket, and no head is whole yet
    kEnd,   // the peer ended or failed with nothing of a request sent
  };
  // Reads what waits on the socket, without blocking, until a head is whole.
  Gathered Gather() {
    if (whole_size_ > 0 || scan_.done()) return Gathered::kHead;
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(sockfd(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        if (at_ == ahead_.size()) since_ = std::chrono::steady_clock::now();
        const std::size_t fresh = ahead_.size();
        ahead_.append(buf, static_cast<std::size_t>(n));
        // A full read may have left more on the socket.
        drained_ = static_cast<std::size_t>(n) < sizeof buf;
        if (Look(fresh) || ahead_.size() - at_ >= kAheadCap) return Gathered::kHead;
        // Read on to EAGAIN even after a short read: the peer's end may wait behind the bytes, and
        // it came with them in one event of the loop's (edge-triggered), so none would follow.
        continue;
      }
      if (n == 0) return at_ < ahead_.size() ? Gathered::kHead : Gathered::kEnd;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        drained_ = true;
        return Gathered::kPart;
      }
      return Gathered::kEnd;
    }
  }
  // The next head begins after the reply to the last one: what the session (if one read that
  // request) buffered beyond it goes back before the bytes read ahead, and is looked at again.
  void NextHead(Poco::Net::HTTPSession* session);
  // The plain head that came whole at the start of the bytes read ahead (see ReadWholeHead), or
  // nullptr: the session reads this head. Its bytes stay there until PassHead().
  WholeHead* Whole() { return whole_size_ > 0 ? &whole_ : nullptr; }
  // Done with the head Whole() found: what follows it (its body, the next request) is read next.
  void PassHead() {
    if (whole_size_ == 0) return;
    Consume(whole_size_);
    whole_size_ = 0;
  }
  // The head Whole() found is left for a session to read again (a handler takes the connection
  // out of HTTP); false when it was passed already.
  bool ReadAgain() {
    if (whole_size_ == 0) return false;
    whole_size_ = 0;
    return true;
  }
  // Part of a head is in (read ahead, not yet parsed); since when.
  bool Started() const { return at_ < ahead_.size(); }
  // The last read of the socket took all it held: whatever comes next comes as a new event of
  // the connection's epoll set, and nothing needs to be read before it.
  bool Drained() const { return drained_ && !ended_; }
  // The peer's end is known to wait on the socket: reads go on to it, however short the last.
  void PeerEnded() { ended_ = true; }
  std::chrono::steady_clock::time_point since() const { return since_; }

  // A head begins: the bytes the session reads until EndHead() are kept, and `wait` is told
  // before the session first waits on the socket for more of it.
  void BeginHead(HeadWait* wait) {
    head_.clear();
    watching_ = true;
    wait_ = wait;
  }
  // The bytes of the head (and maybe some after it) read since BeginHead().
  std::string EndHead() {
    watching_ = false;
    wait_ = nullptr;
    return std::move(head_);
  }
  // The server's loop, where a websocket on this connection waits.
  router::SocketLoop* Loop() const { return loop_; }
  // The connection waits with nothing parsed: what was kept for the last head is not needed.
  void Idle() {
    std::string().swap(head_);
    // A long target read last stays with the connection no longer than its request.
    if (whole_size_ == 0 && whole_.target.capacity() > kKeptTarget) std::string().swap(whole_.target);
    if (!Started()) {
      std::string().swap(ahead_);
      at_ = 0;
    }
  }

 protected:
  ~HeadWatch() override {
    reset();
    own_->release();
  }

 private:
  static constexpr std::size_t kHeadCap = 1 << 20;
  static constexpr std::size_t kKeptTarget = 256;
  // Past this much of a head read ahead, the session reads the rest itself (on a thread).
  static constexpr std::size_t kAheadCap = 64 << 10;

  // The bytes of ahead_ from `fresh` on came after those looked at before: true once a head is
  // in. A plain head that came whole is read at once; any other is followed by the scan.
  bool Look(std::size_t fresh);

  void Consume(std::size_t n) {
    at_ += n;
    if (at_ == ahead_.size()) {
      ahead_.clear();
      at_ = 0;
    }
  }

  Poco::Net::SocketImpl* own_;
  router::SocketLoop* const loop_;
  std::optional<Poco::Net::SocketAddress> local_, peer_;
  std::optional<Poco::Timespan> receive_timeout_;
  std::string ahead_;    // read from the socket, not yet by the session; from at_ on
  std::size_t at_ = 0;
  HeadScan scan_;
  WholeHead whole_;
  std::size_t whole_size_ = 0;  // bytes of the head in whole_, at at_; 0 when none
  std::chrono::steady_clock::time_point since_{};  // the first byte of the head read ahead came
  std::string head_;
  bool watching_ = false;
  HeadWait* wait_ = nullptr;
  bool drained_ = false;
  bool ended_ = false;
};

// Why the field lines of a head as sent break RFC 9112 section 5, or nullptr: a line without a
// colon, a field name that is not a token (whitespace before the colon above all, which lets
// "Content-Length : 5" pass unseen), a line opening with a blank (a folded line, obs-fold), NUL
// or a lone CR in a value. Lines end in LF, with or without CR before it, as the parser reads them.
const char* FieldLineFault(std::string_view head);

// A chunked request body read to the letter of the HTTP/1.1 framing: every line ends in CR LF,
// chunk sizes are hexadecimal, the data of each chunk is followed by CR LF. Anything else breaks
// the body (reads end) and marks the request for a 400 and a closed connection, since the next
// request's first byte can no longer be found.
class StrictChunkedBuf final : public std::streambuf {
 public:
  explicit StrictChunkedBuf(BodySource& source) : source_(source) {}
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
      got = source_.Read(buf_, want);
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
      return source_.Get();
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

  BodySource& source_;
  char buf_[8192];
  std::uint64_t left_ = 0;
  bool started_ = false;
  bool done_ = false;
  bool broken_ = false;
};

// A request body of a known length, read from the session in large pieces: POCO's own stream
// reads it 4 KiB at a time, a system call each, which bounds what an upload can take. A read of a
// large block goes straight into it. A body that ends before its length is broken (reads fail, and
// the request is marked like a broken chunked body).
class FixedLengthBuf final : public std::streambuf {
 public:
  FixedLengthBuf(BodySource& source, std::uint64_t length) : source_(source), left_(length) {}
  bool broken() const { return broken_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const std::streamsize got = Fill(buf_, sizeof buf_);
    if (got <= 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + got);
    return traits_type::to_int_type(*gptr());
  }
  std::streamsize xsgetn(char* s, std::streamsize n) override {
    std::streamsize done = std::min<std::streamsize>(egptr() - gptr(), n);
    // Before the first fill there is no buffer (a null pointer, which memcpy may not be given).
    if (done > 0) {
      std::memcpy(s, gptr(), static_cast<std::size_t>(done));
      gbump(static_cast<int>(done));
    }
    while (done < n) {
      const std::streamsize got =
          n - done < static_cast<std::streamsize>(sizeof buf_) ? FillBuffered(s + done, n - done) : Fill(s + done, n - done);
      if (got <= 0) break;
      done += got;
    }
    return done;
  }

 private:
  std::streamsize FillBuffered(char* s, std::streamsize n) {
    if (traits_type::eq_int_type(underflow(), traits_type::eof())) return 0;
    const std::streamsize take = std::min<std::streamsize>(egptr() - gptr(), n);
    std::memcpy(s, gptr(), static_cast<std::size_t>(take));
    gbump(static_cast<int>(take));
    return take;
  }
  std::streamsize Fill(char* p, std::streamsize n) {
    if (left_ == 0 || broken_) return 0;
    const std::streamsize want = static_cast<std::streamsize>(std::min<std::uint64_t>(left_, static_cast<std::uint64_t>(n)));
    int got = 0;
    try {
      got = source_.Read(p, want);
    } catch (const Poco::Exception&) {
      got = -1;
    }
    if (got <= 0) {
      broken_ = true;
      throw std::runtime_error("the request body ended before its length");
    }
    left_ -= static_cast<std::uint64_t>(got);
    return got;
  }

  BodySource& source_;
  char buf_[64 << 10];
  std::uint64_t left_ = 0;
  bool broken_ = false;
};

// Why the request's framing cannot be trusted (RFC 9112 section 6), or nullptr. Each of these lets
// a front proxy and this server disagree on where the request ends.
const char* FramingFault(const Poco::Net::HTTPServerRequestImpl& req);

}  // namespace dravo::server
