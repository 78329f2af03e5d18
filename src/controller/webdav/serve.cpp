#include "controller/webdav/serve.h"

#include "controller/davauth/davauth.h"
#include "models/models.h"
#include "router/http/context.h"

namespace dravo::controller::webdav {

void ServeWebDAV(router::Context& ctx) {
  const auto* account = ctx.GetAs<models::Webdav>(davauth::kAccountKey);
  if (!account) {
    ctx.SetHeader("WWW-Authenticate", davauth::kChallenge);
    ctx.Status(401);
    return;
  }
  // The WebDAV handlers of the drive kinds come next; until then signed-in clients are told so.
  ctx.Text(501, "Not Implemented");
}

}  // namespace dravo::controller::webdav
