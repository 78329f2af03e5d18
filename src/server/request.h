#pragma once

#include <Poco/Net/HTTPServerRequestImpl.h>

#include "router/socket_loop.h"

namespace Poco::Net {
class HTTPServerParams;
class HTTPServerResponseImpl;
class HTTPServerSession;
}  // namespace Poco::Net

namespace dravo::server {

// A request as this server reads it: POCO's own, and the connection under it for a handler that
// takes it out of HTTP (the websocket upgrade), with the loop of the server it belongs to.
class Request final : public Poco::Net::HTTPServerRequestImpl, public router::RawConnection {
 public:
  // Reads the head from `session`; throws what POCO's request throws.
  Request(Poco::Net::HTTPServerResponseImpl& response, Poco::Net::HTTPServerSession& session,
          Poco::Net::HTTPServerParams* params, router::SocketLoop* loop);
  Poco::Net::StreamSocket Detach() override;
  Poco::Net::HTTPSession& Session() override;
  router::SocketLoop* Loop() const override { return loop_; }

 private:
  router::SocketLoop* const loop_;
};

}  // namespace dravo::server
