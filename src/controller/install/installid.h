#pragma once

#include <string>

namespace dravo::controller::install {

// The installation id: fixed for one installation, the same across restarts (it is derived from
// the installation's own secret `passwordkey`, without revealing it), different between
// installations. Fixed once at start-up by FixInstallationId(); "" before.
const std::string& InstallationId();
void FixInstallationId(const std::string& passwordkey);

}  // namespace dravo::controller::install
