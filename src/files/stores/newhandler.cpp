/*
 * Maps a drive's type word to a store kind and builds the matching driver, which the caller then
 * owns through the Handler interface. Errors thrown while a driver is being built pass through
 * unchanged.
 */
#include "files/stores/newhandler.h"

#include "files/stores/cos/cos.h"
#include "files/stores/drivecommon/kind.h"
#include "files/stores/local/local.h"
#include "files/stores/obs/obs.h"
#include "files/stores/onedrive/onedrive.h"
#include "files/stores/oss/oss.h"
#include "files/stores/qiniu/qiniu.h"
#include "files/stores/s3/s3.h"
#include "files/stores/upyun/upyun.h"

namespace dravo::files::stores {

// One line per storage kind.
std::unique_ptr<Handler> NewHandler(const drivecommon::DriveInfo& drive) {
  using drivecommon::StoreKind;
  switch (drivecommon::ParseStoreKind(drive.type)) {
    case StoreKind::Local: return std::make_unique<local::Driver>(drive);
    case StoreKind::S3: return std::make_unique<s3::Driver>(&drive);
    case StoreKind::Cos: return std::make_unique<cos::Driver>(&drive);
    case StoreKind::Obs: return std::make_unique<obs::Driver>(&drive);
    case StoreKind::Oss: return std::make_unique<oss::Driver>(&drive);
    case StoreKind::Qiniu: return std::make_unique<qiniu::Driver>(&drive);
    case StoreKind::Upyun: return std::make_unique<upyun::Driver>(drive);
    // This driver needs its policy row and a Graph client before it can be constructed, so a
    // factory does the work.
    case StoreKind::OneDrive: return onedrive::NewDriver(drive);
    case StoreKind::Unknown: break;
  }
  // Unknown breaks out of the switch to here, so a null handler is never returned.
  throw PolicyError();
}

}  // namespace dravo::files::stores
