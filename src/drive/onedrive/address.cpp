/*
 * Splits addresses into scheme, host, path and query, and builds clean, escaped paths and form
 * bodies from their pieces. Parse checks the text and cuts it up from the outside in, relying on
 * the small validators above it; JoinPath joins pieces and leaves the tidying to CleanPath. The
 * functions keep no state, and text that cannot be parsed is reported by a false result, not by an
 * exception.
 */
#include "drive/onedrive/address.h"

#include <cctype>

#include "utils/url.h"

namespace dravo::drive::onedrive::address {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns %XX into bytes: "%2F" gives 2 * 16 + 15 = 47, which is "/". A "+" stays a plus. On false,
// `out` holds the part decoded so far.
bool Decode(const std::string& in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Both hex digits must be inside the text: in "a%4" the percent sign is at 1 and 1 + 2 reaches
    // the size 3, so it is refused.
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

bool ValidScheme(const std::string& s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// Accepts an empty host and an empty port ("name:"). Brackets mark an IPv6 literal, whose own
// colons must not be taken for the port separator.
bool ValidHost(const std::string& host) {
  std::string port;
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return false;
    std::string rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else {
    auto colon = host.rfind(':');
    if (colon != std::string::npos) port = host.substr(colon + 1);
    std::string name = colon == std::string::npos ? host : host.substr(0, colon);
    for (char c : name)
      if (c == ' ' || c == '[' || c == ']' || c == '<' || c == '>' || c == '"') return false;
    std::string decoded;
    // Decoded just to check the escapes; the host itself is kept as written.
    if (!Decode(name, decoded)) return false;
  }
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

// `out` is reset first and then filled step by step, so after a false result it may hold some
// fields and should not be used.
bool Parse(const std::string& text, Parsed& out, std::string* why) {
  auto fail = [&](const char* reason) {
    if (why) *why = std::string("parse \"") + text + "\": " + reason;
    return false;
  };
  out = Parsed{};
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  std::string rest = text;
  // The fragment goes first, so that a ":", "/" or "?" inside it cannot be taken for a separator.
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  // A colon ends a scheme only if no "/" or "?" comes before it: "a/b:c" is a plain path, while
  // "name:80" parses as scheme "name" with path "80".
  auto stop = rest.find_first_of(":/?");
  if (stop != std::string::npos && rest[stop] == ':') {
    if (stop == 0) return fail("missing protocol scheme");
    std::string scheme = rest.substr(0, stop);
    if (!ValidScheme(scheme)) return fail("first path segment in URL cannot contain colon");
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.scheme = scheme;
    rest = rest.substr(stop + 1);
  }
  // The query is cut before the authority is read, so a "/" within the query cannot end the host.
  if (auto q = rest.find('?'); q != std::string::npos) {
    out.raw_query = rest.substr(q + 1);
    rest.resize(q);
  }
  if (rest.rfind("//", 0) == 0) {
    auto slash = rest.find('/', 2);
    std::string authority = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    rest = slash == std::string::npos ? "" : rest.substr(slash);
    // User information before the last "@" is dropped, which keeps it out of `host` and Origin().
    auto at = authority.rfind('@');
    out.host = at == std::string::npos ? authority : authority.substr(at + 1);
    if (!ValidHost(out.host)) return fail("invalid host or port");
  }
  out.raw_path = rest;
  if (!Decode(rest, out.path)) return fail("invalid URL escape");
  return true;
}

// Resolves segments with a stack. "/a/../../b" becomes "/b", as ".." cannot climb above the root,
// while the relative "a/../../b" keeps the excess as "../b". An empty result is returned as ".".
std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto next = path.find('/', i);
    std::string seg = path.substr(i, next == std::string::npos ? std::string::npos : next - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back("..");
    } else {
      parts.push_back(seg);
    }
    if (next == std::string::npos) break;
    i = next + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(const std::vector<std::string>& elems) {
  std::string joined;
  bool any = false;
  for (const auto& e : elems) {
    if (e.empty()) continue;
    if (any) joined += "/";
    joined += e;
    any = true;
  }
  return any ? CleanPath(joined) : "";
}

// Expects decoded text: "%" is escaped too, so "%20" would turn into "%2520".
std::string EscapePath(const std::string& path) { return utils::PercentEncode(path, "$&+,/:;=@"); }

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  return utils::EncodeForm(pairs);
}

std::string HostWithoutPort(const std::string& host) {
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    // The colons inside the brackets belong to the address; a host with an unclosed bracket is
    // returned unchanged.
    return close == std::string::npos ? host : host.substr(0, close + 1);
  }
  auto colon = host.rfind(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

}  // namespace dravo::drive::onedrive::address
