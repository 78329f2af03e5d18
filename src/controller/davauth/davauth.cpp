#include "controller/davauth/davauth.h"

#include "drive/logger/logger.h"
#include "router/http/context.h"

namespace dravo::controller::davauth {

// WebDAV accounts come with the WebDAV subsystem; until then every client is asked to sign in.
void WebDAVAuth(router::Context& ctx) {
  DLOG_ERROR("webdav: no account for " + ctx.Path());
  ctx.SetHeader("WWW-Authenticate", "Basic realm=\"DRAVONET\"");
  ctx.Status(401);
  ctx.Abort();
}

}  // namespace dravo::controller::davauth
