#include "server/exchange.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <Poco/Net/HTTPResponse.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string_view>

#include <nlohmann/json.hpp>

#include "log/logger.h"
#include "router/context.h"
#include "router/engine.h"
#include "server/framing.h"
#include "utils/http_date.h"

namespace dravo::server {

namespace {

using Poco::Net::HTTPResponse;

// How much of an unread request body is read away to keep the connection; beyond it the
// connection is closed after the reply.
constexpr std::streamsize kDrainLimit = 1 << 20;
// A connection closed with a body still coming reads it away for at most this much, this long,
// and this long without a byte (see LingerClose).
constexpr std::int64_t kLingerBytes = std::int64_t{64} << 20;
constexpr std::chrono::milliseconds kLingerTime{30000};
constexpr std::chrono::milliseconds kLingerQuiet{5000};
// File bodies from this size on are sent corked.
constexpr std::int64_t kCorkFrom = 8 << 20;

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
  // Nothing more of the body is sent.
  void Discard() { discard_ = true; }
  bool started() const { return sock_ >= 0; }
  bool failed() const { return failed_; }
  bool discard() const { return discard_; }
  bool chunked() const { return chunked_; }
  int sock() const { return sock_; }

  // Sends what is buffered (the head, then the body as one chunk when chunked), followed by
  // `extra` as part of the same piece of the body; `last` ends a chunked body. `more`: more of
  // the body follows at once, and the kernel holds a partial segment back for it.
  bool Flush(std::string_view extra = {}, bool last = false, bool more = false) {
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
    return Send(v, k, more ? MSG_MORE : 0);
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
  bool Send(iovec* v, int k, int flags) {
    while (k > 0 && !failed_) {
      msghdr m{};
      m.msg_iov = v;
      m.msg_iovlen = static_cast<std::size_t>(k);
      ssize_t sent = ::sendmsg(sock_, &m, MSG_NOSIGNAL | flags);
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

// The reply head as the server writes it: the status line of the request's version, Date,
// Connection, the handler's fields in their order, then the body's framing.
void PutHead(std::streambuf& out, std::string_view version, int status, bool keep_alive, const router::HeaderMap& fields,
             std::string_view framing) {
  const auto put = [&out](std::string_view s) { out.sputn(s.data(), static_cast<std::streamsize>(s.size())); };
  char code[16] = " ";
  char* const code_end = std::to_chars(code + 1, code + sizeof code - 1, status).ptr;
  *code_end = ' ';
  put(version);
  put(std::string_view(code, static_cast<std::size_t>(code_end + 1 - code)));
  put(HTTPResponse::getReasonForStatus(static_cast<HTTPResponse::HTTPStatus>(status)));
  put("\r\nDate: ");
  put(DateNow());
  put(keep_alive ? "\r\nConnection: Keep-Alive\r\n" : "\r\nConnection: Close\r\n");
  for (const auto& [name, value] : fields) {
    put(name);
    put(": ");
    put(value);
    put("\r\n");
  }
  put(framing);
  put("\r\n");
}

class ServerExchange final : public router::Exchange {
 public:
  // `reply_mem` is the connection's reply buffer, DirectBody::kBuffer bytes.
  ServerExchange(const RequestFacts& facts, Wire& wire, char* reply_mem, std::string client)
      : facts_(facts), wire_(wire), reply_mem_(reply_mem), client_(std::move(client)), keep_alive_(facts.keep_alive) {}

  std::istream& RequestBody() override {
    if (body_) return *body_;
    if (facts_.chunked) {
      chunks_ = std::make_unique<StrictChunkedBuf>(wire_);
      body_ = std::make_unique<std::istream>(chunks_.get());
    } else if (facts_.length >= 0) {
      fixed_ = std::make_unique<FixedLengthBuf>(wire_, static_cast<std::uint64_t>(facts_.length));
      body_ = std::make_unique<std::istream>(fixed_.get());
    } else {
      // A request without Content-Length or chunked framing has no body.
      body_ = std::make_unique<std::istringstream>();
    }
    return *body_;
  }
  std::int64_t RequestLength() const override { return facts_.length; }
  std::ostream& SendHead(int status, const router::HeaderMap& headers, std::int64_t length) override {
    // A body whose framing broke leaves the connection unusable: whatever the handler meant to
    // answer, the client gets 400 and the connection ends.
    if (Broken()) {
      keep_alive_ = false;
      SendWhole(400, "text/plain; charset=utf-8", "Bad Request");
      return reply_body_;
    }
    // Header values are the one place where a decoded path or a stored name could start a new
    // header line: refuse before anything is written.
    for (const auto& [name, value] : headers) {
      if (!HeaderTextSafe(name) || !HeaderTextSafe(value))
        throw std::invalid_argument("a reply header carries CR, LF or NUL");
    }
    // These carry no body, and say nothing of one.
    const bool bodiless = status == 204 || status == 304 || (status >= 100 && status < 200);
    char length_line[48];
    std::string_view framing;
    if (!bodiless && length >= 0) {
      constexpr std::string_view kName = "Content-Length: ";
      kName.copy(length_line, kName.size());
      char* end = std::to_chars(length_line + kName.size(), length_line + sizeof length_line - 2, length).ptr;
      *end++ = '\r';
      *end++ = '\n';
      framing = std::string_view(length_line, static_cast<std::size_t>(end - length_line));
    } else if (!bodiless) {
      framing = "Transfer-Encoding: chunked\r\n";
    }
    // The head is formatted once, into the connection's reply buffer, and leaves with the body.
    body_buf_.Start(wire_.Socket(), reply_mem_, !bodiless && length < 0, bodiless || facts_.method == "HEAD");
    sent_ = true;
    PutHead(body_buf_, facts_.version, status, keep_alive_, headers, framing);
    body_buf_.EndHead();
    if (bodiless && !body_buf_.Flush()) throw std::runtime_error("the client is gone");
    return reply_body_;
  }
  void SendFile(std::ostream& body, int fd, std::int64_t offset, std::int64_t length) override {
    if (&body != &reply_body_ || !body_buf_.started()) return router::Exchange::SendFile(body, fd, offset, length);
    if (body_buf_.discard() || length <= 0) return;
    if (body_buf_.chunked()) {
      if (!body_buf_.Flush()) throw std::runtime_error("the client is gone");
      return router::Exchange::SendFile(body, fd, offset, length);
    }
    // The head waits in the kernel for the file's first bytes, and leaves with them in full
    // segments (sendfile marks all but its last piece as followed by more). A large body is
    // corked whole, so that no piece ends in a short segment; two calls are nothing beside it.
    if (!body_buf_.Flush({}, false, true)) throw std::runtime_error("the client is gone");
    struct Cork {
      int sock;
      bool on;
      Cork(int s, bool large) : sock(s), on(large && Set(1)) {}
      ~Cork() {
        if (on) Set(0);
      }
      bool Set(int v) const { return ::setsockopt(sock, IPPROTO_TCP, TCP_CORK, &v, sizeof v) == 0; }
    } cork(body_buf_.sock(), length >= kCorkFrom);
    off_t off = static_cast<off_t>(offset);
    std::int64_t left = length;
    while (left > 0) {
      ssize_t n = ::sendfile(body_buf_.sock(), fd, &off, static_cast<std::size_t>(std::min<std::int64_t>(left, 2 << 20)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EINVAL || errno == ENOSYS) && left == length) {
        return router::Exchange::SendFile(body, fd, offset, length);
      }
      if (n <= 0) {
        keep_alive_ = false;
        throw std::runtime_error(n == 0 ? "the file ended early" : "the client is gone");
      }
      left -= n;
    }
  }
  bool ClientGone() override {
    pollfd p{wire_.Socket(), POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    char c;
    return ::recv(p.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }
  // Completes the body (the last chunk); false when the client went away.
  bool FinishBody() { return body_buf_.Finish(); }
  void TakeOver(const router::ConnectionHandler& handler) override {
    taken_over_ = true;
    sent_ = true;
    // The connection belongs to the handler; it is not reused for another request.
    keep_alive_ = false;
    wire_.TakeOver(handler);
  }
  std::string ClientAddress() const override { return client_; }

  // The failure envelope, HTTP 500, unless the reply has begun. Its text is ours, never the
  // exception's: details such as file paths stay in the log.
  void SendFailure() {
    keep_alive_ = false;
    if (sent_) return;
    static const std::string body = nlohmann::json{{"status", -1}, {"msg", "系统错误"}}.dump();
    SendWhole(500, "application/json; charset=utf-8", body);
  }

  bool taken_over() const { return taken_over_; }
  bool sent() const { return sent_; }
  bool keep_alive() const { return keep_alive_; }
  void EndConnection() { keep_alive_ = false; }
  bool HasBody() const { return facts_.chunked || facts_.length > 0; }
  bool Broken() const { return (chunks_ && chunks_->broken()) || (fixed_ && fixed_->broken()); }

 private:
  // A whole reply of a known body, sent at once.
  void SendWhole(int status, std::string_view content_type, std::string_view body) {
    router::HeaderMap fields;
    fields.emplace("Content-Type", std::string(content_type));
    const std::string framing = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    body_buf_.Start(wire_.Socket(), reply_mem_, false, facts_.method == "HEAD");
    sent_ = true;
    PutHead(body_buf_, facts_.version, status, keep_alive_, fields, framing);
    body_buf_.EndHead();
    body_buf_.Flush(body);
    // Whatever the handler writes after it goes nowhere.
    body_buf_.Discard();
  }

  const RequestFacts& facts_;
  Wire& wire_;
  char* const reply_mem_;
  const std::string client_;
  bool keep_alive_;
  bool sent_ = false;
  std::unique_ptr<StrictChunkedBuf> chunks_;
  std::unique_ptr<FixedLengthBuf> fixed_;
  std::unique_ptr<std::istream> body_;
  DirectBody body_buf_;
  std::ostream reply_body_{&body_buf_};
  bool taken_over_ = false;
};

// Reads away what the handler left of the body so that the next request on the connection
// starts at its first byte; a body too large for that, or broken, closes the connection instead.
// True when the connection ends with the body unread (the client may still be sending it).
bool Drain(ServerExchange& exchange) {
  if (!exchange.HasBody()) return false;
  std::istream& in = exchange.RequestBody();
  char buf[8192];
  std::streamsize total = 0;
  try {
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
      total += in.gcount();
      if (total > kDrainLimit) {
        exchange.EndConnection();
        return true;
      }
    }
  } catch (...) {
    exchange.EndConnection();
    return true;
  }
  if (exchange.Broken()) {
    exchange.EndConnection();
    return true;
  }
  return false;
}

// The replies' buffer of this thread, made on its first reply: an idle connection holds none.
char* ReplyMemory() {
  thread_local std::unique_ptr<char[]> mem;
  if (!mem) mem.reset(new char[DirectBody::kBuffer]);
  return mem.get();
}

void Failed(const RequestFacts& facts, std::string_view target, const std::optional<router::Context>& ctx,
            ServerExchange& exchange, const std::string& what) {
  DLOG_ERROR((ctx ? ctx->Method() + " " + ctx->RawPath() : std::string(facts.method) + " " + std::string(target)) +
             ": " + what);
  if (ctx && ctx->Written()) {
    exchange.EndConnection();
    return;
  }
  try {
    exchange.SendFailure();
  } catch (...) {
    exchange.EndConnection();
  }
}

}  // namespace

std::string RefusalText(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " +
         HTTPResponse::getReasonForStatus(static_cast<HTTPResponse::HTTPStatus>(status)) +
         "\r\nContent-Length: 0\r\nConnection: Close\r\n\r\n";
}

void SendRefusal(int fd, int status) {
  const std::string text = RefusalText(status);
  // Small and the first thing the socket is given since the request: it never blocks for long.
  [[maybe_unused]] const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// The Date field of a reply, formatted once a second on each thread.
const std::string& DateNow() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = utils::HttpDate(now);
  }
  return text;
}

Outcome ServeExchange(const router::Engine& engine, const RequestFacts& facts, std::string_view target,
                      router::HeaderMap fields, Wire& wire, std::string client) {
  ServerExchange exchange(facts, wire, ReplyMemory(), std::move(client));
  std::optional<router::Context> ctx;
  try {
    ctx.emplace(exchange, std::string(facts.method), target, std::move(fields));
    engine.Serve(*ctx);
    if (!ctx->Written()) ctx->Status(ctx->ReplyStatus());
    if (!exchange.FinishBody()) exchange.EndConnection();
  } catch (const std::exception& e) {
    Failed(facts, target, ctx, exchange, e.what());
  } catch (...) {
    Failed(facts, target, ctx, exchange, "unknown failure");
  }
  Outcome out;
  out.linger = !exchange.taken_over() && Drain(exchange);
  out.keep_alive = exchange.keep_alive();
  return out;
}

void LingerClose(int fd) {
  // Our side ends after the reply, so the client sees all of it followed by the end.
  if (::shutdown(fd, SHUT_WR) != 0) return;
  const auto until = std::chrono::steady_clock::now() + kLingerTime;
  std::int64_t left = kLingerBytes;
  char buf[16 << 10];
  while (left > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    const auto wait = std::min<std::chrono::milliseconds>(
        kLingerQuiet, std::chrono::ceil<std::chrono::milliseconds>(until - now));
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;  // quiet for too long, or the socket failed
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;  // the client closed (it has read the reply), or the connection failed
    left -= n;
  }
}

}  // namespace dravo::server
