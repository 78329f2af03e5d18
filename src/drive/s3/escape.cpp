/*
 * Percent-encodes names, paths and query pairs, and cuts an absolute address into parts that can
 * be changed and joined again. SplitUrl decodes nothing and UrlParts::String encodes nothing, so
 * an encoded path or query passes through both unchanged. The host functions judge by the text
 * alone and look up no names.
 */
#include "drive/s3/escape.h"

#include <cctype>

namespace dravo::drive::s3 {

std::string UriEncode(std::string_view s, bool keep_slash) {
  return utils::PercentEncode(s, keep_slash ? "/" : "");
}

std::string PathSegmentEscape(std::string_view s) { return utils::PercentEncode(s, "$&+:=@"); }

std::string EncodeQueryItems(const QueryList& q) {
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out.push_back('&');
    out += utils::PercentEncode(k);
    // The pairs ("uploads", "") and ("a", "b c") come out as "uploads&a=b%20c".
    if (!v.empty()) out += "=" + utils::PercentEncode(v);
  }
  return out;
}

std::string UrlParts::String() const {
  // Without a scheme the host is left out too, and the result starts at the path.
  std::string out = scheme.empty() ? std::string() : scheme + "://" + host;
  out += path;
  if (!query.empty()) out += "?" + query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

bool SplitUrl(std::string_view url, UrlParts& out) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  out = UrlParts{};
  for (char c : url.substr(0, sep)) out.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  std::string_view rest = url.substr(sep + 3);
  // The fragment is cut off before the query is sought, so a "?" behind the "#" stays in the
  // fragment: "p#a?b" has no query.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    out.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    out.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  size_t slash = rest.find('/');
  out.host = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) out.path = std::string(rest.substr(slash));
  return !out.host.empty();
}

std::string HostName(std::string_view host_port) {
  if (!host_port.empty() && host_port.front() == '[') {
    size_t end = host_port.find(']');
    return std::string(host_port.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  return std::string(host_port.substr(0, host_port.rfind(':')));
}

bool IsIpHost(std::string_view host_port) {
  if (!host_port.empty() && host_port.front() == '[') return true;
  std::string name = HostName(host_port);
  if (name == "localhost") return true;
  int dots = 0;
  for (char c : name) {
    if (c == '.') ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return dots == 3;
}

std::string EndpointOrigin(std::string_view endpoint, std::string_view default_scheme) {
  std::string e(endpoint);
  while (!e.empty() && e.back() == '/') e.pop_back();
  // Trailing slashes are gone by now, so a path with its own leading "/" can be appended without
  // doubling it.
  if (e.rfind("http://", 0) == 0 || e.rfind("https://", 0) == 0) return e;
  return std::string(default_scheme) + "://" + e;
}

}  // namespace dravo::drive::s3
