#include "drive/s3/escape.h"

#include <algorithm>
#include <cctype>

namespace dravo::drive::s3 {
namespace {

bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

void PutEscaped(std::string& out, unsigned char c) {
  static const char* digits = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(digits[c >> 4]);
  out.push_back(digits[c & 15]);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string UriEncode(std::string_view s, bool keep_slash) {
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if (Unreserved(c) || (keep_slash && c == '/')) out.push_back(static_cast<char>(c));
    else PutEscaped(out, c);
  }
  return out;
}

std::string PathSegmentEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@')
      out.push_back(static_cast<char>(c));
    else PutEscaped(out, c);
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) out.push_back(static_cast<char>(c));
    else if (c == ' ') out.push_back('+');
    else PutEscaped(out, c);
  }
  return out;
}

std::string PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

std::string EncodeQuerySorted(QueryList q) {
  std::stable_sort(q.begin(), q.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

QueryList ParseQuery(std::string_view raw) {
  QueryList out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view item = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) out.emplace_back(PercentDecode(item, true), "");
    else out.emplace_back(PercentDecode(item.substr(0, eq), true), PercentDecode(item.substr(eq + 1), true));
  }
  return out;
}

std::string UrlParts::String() const {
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
  if (e.rfind("http://", 0) == 0 || e.rfind("https://", 0) == 0) return e;
  return std::string(default_scheme) + "://" + e;
}

}  // namespace dravo::drive::s3
