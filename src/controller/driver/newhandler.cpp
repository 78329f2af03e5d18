#include "controller/driver/newhandler.h"

#include "controller/driver/cos/cos.h"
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
  const std::string& kind = drive.type;
  if (kind == "local") return std::make_unique<local::Driver>(drive);
  if (kind == "s3") return std::make_unique<s3::Driver>(&drive);
  if (kind == "cos") return std::make_unique<cos::Driver>(&drive);
  if (kind == "obs") return std::make_unique<obs::Driver>(&drive);
  if (kind == "oss") return std::make_unique<oss::Driver>(&drive);
  if (kind == "qiniu") return std::make_unique<qiniu::Driver>(&drive);
  if (kind == "upyun") return std::make_unique<upyun::Driver>(drive);
  if (kind == "onedrive") return onedrive::NewDriver(drive);
  throw PolicyError();
}

}  // namespace dravo::controller::driver
