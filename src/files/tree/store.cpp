/*
 * Deletes and copies objects on the object stores and turns the store clients' exceptions into
 * HttpError with a message chosen by the store's kind. Both forms of DeleteStoredObjects end in
 * the one that takes a DriveInfo. CopyStoredObjects uses a single client for its whole list and
 * stops at the first failure.
 */
#include "files/tree/store.h"

#include <memory>

#include "files/stores/drivecommon/drivecommon.h"
#include "files/stores/drivecommon/kind.h"
#include "files/stores/stores/stores.h"
#include "log/logger.h"
#include "router/context.h"

namespace dravo::files::tree {

using utils::HttpError;
namespace dc = files::stores::drivecommon;
namespace stores = files::stores::stores;

std::size_t DeleteStoredObjects(const models::Drive& drive, const std::vector<std::string>& keys,
                                std::vector<std::string>* refused) {
  return DeleteStoredObjects(dc::ToDriveInfo(drive), keys, refused);
}

std::size_t DeleteStoredObjects(const dc::DriveInfo& drive, const std::vector<std::string>& keys,
                                std::vector<std::string>* refused) {
  const dc::StoreKind kind = dc::ParseStoreKind(drive.type);
  if (!dc::ObjectStore(kind)) return 0;
  try {
    return stores::DeleteObjects(drive, keys, refused);
  } catch (const stores::BucketNameError& e) {
    throw HttpError("获取存储空间失败", e.what());
  } catch (const stores::ClientError& e) {
    // Any kind that neither speaks S3 nor is Oss takes the last message.
    throw HttpError(dc::SpeaksS3(kind) ? "aws初始错误" : kind == dc::StoreKind::Oss ? "链接oss失败" : "链接obs失败",
                    e.what());
  }
}

void CopyStoredObjects(const dc::DriveInfo& drive, const std::vector<ObjectCopy>& copies, const CopyMessages& m) {
  if (copies.empty()) return;
  const dc::StoreKind kind = dc::ParseStoreKind(drive.type);
  // Built ahead of the loop, so a client that cannot be built fails before any object is copied.
  std::unique_ptr<stores::ObjectCopier> copier;
  try {
    copier = std::make_unique<stores::ObjectCopier>(drive);
  } catch (const stores::BucketNameError& e) {
    throw HttpError(m.bucket, e.what());
  } catch (const stores::ClientError& e) {
    throw HttpError(dc::SpeaksS3(kind) ? m.client_s3 : m.client_oss, e.what());
  }
  for (const auto& c : copies) {
    try {
      copier->Copy(c.from, c.to);
    } catch (const std::exception& e) {
      // The kind alone picks the message; the two keys and the store's own text go into the
      // detail.
      const char* msg = dc::SpeaksS3(kind) ? m.s3 : kind == dc::StoreKind::Upyun ? m.upyun : m.oss_obs;
      throw HttpError(msg, "copy " + c.from + " -> " + c.to + ": " + e.what());
    }
  }
}

}  // namespace dravo::files::tree
