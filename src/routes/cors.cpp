/*
 * Compares the request's Origin with its own host and, when they differ, adds the cross-origin
 * answer headers; an OPTIONS request from another origin also ends here, without a handler.
 */
#include "routes/cors.h"

namespace dravo::routes {

void Cors(router::Context& ctx) {
  std::string origin = ctx.Header("Origin");
  if (origin.empty()) return;
  std::string host = ctx.Host();
  // Host carries no scheme, so both are tried, each as an exact text match.
  if (origin == "http://" + host || origin == "https://" + host) return;
  ctx.SetHeader("Access-Control-Allow-Origin", "*");
  ctx.SetHeader("Access-Control-Allow-Credentials", "true");
  if (ctx.Method() == "OPTIONS") {
    ctx.SetHeader("Access-Control-Allow-Methods", "PUT,PATCH,GET,POST,OPTIONS");
    ctx.SetHeader("Access-Control-Allow-Headers", "Origin,Content-Length,Content-Type,Authorization,Cookie,X-Requested-With");
    ctx.SetHeader("Access-Control-Max-Age", "43200");
    ctx.Status(204);
    ctx.Abort();
  }
}

}  // namespace dravo::routes
