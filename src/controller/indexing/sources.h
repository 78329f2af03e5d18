#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "controller/indexing/tree_node.h"
#include "controller/indexing/walk.h"
#include "files/stores/drivecommon/drivecommon.h"

namespace dravo::drive::onedrive {
class Client;
}
namespace dravo::drive::upyun {
class UpyunClient;
}

// The listing sources of the walk, one per kind of storage.
namespace dravo::controller::indexing {

// The folder on local disk beneath `root` (the tree's folder): one folder read whole at a time,
// sorted by name; only real folders and regular files, never through a link.
std::unique_ptr<Source> LocalSource(const std::string& root);

// Every key below `prefix` in the store of `store` (kinds s3, cos, qiniu through the S3 API;
// oss; obs), page after page, as entries relative to the prefix; keys ending in "/" (folder
// markers) are left out. Throws the store's failure of any page: a listing is whole or nothing.
std::vector<KeyEntry> ListKeys(const files::stores::drivecommon::DriveInfo& store, const std::string& prefix);

// The folded listing of library `libid`, whose listing began in the second `listed_at`, as a
// source: new files take the SHA-1 of the library id and their file id as content hash.
std::unique_ptr<Source> StoreTreeSource(std::unique_ptr<TreeNode> root, int64_t libid, std::time_t listed_at);

// Upyun folders under `root` listed page by page (ten entries at a time) as the walk takes them.
// New files take the SHA-1 of `libname`, their file id and their parent's file id.
std::unique_ptr<Source> UpyunSource(std::unique_ptr<drive::upyun::UpyunClient> client, const std::string& root,
                                    const std::string& libname);

// OneDrive folders under `root` (every page of each). A library (`library`) removes rows of
// vanished items; a personal drive keeps them and refreshes what its known rows say of an item.
std::unique_ptr<Source> OneDriveSource(std::unique_ptr<drive::onedrive::Client> client, const std::string& root,
                                       bool library);

}  // namespace dravo::controller::indexing
