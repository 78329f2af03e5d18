/*
 * Percent-encodes and decodes URL text, and turns query strings into lists of name and value pairs
 * and back. The encoding functions share Encode and differ only in which bytes they keep and how
 * they write a space. ParseQuery splits before it decodes, so an encoded "&" or "=" stays inside
 * its name or value.
 */
#include "utils/url.h"

#include <algorithm>
#include <array>

namespace dravo::utils {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Both hex digits must lie within s: "%41" is an escape at 0 (2 < 3), "%4" is not.
bool EscapeAt(std::string_view s, std::size_t i) {
  return i + 2 < s.size() && s[i] == '%' && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0;
}

void Encode(std::string& out, std::string_view s, std::string_view keep, bool keep_escapes, bool plus_for_space) {
  // The bytes kept as they are, looked up once per byte; runs of them are appended whole.
  static const std::array<bool, 256> unreserved = [] {
    std::array<bool, 256> t{};
    for (unsigned c = 0; c < 256; ++c) t[c] = Unreserved(static_cast<unsigned char>(c));
    return t;
  }();
  std::array<bool, 256> kept = unreserved;
  // A NUL byte in keep is skipped, so NUL is encoded whatever the caller passes.
  for (const char c : keep)
    if (c != '\0') kept[static_cast<unsigned char>(c)] = true;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t run = i;
    while (run < s.size() && kept[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    // Only the "%" is copied here; its two hex digits are unreserved and follow with the next run.
    // A "%" that starts no escape is encoded, so "100%" becomes "100%25".
    if (keep_escapes && EscapeAt(s, i)) {
      out.push_back(static_cast<char>(c));
    } else if (plus_for_space && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
    ++i;
  }
}

}  // namespace

std::string PercentEncode(std::string_view s, std::string_view keep, bool keep_escapes) {
  std::string out;
  out.reserve(s.size());
  Encode(out, s, keep, keep_escapes, false);
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  Encode(out, s, {}, false, true);
  return out;
}

// Decodes one level: "%2541" gives "%41". A malformed escape is copied as it is, and "%2B" gives
// "+" even when plus_as_space is set.
std::string PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (EscapeAt(s, i)) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(plus_as_space && s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

// Order and duplicates are kept, and empty items skipped: "a=1&&b&c=x=y" gives (a, 1), (b, empty)
// and (c, x=y).
QueryList ParseQuery(std::string_view raw) {
  QueryList out;
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    const std::string_view item = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    out.emplace_back(PercentDecode(item.substr(0, eq), true),
                     eq == std::string_view::npos ? std::string() : PercentDecode(item.substr(eq + 1), true));
  }
  return out;
}

std::string EncodeForm(const QueryList& items) {
  std::string out;
  for (const auto& [k, v] : items) {
    if (!out.empty()) out.push_back('&');
    Encode(out, k, {}, false, true);
    out.push_back('=');
    Encode(out, v, {}, false, true);
  }
  return out;
}

std::string EncodeQuerySorted(QueryList items) {
  // Names are compared unencoded, and the stable sort keeps equal names in their given order: b=2,
  // a=1, b=1 becomes "a=1&b=2&b=1".
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return EncodeForm(items);
}

}  // namespace dravo::utils
