#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Percent-encoding rules the stores and the link makers use, and a small split of an address.
namespace dravo::drive::s3 {

// RFC 3986 unreserved characters stay (A-Z a-z 0-9 - _ . ~); every other byte becomes %XX
// (upper-case hex). "/" stays when keep_slash is set. The canonical form of Signature V4.
std::string UriEncode(std::string_view s, bool keep_slash);

// One URL path segment: unreserved plus "$", "&", "+", ":", "=", "@" stay; "/" and space are encoded.
std::string PathSegmentEscape(std::string_view s);

// A query component in form encoding: unreserved stay, space becomes "+", everything else %XX.
std::string QueryEscape(std::string_view s);

// Undoes %XX escapes; with plus_as_space a "+" becomes a space. Bad escapes are kept as they are.
std::string PercentDecode(std::string_view s, bool plus_as_space = false);

// Query parameters with decoded names and values, in insertion order.
using QueryList = std::vector<std::pair<std::string, std::string>>;

// name=value pairs sorted by name, each side QueryEscape'd, joined with "&" (no leading "?").
std::string EncodeQuerySorted(QueryList q);

// Parses "a=1&b=2" (form-decoded).
QueryList ParseQuery(std::string_view raw);

// An absolute address split into its parts; path and query stay as they were written (encoded).
struct UrlParts {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // host[:port]
  std::string path;    // encoded path, starts with "/" unless empty
  std::string query;   // encoded query without "?"
  std::string fragment;
  std::string Origin() const { return scheme + "://" + host; }
  std::string String() const;
};

// Splits an absolute address; false when it has no "scheme://host".
bool SplitUrl(std::string_view url, UrlParts& out);

// The host without a port, and whether it is a literal IPv4 or IPv6 address (or "localhost").
std::string HostName(std::string_view host_port);
bool IsIpHost(std::string_view host_port);

// The scheme and host of a store endpoint: an endpoint written with "http://" or "https://" keeps
// its scheme; a bare host gets `default_scheme`. Trailing "/" are dropped.
std::string EndpointOrigin(std::string_view endpoint, std::string_view default_scheme);

}  // namespace dravo::drive::s3
