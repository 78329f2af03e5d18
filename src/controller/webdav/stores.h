#pragma once

#include <memory>

#include "models/models_fwd.h"

// The file system of a WebDAV account on an object store or OneDrive: the account's folder of the
// drive's file index. Reads redirect to a short-lived link of the store; a body is staged on the
// server's disk, stored once per content and recorded by the upload row step; the tree changes
// are the tree's units.
namespace dravo::controller::webdav {

class FileSystem;

std::unique_ptr<FileSystem> StoreFileSystem(const models::Webdav& account, const models::Drive& drive);

}  // namespace dravo::controller::webdav
