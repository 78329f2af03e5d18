/*
 * Opens one libldap connection bound as administrator and spends it on a single operation.
 * NewServer prepares the handle, settles TLS and binds; Login, Changepassword or ChangeEmail then
 * uses the handle, and a local Closer closes it on each return path. The closed handle becomes
 * null, so a second call gets an error text instead of a freed pointer. Login searches with the
 * administrator's rights and then rebinds the same handle as the entry it found to test the
 * password. Both writes end in Replace and keep the administrator's identity.
 */
#include "drive/ldapservice/ldapservice.h"

// Must stand before ldap.h: it hides the deprecated calls, so only the newer _ext and _sasl forms
// compile.
#define LDAP_DEPRECATED 0
#include <ldap.h>

#include <openssl/evp.h>

#include <cstring>
#include <mutex>

#include "log/logger.h"
#include "settings/config.h"

namespace dravo::drive::ldapservice {
namespace {

constexpr int kConnectSeconds = 60;
// Used twice: as the handle's default wait for synchronous calls and as the limit of Login's
// search.
constexpr int kRequestSeconds = 5;

std::string Err(int rc) { return ldap_err2string(rc); }

// The handle's own diagnostic when there is one (it names what the directory refused).
std::string Err(LDAP* ld, int rc) {
  // The diagnostic belongs to the handle's last operation, so call this before sending another
  // request. The library returns a copy, which has to go back through ldap_memfree.
  std::string out = Err(rc);
  char* diag = nullptr;
  if (ld && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS && diag) {
    if (*diag) out += std::string(": ") + diag;
    ldap_memfree(diag);
  }
  return out;
}

std::string Base64(const unsigned char* p, size_t n) {
  // Every started group of 3 bytes gives 4 characters: a 16-byte digest needs 4 * 6 = 24. The
  // encoder also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(len < 0 ? 0 : static_cast<size_t>(len));
  return out;
}

// Takes digits of either case, "4f" giving 4 * 16 + 15 = 79. After a false return `out` may hold
// the bytes decoded so far. An empty text succeeds with empty output, which Changepassword tests
// for itself.
bool HexDecode(const std::string& hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  auto nibble = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// Returns the 16 raw bytes, not hexadecimal text, as Md5PasswordValue expects.
std::string Md5(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// A simple bind; an empty password is refused here so that the directory's unauthenticated
// bind is never used.
int SimpleBind(LDAP* ld, const std::string& dn, const std::string& password) {
  if (password.empty()) return LDAP_INAPPROPRIATE_AUTH;
  berval cred;
  // berval wants a non-const pointer, but the bind only reads the bytes. A successful bind
  // replaces the identity the connection had before.
  cred.bv_val = const_cast<char*>(password.data());
  cred.bv_len = password.size();
  return ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
}

// Asks StartTLS. A directory that answers with a refusal (it has no TLS) leaves the connection
// plain and usable; a failed handshake (a certificate that does not verify) leaves it unusable.
enum class StartTls { kOn, kRefused, kFailed };
StartTls AskStartTls(LDAP* ld, int& rc) {
  rc = ldap_start_tls_s(ld, nullptr, nullptr);
  if (rc == LDAP_SUCCESS) return StartTls::kOn;
  // OpenLDAP numbers the results a server sends above zero and its own client-side errors below,
  // so the sign separates a refusal from a broken handshake.
  if (rc > 0) return StartTls::kRefused;
  return StartTls::kFailed;
}

// The directory's certificate must verify against the trusted roots (the system's, or those that
// the library's own settings name) and name `host`, whatever a local ldap.conf says. Set on the
// library's defaults before its shared TLS context is first made, so every connection has it.
void DemandCertificates() {
  static std::once_flag once;
  std::call_once(once, [] {
    int demand = LDAP_OPT_X_TLS_DEMAND;
    ldap_set_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
  });
}

}  // namespace

std::string Entry::First(const std::string& name) const {
  auto it = attributes.find(name);
  // An attribute can be present with no values; it reads like a missing one, so front() never
  // meets an empty list.
  if (it == attributes.end() || it->second.empty()) return {};
  return it->second.front();
}

std::string Md5PasswordValue(const std::string& digest) {
  return "{MD5}" + Base64(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

// Owns the handle and a copy of the settings, so an operation works with the same settings the
// connection was opened with. Close() may run twice, first from a Closer and then from the
// destructor, because it nulls the handle.
struct Server::Impl {
  LDAP* ld = nullptr;
  settings::LdapConfig cfg;
  void Close() {
    if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
    ld = nullptr;
  }
  ~Impl() { Close(); }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr can delete Impl only where its full type is known.
Server::~Server() = default;

std::unique_ptr<Server> NewServer(std::string& error) {
  auto cfg = settings::GetConfig();
  return NewServer(cfg.ldap, error);
}

std::unique_ptr<Server> NewServer(const settings::LdapConfig& cfg, std::string& error) {
  const bool ldaps = cfg.port == "636";
  const std::string uri = (ldaps ? "ldaps://" : "ldap://") + cfg.host + ":" + cfg.port;
  auto impl = std::make_unique<Server::Impl>();
  impl->cfg = cfg;
  // This only parses the URI and makes the handle; an unreachable host shows up at StartTLS or at
  // the bind. From here on an early return frees the handle through Impl's destructor.
  int rc = ldap_initialize(&impl->ld, uri.c_str());
  if (rc != LDAP_SUCCESS) {
    error = "LDAP连接失败: " + Err(rc);
    return nullptr;
  }
  LDAP* ld = impl->ld;
  // StartTLS is an extended operation, which exists only in protocol version 3.
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  // Otherwise the library would follow referrals to other servers by itself.
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  timeval connect{kConnectSeconds, 0}, request{kRequestSeconds, 0};
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &connect);
  ldap_set_option(ld, LDAP_OPT_TIMEOUT, &request);
  DemandCertificates();
  // Comes before the bind, so that the administrator's password is encrypted whenever StartTLS
  // succeeds.
  if (!ldaps) {
    switch (AskStartTls(ld, rc)) {
      case StartTls::kOn:
        break;
      case StartTls::kRefused:
        DLOG_WARNING("LDAP服务器不支持StartTLS，以明文连接 " + uri + ": " + Err(ld, rc));
        break;
      case StartTls::kFailed:
        error = "LDAP连接失败: " + Err(ld, rc);
        return nullptr;
    }
  }
  rc = SimpleBind(ld, cfg.admindn, cfg.adminpw);
  if (rc != LDAP_SUCCESS) {
    error = "LDAP管理员绑定失败: " + Err(ld, rc);
    return nullptr;
  }
  // make_unique cannot reach the private constructor; this function can, as a friend.
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

LoginResult Server::Login(const std::string& username, const std::string& password) {
  // Once a user's bind has succeeded the handle carries that user's rights, so it must not serve
  // another operation.
  struct Closer {
    Impl* i;
    ~Closer() { i->Close(); }
  } closer{impl_.get()};
  LDAP* ld = impl_->ld;
  if (!ld) return {std::nullopt, 0, "LDAP连接已关闭"};
  const auto& cfg = impl_->cfg;
  berval in;
  in.bv_val = const_cast<char*>(username.data());
  in.bv_len = username.size();
  berval escaped{0, nullptr};
  // Escapes the characters that have a meaning in a filter: with the key uid, the name a*b gives
  // (uid=a\2ab) and matches only that literal name.
  if (ldap_bv2escaped_filter_value(&in, &escaped) != 0) return {std::nullopt, 0, "用户不存在"};
  std::string filter = "(" + cfg.attributes.unamekey + "=" + std::string(escaped.bv_val, escaped.bv_len) + ")";
  ber_memfree(escaped.bv_val);
  std::vector<std::string> names = {cfg.attributes.unamekey, cfg.attributes.emailkey, cfg.attributes.mobilekey,
                                    cfg.attributes.namekey, "shadowExpire"};
  // These pointers lead into `names`, which must stay unchanged until the search returns. The null
  // entry ends the list.
  std::vector<char*> attrs;
  for (auto& n : names) attrs.push_back(n.data());
  attrs.push_back(nullptr);
  timeval limit{kRequestSeconds, 0};
  LDAPMessage* res = nullptr;
  int rc = ldap_search_ext_s(ld, cfg.basedn.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attrs.data(), 0, nullptr,
                             nullptr, &limit, 0, &res);
  if (rc != LDAP_SUCCESS) {
    DLOG_ERROR("LDAP查询失败: " + Err(ld, rc));
    // A failed search can still hand back a result, which has to be freed. The outcome keeps code
    // 0, the same as for an unknown name.
    if (res) ldap_msgfree(res);
    return {std::nullopt, 0, "用户不存在"};
  }
  std::vector<Entry> entries;
  for (LDAPMessage* e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
    Entry entry;
    if (char* dn = ldap_get_dn(ld, e)) {
      entry.dn = dn;
      ldap_memfree(dn);
    }
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(ld, e, &ber); a; a = ldap_next_attribute(ld, e, ber)) {
      // Keyed by the name as the directory spells it, and First() compares case. The key is made
      // even when no values follow.
      auto& values = entry.attributes[a];
      if (berval** vals = ldap_get_values_len(ld, e, a)) {
        // The length is passed along, so a value with zero bytes inside stays whole.
        for (int i = 0; vals[i]; ++i) values.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
        ldap_value_free_len(vals);
      }
      ldap_memfree(a);
    }
    // The 0 leaves the underlying buffer alone, since it belongs to `res`.
    if (ber) ber_free(ber, 0);
    entries.push_back(std::move(entry));
  }
  ldap_msgfree(res);
  if (entries.empty()) return {std::nullopt, 0, "用户不存在"};
  // The subtree may hold the name several times; the first entry that accepts the password wins.
  // Any failed bind moves on to the next entry, and an empty password fails for each of them
  // inside SimpleBind.
  for (auto& entry : entries) {
    if (SimpleBind(ld, entry.dn, password) == LDAP_SUCCESS) return {std::move(entry), 0, ""};
  }
  return {std::nullopt, 1, "密码错误"};
}

namespace {

std::string Replace(LDAP* ld, const std::string& dn, const std::string& attribute, const std::string& value) {
  if (!ld) return "LDAP连接已关闭";
  // The modify structures take non-const pointers, hence the local copies of value and name; they
  // must live until the call returns.
  std::string v = value;
  berval bv;
  bv.bv_val = v.data();
  bv.bv_len = v.size();
  berval* vals[] = {&bv, nullptr};
  std::string name = attribute;
  LDAPMod mod;
  std::memset(&mod, 0, sizeof mod);
  // Replace drops all former values of the attribute and sets this one, creating the attribute if
  // it was absent. The BVALUES flag tells the library to read `mod_bvalues` rather than plain C
  // strings.
  mod.mod_op = LDAP_MOD_REPLACE | LDAP_MOD_BVALUES;
  mod.mod_type = name.data();
  mod.mod_bvalues = vals;
  LDAPMod* mods[] = {&mod, nullptr};
  int rc = ldap_modify_ext_s(ld, dn.c_str(), mods, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) {
    std::string err = "LDAP修改失败: " + Err(ld, rc);
    DLOG_ERROR(err);
    return err;
  }
  return {};
}

}  // namespace

std::string Server::Changepassword(const std::string& dn, const std::string& password, const std::string& form) {
  struct Closer {
    Impl* i;
    ~Closer() { i->Close(); }
  } closer{impl_.get()};
  std::string digest;
  if (form == "md5") {
    if (!HexDecode(password, digest)) {
      DLOG_ERROR("LDAP密码不是十六进制文本");
      return "解析密码错误";
    }
  } else {
    digest = Md5(password);
  }
  // Reached when `form` is "md5" and the password is empty, since HexDecode accepts an empty text.
  if (digest.empty()) return "LDAP设置密码错误";
  return Replace(impl_->ld, dn, impl_->cfg.attributes.passwordkey, Md5PasswordValue(digest));
}

std::string Server::ChangeEmail(const std::string& dn, const std::string& email) {
  struct Closer {
    Impl* i;
    ~Closer() { i->Close(); }
  } closer{impl_.get()};
  // A closed connection is caught inside Replace, which tests the handle first.
  return Replace(impl_->ld, dn, impl_->cfg.attributes.emailkey, email);
}

}  // namespace dravo::drive::ldapservice
