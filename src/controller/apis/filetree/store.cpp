/*
 * Passes a list of keys to the store clients' delete and turns their exceptions into the
 * HttpErrors a request is answered with.
 */
#include "controller/apis/filetree/store.h"

#include "controller/driver/drivecommon/drivecommon.h"
#include "controller/driver/drivecommon/kind.h"
#include "controller/driver/stores/stores.h"
#include "drive/logger/logger.h"
#include "router/http/context.h"

namespace dravo::controller::apis::filetree {

using router::HttpError;
namespace dc = driver::drivecommon;
namespace stores = driver::stores;

std::size_t DeleteStoredObjects(const models::Drive& drive, const std::vector<std::string>& keys) {
  const dc::StoreKind kind = dc::ParseStoreKind(drive.type);
  // The multipart property decides which kinds count as object stores here; the others return
  // before any client is built.
  if (!dc::Multipart(kind)) return 0;
  try {
    return stores::DeleteObjects(dc::ToDriveInfo(drive), keys);
  } catch (const stores::BucketNameError& e) {
    throw HttpError("获取存储空间失败", e.what());
  } catch (const stores::ClientError& e) {
    // A kind that is neither S3-speaking nor Oss gets the obs text.
    throw HttpError(dc::SpeaksS3(kind) ? "aws初始错误" : kind == dc::StoreKind::Oss ? "链接oss失败" : "链接obs失败",
                    e.what());
  }
}

}  // namespace dravo::controller::apis::filetree
