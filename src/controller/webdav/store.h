#pragma once

#include "models/models_fwd.h"

namespace dravo::router {
class Context;
}

// The WebDAV handler of drives on object stores and OneDrive: the namespace is the account's
// folder of the drive's file index. Reads redirect to a short-lived link of the store, uploads go
// through the server into the store, and the tree operations are the file tree's own.
namespace dravo::controller::webdav {

void ServeStore(router::Context& ctx, const models::Webdav& account);

}  // namespace dravo::controller::webdav
