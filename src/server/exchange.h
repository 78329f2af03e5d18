#pragma once

#include <string>

#include <Poco/Net/HTTPResponse.h>

namespace Poco::Net {
class HTTPServerRequest;
class HTTPServerResponse;
class HTTPServerSession;
}  // namespace Poco::Net

namespace dravo::router {
class Engine;
}

// One request's exchange with its handler: the context over the connection, the reply head and
// body written straight to the socket, the failure envelope, and what is read away after it.
namespace dravo::server {

// Serves one request whose head is in, through the engine. The one catch-all: whatever a handler
// throws is logged once and answered with the failure envelope, or, when the reply has already
// begun, the connection is closed.
void ServeExchange(const router::Engine& engine, Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp,
                   Poco::Net::HTTPServerSession& session, std::string client);

// A refusal before any handler ran; the connection ends after it.
void SendRefusal(Poco::Net::HTTPServerSession& session, Poco::Net::HTTPResponse::HTTPStatus status);

// The Date field of a reply, formatted once a second on each thread.
const std::string& DateNow();

}  // namespace dravo::server
