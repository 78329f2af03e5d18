/*
 * Answers HTTP requests on a free loopback port through a callback given by the test. A
 * StubHandler turns each Poco request into a StubRequest, calls the callback and sends the
 * StubReply, either as a whole string or through a body_writer. The owner, the factory and the
 * handlers share one Impl, whose count of running answers the destructor waits on. HeldFile()
 * builds a reply that stops partway until a gate opens; its writer runs inside a counted answer,
 * so such a gate can hold up the destructor too.
 */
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
#include <condition_variable>
#include <mutex>
#include <regex>
#include <sstream>

#include "support/support.h"

namespace dravo::test {

// What the server's threads share with its owner. Poco stops a server without waiting for the
// requests it is answering, so every answer is counted here and the owner waits for the count to
// fall to zero before the handler (and what it captured) goes away; a request that comes in once
// the owner is stopping is answered 503 without calling the handler.
struct StubHttpServer::Impl {
  // Set before the server starts, then called from several threads with no lock held, so a
  // callback that keeps state must guard it itself.
  Handler handler;
  std::unique_ptr<Poco::Net::HTTPServer> server;
  std::mutex mu;
  std::condition_variable idle;
  int active = 0;
  bool stopping = false;

  // The test and the count share one lock: a request is either counted before `stopping` is set or
  // refused, and none can slip in after the owner has seen zero.
  bool Enter() {
    std::lock_guard<std::mutex> lk(mu);
    if (stopping) return false;
    ++active;
    return true;
  }
  void Leave() {
    std::lock_guard<std::mutex> lk(mu);
    // Notifying under the lock keeps the waiting owner from moving on while `idle` is still in use
    // here.
    if (--active == 0) idle.notify_all();
  }
  void StopAndWait() {
    {
      std::lock_guard<std::mutex> lk(mu);
      stopping = true;
    }
    // Called without the lock, because answers still running need it in Leave() to bring the count
    // down.
    server->stopAll(true);
    std::unique_lock<std::mutex> lk(mu);
    idle.wait(lk, [this] { return active == 0; });
  }
};

namespace {

class StubHandler : public Poco::Net::HTTPRequestHandler {
 public:
  explicit StubHandler(std::shared_ptr<StubHttpServer::Impl> impl) : impl_(std::move(impl)) {}
  void handleRequest(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) override {
    if (!impl_->Enter()) {
      resp.setStatus(Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
      resp.setContentLength64(0);
      resp.send();
      return;
    }
    // Leaves on every way out, also when the callback or a write throws; a missed Leave() would
    // keep the destructor waiting forever.
    struct Left {
      StubHttpServer::Impl& impl;
      ~Left() { impl.Leave(); }
    } left{*impl_};
    StubRequest in;
    in.method = req.getMethod();
    in.uri = req.getURI();
    for (const auto& [k, v] : req) in.headers[k] = v;
    in.chunked = req.getChunkedTransferEncoding();
    // -1 marks a request without Content-Length, to tell it from one that states 0.
    in.content_length = req.hasContentLength() ? static_cast<long long>(req.getContentLength64()) : -1;
    std::ostringstream body;
    Poco::StreamCopier::copyStream(req.stream(), body);
    in.body = body.str();
    StubReply out = impl_->handler(in);
    resp.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(out.status));
    for (const auto& [k, v] : out.headers) resp.set(k, v);
    if (out.body_writer) {
      // A negative content_length means the size is not known ahead, so the body goes out chunked.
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
  std::shared_ptr<StubHttpServer::Impl> impl_;
};

class StubFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit StubFactory(std::shared_ptr<StubHttpServer::Impl> impl) : impl_(std::move(impl)) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    return new StubHandler(impl_);
  }

 private:
  std::shared_ptr<StubHttpServer::Impl> impl_;
};

}  // namespace

StubHttpServer::StubHttpServer(Handler handler) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  // Port 0 lets the system pick a free port, which is read back from the bound socket before the
  // server starts.
  Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
  port_ = socket.address().port();
  auto* params = new Poco::Net::HTTPServerParams;
  params->setMaxThreads(8);
  // Each connection carries one request. The factory and the parameters are plain `new` because
  // Poco takes them over.
  params->setKeepAlive(false);
  impl_->server = std::make_unique<Poco::Net::HTTPServer>(new StubFactory(impl_), socket, params);
  impl_->server->start();
}

StubHttpServer::~StubHttpServer() { impl_->StopAndWait(); }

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
  // For 100 bytes, "bytes=10-19" gives from 10 and to 20, "bytes=10-500" is cut to 100, and
  // "bytes=100-" gets 416. Other forms, such as "bytes=-5", do not match and get the whole
  // content.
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
  // Runs after HeldFile() has returned, so it captures copies, and the shared pointers keep
  // content and gate alive.
  r.body_writer = [content, from, to, hold_at, gate](std::ostream& out) {
    size_t at = from;
    auto send = [&](size_t upto) {
      if (upto <= at) return;
      out.write(content->data() + at, static_cast<std::streamsize>(upto - at));
      out.flush();
      at = upto;
    };
    // hold_at counts from the start of the content, not of the range: for 10 to 20, 15 sends five
    // bytes and 50 is lowered to 19. The last byte is thus kept back until the gate opens.
    send(std::clamp(hold_at, from, to - 1));
    // While held, one byte goes out about every 200 ms until only the last is left; a failed write
    // ends the loop.
    while (out.good() && !gate->WaitFor(std::chrono::milliseconds(200)))
      if (at + 1 < to) send(at + 1);
    if (out.good()) send(to);
  };
  return r;
}

std::string StubHttpServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace dravo::test
