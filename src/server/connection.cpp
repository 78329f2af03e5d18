#include "server/connection.h"

#include <chrono>
#include <optional>
#include <utility>

#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/String.h>

#include "server/exchange.h"
#include "server/request.h"

namespace dravo::server {

namespace {

using Poco::Net::HTTPResponse;

Poco::Timespan Span(std::chrono::milliseconds ms) {
  return Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(ms).count());
}

// The requests of one connection while it has work, on a pool thread. A head that came whole in
// the plain form is read by the server itself (WholeHead); any other by POCO's HTTP session.
class Connection final : HeadWait, Wire {
 public:
  explicit Connection(Link& link) : link_(link), shared_(link.shared), live_(link.live), watch_(link.watch) {}

  // Serves what the connection sent. True when it waits for its next request, or the rest of
  // one begun: its socket is then detached from the session, to be parked; false when it ended.
  bool Run() {
    bool idle = false;
    while (!shared_.book.Stopping()) {
      if (WholeHead* head = watch_->Whole()) {
        if (!ServeWhole(*head)) break;
      } else if (!ServeThroughSession()) {
        break;
      }
      // A next head already in, pipelined or sent at once, is served on this thread; a connection
      // that has sent nothing more, or part of a head, waits in the loop without one. A socket
      // read dry is not asked again: what it sends next comes as an event.
      if (!watch_->Started() && watch_->Drained()) {
        idle = true;
        break;
      }
      const auto next = watch_->Gather();
      if (next == HeadWatch::Gathered::kEnd) break;
      if (next == HeadWatch::Gathered::kPart) {
        idle = true;
        break;
      }
    }
    Disarm();
    if (linger_ && !idle && !shared_.book.Stopping()) LingerClose(link_.fd());
    if (!idle || shared_.book.Stopping()) return false;
    watch_->Idle();
    return true;
  }

  // ---- Wire
  int Socket() const override { return link_.fd(); }
  int Read(char* buf, std::streamsize n) override {
    if (session_) return SessionBytes::Read(*session_, buf, n);
    watch_->PassHead();
    link_.socket.setReceiveTimeout(Span(shared_.limits.io_timeout));
    return link_.socket.receiveBytes(buf, static_cast<int>(n));
  }
  int Get() override {
    if (session_) return SessionBytes::Get(*session_);
    char c;
    return Read(&c, 1) == 1 ? static_cast<unsigned char>(c) : std::char_traits<char>::eof();
  }
  void TakeOver(const router::ConnectionHandler& handler) override {
    if (request_) return handler(*request_, *response_);
    // A head the server read itself is read again by a session, for the library's request.
    if (!watch_->ReadAgain()) throw std::runtime_error("the connection cannot leave HTTP once its body was read");
    Poco::Net::HTTPServerSession session(link_.socket, shared_.params);
    struct Detach {
      Poco::Net::HTTPServerSession& s;
      ~Detach() { s.detachSocket(); }
    } detach{session};
    Poco::Net::HTTPServerResponseImpl response(session);
    Request request(response, session, shared_.params, watch_->Loop());
    response.set("Date", DateNow());
    response.setVersion(request.getVersion());
    response.setKeepAlive(request.getKeepAlive());
    handler(request, response);
  }

 private:
  // A head the server read itself: its request and reply.
  bool ServeWhole(WholeHead& head) {
    RequestFacts facts;
    facts.method = head.method;
    facts.version = head.version();
    facts.length = head.length;
    facts.keep_alive = head.keep_alive;
    std::string client = PeerAddress();
    std::optional<Charged> charged;
    if (link_.peer.proxy) {
      client = shared_.book.trust().Client(client, Joined(head.fields, "X-Forwarded-For"), First(head.fields, "X-Real-IP"));
      if (!shared_.book.Charge(client)) return Refuse(HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
      charged.emplace(shared_.book, client);
    }
    if (head.expect_continue) {
      const std::string go = std::string(facts.version) + " 100 Continue\r\n\r\n";
      [[maybe_unused]] const ssize_t n = ::send(link_.fd(), go.data(), go.size(), MSG_NOSIGNAL);
    }
    const Outcome out = ServeExchange(shared_.engine, facts, head.target, std::move(head.fields), *this, std::move(client));
    watch_->PassHead();
    if (out.linger) linger_ = true;
    if (!out.keep_alive) return false;
    watch_->NextHead(nullptr);
    return true;
  }

  // A head read by POCO's session, which refuses what it cannot read.
  bool ServeThroughSession() {
    Poco::Net::HTTPServerSession session(link_.socket, shared_.params);
    // The session would close the socket as it goes: the descriptor is the link's, closed with it
    // once the connection has left the loop's set (closed here, its number could be a new
    // connection's before the set lets go of it).
    struct Detach {
      Connection& c;
      Poco::Net::HTTPServerSession& s;
      ~Detach() {
        c.session_ = nullptr;
        c.request_ = nullptr;
        c.response_ = nullptr;
        s.detachSocket();
      }
    } detach{*this, session};
    session_ = &session;
    // From the head's first byte, which may have come while the connection waited. The head is
    // mostly in already; the deadline is kept only for one that the session reads further itself
    // (Waits).
    head_deadline_ = (watch_->Started() ? watch_->since() : Clock::now()) + shared_.limits.head_timeout;
    head_in_ = false;
    bool keep = false;
    try {
      keep = Exchange(session);
    } catch (const Poco::Net::NoMessageException&) {
    } catch (const Poco::Exception&) {
      // A head that cannot be read (malformed, a length that is no number, cut by its deadline)
      // is refused; a failure after it only ends the connection.
      if (!head_in_) Refuse(live_.timed_out ? HTTPResponse::HTTP_REQUEST_TIMEOUT : HTTPResponse::HTTP_BAD_REQUEST);
    }
    request_ = nullptr;
    response_ = nullptr;
    if (keep) watch_->NextHead(&session);
    return keep;
  }

  // One request and its reply; false when the connection is not to be kept.
  bool Exchange(Poco::Net::HTTPServerSession& session) {
    Poco::Net::HTTPServerResponseImpl response(session);
    watch_->BeginHead(this);
    std::optional<Request> parsed;
    try {
      parsed.emplace(response, session, shared_.params, watch_->Loop());
    } catch (...) {
      watch_->EndHead();
      throw;
    }
    Request& request = *parsed;
    const std::string head = watch_->EndHead();
    head_in_ = true;
    Disarm();
    if (live_.timed_out) return Refuse(HTTPResponse::HTTP_REQUEST_TIMEOUT);
    session.setTimeout(Span(shared_.limits.io_timeout));
    if (FieldLineFault(head) || FramingFault(request)) return Refuse(HTTPResponse::HTTP_BAD_REQUEST);
    if (const int fault = MethodFault(request.getMethod())) return Refuse(fault);
    const auto& params = *shared_.params;
    RequestFacts facts;
    facts.method = request.getMethod();
    facts.version = request.getVersion();
    facts.length = request.hasContentLength() ? static_cast<std::int64_t>(request.getContentLength64()) : -1;
    facts.chunked = request.getChunkedTransferEncoding();
    facts.keep_alive = params.getKeepAlive() && request.getKeepAlive();
    // What a handler that takes the connection out of HTTP is given.
    response.set("Date", DateNow());
    response.setVersion(request.getVersion());
    response.setKeepAlive(facts.keep_alive);
    std::string client = PeerAddress();
    std::optional<Charged> charged;
    router::HeaderMap fields;
    for (const auto& [name, value] : request) fields.emplace(name, value);
    if (link_.peer.proxy) {
      client = shared_.book.trust().Client(client, Joined(fields, "X-Forwarded-For"), First(fields, "X-Real-IP"));
      if (!shared_.book.Charge(client)) return Refuse(HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
      charged.emplace(shared_.book, client);
    }
    if (request.getExpectContinue()) response.sendContinue();
    request_ = &request;
    response_ = &response;
    const Outcome out = ServeExchange(shared_.engine, facts, request.getURI(), std::move(fields), *this, std::move(client));
    if (out.linger) linger_ = true;
    return out.keep_alive;
  }

  // A refusal before any handler ran: the connection ends after it, lingering.
  bool Refuse(int status) {
    SendRefusal(link_.fd(), status);
    linger_ = true;
    return false;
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

  std::string PeerAddress() const {
    if (!link_.peer.address.empty()) return link_.peer.address;
    try {
      return link_.socket.peerAddress().host().toString();
    } catch (const Poco::Exception&) {
      return {};
    }
  }

  // Every value of a field, in order, joined as one list.
  static std::string Joined(const router::HeaderMap& fields, const std::string& name) {
    std::string out;
    const auto [from, to] = fields.equal_range(name);
    for (auto it = from; it != to; ++it) {
      if (!out.empty()) out += ',';
      out += it->second;
    }
    return out;
  }
  static std::string First(const router::HeaderMap& fields, const std::string& name) {
    const auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
  }

  // The session waits for more of the head: the book ends it at the head's deadline.
  void Waits() override {
    shared_.book.Arm(&live_, head_deadline_);
    armed_ = true;
  }
  void Disarm() {
    if (!armed_) return;
    shared_.book.Disarm(&live_);
    armed_ = false;
  }

  Link& link_;
  Shared& shared_;
  Live& live_;
  HeadWatch* watch_;
  // The session of the request being served, when one read its head; its request and response.
  Poco::Net::HTTPServerSession* session_ = nullptr;
  Request* request_ = nullptr;
  Poco::Net::HTTPServerResponseImpl* response_ = nullptr;
  bool head_in_ = false;
  bool armed_ = false;
  // A reply went out before the request's body was read: the connection ends lingering.
  bool linger_ = false;
  Clock::time_point head_deadline_{};
};

}  // namespace

bool ServeConnection(Link& link) {
  Connection connection(link);
  return connection.Run();
}

}  // namespace dravo::server
