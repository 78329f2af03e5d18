#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dravo::settings {
struct LdapConfig;
}

// Sign-in against an LDAP directory and the two attributes the server writes there. A Server is
// one connection bound as the configured administrator and serves exactly one operation: each of
// Login, Changepassword and ChangeEmail closes the connection when it returns.
namespace dravo::drive::ldapservice {

// A directory entry: its DN and the attributes the search asked for.
struct Entry {
  std::string dn;
  std::map<std::string, std::vector<std::string>> attributes;
  // The first value of the attribute named exactly `name`, "" when the entry lacks it.
  std::string First(const std::string& name) const;
};

// Login's outcome: an entry (code 0, no error); code 0 with "用户不存在" (not a directory user:
// callers may fall back to local accounts); code 1 with "密码错误" (known name, wrong password).
struct LoginResult {
  std::optional<Entry> entry;
  int code = 0;
  std::string error;
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  LoginResult Login(const std::string& username, const std::string& password);
  // Writes "{MD5}" + Base64(digest) into `attributes.passwordkey`. With `form` "md5" the
  // password is the hexadecimal MD5 text of the real password, else the plain password.
  // Returns the error text, "" on success.
  std::string Changepassword(const std::string& dn, const std::string& password, const std::string& form);
  // Replaces `attributes.emailkey` of the entry. Returns the error text, "" on success.
  std::string ChangeEmail(const std::string& dn, const std::string& email);

 private:
  friend std::unique_ptr<Server> NewServer(const settings::LdapConfig&, std::string&);
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Connects (60 s at most) and binds as `admindn`; every later request waits at most 5 s. Port
// "636" is LDAPS; any other port asks StartTLS with the certificate verified against the trusted
// roots and `host`, and talks plain only to a directory that refuses StartTLS (a warning is
// logged). nullptr with the error text on failure; an empty `adminpw` is refused unsent.
std::unique_ptr<Server> NewServer(const settings::LdapConfig& cfg, std::string& error);
// The same with the `ldap` section read afresh.
std::unique_ptr<Server> NewServer(std::string& error);

// The userPassword value of RFC 2307 for a 16-byte MD5 digest: "{MD5}" + standard Base64.
std::string Md5PasswordValue(const std::string& digest);

}  // namespace dravo::drive::ldapservice
