#include "server/exchange.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/NullStream.h>

#include <algorithm>
#include <cerrno>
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
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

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
      fixed_ = std::make_unique<FixedLengthBuf>(session_, static_cast<std::uint64_t>(req_.getContentLength64()));
      body_ = std::make_unique<std::istream>(fixed_.get());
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
  bool Broken() const { return (chunks_ && chunks_->broken()) || (fixed_ && fixed_->broken()); }

 private:
  HTTPServerRequest& req_;
  HTTPServerResponse& resp_;
  Poco::Net::HTTPServerSession& session_;
  const bool chunked_;
  char* const reply_mem_;
  const std::string client_;
  std::unique_ptr<StrictChunkedBuf> chunks_;
  std::unique_ptr<FixedLengthBuf> fixed_;
  std::unique_ptr<std::istream> body_;
  Poco::NullOutputStream null_;
  DirectBody body_buf_;
  std::ostream reply_body_{&body_buf_};
  bool taken_over_ = false;
};

// Reads away what the handler left of the body so that the next request on the connection
// starts at its first byte; a body too large for that, or broken, closes the connection instead.
// True when the connection ends with the body unread (the client may still be sending it).
bool Drain(PocoExchange& exchange, HTTPServerResponse& resp) {
  if (!exchange.HasBody()) return false;
  std::istream& in = exchange.RequestBody();
  char buf[8192];
  std::streamsize total = 0;
  try {
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
      total += in.gcount();
      if (total > kDrainLimit) {
        resp.setKeepAlive(false);
        return true;
      }
    }
  } catch (...) {
    resp.setKeepAlive(false);
    return true;
  }
  if (exchange.Broken()) {
    resp.setKeepAlive(false);
    return true;
  }
  return false;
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

// The replies' buffer of this thread, made on its first reply: an idle connection holds none.
char* ReplyMemory() {
  thread_local std::unique_ptr<char[]> mem;
  if (!mem) mem.reset(new char[DirectBody::kBuffer]);
  return mem.get();
}

void Failed(HTTPServerRequest& req, const std::optional<router::Context>& ctx, HTTPServerResponse& resp,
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

}  // namespace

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

// The one catch-all: whatever a handler throws is logged once and answered with the failure
// envelope, or, when the reply has already begun, the connection is closed.
bool ServeExchange(const router::Engine& engine, HTTPServerRequest& req, HTTPServerResponse& resp,
                   Poco::Net::HTTPServerSession& session, std::string client) {
  PocoExchange exchange(req, resp, session, ReplyMemory(), std::move(client));
  std::optional<router::Context> ctx;
  try {
    router::HeaderMap headers;
    for (const auto& [name, value] : req) headers.emplace(name, value);
    ctx.emplace(exchange, req.getMethod(), req.getURI(), std::move(headers));
    engine.Serve(*ctx);
    if (!ctx->Written()) ctx->Status(ctx->ReplyStatus());
    if (!exchange.FinishBody()) resp.setKeepAlive(false);
  } catch (const std::exception& e) {
    Failed(req, ctx, resp, e.what());
  } catch (...) {
    Failed(req, ctx, resp, "unknown failure");
  }
  return !exchange.taken_over() && Drain(exchange, resp);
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
