#pragma once

#include <string>
#include <vector>

// Address handling of the Graph client (internal to drive/onedrive).
namespace dravo::drive::onedrive::address {

// An address split the lenient way URL parsers do: a bare host or a path parses too (with an
// empty scheme and host).
struct Parsed {
  std::string scheme;    // lower case, empty when absent
  std::string host;      // host[:port] as written, empty when absent
  std::string raw_path;  // as written (still escaped)
  std::string path;      // decoded
  std::string raw_query;  // without "?"
  bool HasOrigin() const { return !scheme.empty() && !host.empty(); }
  std::string Origin() const { return scheme + "://" + host; }
};

// False (with the reason) for text no URL parser takes: control bytes, a missing scheme before
// ":", a bad host or port, a bad percent escape.
bool Parse(const std::string& text, Parsed& out, std::string* why = nullptr);

// Slash-joins the non-empty elements and cleans the result: repeated "/" collapse, "." and ".."
// segments are resolved, a trailing "/" goes. All elements empty: "".
std::string JoinPath(const std::vector<std::string>& elems);
std::string CleanPath(const std::string& path);

// Escapes a path for an address: letters, digits, "-._~" and "$&+,/:;=@" stay; every other byte
// becomes %XX.
std::string EscapePath(const std::string& path);

// application/x-www-form-urlencoded pairs, in the order given.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& pairs);

// The host without its port ("[::1]:8080" -> "[::1]").
std::string HostWithoutPort(const std::string& host);

}  // namespace dravo::drive::onedrive::address
