#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace dravo::test {

// What a stand-in server saw of one request.
struct StubRequest {
  std::string method;
  std::string uri;  // path and query as sent
  std::map<std::string, std::string> headers;  // names as sent; last value wins
  std::string body;
  bool chunked = false;
  long long content_length = -1;
};

// What it answers. `body_writer`, when set, streams the body (set `chunked` or a length).
struct StubReply {
  int status = 200;
  std::map<std::string, std::string> headers{};
  std::string body{};
  std::function<void(std::ostream&)> body_writer{};
  long long content_length = -1;  // with body_writer: the declared length, -1 for chunked
};

// A small HTTP server on 127.0.0.1 and a free port, answering every request with `handler`
// (called on a server thread). Stopped and joined when destroyed.
class StubHttpServer {
 public:
  using Handler = std::function<StubReply(const StubRequest&)>;
  explicit StubHttpServer(Handler handler);
  ~StubHttpServer();
  StubHttpServer(const StubHttpServer&) = delete;
  StubHttpServer& operator=(const StubHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace dravo::test
