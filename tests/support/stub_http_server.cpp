#include "support/stub_http_server.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>

#include <sstream>

namespace dravo::test {

namespace {

class StubHandler : public Poco::Net::HTTPRequestHandler {
 public:
  explicit StubHandler(const StubHttpServer::Handler& h) : handler_(h) {}
  void handleRequest(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) override {
    StubRequest in;
    in.method = req.getMethod();
    in.uri = req.getURI();
    for (const auto& [k, v] : req) in.headers[k] = v;
    in.chunked = req.getChunkedTransferEncoding();
    in.content_length = req.hasContentLength() ? static_cast<long long>(req.getContentLength64()) : -1;
    std::ostringstream body;
    Poco::StreamCopier::copyStream(req.stream(), body);
    in.body = body.str();
    StubReply out = handler_(in);
    resp.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(out.status));
    for (const auto& [k, v] : out.headers) resp.set(k, v);
    if (out.body_writer) {
      if (out.content_length >= 0) resp.setContentLength64(out.content_length);
      else resp.setChunkedTransferEncoding(true);
      std::ostream& os = resp.send();
      out.body_writer(os);
    } else {
      resp.setContentLength64(static_cast<Poco::UInt64>(out.body.size()));
      resp.send() << out.body;
    }
  }

 private:
  const StubHttpServer::Handler& handler_;
};

class StubFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit StubFactory(const StubHttpServer::Handler& h) : handler_(h) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    return new StubHandler(handler_);
  }

 private:
  const StubHttpServer::Handler& handler_;
};

}  // namespace

struct StubHttpServer::Impl {
  Handler handler;
  std::unique_ptr<Poco::Net::HTTPServer> server;
};

StubHttpServer::StubHttpServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
  port_ = socket.address().port();
  auto* params = new Poco::Net::HTTPServerParams;
  params->setMaxThreads(8);
  params->setKeepAlive(false);
  impl_->server = std::make_unique<Poco::Net::HTTPServer>(new StubFactory(impl_->handler), socket, params);
  impl_->server->start();
}

StubHttpServer::~StubHttpServer() {
  impl_->server->stopAll(true);
}

std::string StubHttpServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace dravo::test
