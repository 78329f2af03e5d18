/*
 * Turns a declared size from text into an integer, with -1 as the one answer for every refusal.
 */
#include "files/upload/common.h"

#include <charconv>

namespace dravo::files::upload {

std::int64_t ParseSize(const std::string& text) {
  if (text.empty() || text.size() > 19) return -1;
  for (char c : text)
    if (c < '0' || c > '9') return -1;
  std::int64_t v = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Nineteen digits can still overflow: 9999999999999999999 passes the checks above and is refused
  // here.
  if (ec != std::errc() || end != text.data() + text.size()) return -1;
  return v;
}

}  // namespace dravo::files::upload
