#pragma once

#include <string>
#include <vector>

namespace dravo::server {

// Which peers may name the client of a request, and the client they name.
class ProxyTrust {
 public:
  // Each entry is an address ("10.0.0.5", "fd00::1") or a CIDR range ("10.0.0.0/8"); throws
  // std::runtime_error naming the first entry that is neither.
  explicit ProxyTrust(const std::vector<std::string>& entries = {});
  bool empty() const { return nets_.empty(); }
  bool Trusts(const std::string& address) const;
  // The client behind `peer`: the peer itself unless it is trusted. From a trusted peer it is the
  // last address of X-Forwarded-For (the values of every such field in order, joined by commas)
  // that is not trusted, walking from the right; the leftmost when every hop is trusted; the
  // nearest trusted hop when an entry that is not an address stops the walk. Without
  // X-Forwarded-For it is X-Real-IP when that is an address, else the peer. Addresses come back
  // in their canonical text (IPv4-mapped IPv6 as IPv4).
  std::string Client(const std::string& peer, const std::string& forwarded_for, const std::string& real_ip) const;

 private:
  struct Net {
    int family;  // AF_INET or AF_INET6
    unsigned char bytes[16];
    int prefix;
  };
  std::vector<Net> nets_;
};

}  // namespace dravo::server
