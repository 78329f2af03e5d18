/*
 * Builds a download header value in two forms: control bytes are stripped first, then an ASCII
 * fallback is made from the cleaned name, and an encoded form is added only if the two differ.
 */
#include "utils/disposition.h"

#include "utils/url.h"

namespace dravo::utils {

std::string StripControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Without the cast, bytes from 0x80 up could be negative and be dropped as control characters.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    out.push_back(c);
  }
  return out;
}

std::string ContentDisposition(std::string_view kind, std::string_view name) {
  const std::string clean = StripControl(name);
  std::string fallback;
  for (std::size_t i = 0; i < clean.size(); ++i) {
    auto u = static_cast<unsigned char>(clean[i]);
    // "é.txt" starts with bytes C3 A9: C3 enters here, A9 is skipped, and the fallback is "_.txt".
    if (u >= 0x80) {
      // One "_" per character: skip the continuation bytes of a UTF-8 sequence.
      while (i + 1 < clean.size() && (static_cast<unsigned char>(clean[i + 1]) & 0xC0) == 0x80) ++i;
      fallback.push_back('_');
    } else if (clean[i] == '"' || clean[i] == '\\' || clean[i] == '%') {
      fallback.push_back('_');
    } else {
      fallback.push_back(clean[i]);
    }
  }
  std::string out(kind);
  out += ";filename=\"" + fallback + "\"";
  if (fallback != clean) {
    // attr-char of RFC 8187: ALPHA / DIGIT / "!#$&+-.^_`|~"
    out += ";filename*=UTF-8''" + PercentEncode(clean, "!#$&+^`|");
  }
  return out;
}

}  // namespace dravo::utils
