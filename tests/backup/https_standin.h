#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/stub_http_server.h"
#include "support/support.h"

// An HTTPS stand-in on 127.0.0.1 and a free port, with a certificate issued by a test
// certificate authority made with the openssl program for this server alone. A client trusts it
// through ca_file() (the server under test gets it as SSL_CERT_FILE).
namespace dravo::test {

class HttpsStandin {
 public:
  explicit HttpsStandin(StubHttpServer::Handler handler);
  ~HttpsStandin();
  HttpsStandin(const HttpsStandin&) = delete;
  HttpsStandin& operator=(const HttpsStandin&) = delete;

  // "https://127.0.0.1:<port>"
  std::string base() const;
  std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }

 private:
  TempDir dir_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace dravo::test
