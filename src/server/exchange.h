#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "router/context.h"
#include "server/framing.h"

namespace dravo::router {
class Engine;
}

// One request's exchange with its handler: the context over the connection, the reply head and
// body written straight to the socket, the failure envelope, and what is read away after it.
namespace dravo::server {

// What an exchange needs of its request's head, whichever reader took it.
struct RequestFacts {
  std::string_view method;
  // "HTTP/1.1" or "HTTP/1.0"; the reply's status line carries the same.
  std::string_view version;
  // Content-Length; -1 when the request has none.
  std::int64_t length = -1;
  bool chunked = false;
  // Whether the connection may be kept after the reply, as far as the request goes.
  bool keep_alive = true;
};

// The connection under an exchange: its socket, the bytes after the head, and the hand-over of
// the connection to a handler that takes it out of HTTP.
class Wire : public BodySource {
 public:
  virtual int Socket() const = 0;
  // Runs `handler` on the connection as the HTTP library's request and response.
  virtual void TakeOver(const router::ConnectionHandler& handler) = 0;

 protected:
  ~Wire() = default;
};

// How an exchange left its connection.
struct Outcome {
  bool keep_alive = false;
  // The connection is to end with the request's body not read to its end (the client may still
  // be sending it: see LingerClose).
  bool linger = false;
};

// Serves one request whose head is in, through the engine. The one catch-all: whatever a handler
// throws is logged once and answered with the failure envelope, or, when the reply has already
// begun, the connection is closed.
Outcome ServeExchange(const router::Engine& engine, const RequestFacts& facts, std::string_view target,
                      router::HeaderMap fields, Wire& wire, std::string client);

// A refusal before any handler ran (HTTP/1.1, no body); the connection ends after it.
void SendRefusal(int fd, int status);
// The bytes of that refusal.
std::string RefusalText(int status);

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
