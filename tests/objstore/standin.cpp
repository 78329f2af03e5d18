#include "standin.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>

#include <cctype>
#include <fstream>
#include <mutex>

#include "drive/s3/digest.h"
#include "drive/s3/transport.h"
#include "support/support.h"

namespace dravo::test::objstore {

struct Standin::State {
  std::function<std::string(const StandinRequest&)> verify;
  std::function<std::string(const StandinRequest&)> key_of;
  TempDir dir{"dravo-standin"};
  mutable std::mutex mu;
  StandinRequest last;
  int rejected = 0;
  std::string PathOf(const std::string& key) const { return (dir.path() / drive::s3::Md5Hex(key)).string(); }
};

namespace {

using namespace Poco::Net;

class Handler : public HTTPRequestHandler {
 public:
  explicit Handler(std::shared_ptr<Standin::State> s) : s_(std::move(s)) {}

  void handleRequest(HTTPServerRequest& req, HTTPServerResponse& resp) override {
    StandinRequest r;
    r.method = req.getMethod();
    std::string uri = req.getURI();
    size_t q = uri.find('?');
    r.raw_path = uri.substr(0, q);
    r.raw_query = q == std::string::npos ? "" : uri.substr(q + 1);
    r.decoded_path = drive::s3::PercentDecode(r.raw_path);
    r.query = drive::s3::ParseQuery(r.raw_query);
    for (const auto& [k, v] : req) {
      std::string n = k;
      for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[n] = v;
    }
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      s_->last = r;
    }
    std::string why = s_->verify(r);
    if (!why.empty()) {
      {
        std::lock_guard<std::mutex> lock(s_->mu);
        ++s_->rejected;
      }
      std::string drain;
      Poco::StreamCopier::copyToString(req.stream(), drain);
      resp.setStatus(HTTPResponse::HTTP_FORBIDDEN);
      resp.send() << "<Error><Code>SignatureDoesNotMatch</Code><Message>" << why << "</Message></Error>";
      return;
    }
    const std::string key = s_->key_of(r);
    const std::string path = s_->PathOf(key);
    if (r.method == "PUT") {
      std::ofstream out(path, std::ios::binary);
      Poco::StreamCopier::copyStream(req.stream(), out);
      resp.set("ETag", "\"etag\"");
      resp.setContentLength(0);
      resp.send();
    } else if (r.method == "GET") {
      std::ifstream in(path, std::ios::binary);
      if (!in) {
        resp.setStatus(HTTPResponse::HTTP_NOT_FOUND);
        resp.send() << "<Error><Code>NoSuchKey</Code></Error>";
        return;
      }
      in.seekg(0, std::ios::end);
      resp.setContentLength64(in.tellg());
      in.seekg(0);
      Poco::StreamCopier::copyStream(in, resp.send());
    } else if (r.method == "DELETE") {
      std::remove(path.c_str());
      resp.setStatus(HTTPResponse::HTTP_NO_CONTENT);
      resp.send();
    } else if (r.method == "POST" && r.raw_query.find("delete") != std::string::npos) {
      std::string body;
      Poco::StreamCopier::copyToString(req.stream(), body);
      for (const auto& k : drive::s3::XmlBlocks(body, "Key"))
        std::remove(s_->PathOf(drive::s3::XmlText("<Key>" + k + "</Key>", "Key")).c_str());
      resp.send() << "<DeleteResult/>";
    } else {
      resp.setStatus(HTTPResponse::HTTP_METHOD_NOT_ALLOWED);
      resp.send();
    }
  }

 private:
  std::shared_ptr<Standin::State> s_;
};

class Factory : public HTTPRequestHandlerFactory {
 public:
  explicit Factory(std::shared_ptr<Standin::State> s) : s_(std::move(s)) {}
  HTTPRequestHandler* createRequestHandler(const HTTPServerRequest&) override { return new Handler(s_); }

 private:
  std::shared_ptr<Standin::State> s_;
};

}  // namespace

Standin::Standin(std::function<std::string(const StandinRequest&)> verify,
                 std::function<std::string(const StandinRequest&)> key_of)
    : state_(std::make_shared<State>()) {
  state_->verify = std::move(verify);
  state_->key_of = std::move(key_of);
  ServerSocket socket(SocketAddress("127.0.0.1", 0));
  port_ = socket.address().port();
  server_ = std::make_unique<HTTPServer>(new Factory(state_), socket, new HTTPServerParams);
  server_->start();
}

Standin::~Standin() { server_->stopAll(true); }

bool Standin::Has(const std::string& key) const { return std::ifstream(state_->PathOf(key)).good(); }
std::string Standin::Content(const std::string& key) const { return ReadFile(state_->PathOf(key)); }
void Standin::Store(const std::string& key, const std::string& content) { WriteFile(state_->PathOf(key), content); }
StandinRequest Standin::Last() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->last;
}
int Standin::Rejected() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->rejected;
}

}  // namespace dravo::test::objstore
