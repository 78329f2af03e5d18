#include "server/server.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/NullStream.h>
#include <Poco/ThreadPool.h>

#include <charconv>
#include <istream>
#include <ostream>

#include <nlohmann/json.hpp>

#include "drive/logger/logger.h"
#include "router/http/context.h"
#include "router/http/engine.h"

namespace dravo::server {

namespace {

using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

// How much of an unread request body is read away to keep the connection; beyond it the
// connection is closed after the reply.
constexpr std::streamsize kDrainLimit = 1 << 20;

class PocoExchange final : public router::Exchange {
 public:
  PocoExchange(HTTPServerRequest& req, HTTPServerResponse& resp) : req_(req), resp_(resp) {}

  std::istream& RequestBody() override {
    body_touched_ = true;
    return req_.stream();
  }
  std::int64_t RequestLength() const override {
    return req_.hasContentLength() ? static_cast<std::int64_t>(req_.getContentLength64()) : -1;
  }
  std::ostream& SendHead(int status, const router::HeaderMap& headers, std::int64_t length) override {
    resp_.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
    for (const auto& [name, value] : headers) resp_.add(name, value);
    if (length >= 0) {
      resp_.setContentLength64(length);
    } else {
      resp_.setChunkedTransferEncoding(true);
    }
    if (status == 204 || status == 304 || (status >= 100 && status < 200)) {
      resp_.erase("Content-Length");
      resp_.setChunkedTransferEncoding(false);
      if (status == 304 || status == 204) {
        resp_.send();
        return null_;
      }
    }
    return resp_.send();
  }
  void TakeOver(const router::ConnectionHandler& handler) override {
    taken_over_ = true;
    handler(req_, resp_);
    // The connection belonged to the handler; it is not reused for another request.
    resp_.setKeepAlive(false);
  }
  std::string ClientAddress() const override { return req_.clientAddress().host().toString(); }

  bool taken_over() const { return taken_over_; }
  bool body_touched() const { return body_touched_; }

 private:
  HTTPServerRequest& req_;
  HTTPServerResponse& resp_;
  Poco::NullOutputStream null_;
  bool taken_over_ = false;
  bool body_touched_ = false;
};

// Reads away what the handler left of the body so that the next request on the connection
// starts at its first byte; a body too large for that closes the connection instead.
void Drain(HTTPServerRequest& req, HTTPServerResponse& resp) {
  bool has_body = req.getChunkedTransferEncoding() || (req.hasContentLength() && req.getContentLength64() > 0);
  if (!has_body) return;
  std::istream& in = req.stream();
  char buf[8192];
  std::streamsize total = 0;
  try {
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
      total += in.gcount();
      if (total > kDrainLimit) {
        resp.setKeepAlive(false);
        return;
      }
    }
  } catch (...) {
    resp.setKeepAlive(false);
  }
}

// The fixed failure envelope, HTTP 500. Its text is ours, never the exception's: details such as
// file paths stay in the log.
void SendFailure(HTTPServerResponse& resp) {
  const std::string body = nlohmann::json{{"status", -1}, {"msg", "系统错误"}}.dump();
  resp.setStatus(Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
  resp.setContentType("application/json; charset=utf-8");
  resp.setContentLength64(static_cast<Poco::Int64>(body.size()));
  resp.setKeepAlive(false);
  resp.send() << body;
}

class Handler final : public Poco::Net::HTTPRequestHandler {
 public:
  explicit Handler(const router::Engine& engine) : engine_(engine) {}

  // The one catch-all: whatever a handler throws is logged once and answered with the failure
  // envelope, or, when the reply has already begun, the connection is closed.
  void handleRequest(HTTPServerRequest& req, HTTPServerResponse& resp) override {
    router::HeaderMap headers;
    for (const auto& [name, value] : req) headers.emplace(name, value);
    if (!req.getHost().empty() && headers.find("Host") == headers.end()) headers.emplace("Host", req.getHost());
    PocoExchange exchange(req, resp);
    router::Context ctx(exchange, req.getMethod(), req.getURI(), std::move(headers));
    try {
      engine_.Serve(ctx);
      if (!ctx.Written()) ctx.Status(ctx.ReplyStatus());
    } catch (const std::exception& e) {
      Failed(ctx, resp, e.what());
    } catch (...) {
      Failed(ctx, resp, "unknown failure");
    }
    if (!exchange.taken_over()) Drain(req, resp);
  }

 private:
  static void Failed(router::Context& ctx, HTTPServerResponse& resp, const std::string& what) {
    DLOG_ERROR(ctx.Method() + " " + ctx.RawPath() + ": " + what);
    if (ctx.Written() || resp.sent()) {
      resp.setKeepAlive(false);
      return;
    }
    try {
      SendFailure(resp);
    } catch (...) {
      resp.setKeepAlive(false);
    }
  }

  const router::Engine& engine_;
};

class Factory final : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit Factory(const router::Engine& engine) : engine_(engine) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const HTTPServerRequest&) override {
    return new Handler(engine_);
  }

 private:
  const router::Engine& engine_;
};

}  // namespace

int ParsePort(const std::string& port) {
  int value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || ptr != port.data() + port.size() || value < 1 || value > 65535)
    throw std::runtime_error("listen tcp: address " + port + ": invalid port");
  return value;
}

struct HttpServer::Impl {
  // Threads are budgeted for long requests and websocket readers, each holding one.
  Poco::ThreadPool pool{16, 1024, 60};
  std::unique_ptr<Poco::Net::HTTPServer> server;
};

HttpServer::HttpServer(const router::Engine& engine, const std::string& host, int port) : impl_(std::make_unique<Impl>()) {
  Poco::Net::ServerSocket socket;
  try {
    socket.bind(Poco::Net::SocketAddress(host, static_cast<Poco::UInt16>(port)), true, false);
    socket.listen(1024);
  } catch (const Poco::Exception& e) {
    throw std::runtime_error("listen tcp " + host + ":" + std::to_string(port) + ": " + e.displayText());
  }
  auto* params = new Poco::Net::HTTPServerParams;
  params->setKeepAlive(true);
  params->setMaxKeepAliveRequests(0);
  params->setKeepAliveTimeout(Poco::Timespan(60, 0));
  params->setTimeout(Poco::Timespan(300, 0));
  params->setMaxThreads(1024);
  params->setMaxQueued(1024);
  params->setServerName("");
  params->setSoftwareVersion("");
  impl_->server = std::make_unique<Poco::Net::HTTPServer>(new Factory(engine), impl_->pool, socket, params);
}

HttpServer::~HttpServer() {
  try {
    Stop();
  } catch (...) {
  }
}

void HttpServer::Start() { impl_->server->start(); }

void HttpServer::Stop() {
  if (impl_->server) impl_->server->stopAll(true);
}

int HttpServer::Port() const { return impl_->server->port(); }

}  // namespace dravo::server
