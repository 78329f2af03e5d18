#pragma once

#include <memory>

#include "models/models_fwd.h"

// The file system of a WebDAV account on a local drive: the account's folder on disk, read at the
// disk's speed, changed through the tree's units (the journal keeps rows and disk together across
// a crash). Content on disk that has no row (copied in by other tools) is served and changed on
// disk alone.
namespace dravo::controller::webdav {

class FileSystem;

std::unique_ptr<FileSystem> DiskFileSystem(const models::Webdav& account, const models::Drive& drive);

}  // namespace dravo::controller::webdav
