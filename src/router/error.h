#pragma once

#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace dravo::router {

// A failure on its way to the one envelope writer: HTTP status, the envelope's "status" and
// "msg". Handlers and deep helpers throw it; the engine answers {"status":status,"msg":msg}
// with HTTP `http`. Code that is not an HTTP handler may include this header alone.
//
// `detail` is the cause (an engine's error text, a store's reply): the engine logs it once, at
// error level with the place the failure was raised, and never sends it:
//   throw HttpError("获取文件失败", e.what());
struct HttpError : std::runtime_error {
  HttpError(int http, int status, std::string msg, std::string detail = {},
            std::source_location where = std::source_location::current())
      : std::runtime_error(msg),
        http(http),
        status(status),
        msg(std::move(msg)),
        detail(std::move(detail)),
        file(where.file_name()),
        line(static_cast<int>(where.line())) {}
  // The common case: HTTP 200, status -1.
  explicit HttpError(std::string msg, std::string detail = {},
                     std::source_location where = std::source_location::current())
      : HttpError(200, -1, std::move(msg), std::move(detail), where) {}
  int http;
  int status;
  std::string msg;
  std::string detail;
  const char* file;
  int line;
};

inline constexpr const char* kServerUnavailable = "服务器内部错误，请稍后再试";
inline constexpr const char* kNoSpace = "存储空间不足";

// The answer to a failure of what the server stands on rather than of the request:
// utils::PeerFailure (database or cache unreachable, refusing, stalled or busy) as HTTP 503
// kServerUnavailable, utils::NoSpace as HTTP 507 kNoSpace, the cause as the detail, utils::HashBusy
// (the slow password hash's queue full) as the throttle's refusal (router/throttled.h); nullopt for
// any other failure. The engine answers escaping failures with it; a protocol with answers of
// its own (WebDAV) takes the status from it.
std::optional<HttpError> ServerFailure(const std::exception& e,
                                       std::source_location where = std::source_location::current());

// Where the engine writes the detail of a failure. The program sets it to the process logger at
// start; until then details are dropped.
using FailureLog = void (*)(const char* file, int line, std::string_view text);
void SetFailureLog(FailureLog log);
// Logs `e.msg: e.detail` through the failure log when the failure carries a detail.
void LogFailure(const HttpError& e);

}  // namespace dravo::router
