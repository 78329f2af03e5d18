#pragma once

#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace dravo::utils {

// The failure of a helper as text; nullopt on success:
//   if (auto err = MkdirWithCreatePath(dir)) { DLOG_ERROR(*err); }
using Error = std::optional<std::string>;

// Marks a failure of something the server stands on rather than of the request: a peer (the
// database, the cache) unreachable, refusing, or stalled or busy past its wait. Such a failure
// is answered as the server's (HTTP 503), never as the caller's mistake, and counts as no guess.
// Exceptions carry it beside their std::exception base.
class PeerFailure {
 public:
  virtual ~PeerFailure() = default;
};

// Marks a write refused for want of space on the disk (HTTP 507, "存储空间不足").
class NoSpace {
 public:
  virtual ~NoSpace() = default;
};

// What a refusal is, whatever its message says: the roads that answer in words of their own
// (WebDAV's statuses, a retry, a fallback) decide by the kind, never by the text, and the JSON
// routes answer the message as it stands.
enum class Refusal {
  kNone,        // a failure of no kind of its own (the unit's own "…失败")
  kNameTaken,   // the name is in use in that folder ("已存在该名称")
  kNoRoom,      // the quota has no room for it ("存储空间容量不足")
  kIntoItself,  // a folder moved into itself or below it ("移入文件夹错误")
  kTooLong,     // a path longer than the disk keeps ("名称过长")
  kNotFound,    // the entry or its folder is not there (any more)
  kConflict,    // the state the request stood on changed under it
  kWrongPassword,
  kWrongCode,   // a two-step or captcha code
  kUnavailable, // what the server stands on cannot serve now
  kStoreUnavailable,  // the drive's store cannot be reached or its client made ("无法初始化 OneDrive 客户端")
};

// A failure on its way to the one envelope writer: HTTP status, the envelope's "status" and
// "msg", and the refusal's kind. Handlers and deep helpers throw it; the engine answers
// {"status":status,"msg":msg} with HTTP `http`. Code of any floor may throw it.
//
// `detail` is the cause (an engine's error text, a store's reply): the engine logs it once, at
// error level with the place the failure was raised, and never sends it:
//   throw HttpError("获取文件失败", e.what());
//   throw HttpError(Refusal::kNameTaken, "已存在该名称");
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
  // A refusal of a kind (HTTP 200, status -1, or those given).
  HttpError(Refusal kind, std::string msg, std::string detail = {},
            std::source_location where = std::source_location::current())
      : HttpError(200, -1, std::move(msg), std::move(detail), where) {
    this->kind = kind;
  }
  HttpError(int http, int status, Refusal kind, std::string msg, std::string detail = {},
            std::source_location where = std::source_location::current())
      : HttpError(http, status, std::move(msg), std::move(detail), where) {
    this->kind = kind;
  }
  int http;
  int status;
  std::string msg;
  std::string detail;
  const char* file;
  int line;
  Refusal kind = Refusal::kNone;
};

inline constexpr const char* kServerUnavailable = "服务器内部错误，请稍后再试";
inline constexpr const char* kNoSpace = "存储空间不足";
// The refusal of a guess while too many were made, or while too many are being judged; also of
// a slow password hash while as many as the server runs at once are running and waiting.
inline constexpr const char* kTooManyTries = "尝试次数过多，请稍后再试";

// The answer to a failure of what the server stands on rather than of the request: PeerFailure
// (database or cache unreachable, refusing, stalled or busy) as HTTP 503 kServerUnavailable
// (kind kUnavailable), NoSpace as HTTP 507 kNoSpace, the cause as the detail, HashBusy (the slow
// password hash's queue full) as the throttle's refusal kTooManyTries; nullopt for any other
// failure. The engine answers escaping failures with it; a protocol with answers of its own
// (WebDAV) takes the status from it.
std::optional<HttpError> ServerFailure(const std::exception& e,
                                       std::source_location where = std::source_location::current());

// `e` answered as the unit's own failure `msg` (HTTP 200, status -1): the reply says `msg`, the
// detail keeps e's words and the failure the place e was raised at.
[[noreturn]] void RethrowAs(const HttpError& e, const std::string& msg);

// Where the engine writes the detail of a failure. The program sets it to the process logger at
// start; until then details are dropped.
using FailureLog = void (*)(const char* file, int line, std::string_view text);
void SetFailureLog(FailureLog log);
// Logs `e.msg: e.detail` through the failure log when the failure carries a detail.
void LogFailure(const HttpError& e);

}  // namespace dravo::utils
