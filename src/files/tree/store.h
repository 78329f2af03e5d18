#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "files/stores/drivecommon/drivecommon.h"
#include "models/storage.h"

// Deletion of stored objects on the object stores, in batches.
namespace dravo::files::tree {

// Deletes `keys` from the drive's bucket ("s3", "cos", "qiniu" through the S3 API, "oss", "obs";
// "upyun" one asynchronous delete per key)
// through the store clients' batched delete (files::stores::stores::DeleteObjects). A client that
// cannot be built throws utils::HttpError ("aws初始错误", "链接oss失败", "获取存储空间失败" for a
// bad OSS bucket name, "链接obs失败") before any request; failures of a group are logged and the
// next group goes on. Other kinds send nothing. Returns the number of requests sent.
// The keys the store did not remove are added to `refused` when given.
std::size_t DeleteStoredObjects(const models::Drive& drive, const std::vector<std::string>& keys,
                                std::vector<std::string>* refused = nullptr);
std::size_t DeleteStoredObjects(const files::stores::drivecommon::DriveInfo& drive, const std::vector<std::string>& keys,
                                std::vector<std::string>* refused = nullptr);

// An object that follows its entry to a new key (trees whose content lies at root + path).
struct ObjectCopy {
  std::string from, to;
};
// What a failed copy answers: the client (S3 API kinds; OSS and OBS), a bad OSS bucket name, and
// the copy itself by kind.
struct CopyMessages {
  const char* s3 = "复制object失败";
  const char* oss_obs = "复制失败";
  const char* upyun = "修改失败";
  const char* client_s3 = "aws初始错误";
  const char* client_oss = "链接oss失败";
  const char* bucket = "获取bucket失败";
};
// Copies every object in order with one client of the store (server-side copies). The first
// failure throws utils::HttpError with its kind's message; the copies made before it stay.
void CopyStoredObjects(const files::stores::drivecommon::DriveInfo& drive, const std::vector<ObjectCopy>& copies,
                       const CopyMessages& m = {});

}  // namespace dravo::files::tree
