#include "controller/webdav/serve.h"

#include "controller/davauth/davauth.h"
#include "controller/webdav/common.h"
#include "controller/webdav/local.h"
#include "controller/webdav/store.h"
#include "files/stores/drivecommon/kind.h"
#include "models/models.h"
#include "router/context.h"

namespace dravo::controller::webdav {

void ServeWebDAV(router::Context& ctx) {
  const auto* account = ctx.GetAs<models::Webdav>(davauth::kAccountKey);
  if (!account) {
    ctx.SetHeader("WWW-Authenticate", davauth::kChallenge);
    ctx.Status(401);
    return;
  }
  if (driver::drivecommon::ParseStoreKind(account->drivetype) == driver::drivecommon::StoreKind::Local) {
    return ServeLocal(ctx, *account);
  }
  ServeStore(ctx, *account);
}

}  // namespace dravo::controller::webdav
