#pragma once

#include <cstdint>
#include <string>

namespace dravo::utils {

// The instant as an HTTP date in the fixed form of RFC 9110 ("Sun, 06 Nov 1994 08:49:37 GMT"), in
// UTC with English day and month names whatever the locale. The form has four year digits: an
// instant before the year 1 or after 9999 is written as the first or the last second of that range.
std::string HttpDate(std::int64_t unix_seconds);

}  // namespace dravo::utils
