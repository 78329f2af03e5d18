/*
 * Serves HTTPS from a Poco server whose key and certificates are generated by running openssl when
 * the object is built. For each request the factory makes a handler, which copies the request into
 * a StubRequest, calls the caller's function and sends back its StubReply. The factory and
 * handlers hold only references to that function, which lives in Impl, so it has to be stored
 * before the server starts and outlive it.
 */
#include "https_standin.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/StreamCopier.h>

#include <sstream>
#include <stdexcept>

#include "utils/subprocess.h"

namespace dravo::test {
namespace {

// Runs openssl with a 60-second limit and throws with its error output on a non-zero exit. An
// argument starting with "@" names a file in dir: "@ca.key" becomes dir/ca.key.
void Openssl(const std::vector<std::string>& args, const std::filesystem::path& dir) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  for (auto& a : argv)
    if (a.rfind("@", 0) == 0) a = (dir / a.substr(1)).string();
  auto r = utils::RunProgram(argv, std::chrono::seconds(60));
  if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
}

class Handler : public Poco::Net::HTTPRequestHandler {
 public:
  explicit Handler(const StubHttpServer::Handler& h) : handler_(h) {}
  void handleRequest(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) override {
    StubRequest in;
    in.method = req.getMethod();
    in.uri = req.getURI();
    for (const auto& [k, v] : req) in.headers[k] = v;
    std::ostringstream body;
    Poco::StreamCopier::copyStream(req.stream(), body);
    in.body = body.str();
    // Runs on a server thread, so with several connections open the function can be called
    // concurrently and must lock any state it shares.
    StubReply out = handler_(in);
    resp.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(out.status));
    for (const auto& [k, v] : out.headers) resp.set(k, v);
    // The length has to be set before send(), which writes the headers.
    resp.setContentLength64(static_cast<Poco::UInt64>(out.body.size()));
    resp.send() << out.body;
  }

 private:
  const StubHttpServer::Handler& handler_;
};

class Factory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit Factory(const StubHttpServer::Handler& h) : handler_(h) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    return new Handler(handler_);
  }

 private:
  const StubHttpServer::Handler& handler_;
};

}  // namespace

// The server is declared last and so destroyed first, while the handler it refers to still exists.
struct HttpsStandin::Impl {
  StubHttpServer::Handler handler;
  std::unique_ptr<Poco::Net::HTTPServer> server;
};

HttpsStandin::HttpsStandin(StubHttpServer::Handler handler) : dir_("dravo-tls"), impl_(std::make_unique<Impl>()) {
  const auto& d = dir_.path();
  // Clients match the address in the URL against subjectAltName, and signing a request does not
  // copy extensions from it by default, so they come from this file.
  WriteFile(d / "ext.cnf", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
  Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "@ca.key", "-out", "@ca.pem", "-days", "2",
           "-subj", "/CN=Dravonet test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"},
          d);
  Openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "@server.key", "-out", "@server.csr", "-subj",
           "/CN=127.0.0.1"},
          d);
  Openssl({"x509", "-req", "-in", "@server.csr", "-CA", "@ca.pem", "-CAkey", "@ca.key", "-CAcreateserial", "-out",
           "@server.pem", "-days", "2", "-extfile", "@ext.cnf"},
          d);
  impl_->handler = std::move(handler);
  Poco::Net::Context::Ptr ctx = new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, (d / "server.key").string(),
                                                       (d / "server.pem").string(), "",
                                                       Poco::Net::Context::VERIFY_NONE);
  // Port 0 lets the system pick a free port; the bound socket then tells which.
  Poco::Net::SecureServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0), 64, ctx);
  port_ = socket.address().port();
  auto* params = new Poco::Net::HTTPServerParams;
  params->setMaxThreads(8);
  params->setKeepAlive(false);
  // The server takes ownership of the factory and params.
  impl_->server = std::make_unique<Poco::Net::HTTPServer>(new Factory(impl_->handler), socket, params);
  impl_->server->start();
}

HttpsStandin::~HttpsStandin() { impl_->server->stopAll(true); }

std::string HttpsStandin::base() const { return "https://127.0.0.1:" + std::to_string(port_); }

}  // namespace dravo::test
