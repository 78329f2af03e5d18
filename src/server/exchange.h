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
// begun, the connection is closed. True when the connection is to end with the request's body
// not read to its end (the client may still be sending it: see LingerClose).
bool ServeExchange(const router::Engine& engine, Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp,
                   Poco::Net::HTTPServerSession& session, std::string client);

// A refusal before any handler ran; the connection ends after it.
void SendRefusal(Poco::Net::HTTPServerSession& session, Poco::Net::HTTPResponse::HTTPStatus status);

// Ends a connection whose reply went out before the request's body was read (a refusal, a body
// too large to read away): our side of the connection ends (the client gets the whole reply and
// then its end), and what the client still sends is read and dropped until it closes, for at most
// 64 MiB, 30 seconds, or 5 seconds without a byte. Closing at once with unread bytes would make the
// kernel reset the connection, and a client that writes its whole body before it reads would get
// the reset instead of the reply. The caller closes the descriptor after it.
void LingerClose(int fd);

// The Date field of a reply, formatted once a second on each thread.
const std::string& DateNow();

}  // namespace dravo::server
