/*
 * Runs a request body through two steps, JSON parsing and the caller's `fill`, and reports a
 * failure of either as an exception or a return value.
 */
#include "router/bind.h"

#include <nlohmann/json.hpp>

#include "router/context.h"

namespace dravo::router {

bool BindBody(router::Context& c, bool strict, const std::function<void(const nlohmann::json&)>& fill,
              std::string* error) {
  nlohmann::json body;
  std::string reason;
  bool parsed = strict ? c.BindJSON(body) : c.ShouldBindJSON(body, &reason);
  if (parsed) {
    try {
      fill(body);
      return true;
    } catch (const nlohmann::json::exception& e) {
      reason = e.what();
    }
    // BindJSON locks only its own failures; a refusal by `fill` is locked here.
    if (strict) c.LockStatus(400);
  } else if (reason.empty()) {
    reason = "invalid JSON body";
  }
  if (strict) throw utils::HttpError(400, -1, "参数错误");
  if (error) *error = reason;
  return false;
}

}  // namespace dravo::router
