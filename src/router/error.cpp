#include "router/error.h"

#include <atomic>

namespace dravo::router {

namespace {
std::atomic<FailureLog> g_failure_log{nullptr};
}  // namespace

void SetFailureLog(FailureLog log) { g_failure_log.store(log); }

void LogFailure(const HttpError& e) {
  if (e.detail.empty()) return;
  if (auto log = g_failure_log.load()) log(e.file, e.line, e.msg + ": " + e.detail);
}

}  // namespace dravo::router
