#include "router/error.h"

#include <atomic>

#include "router/throttled.h"
#include "utils/error.h"
#include "utils/password.h"

namespace dravo::router {

namespace {
std::atomic<FailureLog> g_failure_log{nullptr};
}  // namespace

void SetFailureLog(FailureLog log) { g_failure_log.store(log); }

void LogFailure(const HttpError& e) {
  if (e.detail.empty()) return;
  if (auto log = g_failure_log.load()) log(e.file, e.line, e.msg + ": " + e.detail);
}

std::optional<HttpError> ServerFailure(const std::exception& e, std::source_location where) {
  if (dynamic_cast<const utils::PeerFailure*>(&e)) return HttpError(503, -1, kServerUnavailable, e.what(), where);
  if (dynamic_cast<const utils::NoSpace*>(&e)) return HttpError(507, -1, kNoSpace, e.what(), where);
  // Refused before it was judged: the throttle's answer, logged nowhere (a burst would fill the log).
  if (dynamic_cast<const utils::HashBusy*>(&e)) return HttpError(200, -1, kTooManyTries, {}, where);
  return std::nullopt;
}

}  // namespace dravo::router
