#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace dravo::test {

class Gate;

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
// (called on a server thread). When destroyed it stops taking requests and waits for the answers
// under way, so a handler never outlives what it captured (a gate it waits on must be opened
// first).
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

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  int port_ = 0;
};

// A file that a client fetches in ranges and that stays under way until the test opens `gate`:
// "Range: bytes=a-" and "bytes=a-b" are answered 206 with their Content-Range (so that a paused,
// retried or restarted fetch resumes where it was), the bytes before `hold_at` go at once, and
// while the gate is shut one more byte goes every 200 ms, never the last one asked for, so that
// the client sees a slow transfer, never an idle connection it would drop. Once the gate opens
// the rest goes at once. A state that needs the transfer running is then the test's to end.
StubReply HeldFile(const StubRequest& req, std::shared_ptr<const std::string> content, size_t hold_at,
                   std::shared_ptr<Gate> gate);

}  // namespace dravo::test
