/*
 * Decides whether a peer may name the client of a request, and finds that client in the forwarding
 * headers. The constructor parses the configured entries once into family, bytes and prefix
 * length; Trusts compares an address with them, and Client asks Trusts about the peer first and
 * then about the hops it walks. Entries and addresses go through the same ParseAddress, so both
 * sides of a comparison have one form. With no entries nobody is trusted, and the peer itself is
 * the client.
 */
#include "server/proxy_trust.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace dravo::server {

namespace {

// An address parsed: the family and its bytes, IPv4-mapped IPv6 taken as IPv4.
struct Parsed {
  int family = 0;
  unsigned char bytes[16] = {};
};

std::optional<Parsed> ParseAddress(std::string_view text) {
  const std::string s(text);
  Parsed p;
  if (::inet_pton(AF_INET, s.c_str(), p.bytes) == 1) {
    p.family = AF_INET;
    return p;
  }
  if (::inet_pton(AF_INET6, s.c_str(), p.bytes) != 1) return std::nullopt;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped, kMapped + 12, p.bytes)) {
    std::memmove(p.bytes, p.bytes + 12, 4);
    p.family = AF_INET;
  } else {
    p.family = AF_INET6;
  }
  return p;
}

std::string AddressText(const Parsed& p) {
  char buf[INET6_ADDRSTRLEN];
  return ::inet_ntop(p.family, p.bytes, buf, sizeof buf) ? std::string(buf) : std::string();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One hop of X-Forwarded-For: an address, maybe with a port ("1.2.3.4:80", "[::1]:80").
std::optional<Parsed> ParseHop(std::string_view hop) {
  hop = Trim(hop);
  if (!hop.empty() && hop.front() == '[') {
    const std::size_t close = hop.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return ParseAddress(hop.substr(1, close - 1));
  }
  if (const std::size_t colon = hop.find(':'); colon != std::string_view::npos && hop.find(':', colon + 1) == std::string_view::npos)
    hop = hop.substr(0, colon);
  return ParseAddress(hop);
}

}  // namespace

ProxyTrust::ProxyTrust(const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    std::string_view text = Trim(entry);
    const std::size_t slash = text.find('/');
    const auto address = ParseAddress(text.substr(0, slash));
    if (!address) throw std::runtime_error("trusted_proxies: not an address or CIDR range: " + entry);
    Net net{address->family, {}, address->family == AF_INET ? 32 : 128};
    std::memcpy(net.bytes, address->bytes, sizeof net.bytes);
    if (slash != std::string_view::npos) {
      const bool written_v6 = text.substr(0, slash).find(':') != std::string_view::npos;
      const std::string_view bits = text.substr(slash + 1);
      int prefix = -1;
      // from_chars accepts a minus sign, hence the test below zero; the end pointer test refuses
      // trailing text such as "8x".
      auto [ptr, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
      if (ec != std::errc() || ptr != bits.data() + bits.size() || prefix < 0 || prefix > (written_v6 ? 128 : 32))
        throw std::runtime_error("trusted_proxies: not an address or CIDR range: " + entry);
      // "::ffff:10.0.0.0/104" is the IPv4 range 10.0.0.0/8.
      if (address->family == AF_INET && written_v6) prefix = std::max(prefix - 96, 0);
      net.prefix = prefix;
    }
    nets_.push_back(net);
  }
}

bool ProxyTrust::Trusts(const std::string& address) const {
  if (nets_.empty()) return false;
  const auto a = ParseAddress(address);
  if (!a) return false;
  for (const Net& net : nets_) {
    if (net.family != a->family) continue;
    const int whole = net.prefix / 8, rest = net.prefix % 8;
    if (!std::equal(net.bytes, net.bytes + whole, a->bytes)) continue;
    if (rest != 0) {
      const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
      if ((net.bytes[whole] & mask) != (a->bytes[whole] & mask)) continue;
    }
    return true;
  }
  return false;
}

std::string ProxyTrust::Client(const std::string& peer, const std::string& forwarded_for,
                               const std::string& real_ip) const {
  if (!Trusts(peer)) return peer;
  std::string_view rest = Trim(forwarded_for);
  if (rest.empty()) {
    const auto named = ParseHop(real_ip);
    return named ? AddressText(*named) : peer;
  }
  std::string nearest = peer;
  while (!rest.empty()) {
    const std::size_t comma = rest.rfind(',');
    const std::string_view hop = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    const auto address = ParseHop(hop);
    if (!address) break;
    nearest = AddressText(*address);
    if (!Trusts(nearest)) break;
  }
  return nearest;
}

}  // namespace dravo::server
