#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "server/proxy_trust.h"

namespace dravo::router {
class Engine;
}

// The HTTP listener on POCO Net: one epoll loop accepts connections and holds every one that waits
// (a new one before its first byte, a kept-alive one between requests) without a thread; a
// connection that sends is served, until it waits again, by one of a few pollers that wait on the
// held connections themselves (one of them always free; the pool takes over while all serve). Keep-alive, pipelining,
// request bodies streamed to the handlers; an upgraded websocket waits in the same loop
// (router::SocketLoop), its messages read on a pool thread and its frames written by the loop.
namespace dravo::server {

// What one client may hold of the server. Any open connection may need a pool thread at once, so
// the limits keep threads free for new clients: idle and slow connections end early, one address
// cannot take every place, and an address's share shrinks as the server fills, so that a new
// address finds a place while many others hold theirs.
struct Limits {
  // From the first byte of a request to the end of its head; also how long a new connection may
  // stay silent.
  std::chrono::milliseconds head_timeout{10000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds keep_alive{10000};
  // Each read or write of a body once the head is in.
  std::chrono::milliseconds io_timeout{300000};
  // Open connections in all; each may have a thread.
  int max_connections = 2048;
  // Open connections of one client address on an empty server. With a fraction f of the places
  // free, an address may open another while it holds fewer than per_address × f², rounded up: at
  // defaults 115 on an otherwise empty server, 32 at half full, 2 with 256 places left and one
  // each of the last 181; 31 addresses that take all they can leave 703 places free.
  int per_address = 128;
  // How long a thread that serves connections waits for work before it ends (down to the few
  // that always wait): the threads a burst needed go once it is over.
  std::chrono::milliseconds idle_thread{30000};
  // Reverse proxies in front (addresses or CIDR ranges). A connection from one of them counts
  // only against max_connections; each of its requests is charged to the client it names (see
  // ProxyTrust) for as long as the request runs, and handlers, throttles and logs see that client.
  std::vector<std::string> trusted_proxies;
};

class HttpServer {
 public:
  // Listens on `host`:`port` (port 0 picks a free one). Throws std::runtime_error when the
  // address cannot be bound. Raises the process's open-file limit to its hard limit.
  HttpServer(const router::Engine& engine, const std::string& host, int port, Limits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void Start();
  // Stops accepting, ends the open connections and waits for their threads.
  void Stop();
  int Port() const;
  // Open connections (tests).
  int OpenConnections() const;
  // Pool threads serving a connection now (tests: a waiting connection holds none).
  int BusyThreads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Parses the `port` setting (decimal 0..65535, 0 asking for any free port); throws
// std::runtime_error otherwise.
int ParsePort(const std::string& port);

}  // namespace dravo::server
