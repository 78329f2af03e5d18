/*
 * Turns internal exceptions into HTTP answers and passes their private causes to a replaceable log
 * callback.
 */
#include "utils/error.h"

#include <atomic>

#include "utils/password.h"

namespace dravo::utils {

namespace {
std::atomic<FailureLog> g_failure_log{nullptr};
}  // namespace

void SetFailureLog(FailureLog log) { g_failure_log.store(log); }

void LogFailure(const HttpError& e) {
  if (e.detail.empty()) return;
  // Loaded once, so the null test and the call use the same pointer even if the callback is
  // replaced meanwhile.
  if (auto log = g_failure_log.load()) log(e.file, e.line, e.msg + ": " + e.detail);
}

void RethrowAs(const HttpError& e, const std::string& msg) {
  // The old message joins the detail, as in "open: denied"; `kind` is not carried over and stays
  // kNone.
  HttpError out(msg, e.msg + (e.detail.empty() ? "" : ": " + e.detail));
  out.file = e.file;
  out.line = e.line;
  throw out;
}

std::optional<HttpError> ServerFailure(const std::exception& e, std::source_location where) {
  // The marker classes do not derive from std::exception, so this cross-cast relies on the
  // exception's dynamic type inheriting both.
  if (dynamic_cast<const PeerFailure*>(&e)) {
    HttpError out(503, -1, kServerUnavailable, e.what(), where);
    out.kind = Refusal::kUnavailable;
    return out;
  }
  if (dynamic_cast<const NoSpace*>(&e)) {
    HttpError out(507, -1, kNoSpace, e.what(), where);
    out.kind = Refusal::kNoRoom;
    return out;
  }
  // Refused before it was judged: the throttle's answer, logged nowhere (a burst would fill the log).
  if (dynamic_cast<const HashBusy*>(&e)) return HttpError(200, -1, kTooManyTries, {}, where);
  return std::nullopt;
}

}  // namespace dravo::utils
