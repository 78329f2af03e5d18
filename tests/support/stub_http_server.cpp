#include "support/stub_http_server.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "support/support.h"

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

StubReply HeldFile(const StubRequest& req, std::shared_ptr<const std::string> content, size_t hold_at,
                   std::shared_ptr<Gate> gate) {
  StubReply r;
  const size_t size = content->size();
  size_t from = 0, to = size;  // [from, to)
  std::string range;
  for (const auto& [k, v] : req.headers)
    if (Poco::icompare(k, "Range") == 0) range = v;
  std::smatch m;
  const bool ranged = std::regex_match(range, m, std::regex(R"(bytes=(\d+)-(\d*))"));
  if (ranged) {
    from = std::stoull(m[1].str());
    if (m[2].length() > 0) to = std::min<size_t>(size, std::stoull(m[2].str()) + 1);
    if (from >= to) {
      r.status = 416;
      r.headers["Content-Range"] = "bytes */" + std::to_string(size);
      return r;
    }
    r.status = 206;
    r.headers["Content-Range"] =
        "bytes " + std::to_string(from) + "-" + std::to_string(to - 1) + "/" + std::to_string(size);
  }
  r.headers["Accept-Ranges"] = "bytes";
  r.content_length = static_cast<long long>(to - from);
  r.body_writer = [content, from, to, hold_at, gate](std::ostream& out) {
    size_t at = from;
    auto send = [&](size_t upto) {
      if (upto <= at) return;
      out.write(content->data() + at, static_cast<std::streamsize>(upto - at));
      out.flush();
      at = upto;
    };
    send(std::clamp(hold_at, from, to - 1));
    while (out.good() && !gate->WaitFor(std::chrono::milliseconds(200)))
      if (at + 1 < to) send(at + 1);
    if (out.good()) send(to);
  };
  return r;
}

std::string StubHttpServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace dravo::test
