#include "controller/driver/newhandler.h"

#include "controller/driver/local/local.h"

namespace dravo::controller::driver {

// One line per storage kind; kinds without a driver yet answer like an unknown kind.
std::unique_ptr<Handler> NewHandler(const drivecommon::DriveInfo& drive) {
  const std::string& kind = drive.type;
  if (kind == "local") return std::make_unique<local::Driver>(drive);
  throw PolicyError();
}

}  // namespace dravo::controller::driver
