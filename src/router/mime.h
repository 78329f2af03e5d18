#pragma once

#include <string>
#include <string_view>

namespace dravo::router {

// Content type by a file extension (".png", case-insensitive); "" when unknown.
std::string TypeByExtension(std::string_view ext);
// Content type from the first bytes of a body (at most 512 are looked at).
std::string SniffContentType(std::string_view head);

}  // namespace dravo::router
