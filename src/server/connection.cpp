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

// The requests of one connection while it has work, on a pool thread.
class Connection final : HeadWait {
 public:
  explicit Connection(Link& link) : link_(link), shared_(link.shared), live_(link.live), watch_(link.watch) {}

  // Serves what the connection sent. True when it waits for its next request, or the rest of
  // one begun: its socket is then detached from the session, to be parked; false when it ended.
  bool Run() {
    Poco::Net::HTTPServerSession session(link_.socket, shared_.params);
    bool idle = false;
    while (!shared_.book.Stopping() && session.hasMoreRequests()) {
      // From the head's first byte, which may have come while the connection waited. The head
      // is mostly in already; the deadline is kept only for one that the session reads further
      // itself (Waits).
      head_deadline_ = (watch_->Started() ? watch_->since() : Clock::now()) + shared_.limits.head_timeout;
      head_in_ = false;
      try {
        if (!Exchange(session)) break;
      } catch (const Poco::Net::NoMessageException&) {
        break;
      } catch (const Poco::Exception&) {
        // A head that cannot be read (malformed, a length that is no number, cut by its deadline)
        // is refused; a failure after it only ends the connection.
        if (!head_in_) {
          SendRefusal(session, live_.timed_out ? HTTPResponse::HTTP_REQUEST_TIMEOUT : HTTPResponse::HTTP_BAD_REQUEST);
          linger_ = true;
        }
        break;
      }
      // A next head already in, pipelined or sent at once, is served on this thread; a connection
      // that has sent nothing more, or part of a head, waits in the loop without one. A socket
      // read dry is not asked again: what it sends next comes as an event.
      watch_->NextHead(session);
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
    if (linger_ && !idle && !shared_.book.Stopping()) LingerClose(link_.socket.impl()->sockfd());
    // The session would close the socket as it goes: the descriptor is the link's, closed with it
    // once the connection has left the loop's set (closed here, its number could be a new
    // connection's before the set lets go of it).
    session.detachSocket();
    if (!idle || shared_.book.Stopping()) return false;
    watch_->Idle();
    return true;
  }

 private:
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
    Poco::Net::HTTPServerRequestImpl& request = *parsed;
    const std::string head = watch_->EndHead();
    head_in_ = true;
    Disarm();
    if (live_.timed_out) {
      SendRefusal(session, HTTPResponse::HTTP_REQUEST_TIMEOUT);
      linger_ = true;
      return false;
    }
    session.setTimeout(Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(shared_.limits.io_timeout).count()));
    if (FieldLineFault(head) || FramingFault(request)) {
      SendRefusal(session, HTTPResponse::HTTP_BAD_REQUEST);
      linger_ = true;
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
        linger_ = true;
        return false;
      }
      charged.emplace(shared_.book, client);
    }
    response.setKeepAlive(params.getKeepAlive() && request.getKeepAlive() && session.canKeepAlive());
    if (request.getExpectContinue() && response.getStatus() == HTTPResponse::HTTP_OK) response.sendContinue();
    if (ServeExchange(shared_.engine, request, response, session, std::move(client))) linger_ = true;
    session.setKeepAlive(params.getKeepAlive() && response.getKeepAlive() && session.canKeepAlive());
    return session.getKeepAlive();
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
