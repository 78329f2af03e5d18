#pragma once

namespace dravo::router {
class Context;
}

// The WebDAV protocol (RFC 4918 classes 1 and 2), once for every drive: the method dispatch,
// locks and the If header, the preconditions, Depth and Overwrite, names and the Destination,
// the room a write needs, and the status of each outcome. The stored tree is behind the
// FileSystem seam (fs.h).
namespace dravo::controller::webdav {

class FileSystem;
class LockSystem;

// Serves one request on `fs` with the account's lock table `locks`: 0 when the reply is written,
// else the status to answer (ServeAccount answers it).
int Serve(router::Context& ctx, FileSystem& fs, LockSystem& locks);

}  // namespace dravo::controller::webdav
