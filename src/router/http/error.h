#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace dravo::router {

// A failure on its way to the one envelope writer: HTTP status, the envelope's "status" and
// "msg". Handlers and deep helpers throw it; the engine answers {"status":status,"msg":msg}
// with HTTP `http`. Code that is not an HTTP handler may include this header alone.
struct HttpError : std::runtime_error {
  HttpError(int http, int status, std::string msg)
      : std::runtime_error(msg), http(http), status(status), msg(std::move(msg)) {}
  // The common case: HTTP 200, status -1.
  explicit HttpError(std::string msg) : HttpError(200, -1, std::move(msg)) {}
  int http;
  int status;
  std::string msg;
};

}  // namespace dravo::router
