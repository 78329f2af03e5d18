#include "router/error.h"

#include <atomic>

#include "utils/error.h"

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
  return std::nullopt;
}

}  // namespace dravo::router
