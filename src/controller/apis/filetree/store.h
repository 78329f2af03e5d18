#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "models/storage.h"

// Deletion of stored objects on the object stores, in batches.
namespace dravo::controller::apis::filetree {

// Deletes `keys` from the drive's bucket ("s3", "cos", "qiniu" through the S3 API, "oss", "obs")
// through the store clients' batched delete (driver::stores::DeleteObjects). A client that
// cannot be built throws router::HttpError ("aws初始错误", "链接oss失败", "获取存储空间失败" for a
// bad OSS bucket name, "链接obs失败") before any request; failures of a group are logged and the
// next group goes on. Other kinds send nothing. Returns the number of requests sent.
std::size_t DeleteStoredObjects(const models::Drive& drive, const std::vector<std::string>& keys);

}  // namespace dravo::controller::apis::filetree
