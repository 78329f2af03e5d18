#pragma once

#include <memory>
#include <string>

#include "support/support.h"
#include "utils/subprocess.h"

namespace dravo::test {

// A slapd of its own on a free loopback port: a fresh mdb database under dc=example,dc=org seeded
// by slapadd with `ldif`, administrator "cn=admin,dc=example,dc=org" / "adminsecret", stopped by
// its process handle. With `tls`, a test CA (ca() is its certificate) signs the directory's
// certificate for 127.0.0.1 and `ldaps_host`, the directory requires TLS for every operation, and
// it also serves LDAPS on port 636 of `ldaps_host` when that address can be bound.
class SlapdPeer {
 public:
  struct Options {
    bool tls = false;
    std::string ldaps_host;  // e.g. "127.0.23.9"; empty: no LDAPS listener
  };
  SlapdPeer(const std::string& ldif, Options options);
  ~SlapdPeer();
  bool ok() const { return ok_; }
  const std::string& reason() const { return reason_; }
  bool ldaps() const { return ldaps_; }
  int port() const { return port_; }
  std::string ca() const { return (dir_.path() / "ca.pem").string(); }
  std::string uri() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
  void Stop();
  // ldapsearch as the administrator: the first value of `attribute` of `dn` as printed (Base64
  // for the values ldapsearch prints so).
  std::string Read(const std::string& dn, const std::string& attribute) const;
  // ldapdelete of `dn` as the administrator; true when the directory removed it.
  bool Remove(const std::string& dn) const;

 private:
  bool Start(const std::string& listen);
  TempDir dir_{"dravo-slapd"};
  Options options_;
  std::unique_ptr<utils::Subprocess> proc_;
  int port_ = 0;
  bool ok_ = false, ldaps_ = false;
  std::string reason_;
};

}  // namespace dravo::test
