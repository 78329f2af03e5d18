#pragma once

#include <string_view>

#include "settings/config.h"

namespace dravo::router {

// The anti-hotlink test of the `referer` block for a referrer address.
bool CheckReferer(const settings::RefererConfig& referer, std::string_view address);
// The same with the block read from the settings file (may throw ConfigError).
bool CheckReferer(std::string_view address);

}  // namespace dravo::router
