#pragma once

#include <string>
#include <string_view>

// The one builder of Content-Disposition values (RFC 6266), for every attachment reply of the
// server and for the dispositions the object stores are asked to answer with.
namespace dravo::utils {

// `kind` is "attachment" or "inline", followed directly by ";filename=" (no space after the
// semicolon, in every part of the value). The value carries filename="…" with an ASCII fallback of the
// name (every non-ASCII character, quote, backslash and percent sign becomes "_") and, when that
// fallback differs from the name, filename*=UTF-8''… with the name percent-encoded. Control
// characters (CR, LF, NUL among them) are dropped from the name first, so no name can end the
// header line or start another.
std::string ContentDisposition(std::string_view kind, std::string_view name);

// The text without its control characters (below 0x20, and 0x7f).
std::string StripControl(std::string_view text);

}  // namespace dravo::utils
