#pragma once

namespace dravo::router {
class Context;
}

// The one handler of every "/webdav" route: it serves the signed-in account's request with the
// protocol over the file system of its drive's kind (local disk, or the object stores and OneDrive).
namespace dravo::controller::webdav {

void ServeWebDAV(router::Context& ctx);

}  // namespace dravo::controller::webdav
