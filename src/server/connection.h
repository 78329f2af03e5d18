#pragma once

#include <string>

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/StreamSocket.h>

#include "server/book.h"
#include "server/framing.h"
#include "server/server.h"

namespace dravo::router {
class Engine;
class SocketLoop;
}  // namespace dravo::router

namespace dravo::server {

// What every connection of one server shares: the routes, the limits, POCO's parameters, the book.
struct Shared {
  const router::Engine& engine;
  Limits limits;
  Poco::Net::HTTPServerParams::Ptr params;
  Book book;
};

// One open connection: what lasts from its admission to its end, across the threads that serve
// its requests and the waits in the loop between them. It holds the connection's socket alone (a
// websocket the connection became shares it): the descriptor closes where the last of them ends.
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
};

// Serves the requests of the connection while it has work, on the calling thread; its first head
// is in (read ahead by the loop). True when it waits for its next request, or the rest of one
// begun; false when it ended. Either way the socket stays open: it closes with the link.
bool ServeConnection(Link& link);

}  // namespace dravo::server
