#include "controller/webdav/serve.h"

#include "controller/davauth/davauth.h"
#include "controller/webdav/common.h"
#include "controller/webdav/store.h"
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
  // Local drives get their handler of their own; until then they are not served.
  if (account->drivetype == "local") return Answer(ctx, 501);
  ServeStore(ctx, *account);
}

}  // namespace dravo::controller::webdav
