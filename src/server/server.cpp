#include "server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/NullStream.h>
#include <Poco/String.h>
#include <Poco/Runnable.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cctype>
#include <cmath>
#include <cstring>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <istream>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <streambuf>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "drive/logger/logger.h"
#include "router/http/context.h"
#include "router/http/engine.h"
#include "router/http/socket_loop.h"

namespace dravo::server {

namespace {

using Clock = std::chrono::steady_clock;
using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

// How much of an unread request body is read away to keep the connection; beyond it the
// connection is closed after the reply.
constexpr std::streamsize kDrainLimit = 1 << 20;

// An address parsed: the family and its bytes, IPv4-mapped IPv6 taken as IPv4.
struct Parsed {
  int family = 0;
  unsigned char bytes[16] = {};
};

std::optional<Parsed> ParseAddress(std::string_view text) {
  const std::string s(text);
  Parsed p;
  if (::inet_pton(AF_INET, s.c_str(), p.bytes) == 1) {
    p.family = AF_INET;
    return p;
  }
  if (::inet_pton(AF_INET6, s.c_str(), p.bytes) != 1) return std::nullopt;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped, kMapped + 12, p.bytes)) {
    std::memmove(p.bytes, p.bytes + 12, 4);
    p.family = AF_INET;
  } else {
    p.family = AF_INET6;
  }
  return p;
}

std::string AddressText(const Parsed& p) {
  char buf[INET6_ADDRSTRLEN];
  return ::inet_ntop(p.family, p.bytes, buf, sizeof buf) ? std::string(buf) : std::string();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One hop of X-Forwarded-For: an address, maybe with a port ("1.2.3.4:80", "[::1]:80").
std::optional<Parsed> ParseHop(std::string_view hop) {
  hop = Trim(hop);
  if (!hop.empty() && hop.front() == '[') {
    const std::size_t close = hop.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return ParseAddress(hop.substr(1, close - 1));
  }
  if (const std::size_t colon = hop.find(':'); colon != std::string_view::npos && hop.find(':', colon + 1) == std::string_view::npos)
    hop = hop.substr(0, colon);
  return ParseAddress(hop);
}

// One open connection as the book sees it.
struct Live {
  Poco::Net::StreamSocket socket;
  std::optional<Clock::time_point> deadline;  // while the head is awaited; guarded by the book
  std::atomic<bool> timed_out{false};
};

// Who holds the server's places, and the clock that ends request heads that take too long.
class Book {
 public:
  explicit Book(const Limits& limits)
      : limits_(limits), trust_(limits.trusted_proxies), clock_([this] { Tick(); }) {}
  ~Book() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    clock_.join();
  }

  // The peer that an admission counted; the connection gives its place back on its end.
  struct Peer {
    std::string address;  // empty: not counted
    bool proxy = false;
  };

  // The admission of a new connection from `address`; nullopt when it is refused. A trusted
  // proxy's connections count only against the whole server's limit.
  std::optional<Peer> Admit(const std::string& address) {
    const bool proxy = trust_.Trusts(address);
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_ || open_ >= limits_.max_connections) return std::nullopt;
    if (!proxy && !ChargeLocked(address)) return std::nullopt;
    ++open_;
    return Peer{address, proxy};
  }

  // A request that a trusted proxy brought on behalf of `client` takes one of the client's
  // share while it runs; false when the client holds all it may.
  bool Charge(const std::string& client) {
    std::lock_guard<std::mutex> lk(mu_);
    return ChargeLocked(client);
  }
  void Release(const std::string& client) {
    std::lock_guard<std::mutex> lk(mu_);
    ReleaseLocked(client);
  }

  const ProxyTrust& trust() const { return trust_; }

  void Enter(Live* l) {
    std::lock_guard<std::mutex> lk(mu_);
    live_.insert(l);
    if (stopping_) Shut(l);
  }

  void Leave(Live* l, const Peer& peer) {
    std::lock_guard<std::mutex> lk(mu_);
    Unarm(l);
    live_.erase(l);
    if (peer.address.empty()) return;
    --open_;
    if (!peer.proxy) ReleaseLocked(peer.address);
  }

  // The head must be in by `deadline`; past it the connection's reading side is shut, which
  // ends the blocked read.
  void Arm(Live* l, Clock::time_point deadline) {
    bool earliest;
    {
      std::lock_guard<std::mutex> lk(mu_);
      Unarm(l);
      l->deadline = deadline;
      const auto at = deadlines_.emplace(deadline, l).first;
      earliest = at == deadlines_.begin();
    }
    // The clock sleeps until the earliest deadline: only a new earliest one needs to wake it.
    if (earliest) cv_.notify_one();
  }

  void Disarm(Live* l) {
    std::lock_guard<std::mutex> lk(mu_);
    Unarm(l);
  }

  // Refuses new connections and ends the open ones.
  void Stop() {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
    for (Live* l : live_) Shut(l);
  }

  // Read between the requests of every connection: no lock.
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }

  int Open() const {
    std::lock_guard<std::mutex> lk(mu_);
    return open_;
  }

 private:
  // What one address may hold now: per_address times the square of the free fraction of the
  // places, rounded up. An empty server lets an address take nearly per_address; as it fills,
  // each address gets less, so that the last places go one by one to addresses that hold none.
  int Share() const {
    const double free = static_cast<double>(limits_.max_connections - open_) / std::max(limits_.max_connections, 1);
    return std::max(1, static_cast<int>(std::ceil(limits_.per_address * free * free)));
  }

  bool ChargeLocked(const std::string& address) {
    int& held = per_address_[address];
    if (held >= Share()) {
      if (held == 0) per_address_.erase(address);
      return false;
    }
    ++held;
    return true;
  }
  void ReleaseLocked(const std::string& address) {
    if (auto it = per_address_.find(address); it != per_address_.end() && --it->second <= 0) per_address_.erase(it);
  }

  void Unarm(Live* l) {
    if (!l->deadline) return;
    deadlines_.erase({*l->deadline, l});
    l->deadline.reset();
  }

  static void Shut(Live* l) {
    try {
      l->socket.shutdown();
    } catch (const Poco::Exception&) {
      // already closed by the peer
    }
  }

  void Tick() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!quit_) {
      if (deadlines_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = deadlines_.begin();
      if (first->first > Clock::now()) {
        // A copy: the wait lets go of the lock, and the entry may be erased meanwhile.
        const Clock::time_point when = first->first;
        cv_.wait_until(lk, when);
        continue;
      }
      Live* l = first->second;
      deadlines_.erase(first);
      l->deadline.reset();
      l->timed_out = true;
      try {
        l->socket.shutdownReceive();
      } catch (const Poco::Exception&) {
      }
    }
  }

  const Limits limits_;
  const ProxyTrust trust_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int open_ = 0;
  std::atomic<bool> stopping_{false};  // written under mu_
  bool quit_ = false;
  std::unordered_map<std::string, int> per_address_;
  std::unordered_set<Live*> live_;
  std::set<std::pair<Clock::time_point, Live*>> deadlines_;
  std::thread clock_;
};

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
class HeadWatch final : public Poco::Net::StreamSocketImpl, public router::LoopedSocket {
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
    const auto until = Clock::now() + std::chrono::microseconds(timeout.totalMicroseconds());
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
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
  router::SocketLoop* Loop() const override { return loop_; }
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

bool TokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Why the field lines of a head as sent break RFC 9112 section 5, or nullptr: a line without a
// colon, a field name that is not a token (whitespace before the colon above all, which lets
// "Content-Length : 5" pass unseen), NUL or a lone CR in a value. Lines end in LF, with or without
// CR before it, as the parser reads them; a line opening with a blank continues the one before.
const char* FieldLineFault(std::string_view head) {
  std::size_t at = 0;
  while (at < head.size() && (head[at] == '\r' || head[at] == '\n')) ++at;
  std::size_t end = head.find('\n', at);
  if (end == std::string_view::npos) return nullptr;  // the request line was all there was
  at = end + 1;
  while (at < head.size()) {
    end = head.find('\n', at);
    if (end == std::string_view::npos) return nullptr;  // cut short: the parser said why
    std::string_view line = head.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return nullptr;
    if (line.find('\0') != std::string_view::npos) return "NUL in a field line";
    if (line.find('\r') != std::string_view::npos) return "a lone CR in a field line";
    if (line[0] == ' ' || line[0] == '\t') continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return "a field line without a colon";
    if (colon == 0) return "an empty field name";
    for (std::size_t i = 0; i < colon; ++i)
      if (!TokenChar(static_cast<unsigned char>(line[i]))) return "a field name that is not a token";
  }
  return nullptr;
}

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

bool HeaderTextSafe(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// Reply bodies go straight to the socket in large pieces; POCO's own body streams send 4 KiB at a
// time. The head is written into the same buffer and leaves with the first piece of the body, in
// one send. Chunked framing is written here when no length is known; HEAD replies discard the
// body. The buffer is the connection's, reused by each of its replies and never cleared.
class DirectBody final : public std::streambuf {
 public:
  static constexpr std::size_t kBuffer = 256 << 10;

  // Begins a reply into `mem` (kBuffer bytes); what is written until EndHead() is the head.
  void Start(int sock, char* mem, bool chunked, bool discard) {
    sock_ = sock;
    mem_ = mem;
    chunked_ = chunked;
    discard_ = discard;
    head_open_ = true;
    head_ = 0;
    setp(mem_, mem_ + kBuffer);
  }
  void EndHead() {
    head_open_ = false;
    head_ = static_cast<std::size_t>(pptr() - mem_);
    setp(mem_ + head_, mem_ + kBuffer);
  }
  bool started() const { return sock_ >= 0; }
  bool failed() const { return failed_; }
  bool discard() const { return discard_; }
  bool chunked() const { return chunked_; }
  int sock() const { return sock_; }

  // Sends what is buffered (the head, then the body as one chunk when chunked), followed by
  // `extra` as part of the same piece of the body; `last` ends a chunked body.
  bool Flush(std::string_view extra = {}, bool last = false) {
    if (failed_) return false;
    const std::size_t body = static_cast<std::size_t>(pptr() - pbase());
    iovec v[6];
    int k = 0;
    auto add = [&](const char* p, std::size_t n) {
      if (n > 0) v[k++] = iovec{const_cast<char*>(p), n};
    };
    char size_line[24];
    add(mem_, head_);
    if (head_open_) {
      add(pbase(), body);  // a head larger than the buffer goes out as it is
    } else if (!discard_) {
      const std::size_t n = body + extra.size();
      if (chunked_ && n > 0) add(size_line, static_cast<std::size_t>(std::snprintf(size_line, sizeof size_line, "%zx\r\n", n)));
      add(pbase(), body);
      add(extra.data(), extra.size());
      if (chunked_ && n > 0) add("\r\n", 2);
      if (chunked_ && last) add("0\r\n\r\n", 5);
    }
    head_ = 0;
    setp(mem_, mem_ + kBuffer);
    return Send(v, k);
  }
  // Ends the body (the last chunk when chunked); a body that failed is left open and the
  // connection is dropped.
  bool Finish() {
    if (!started() || failed_) return !failed_;
    return Flush({}, true);
  }

 protected:
  int overflow(int c) override {
    if (!Flush()) return traits_type::eof();
    if (c != traits_type::eof()) {
      *pptr() = static_cast<char>(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return Flush() ? 0 : -1; }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (!head_open_ && static_cast<std::size_t>(n) >= kBuffer / 2) {
      if (!Flush(std::string_view(s, static_cast<std::size_t>(n)))) return 0;
      return n;
    }
    return std::streambuf::xsputn(s, n);
  }

 private:
  bool Send(iovec* v, int k) {
    while (k > 0 && !failed_) {
      msghdr m{};
      m.msg_iov = v;
      m.msg_iovlen = static_cast<std::size_t>(k);
      ssize_t sent = ::sendmsg(sock_, &m, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) {
        failed_ = true;
        break;
      }
      auto left = static_cast<std::size_t>(sent);
      while (k > 0 && left >= v->iov_len) {
        left -= v->iov_len;
        ++v;
        --k;
      }
      if (k > 0) {
        v->iov_base = static_cast<char*>(v->iov_base) + left;
        v->iov_len -= left;
      }
    }
    return !failed_;
  }

  int sock_ = -1;
  char* mem_ = nullptr;
  std::size_t head_ = 0;  // bytes of the head at the start of the buffer, not yet sent
  bool head_open_ = false;
  bool chunked_ = false;
  bool discard_ = false;
  bool failed_ = false;
};

class PocoExchange final : public router::Exchange {
 public:
  // `reply_mem` is the connection's reply buffer, DirectBody::kBuffer bytes.
  PocoExchange(HTTPServerRequest& req, HTTPServerResponse& resp, Poco::Net::HTTPServerSession& session,
               char* reply_mem, std::string client)
      : req_(req),
        resp_(resp),
        session_(session),
        chunked_(req.getChunkedTransferEncoding()),
        reply_mem_(reply_mem),
        client_(std::move(client)) {}

  std::istream& RequestBody() override {
    if (body_) return *body_;
    if (chunked_) {
      chunks_ = std::make_unique<StrictChunkedBuf>(session_);
      body_ = std::make_unique<std::istream>(chunks_.get());
    } else if (req_.hasContentLength()) {
      return req_.stream();
    } else {
      // A request without Content-Length or chunked framing has no body.
      body_ = std::make_unique<std::istringstream>();
    }
    return *body_;
  }
  std::int64_t RequestLength() const override {
    return req_.hasContentLength() ? static_cast<std::int64_t>(req_.getContentLength64()) : -1;
  }
  std::ostream& SendHead(int status, const router::HeaderMap& headers, std::int64_t length) override {
    // A body whose framing broke leaves the connection unusable: whatever the handler meant to
    // answer, the client gets 400 and the connection ends.
    if (Broken()) {
      resp_.setStatusAndReason(HTTPResponse::HTTP_BAD_REQUEST);
      resp_.setContentType("text/plain; charset=utf-8");
      resp_.setContentLength(11);
      resp_.setKeepAlive(false);
      resp_.send() << "Bad Request";
      return null_;
    }
    // Header values are the one place where a decoded path or a stored name could start a new
    // header line: refuse before anything is written.
    for (const auto& [name, value] : headers) {
      if (!HeaderTextSafe(name) || !HeaderTextSafe(value))
        throw std::invalid_argument("a reply header carries CR, LF or NUL");
    }
    resp_.setStatusAndReason(static_cast<HTTPResponse::HTTPStatus>(status));
    for (const auto& [name, value] : headers) resp_.add(name, value);
    if (length >= 0) {
      resp_.setContentLength64(length);
    } else {
      resp_.setChunkedTransferEncoding(true);
    }
    if (status == 204 || status == 304 || (status >= 100 && status < 200)) {
      resp_.erase("Content-Length");
      resp_.setChunkedTransferEncoding(false);
      if (status == 304 || status == 204) {
        resp_.send();
        return null_;
      }
    }
    // The head is formatted once, into the connection's reply buffer, and leaves with the body.
    // POCO's own streams are not used for it: its chunked stream would end the body a second
    // time when the reply is destroyed, which the client would read as the next reply.
    body_buf_.Start(session_.socket().impl()->sockfd(), reply_mem_, length < 0, req_.getMethod() == "HEAD");
    resp_.write(reply_body_);
    body_buf_.EndHead();
    if (!reply_body_) throw std::runtime_error("the client is gone");
    return reply_body_;
  }
  void SendFile(std::ostream& body, int fd, std::int64_t offset, std::int64_t length) override {
    if (&body != &reply_body_ || !body_buf_.started()) return router::Exchange::SendFile(body, fd, offset, length);
    if (body_buf_.discard() || length <= 0) return;
    if (body_buf_.chunked()) {
      if (!body_buf_.Flush()) throw std::runtime_error("the client is gone");
      return router::Exchange::SendFile(body, fd, offset, length);
    }
    // Corked while the head and the file go out: full segments, no partial one at each piece's end.
    struct Cork {
      int sock;
      explicit Cork(int s) : sock(s) { Set(1); }
      ~Cork() { Set(0); }
      void Set(int on) const { ::setsockopt(sock, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
    } cork(body_buf_.sock());
    if (!body_buf_.Flush()) throw std::runtime_error("the client is gone");
    off_t off = static_cast<off_t>(offset);
    std::int64_t left = length;
    while (left > 0) {
      ssize_t n = ::sendfile(body_buf_.sock(), fd, &off, static_cast<std::size_t>(std::min<std::int64_t>(left, 2 << 20)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EINVAL || errno == ENOSYS) && left == length) {
        return router::Exchange::SendFile(body, fd, offset, length);
      }
      if (n <= 0) {
        resp_.setKeepAlive(false);
        throw std::runtime_error(n == 0 ? "the file ended early" : "the client is gone");
      }
      left -= n;
    }
  }
  bool ClientGone() override {
    pollfd p{session_.socket().impl()->sockfd(), POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    char c;
    return ::recv(p.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }
  // Completes the body (the last chunk); false when the client went away.
  bool FinishBody() { return body_buf_.Finish(); }
  void TakeOver(const router::ConnectionHandler& handler) override {
    taken_over_ = true;
    handler(req_, resp_);
    // The connection belonged to the handler; it is not reused for another request.
    resp_.setKeepAlive(false);
  }
  std::string ClientAddress() const override { return client_; }

  bool taken_over() const { return taken_over_; }
  bool HasBody() const { return chunked_ || (req_.hasContentLength() && req_.getContentLength64() > 0); }
  bool Broken() const { return chunks_ && chunks_->broken(); }

 private:
  HTTPServerRequest& req_;
  HTTPServerResponse& resp_;
  Poco::Net::HTTPServerSession& session_;
  const bool chunked_;
  char* const reply_mem_;
  const std::string client_;
  std::unique_ptr<StrictChunkedBuf> chunks_;
  std::unique_ptr<std::istream> body_;
  Poco::NullOutputStream null_;
  DirectBody body_buf_;
  std::ostream reply_body_{&body_buf_};
  bool taken_over_ = false;
};

// Reads away what the handler left of the body so that the next request on the connection
// starts at its first byte; a body too large for that, or broken, closes the connection instead.
void Drain(PocoExchange& exchange, HTTPServerResponse& resp) {
  if (!exchange.HasBody()) return;
  std::istream& in = exchange.RequestBody();
  char buf[8192];
  std::streamsize total = 0;
  try {
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
      total += in.gcount();
      if (total > kDrainLimit) {
        resp.setKeepAlive(false);
        return;
      }
    }
  } catch (...) {
    resp.setKeepAlive(false);
  }
  if (exchange.Broken()) resp.setKeepAlive(false);
}

// The fixed failure envelope, HTTP 500. Its text is ours, never the exception's: details such as
// file paths stay in the log.
void SendFailure(HTTPServerResponse& resp) {
  const std::string body = nlohmann::json{{"status", -1}, {"msg", "系统错误"}}.dump();
  resp.setStatusAndReason(HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
  resp.setContentType("application/json; charset=utf-8");
  resp.setContentLength64(static_cast<Poco::Int64>(body.size()));
  resp.setKeepAlive(false);
  resp.send() << body;
}

// A refusal before any handler ran; the connection ends after it.
void SendRefusal(Poco::Net::HTTPServerSession& session, HTTPResponse::HTTPStatus status) {
  try {
    Poco::Net::HTTPServerResponseImpl response(session);
    response.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
    response.setStatusAndReason(status);
    response.setContentLength(0);
    response.setKeepAlive(false);
    response.send();
  } catch (const Poco::Exception&) {
    // the peer is gone
  }
  session.setKeepAlive(false);
}

// Why the request's framing cannot be trusted (RFC 9112 section 6), or nullptr. Each of these lets
// a front proxy and this server disagree on where the request ends.
const char* FramingFault(const Poco::Net::HTTPServerRequestImpl& req) {
  const std::string& version = req.getVersion();
  if (version != Poco::Net::HTTPMessage::HTTP_1_1 && version != Poco::Net::HTTPMessage::HTTP_1_0)
    return "not an HTTP/1.x request line";
  // The forms of a request target: origin ("/path"), absolute ("http://host/path"), asterisk.
  const std::string& target = req.getURI();
  if (target.empty() || (target[0] != '/' && target != "*" && Poco::icompare(target.substr(0, 7), "http://") != 0 &&
                         Poco::icompare(target.substr(0, 8), "https://") != 0))
    return "not a request target";
  int lengths = 0, encodings = 0, hosts = 0;
  std::string length, encoding;
  for (const auto& [name, value] : req) {
    if (Poco::icompare(name, "Host") == 0) {
      ++hosts;
    } else if (Poco::icompare(name, "Content-Length") == 0) {
      ++lengths;
      length = value;
    } else if (Poco::icompare(name, "Transfer-Encoding") == 0) {
      ++encodings;
      encoding = value;
    }
  }
  // Which site is meant must be one answer (RFC 9112 section 3.2).
  if (hosts > 1) return "more than one Host";
  if (hosts == 0 && version == Poco::Net::HTTPMessage::HTTP_1_1) return "no Host in an HTTP/1.1 request";
  if (lengths > 0 && encodings > 0) return "both Content-Length and Transfer-Encoding";
  if (lengths > 1) return "more than one Content-Length";
  if (encodings > 1) return "more than one Transfer-Encoding";
  if (lengths == 1 && (length.empty() || length.size() > 18 || length.find_first_not_of("0123456789") != std::string::npos))
    return "Content-Length is not a decimal number";
  if (encodings == 1) {
    if (Poco::icompare(Poco::trim(encoding), "chunked") != 0) return "a Transfer-Encoding other than chunked";
    if (req.getVersion() == Poco::Net::HTTPMessage::HTTP_1_0) return "Transfer-Encoding in an HTTP/1.0 request";
  }
  return nullptr;
}

// The Date field of a reply, formatted once a second on each thread.
const std::string& DateNow() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = Poco::DateTimeFormatter::format(Poco::Timestamp::fromEpochTime(now), Poco::DateTimeFormat::HTTP_FORMAT);
  }
  return text;
}

struct Shared {
  const router::Engine& engine;
  Limits limits;
  Poco::Net::HTTPServerParams::Ptr params;
  Book book;
};

// One open connection: what lasts from its admission to its end, across the threads that serve
// its requests and the waits in the loop between them.
struct Link {
  Link(Shared& s, const Poco::Net::StreamSocket& raw, Book::Peer p, router::SocketLoop* loop)
      : shared(s), peer(std::move(p)) {
    live.socket = raw;
    watch = new HeadWatch(raw.impl(), loop);
    socket = Poco::Net::StreamSocket(watch);
    shared.book.Enter(&live);
  }
  ~Link() { shared.book.Leave(&live, peer); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  int fd() const { return live.socket.impl()->sockfd(); }

  Shared& shared;
  const Book::Peer peer;
  Live live;
  HeadWatch* watch;  // owned by `socket`
  Poco::Net::StreamSocket socket;  // the connection's socket as its sessions read it
  // In the loop's epoll set (disarmed while the connection is served); written by whoever holds
  // the link.
  bool in_set = false;
};

// True when bytes (or the peer's end) wait on the socket now.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// The requests of one connection while it has work, on a pool thread.
class Connection {
 public:
  explicit Connection(Link& link) : link_(link), shared_(link.shared), live_(link.live), watch_(link.watch) {}

  // Serves what the connection sent. True when it waits for its next request with nothing left
  // unread: its socket is then detached from the session, to be parked; false when it ended.
  bool Run(bool expired) {
    Poco::Net::HTTPServerSession session(link_.socket, shared_.params);
    if (expired) {
      // A new connection that stayed silent past its deadline.
      SendRefusal(session, HTTPResponse::HTTP_REQUEST_TIMEOUT);
      return false;
    }
    bool idle = false;
    while (!shared_.book.Stopping() && session.hasMoreRequests()) {
      shared_.book.Arm(&live_, Clock::now() + shared_.limits.head_timeout);
      head_in_ = false;
      try {
        if (!Exchange(session)) break;
      } catch (const Poco::Net::NoMessageException&) {
        break;
      } catch (const Poco::Exception&) {
        // A head that cannot be read (malformed, a length that is no number, cut by its deadline)
        // is refused; a failure after it only ends the connection.
        if (!head_in_)
          SendRefusal(session, live_.timed_out ? HTTPResponse::HTTP_REQUEST_TIMEOUT : HTTPResponse::HTTP_BAD_REQUEST);
        break;
      }
      // A request already (partly) in, pipelined or sent at once, is read on this thread; a
      // connection that has sent nothing more waits in the loop without one.
      if (SessionBytes::Buffered(session) == 0 && !Readable(link_.fd())) {
        idle = true;
        break;
      }
    }
    shared_.book.Disarm(&live_);
    if (!idle || shared_.book.Stopping()) return false;
    watch_->Idle();
    session.detachSocket();
    return true;
  }

 private:
  // One request and its reply; false when the connection is not to be kept.
  bool Exchange(Poco::Net::HTTPServerSession& session) {
    Poco::Net::HTTPServerResponseImpl response(session);
    watch_->BeginHead(SessionBytes::Buffered(session));
    std::optional<Poco::Net::HTTPServerRequestImpl> parsed;
    try {
      parsed.emplace(response, session, shared_.params);
    } catch (...) {
      watch_->EndHead();
      throw;
    }
    Poco::Net::HTTPServerRequestImpl& request = *parsed;
    const std::string head = watch_->EndHead();
    head_in_ = true;
    shared_.book.Disarm(&live_);
    if (live_.timed_out) {
      SendRefusal(session, HTTPResponse::HTTP_REQUEST_TIMEOUT);
      return false;
    }
    session.setTimeout(Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(shared_.limits.io_timeout).count()));
    if (FieldLineFault(head) || FramingFault(request)) {
      SendRefusal(session, HTTPResponse::HTTP_BAD_REQUEST);
      return false;
    }
    const auto& params = *shared_.params;
    response.set("Date", DateNow());
    response.setVersion(request.getVersion());
    std::string client = PeerAddress(session);
    std::optional<Charged> charged;
    if (link_.peer.proxy) {
      client = shared_.book.trust().Client(client, Joined(request, "X-Forwarded-For"), request.get("X-Real-IP", ""));
      if (!shared_.book.Charge(client)) {
        SendRefusal(session, HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
        return false;
      }
      charged.emplace(shared_.book, client);
    }
    response.setKeepAlive(params.getKeepAlive() && request.getKeepAlive() && session.canKeepAlive());
    if (request.getExpectContinue() && response.getStatus() == HTTPResponse::HTTP_OK) response.sendContinue();
    Serve(request, response, session, std::move(client));
    session.setKeepAlive(params.getKeepAlive() && response.getKeepAlive() && session.canKeepAlive());
    return session.getKeepAlive();
  }

  // The one catch-all: whatever a handler throws is logged once and answered with the failure
  // envelope, or, when the reply has already begun, the connection is closed.
  void Serve(HTTPServerRequest& req, HTTPServerResponse& resp, Poco::Net::HTTPServerSession& session,
             std::string client) {
    PocoExchange exchange(req, resp, session, ReplyMemory(), std::move(client));
    std::optional<router::Context> ctx;
    try {
      router::HeaderMap headers;
      for (const auto& [name, value] : req) headers.emplace(name, value);
      ctx.emplace(exchange, req.getMethod(), req.getURI(), std::move(headers));
      shared_.engine.Serve(*ctx);
      if (!ctx->Written()) ctx->Status(ctx->ReplyStatus());
      if (!exchange.FinishBody()) resp.setKeepAlive(false);
    } catch (const std::exception& e) {
      Failed(req, ctx, resp, e.what());
    } catch (...) {
      Failed(req, ctx, resp, "unknown failure");
    }
    if (!exchange.taken_over()) Drain(exchange, resp);
  }

  // The replies' buffer of this thread, made on its first reply: an idle connection holds none.
  static char* ReplyMemory() {
    thread_local std::unique_ptr<char[]> mem;
    if (!mem) mem.reset(new char[DirectBody::kBuffer]);
    return mem.get();
  }

  static void Failed(HTTPServerRequest& req, const std::optional<router::Context>& ctx, HTTPServerResponse& resp,
                     const std::string& what) {
    DLOG_ERROR((ctx ? ctx->Method() + " " + ctx->RawPath() : req.getMethod() + " " + req.getURI()) + ": " + what);
    if ((ctx && ctx->Written()) || resp.sent()) {
      resp.setKeepAlive(false);
      return;
    }
    try {
      SendFailure(resp);
    } catch (...) {
      resp.setKeepAlive(false);
    }
  }

  // A client's place taken for one request brought by a proxy.
  struct Charged {
    Book& book;
    std::string client;
    Charged(Book& b, std::string c) : book(b), client(std::move(c)) {}
    ~Charged() { book.Release(client); }
    Charged(const Charged&) = delete;
    Charged& operator=(const Charged&) = delete;
  };

  std::string PeerAddress(Poco::Net::HTTPServerSession& session) const {
    if (!link_.peer.address.empty()) return link_.peer.address;
    try {
      return session.socket().peerAddress().host().toString();
    } catch (const Poco::Exception&) {
      return {};
    }
  }

  // Every value of a field, in order, joined as one list.
  static std::string Joined(const Poco::Net::HTTPServerRequestImpl& req, const std::string& name) {
    std::string out;
    for (auto it = req.find(name); it != req.end() && Poco::icompare(it->first, name) == 0; ++it) {
      if (!out.empty()) out += ',';
      out += it->second;
    }
    return out;
  }

  Link& link_;
  Shared& shared_;
  Live& live_;
  HeadWatch* watch_;
  bool head_in_ = false;
};

// The threads that serve connections with work. A task goes to a thread that waits for one; else
// to a new thread while fewer than `quick` run; else it waits in the queue for a thread to come
// free, and Grow() adds a thread (up to `max`) for a task that waited longer than kPatience, as
// when the running ones are held by long requests. Under load the threads take queued tasks one
// after another without sleeping, so that a request does not cost the wake of a thread. A
// thread that waited `idle` for work ends, down to `min`. Handing out a task is constant time.
class Workers {
 public:
  static constexpr auto kPatience = std::chrono::milliseconds(5);

  Workers(int min, int max, std::chrono::seconds idle)
      : min_(min),
        max_(std::max(max, 1)),
        quick_(std::min(max_, std::max(8, 2 * static_cast<int>(std::thread::hardware_concurrency())))),
        idle_(idle) {}
  ~Workers() { JoinAll(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs `task` (which owns itself) on a pool thread; false, with the task not taken, when as
  // many threads as may be run, or the pool is ending.
  bool Start(Poco::Runnable* task) {
    std::unique_lock<std::mutex> lk(mu_);
    if (ending_) return false;
    if (queue_.size() < waiting_) {
      queue_.push_back({task, Clock::now()});
      lk.unlock();
      cv_.notify_one();
      return true;
    }
    if (threads_ >= max_) return false;
    queue_.push_back({task, Clock::now()});
    if (threads_ < quick_ && !Spawn()) {
      queue_.pop_back();
      return false;
    }
    return true;
  }

  // A thread more for a task that waited too long; how long until the next check is due (-1:
  // nothing waits).
  std::chrono::milliseconds Grow() {
    std::lock_guard<std::mutex> lk(mu_);
    if (queue_.size() <= waiting_) return std::chrono::milliseconds(-1);
    const auto waited = Clock::now() - queue_[waiting_].since;
    if (waited < kPatience) return std::chrono::ceil<std::chrono::milliseconds>(kPatience - waited);
    if (threads_ < max_) Spawn();
    return kPatience;
  }

  // Threads running a task now.
  int Busy() const {
    std::lock_guard<std::mutex> lk(mu_);
    return threads_ - static_cast<int>(waiting_);
  }

  // Lets the queued and running tasks end, then ends every thread and waits for them.
  void JoinAll() {
    std::unique_lock<std::mutex> lk(mu_);
    ending_ = true;
    cv_.notify_all();
    // Tasks queued with no thread to take them yet.
    while (queue_.size() > static_cast<std::size_t>(threads_) && Spawn()) {
    }
    done_.wait(lk, [this] { return threads_ == 0; });
  }

 private:
  struct Queued {
    Poco::Runnable* task;
    Clock::time_point since;
  };

  // Under mu_.
  bool Spawn() {
    try {
      std::thread([this] { Serve(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    ++threads_;
    return true;
  }

  void Serve() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      while (queue_.empty() && !ending_) {
        ++waiting_;
        const bool woken = cv_.wait_for(lk, idle_) == std::cv_status::no_timeout;
        --waiting_;
        if (!woken && queue_.empty() && threads_ > min_) break;
      }
      if (queue_.empty()) break;  // ending, or idle too long
      Poco::Runnable* task = queue_.front().task;
      queue_.pop_front();
      lk.unlock();
      try {
        task->run();
      } catch (...) {
        // a task ends its own work; nothing escapes to the thread
      }
      lk.lock();
    }
    // The last touch of the pool: JoinAll may return and destroy it once this lock is let go.
    if (--threads_ == 0) done_.notify_all();
  }

  const int min_, max_, quick_;
  const std::chrono::seconds idle_;
  mutable std::mutex mu_;
  std::condition_variable cv_, done_;
  std::deque<Queued> queue_;
  int threads_ = 0;
  std::size_t waiting_ = 0;
  bool ending_ = false;
};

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
        pool_(2, std::max(threads, 2), std::chrono::seconds(60)),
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
  // it has sent nothing yet, and answers 408 at the deadline.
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
  void Dispatch(std::unique_ptr<Link> link, bool expired) {
    auto* task = new Task(*this, std::move(link), expired);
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

  // Lets the watcher write; false when the watch ended.
  bool Write(int fd, const std::shared_ptr<Watcher>& w) {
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
    x.blocked = r == Watcher::Write::kBlocked;
    if (x.blocked && !x.deadline) {
      x.deadline = Clock::now() + kWriteTimeout;
      deadlines_.emplace(*x.deadline, fd);
    } else if (!x.blocked && x.deadline) {
      deadlines_.erase({*x.deadline, fd});
      x.deadline.reset();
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
      if (Write(fd, w)) Rearm(fd);
    }
  }

  class Task final : public Poco::Runnable {
   public:
    Task(Loop& loop, std::unique_ptr<Link> link, bool expired) : loop_(loop), link_(std::move(link)), expired_(expired) {}
    void run() override {
      std::unique_ptr<Task> self(this);
      try {
        Connection connection(*link_);
        if (!connection.Run(expired_)) return;
      } catch (...) {
        return;
      }
      loop_.Park(std::move(link_), Clock::now() + loop_.shared_.limits.keep_alive, false);
    }

   private:
    Loop& loop_;
    std::unique_ptr<Link> link_;
    const bool expired_;
  };

  static void AddFd(int ep, int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) throw std::runtime_error("epoll: " + std::string(std::strerror(errno)));
  }

  // A parked connection whose event came: taken out of the parked set, or nullptr when it is not
  // there or when its peer hung up with nothing left to read (it then ends here, unserved).
  std::unique_ptr<Link> Ready(int fd, std::uint32_t e) {
    auto p = Unpark(fd);
    if (!p) return nullptr;
    int unread = 0;
    if ((e & (EPOLLHUP | EPOLLERR)) || ((e & EPOLLRDHUP) && (::ioctl(fd, FIONREAD, &unread) != 0 || unread == 0)))
      return nullptr;
    return std::move(p->link);
  }

  // Serves a connection on this thread until it waits again (parked) or ends.
  void Serve(std::unique_ptr<Link> link) {
    try {
      Connection connection(*link);
      if (!connection.Run(false)) return;
    } catch (...) {
      return;
    }
    Park(std::move(link), Clock::now() + shared_.limits.keep_alive, false);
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
      const int n = ::epoll_wait(conn_ep_, &ev, 1, kPollerIdle);
      if (halted_ || (n < 0 && errno != EINTR)) break;
      if (n == 0) {
        std::lock_guard<std::mutex> lk(pollers_mu_);
        if (pollers_ > kPollersAtStart) break;
        continue;
      }
      if (n < 0 || ev.data.fd == halt_) continue;
      auto link = Ready(ev.data.fd, ev.events);
      if (!link) continue;
      taken_.fetch_add(1, std::memory_order_relaxed);
      // Another poller waits while this one serves; when none may start, the loop's thread hands
      // what comes to the pool until one is free again.
      if (free_pollers_.fetch_sub(1) <= 1 && !SpawnPoller()) Wake();
      Serve(std::move(link));
      ++free_pollers_;
    }
    // The last touch of the loop: Stop may return once the count is down.
    std::lock_guard<std::mutex> lk(pollers_mu_);
    --free_pollers_;
    if (--pollers_ == 0) pollers_done_.notify_all();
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
      if (auto link = Ready(events[i].data.fd, events[i].events)) Dispatch(std::move(link), false);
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

  // Connections past their deadline: a silent new one is answered 408, a kept-alive one closed.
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
      if (p.fresh) Dispatch(std::move(p.link), true);
    for (int fd : stuck) End(fd);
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
  static constexpr int kPollerIdle = 60000;  // ms; a poller beyond the first ones then ends
  const int max_pollers_;
  std::atomic<bool> halted_{false};
  mutable std::mutex pollers_mu_;
  std::condition_variable pollers_done_;
  int pollers_ = 0;                     // guarded by pollers_mu_
  std::atomic<int> free_pollers_{0};    // pollers waiting for an event
  std::atomic<std::uint64_t> taken_{0};  // events the pollers took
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

Poco::Timespan Span(std::chrono::milliseconds ms) {
  return Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(ms).count());
}

}  // namespace

ProxyTrust::ProxyTrust(const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    std::string_view text = Trim(entry);
    const std::size_t slash = text.find('/');
    const auto address = ParseAddress(text.substr(0, slash));
    if (!address) throw std::runtime_error("trusted_proxies: not an address or CIDR range: " + entry);
    Net net{address->family, {}, address->family == AF_INET ? 32 : 128};
    std::memcpy(net.bytes, address->bytes, sizeof net.bytes);
    if (slash != std::string_view::npos) {
      const bool written_v6 = text.substr(0, slash).find(':') != std::string_view::npos;
      const std::string_view bits = text.substr(slash + 1);
      int prefix = -1;
      auto [ptr, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
      if (ec != std::errc() || ptr != bits.data() + bits.size() || prefix < 0 || prefix > (written_v6 ? 128 : 32))
        throw std::runtime_error("trusted_proxies: not an address or CIDR range: " + entry);
      // "::ffff:10.0.0.0/104" is the IPv4 range 10.0.0.0/8.
      if (address->family == AF_INET && written_v6) prefix = std::max(prefix - 96, 0);
      net.prefix = prefix;
    }
    nets_.push_back(net);
  }
}

bool ProxyTrust::Trusts(const std::string& address) const {
  if (nets_.empty()) return false;
  const auto a = ParseAddress(address);
  if (!a) return false;
  for (const Net& net : nets_) {
    if (net.family != a->family) continue;
    const int whole = net.prefix / 8, rest = net.prefix % 8;
    if (!std::equal(net.bytes, net.bytes + whole, a->bytes)) continue;
    if (rest != 0) {
      const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
      if ((net.bytes[whole] & mask) != (a->bytes[whole] & mask)) continue;
    }
    return true;
  }
  return false;
}

std::string ProxyTrust::Client(const std::string& peer, const std::string& forwarded_for,
                               const std::string& real_ip) const {
  if (!Trusts(peer)) return peer;
  std::string_view rest = Trim(forwarded_for);
  if (rest.empty()) {
    const auto named = ParseHop(real_ip);
    return named ? AddressText(*named) : peer;
  }
  std::string nearest = peer;
  while (!rest.empty()) {
    const std::size_t comma = rest.rfind(',');
    const std::string_view hop = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    const auto address = ParseHop(hop);
    if (!address) break;
    nearest = AddressText(*address);
    if (!Trusts(nearest)) break;
  }
  return nearest;
}

int ParsePort(const std::string& port) {
  int value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || ptr != port.data() + port.size() || value < 0 || value > 65535)
    throw std::runtime_error("listen tcp: address " + port + ": invalid port");
  return value;
}

struct HttpServer::Impl {
  Impl(const router::Engine& engine, const Limits& limits)
      : shared{engine, limits, new Poco::Net::HTTPServerParams, Book(limits)} {}
  Shared shared;
  std::unique_ptr<Loop> loop;
  bool started = false;
  bool stopped = false;
};

HttpServer::HttpServer(const router::Engine& engine, const std::string& host, int port, Limits limits) {
  // Every connection and websocket is a descriptor: thousands of them need more than the usual
  // soft limit of 1024.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  Poco::Net::ServerSocket socket;
  try {
    socket.bind(Poco::Net::SocketAddress(host, static_cast<Poco::UInt16>(port)), true, false);
    socket.listen(4096);
  } catch (const Poco::Exception& e) {
    throw std::runtime_error("listen tcp " + host + ":" + std::to_string(port) + ": " + e.displayText());
  }
  impl_ = std::make_unique<Impl>(engine, limits);
  auto& params = *impl_->shared.params;
  params.setKeepAlive(true);
  params.setMaxKeepAliveRequests(0);
  params.setKeepAliveTimeout(Span(limits.keep_alive));
  // The head's own deadline is kept by the book; this bounds a read of the head.
  params.setTimeout(Span(limits.head_timeout));
  params.setServerName("");
  params.setSoftwareVersion("");
  // Every admitted connection may have a thread while it has work: the admission is the limit.
  impl_->loop = std::make_unique<Loop>(impl_->shared, socket, std::max(limits.max_connections, 16));
}

HttpServer::~HttpServer() {
  try {
    Stop();
  } catch (...) {
  }
}

void HttpServer::Start() {
  if (impl_->started) return;
  impl_->started = true;
  impl_->loop->Start();
}

void HttpServer::Stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  impl_->shared.book.Stop();
  impl_->loop->Stop();
}

int HttpServer::Port() const { return impl_->loop->Port(); }

int HttpServer::OpenConnections() const { return impl_->shared.book.Open(); }

int HttpServer::BusyThreads() const { return impl_->loop->BusyThreads(); }

}  // namespace dravo::server
