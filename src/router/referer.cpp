/*
 * Decides whether a referrer address may use a resource, by comparing its host with a configured
 * list. A switched-off check and an empty address are settled before any parsing.
 */
#include "router/referer.h"

#include <algorithm>

namespace dravo::router {

bool CheckReferer(const settings::RefererConfig& referer, std::string_view address) {
  if (!referer.open) return true;
  if (address.empty()) return referer.canempty;
  // The host part ("host[:port]") of an absolute address; an address without a scheme has none.
  for (unsigned char c : address) {
    // Spaces and control characters refuse the address outright, before a host is cut from it.
    if (c < 0x20 || c == 0x7f || c == ' ') return false;
  }
  std::string_view host;
  size_t scheme = address.find("://");
  if (scheme != std::string_view::npos && scheme > 0) {
    std::string_view rest = address.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // Drops user information: "u@shop:8080" becomes "shop:8080".
    size_t at = rest.rfind('@');
    host = at == std::string_view::npos ? rest : rest.substr(at + 1);
  } else if (address.substr(0, 2) == "//") {
    std::string_view rest = address.substr(2);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    size_t at = rest.rfind('@');
    host = at == std::string_view::npos ? rest : rest.substr(at + 1);
  }
  // The comparison is exact, with letter case and port included, so "shop" in the list does not
  // admit "shop:8080".
  return std::find(referer.referers.begin(), referer.referers.end(), host) != referer.referers.end();
}

bool CheckReferer(std::string_view address) { return CheckReferer(settings::FreshConfig()->referer, address); }

}  // namespace dravo::router
