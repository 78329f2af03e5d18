#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/url.h"

// Percent-encoding rules the stores and the link makers use, and a small split of an address.
namespace dravo::drive::s3 {

// RFC 3986 unreserved characters stay (A-Z a-z 0-9 - _ . ~); every other byte becomes %XX
// (upper-case hex). "/" stays when keep_slash is set. The canonical form of Signature V4.
std::string UriEncode(std::string_view s, bool keep_slash);

// One URL path segment: unreserved plus "$", "&", "+", ":", "=", "@" stay; "/" and space are encoded.
std::string PathSegmentEscape(std::string_view s);

// Form encoding and decoding of queries.
using utils::EncodeQuerySorted;
using utils::ParseQuery;
using utils::PercentDecode;
using utils::QueryEscape;
using utils::QueryList;

// The query of a store request: "name=value" pairs in the order given, each side UriEncode'd
// (a space is "%20"), "=value" left out where the value is empty.
std::string EncodeQueryItems(const QueryList& q);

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
