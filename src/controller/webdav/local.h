#pragma once

#include "models/models_fwd.h"

namespace dravo::router {
class Context;
}

// The WebDAV handler of local-disk drives: the namespace is the account's folder on disk, served
// at the disk's speed, and every change is mirrored into the drive's file index.
namespace dravo::controller::webdav {

void ServeLocal(router::Context& ctx, const models::Webdav& account);

}  // namespace dravo::controller::webdav
