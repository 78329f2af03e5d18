#pragma once

namespace dravo::router {
class Context;
}

// Sign-in of WebDAV clients with HTTP Basic credentials.
namespace dravo::controller::davauth {

// Middleware of the "/webdav" group: on success the caller's WebDAV account goes into the
// context under "webdav"; otherwise 401 with "WWW-Authenticate" "Basic realm=\"DRAVONET\"".
void WebDAVAuth(router::Context& ctx);

}  // namespace dravo::controller::davauth
