#pragma once

#include <memory>
#include <string>

namespace dravo::router {
class Engine;
}

// The HTTP listener on POCO Net: one pool thread per active connection (websocket readers
// included), keep-alive, request bodies streamed to the handlers.
namespace dravo::server {

class HttpServer {
 public:
  // Listens on `host`:`port` (port 0 picks a free one). Throws std::runtime_error when the
  // address cannot be bound.
  HttpServer(const router::Engine& engine, const std::string& host, int port);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void Start();
  // Stops accepting and waits for the running requests (at most a few seconds).
  void Stop();
  int Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Parses the `port` setting (decimal 1..65535); throws std::runtime_error otherwise.
int ParsePort(const std::string& port);

}  // namespace dravo::server
