/*
 * Picks the storage driver for a drive from its type text and hands it to the caller, who owns it.
 * A type that ParseStoreKind does not know ends in PolicyError, so a returned handler matches a
 * known kind.
 */
#include "controller/driver/newhandler.h"

#include "controller/driver/cos/cos.h"
#include "controller/driver/drivecommon/kind.h"
#include "controller/driver/local/local.h"
#include "controller/driver/obs/obs.h"
#include "controller/driver/onedrive/onedrive.h"
#include "controller/driver/oss/oss.h"
#include "controller/driver/qiniu/qiniu.h"
#include "controller/driver/s3/s3.h"
#include "controller/driver/upyun/upyun.h"

namespace dravo::controller::driver {

// One line per storage kind.
std::unique_ptr<Handler> NewHandler(const drivecommon::DriveInfo& drive) {
  using drivecommon::StoreKind;
  // There is no default case, so a compiler that warns about unhandled enum values can point out a
  // newly added kind. Unknown leaves the switch and reaches the throw.
  switch (drivecommon::ParseStoreKind(drive.type)) {
    case StoreKind::Local: return std::make_unique<local::Driver>(drive);
    case StoreKind::S3: return std::make_unique<s3::Driver>(&drive);
    case StoreKind::Cos: return std::make_unique<cos::Driver>(&drive);
    case StoreKind::Obs: return std::make_unique<obs::Driver>(&drive);
    case StoreKind::Oss: return std::make_unique<oss::Driver>(&drive);
    case StoreKind::Qiniu: return std::make_unique<qiniu::Driver>(&drive);
    case StoreKind::Upyun: return std::make_unique<upyun::Driver>(drive);
    case StoreKind::OneDrive: return onedrive::NewDriver(drive);
    case StoreKind::Unknown: break;
  }
  throw PolicyError();
}

}  // namespace dravo::controller::driver
