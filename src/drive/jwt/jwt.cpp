/*
 * Issues, finds and verifies HS256 tokens and guards routes with them. A request enters
 * MiddlewareImpl; VerifiedClaims finds its token through FindToken and checks it, then the cookie,
 * device and access checks follow. Two process-wide caches shorten this: one of verified tokens,
 * one of device checks answered by the database. A list of tables and a relay function, both under
 * one mutex, pass on word that a user's answers must be dropped. MiddlewareInit completes the
 * settings, and MiddlewareFunc, TokenGenerator, RefreshToken and CheckToken run it first.
 */
#include "drive/jwt/jwt.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "database/database.h"
#include "drive/jwt/recent.h"
#include "log/logger.h"
#include "settings/config.h"

namespace dravo::drive::jwt {

using nlohmann::json;

namespace {

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Trim(std::string_view s) { return std::string(TrimView(s)); }

// A missing or null claim gives "", and any other non-string its JSON text, so the number 42
// becomes "42".
std::string ClaimText(const json& claims, const char* key) {
  auto it = claims.find(key);
  if (it == claims.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_null()) return "";
  return it->dump();
}

std::int64_t Unix(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string Rfc3339Local(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is taken before labs() so that hours and minutes come from a positive number: -12600
  // gives '-', 3 and 30, hence "-03:30".
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  char tz[32];
  std::snprintf(tz, sizeof tz, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + tz;
}

// Claims that this system issues: text id, fzid and device and a numeric orig_iat.
bool WellFormed(const json& claims) {
  for (const char* key : {"id", "fzid", "device"}) {
    auto it = claims.find(key);
    if (it == claims.end() || !it->is_string()) return false;
  }
  // RefreshToken and CheckToken read orig_iat without looking whether it is there; this check is
  // what lets them.
  auto it = claims.find("orig_iat");
  return it != claims.end() && it->is_number();
}

// Fractions are cut toward zero, so 1000.9 gives 1000; a value that is not a number gives 0.
std::int64_t Seconds(const json& v) {
  if (!v.is_number()) return 0;
  return static_cast<std::int64_t>(std::trunc(v.get<double>()));
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size() because size() - 2 would wrap round for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // One or two bytes left over give two or three characters, without "=" padding. The single byte
  // "M" (77) gives 19 and 16, hence "TQ".
  if (i + 1 == bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
  } else if (i + 2 == bytes.size()) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
  }
  return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single character beyond whole groups of four carries 6 bits, too few for a byte. Remainders
  // of 2 and 3 give one and two bytes.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return std::nullopt;
    // Bits already written out stay in buf and are masked off by 0xff below. "TQ" makes buf 1232
    // with 12 bits; shifted right by 4 that is 77, "M", and the last 4 bits are dropped.
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xff));
    }
  }
  return out;
}

namespace {

// An HMAC-SHA256 context per thread, keyed once and re-initialised with the same key for each
// message, so that neither the digest nor the key schedule is looked up again per token.
class ThreadHmac {
 public:
  ThreadHmac() {
    // Fetched once for the whole process and shared by the contexts of all threads. If the fetch
    // fails, ctx_ stays null and Sign refuses each call.
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac) ctx_ = EVP_MAC_CTX_new(mac);
  }
  ~ThreadHmac() {
    EVP_MAC_CTX_free(ctx_);
    // The copy of the key is wiped before the string gives its memory back.
    OPENSSL_cleanse(key_.data(), key_.size());
  }
  ThreadHmac(const ThreadHmac&) = delete;
  ThreadHmac& operator=(const ThreadHmac&) = delete;

  // False when the library refused; the caller then takes the one-shot path.
  bool Sign(std::string_view key, std::string_view data, unsigned char* out, std::size_t* len) {
    if (!ctx_) return false;
    int ok;
    if (keyed_ && key == key_) {
      // A null key tells the library to start a new message under the key it already holds.
      ok = EVP_MAC_init(ctx_, nullptr, 0, nullptr);
    } else {
      char digest[] = "SHA256";
      OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                             OSSL_PARAM_construct_end()};
      // Wiped before assign(), which may move to a larger buffer or leave the tail of a longer old
      // key behind.
      OPENSSL_cleanse(key_.data(), key_.size());
      key_.assign(key);
      ok = EVP_MAC_init(ctx_, reinterpret_cast<const unsigned char*>(key_.data()), key_.size(), params);
      // Set only when the library took the key; otherwise the next call must pass the key again.
      keyed_ = ok == 1;
    }
    if (ok != 1 || EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
        EVP_MAC_final(ctx_, out, len, EVP_MAX_MD_SIZE) != 1) {
      // After a failure the context's state is not relied on: the next Sign takes the full keying
      // path.
      keyed_ = false;
      return false;
    }
    return true;
  }

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
  std::string key_;
  bool keyed_ = false;
};

}  // namespace

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  // One context per thread, so Sign needs no lock although it changes the context and the
  // remembered key.
  thread_local ThreadHmac hmac;
  std::size_t n = 0;
  if (hmac.Sign(key, data, md, &n)) return std::string(reinterpret_cast<char*>(md), n);
  unsigned int len = 0;
  // The fallback computes the same HMAC in one call, so callers get the same 32 raw bytes by
  // either path.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Leaving early on a length mismatch reveals only the length; equal lengths are compared in a
  // time that does not depend on where they differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// Recent positive answers of TokenStillValid, by user and device. Only "still valid" is kept: a
// refused token is asked again, so that a fresh sign-in on the same device is never refused from
// memory. ForgetCheckedTokens() drops a user's answers.
RecentAnswers<bool>& CheckCache() {
  static RecentAnswers<bool> cache(kCheckLifetime);
  return cache;
}

// Tokens whose signature and claims verified, with the key they verified under and their expiry.
// Never changed once stored: every request of the token shares the one copy of its claims.
struct VerifiedToken {
  // Compared with the middleware's current Key on each hit, so an entry made under another key is
  // not used.
  std::string key;
  std::shared_ptr<const json> claims;
  // Empty when the token has no numeric exp or an exp of 0; such an entry passes the expiry check
  // at any time.
  std::optional<std::int64_t> expires;
};

RecentAnswers<std::shared_ptr<const VerifiedToken>>& VerifiedTokens() {
  static RecentAnswers<std::shared_ptr<const VerifiedToken>> cache(kCheckLifetime);
  return cache;
}

}  // namespace

bool TokenStillValid(const std::string& id, const std::string& device) {
  auto& cache = CheckCache();
  std::string key;
  key.reserve(id.size() + device.size() + 1);
  // The separator keeps pairs apart that would otherwise join to the same text, such as "1" with
  // "23" and "12" with "3".
  key.append(id).push_back('\x1f');
  key.append(device);
  if (cache.Find(key)) return true;
  // Read before the query and handed to Remember afterwards, so that the answer is tied to the
  // state from before the database was asked. Reading it later would hide a forget that came in
  // between.
  const std::uint64_t generation = cache.generation();
  // A database that cannot answer fails the request as the server's failure (503), never as a
  // token that went stale: the client keeps its session.
  auto& db = database::GetDB();
  auto row = db.QueryOne(
      "select d.uid from dravo_device d inner join dravo_users u on u.id=d.uid "
      "where d.deviceid=? and d.uid=? and u.status=1",
      device, id);
  // No row means that the device is not registered to this user or that the user's status is not
  // 1. Nothing is remembered here.
  if (!row) return false;
  // Filed under the numeric uid, which is what ForgetCheckedTokens is given.
  cache.Remember(std::move(key), row->Int("uid"), true, generation);
  return true;
}

// Has to be called when a user's devices or status change; until then a remembered "still valid"
// can be returned without asking the database.
void ForgetCheckedTokens(std::int64_t uid) { CheckCache().Forget(uid); }

namespace {

std::mutex g_tables_mu;
std::vector<detail::Forgetter*> g_tables;         // under g_tables_mu
std::function<void(std::int64_t)> g_forget_relay;  // under g_tables_mu
// True while this thread runs ForgetRelayed, so that Told does not send a forget that came in
// through the relay out again. Being per thread, it does not silence forgets that other threads
// start meanwhile.
thread_local bool t_relayed = false;

}  // namespace

// Replaces the earlier relay; an empty function turns relaying off, since Told tests it before
// calling.
void SetForgetRelay(std::function<void(std::int64_t uid)> relay) {
  std::lock_guard<std::mutex> lk(g_tables_mu);
  g_forget_relay = std::move(relay);
}

void ForgetRelayed(std::int64_t uid) {
  std::vector<detail::Forgetter*> tables;
  {
    std::lock_guard<std::mutex> lk(g_tables_mu);
    // The list is copied so that ForgetHere runs without the mutex, which is not recursive and
    // which Enlist, Leave and Told also take.
    tables = g_tables;
  }
  t_relayed = true;
  for (auto* t : tables) t->ForgetHere(uid);
  t_relayed = false;
}

namespace detail {

// The list holds plain pointers and owns nothing, so a table has to call Leave before it is
// destroyed.
void Enlist(Forgetter* f) {
  std::lock_guard<std::mutex> lk(g_tables_mu);
  g_tables.push_back(f);
}

void Leave(Forgetter* f) {
  std::lock_guard<std::mutex> lk(g_tables_mu);
  std::erase(g_tables, f);
}

void Told(std::int64_t uid) {
  if (t_relayed) return;
  std::function<void(std::int64_t)> relay;
  {
    std::lock_guard<std::mutex> lk(g_tables_mu);
    // Copied under the lock and called outside it, so a slow relay does not hold up Enlist or
    // Leave, and a relay may itself call SetForgetRelay.
    relay = g_forget_relay;
  }
  if (relay) relay(uid);
}

}  // namespace detail

namespace {

// The first value of a request header as a view into the request; "" when absent.
std::string_view HeaderView(const router::Context& ctx, std::string_view name) {
  const auto& headers = ctx.Headers();
  auto it = headers.find(name);
  return it == headers.end() ? std::string_view{} : std::string_view(it->second);
}

// LookupToken without copies: the token is a view into the request's headers (header and
// websocket items) or into `storage` (the others); `kind` a view into `lookup`.
std::optional<std::string_view> FindToken(const router::Context& ctx, std::string_view lookup, std::string_view head,
                                          std::string& error, std::string_view* kind_out, std::string& storage) {
  // Items are tried from left to right and the first non-empty token wins: with
  // "header:Authorization,cookie:token" the cookie counts only if the header gives nothing. Failed
  // items leave their message in error even when a later one succeeds, so callers must go by the
  // result, not by error.
  std::string_view rest = lookup;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    auto colon = item.find(':');
    // An item without a colon, like one of an unknown kind below, is passed over and leaves error
    // as it was.
    if (colon == std::string_view::npos) continue;
    std::string_view kind = TrimView(item.substr(0, colon)), name = TrimView(item.substr(colon + 1));
    std::string_view token;
    if (kind == "query") {
      storage = ctx.Query(name);
      token = storage;
      if (token.empty()) error = "query token is empty";
    } else if (kind == "header") {
      std::string_view value = HeaderView(ctx, name);
      if (value.empty()) {
        error = "auth header is empty";
      } else {
        auto blank = value.find(' ');
        // The head word is compared with its letter case. "Bearer abc" splits at 6 into "Bearer"
        // and "abc"; a second blank anywhere after that makes the header invalid.
        if (blank == std::string_view::npos || value.substr(0, blank) != head) {
          error = "auth header is invalid";
        } else {
          std::string_view second = value.substr(blank + 1);
          // Exactly two parts: the head word and the token.
          if (second.find(' ') != std::string_view::npos) error = "auth header is invalid";
          else token = second;
          // Covers "Bearer " with nothing after the blank, where the test for a further blank
          // finds none.
          if (token.empty() && second.find(' ') == std::string_view::npos) error = "auth header is invalid";
        }
      }
    } else if (kind == "cookie") {
      storage = ctx.Cookie(name).value_or("");
      token = storage;
      if (token.empty()) error = "cookie token is empty";
    } else if (kind == "param") {
      storage = ctx.Param(name);
      token = storage;
      if (token.empty()) error = "parameter token is empty";
    } else if (kind == "websocket") {
      // The whole header value is the token here; no head word is expected.
      token = HeaderView(ctx, name);
      if (token.empty()) error = "auth header is empty";
    } else {
      continue;
    }
    if (!token.empty()) {
      if (kind_out) *kind_out = kind;
      return token;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> LookupToken(router::Context& ctx, const std::string& lookup, const std::string& head,
                                       std::string& error, std::string* kind_out) {
  std::string storage;
  std::string_view kind;
  auto token = FindToken(ctx, lookup, head, error, &kind, storage);
  if (!token) return std::nullopt;
  if (kind_out) *kind_out = kind;
  // Copied, because the view may point into storage, which ends with this function.
  return std::string(*token);
}

namespace {

std::string LowerText(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The host[:port] of an origin or an absolute address ("https://a.b:8/x" → "a.b:8"); "" when it
// has none.
std::string Authority(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return LowerText(rest);
}

// Methods that only read: a page of another site may cause them (links, pictures) without harm.
bool ReadOnlyMethod(const std::string& m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

}  // namespace

bool FromAnotherSite(const router::Context& ctx) {
  std::string origin = Trim(ctx.Header("Origin"));
  // Referer is consulted only when Origin is missing or blank. With neither, the request counts as
  // coming from this site.
  if (origin.empty()) origin = Trim(ctx.Header("Referer"));
  if (origin.empty()) return false;
  const std::string from = Authority(origin);
  if (from.empty()) return true;  // "null" (a sandboxed or privacy-hidden page) or no address at all
  if (from == LowerText(Trim(ctx.Host()))) return false;
  const std::string forwarded = ctx.Header("X-Forwarded-Host");
  // Behind a proxy, Host may be an inner name, so the forwarded one may match instead. Of a list
  // such as "a.b, c.d" the first entry is used; without a comma the whole value is.
  const std::string first = Trim(forwarded.substr(0, forwarded.find(',')));
  return first.empty() || from != LowerText(first);
}

// Fills only what is unset, so repeated calls change nothing further. The result is an error
// message, or nullopt when the settings are usable; the defaults are in place even when an error
// is returned.
std::optional<std::string> GinJWTMiddleware::MiddlewareInit() {
  if (TokenLookup.empty()) TokenLookup = "header:Authorization";
  if (SigningAlgorithm.empty()) SigningAlgorithm = "HS256";
  if (Timeout.count() == 0) Timeout = std::chrono::hours(1);
  if (!TimeFunc) TimeFunc = [] { return Clock::now(); };
  TokenHeadName = Trim(TokenHeadName);
  if (TokenHeadName.empty()) TokenHeadName = "Bearer";
  if (!Authorizator) Authorizator = [](const std::string&, router::Context&) { return true; };
  if (!IdentityHandler) IdentityHandler = [](const json& c) { return ClaimText(c, "id"); };
  if (!FzIdentityHandler) FzIdentityHandler = [](const json& c) { return ClaimText(c, "fzid"); };
  if (!DeviceIdentityHandler) DeviceIdentityHandler = [](const json& c) { return ClaimText(c, "device"); };
  if (!HTTPStatusMessageFunc) HTTPStatusMessageFunc = [](const std::string& e, router::Context&) { return e; };
  if (Realm.empty()) return std::string("realm is missing");
  if (Key.empty()) return std::string("secret key is required");
  return std::nullopt;
}

void GinJWTMiddleware::unauthorized(router::Context& ctx, int code, const std::string& message) {
  ctx.SetHeader("WWW-Authenticate", "JWT realm=" + Realm);
  // Aborts before the Unauthorized callback runs, then leaves by exception even if that callback
  // returns, so code after a call to this function does not go on with a refused request.
  ctx.Abort();
  if (Unauthorized) Unauthorized(ctx, code, message);
  throw utils::HttpError(code, code, message);
}

router::Handler GinJWTMiddleware::MiddlewareFunc() {
  if (auto err = MiddlewareInit()) {
    std::string message = *err;
    // Faulty settings do not stop the route from being set up; each request to it is answered with
    // 500. Both handlers hold this, so the middleware object must outlive them and stay at its
    // address.
    return [this, message](router::Context& ctx) { unauthorized(ctx, 500, HTTPStatusMessageFunc(message, ctx)); };
  }
  return [this](router::Context& ctx) { MiddlewareImpl(ctx); };
}

void GinJWTMiddleware::MiddlewareImpl(router::Context& ctx) {
  std::string error;
  std::string_view kind;
  auto claims = VerifiedClaims(ctx, error, &kind);
  if (!claims) {
    unauthorized(ctx, 401, HTTPStatusMessageFunc(error, ctx));
    return;
  }
  // A browser sends the cookie with whatever a page of another site makes it send: a request that
  // changes something and carries the token only there must come from a page of this site.
  if (kind == "cookie" && !ReadOnlyMethod(ctx.Method()) && FromAnotherSite(ctx)) {
    unauthorized(ctx, 403, "跨站请求被拒绝");
    return;
  }
  // The identities are read before claims is moved into the context, where handlers find the
  // shared, read-only copy.
  std::string id = IdentityHandler(*claims);
  std::string fzid = FzIdentityHandler(*claims);
  std::string device = DeviceIdentityHandler(*claims);
  ctx.Set("JWT_PAYLOAD", std::move(claims));
  // id and device are copied because the checks below still need them, while fzid can be moved.
  ctx.Set("userID", id);
  ctx.Set("fzid", std::move(fzid));
  ctx.Set("device", device);
  // A good signature only shows that the token was issued; this asks whether the device is still
  // registered and the user active.
  if (!TokenStillValid(id, device)) {
    unauthorized(ctx, 401, "Token失效");
    return;
  }
  if (!Authorizator(id, ctx)) {
    unauthorized(ctx, 403, "您没有访问权限");
    return;
  }
}

std::optional<json> GinJWTMiddleware::ParseToken(router::Context& ctx, std::string& error, std::string* kind) {
  std::string_view found;
  auto claims = VerifiedClaims(ctx, error, &found);
  // Filled in whenever a token was found, even if it then fails verification.
  if (kind && !found.empty()) *kind = found;
  if (!claims) return std::nullopt;
  // Returns a copy, since the cached claims are shared between requests and callers may change
  // theirs.
  return *claims;
}

std::shared_ptr<const json> GinJWTMiddleware::VerifiedClaims(router::Context& ctx, std::string& error,
                                                             std::string_view* kind) {
  std::string storage;
  auto token = FindToken(ctx, TokenLookup, TokenHeadName, error, kind, storage);
  if (!token) return nullptr;
  const std::string_view t = *token;
  // A token verified within the last few seconds under the same key is not verified again; only
  // its expiry is, since the clock moved on.
  std::int64_t now = Unix(TimeFunc ? TimeFunc() : Clock::now());
  auto& verified = VerifiedTokens();
  if (SigningAlgorithm == "HS256") {
    // An expired or differently keyed hit is not an error here: it falls through to the full
    // check, which finds the proper message.
    if (auto hit = verified.Find(t); hit && (*hit)->key == Key && (!(*hit)->expires || *(*hit)->expires >= now))
      return (*hit)->claims;
  }
  const std::uint64_t generation = verified.generation();
  auto d1 = t.find('.');
  auto d2 = d1 == std::string_view::npos ? std::string_view::npos : t.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos || t.find('.', d2 + 1) != std::string_view::npos) {
    error = "token contains an invalid number of segments";
    return nullptr;
  }
  std::string_view head_seg(t.data(), d1), claims_seg(t.data() + d1 + 1, d2 - d1 - 1),
      sig_seg(t.data() + d2 + 1, t.size() - d2 - 1);
  // The header this system writes decodes to {"alg":"HS256","typ":"JWT"}: known without decoding.
  static const std::string kIssuedHeader = Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
  const bool issued_header = head_seg == kIssuedHeader;
  json header;
  if (!issued_header) {
    auto head_raw = Base64UrlDecode(head_seg);
    if (!head_raw) {
      // A query, cookie or websocket item passes its value on whole, so a "Bearer " left in it
      // ends up in the first segment, where its blank is not valid base64. The prefix is 7
      // characters long, hence the cut.
      std::string lower(t.substr(0, 7));
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      error = lower == "bearer " ? "tokenstring should not contain 'bearer '" : "token header is not valid base64";
      return nullptr;
    }
    header = json::parse(*head_raw, nullptr, false);
    if (header.is_discarded() || !header.is_object()) {
      error = "token header is not valid JSON";
      return nullptr;
    }
  }
  auto claims_raw = Base64UrlDecode(claims_seg);
  if (!claims_raw) {
    error = "token claims are not valid base64";
    return nullptr;
  }
  json claims = json::parse(*claims_raw, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) {
    error = "token claims are not valid JSON";
    return nullptr;
  }
  std::string a = "HS256";
  if (!issued_header) {
    auto alg = header.find("alg");
    if (alg == header.end() || !alg->is_string()) {
      error = "signing method (alg) is unspecified.";
      return nullptr;
    }
    static const char* known[] = {"HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256", "PS384",
                                  "PS512", "ES256", "ES384", "ES512", "EdDSA", "none"};
    a = alg->get<std::string>();
    // This list only decides which message is given. A known name such as "RS256" or "none" gets
    // past it and is refused by the next check.
    if (std::find(std::begin(known), std::end(known), a) == std::end(known)) {
      error = "signing method (alg) is unavailable.";
      return nullptr;
    }
  }
  // The second test holds even if SigningAlgorithm is set to something else, because only
  // HMAC-SHA256 is computed below.
  if (a != SigningAlgorithm || a != "HS256") {
    error = "invalid signing algorithm";
    return nullptr;
  }
  bool expired = false;
  std::optional<std::int64_t> expires;
  if (auto exp = claims.find("exp"); exp != claims.end() && exp->is_number()) {
    std::int64_t e = Seconds(*exp);
    // An exp of 0 counts as no expiry. A token is still good in the second it names: with exp 1000
    // it passes at 1000 and fails at 1001, whereas VerifyHmacToken already refuses it at 1000.
    if (exp->get<double>() != 0) expires = e;
    if (expires && e < now) expired = true;
  }
  auto sig = Base64UrlDecode(sig_seg);
  std::string expected = HmacSha256(Key, std::string_view(t.data(), d2));
  // Checked before the expiry found above is reported, so a forged token is told that its
  // signature is invalid, whatever its exp says.
  if (!sig || !ConstantTimeEqual(*sig, expected)) {
    error = "signature is invalid";
    return nullptr;
  }
  if (expired) {
    error = "Token is expired";
    return nullptr;
  }
  if (!WellFormed(claims)) {
    error = "token claims are malformed";
    return nullptr;
  }
  auto shared = std::make_shared<const json>(std::move(claims));
  // Filed under user 0 rather than the token's user: a signature stays right whatever becomes of
  // the account, and MiddlewareImpl and RefreshToken ask TokenStillValid separately.
  verified.Remember(std::string(t), 0, std::make_shared<const VerifiedToken>(VerifiedToken{Key, shared, expires}),
                    generation);
  return shared;
}

std::string GinJWTMiddleware::SignedString(const json& claims) const {
  static const std::string head = Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
  // Claims are signed in their encoded form, which is the same text that VerifiedClaims feeds to
  // the HMAC.
  std::string body = Base64UrlEncode(claims.dump());
  std::string signing = head + "." + body;
  return signing + "." + Base64UrlEncode(HmacSha256(Key, signing));
}

GeneratedToken GinJWTMiddleware::TokenGenerator(const std::string& id, const std::string& fzid,
                                                const std::string& device) {
  if (auto err = MiddlewareInit()) return {"", {}, *err};
  Clock::time_point expire = TimeFunc() + Timeout;
  // orig_iat records the sign-in and limits later refreshes. With a Timeout of one hour, a token
  // made at 1000 gets exp 4600.
  json claims{{"id", id}, {"fzid", fzid}, {"device", device}, {"exp", Unix(expire)}, {"orig_iat", Unix(TimeFunc())}};
  return {SignedString(claims), expire, ""};
}

RefreshedToken GinJWTMiddleware::RefreshToken(router::Context& ctx) {
  if (MiddlewareInit()) return {};
  std::string error;
  // An expired token is refused here already, so a refresh has to come while the old token is
  // still good.
  auto claims = ParseToken(ctx, error);
  if (!claims) return {};
  std::int64_t now = Unix(TimeFunc());
  std::int64_t orig = Seconds((*claims)["orig_iat"]);
  // orig_iat is carried over unchanged, so MaxRefresh limits the whole chain of refreshes, not the
  // last step. With orig 1000 and a limit of 100 seconds, 1100 passes and 1101 is refused.
  if (orig < now - MaxRefresh.count()) return {};
  std::string id = ClaimText(*claims, "id"), fzid = ClaimText(*claims, "fzid"), device = ClaimText(*claims, "device");
  if (!TokenStillValid(id, device)) return {};
  // Starts from the old claims so that further ones, beyond those set below, survive the refresh.
  json fresh = *claims;
  fresh["id"] = id;
  fresh["fzid"] = fzid;
  fresh["device"] = device;
  std::int64_t exp = now + Timeout.count();
  fresh["exp"] = exp;
  fresh["orig_iat"] = orig;
  return {SignedString(fresh), Rfc3339Local(exp), id, fzid, device, true};
}

Identity GinJWTMiddleware::CheckToken(router::Context& ctx) {
  if (MiddlewareInit()) return {};
  std::string error;
  auto claims = ParseToken(ctx, error);
  if (!claims) return {};
  std::int64_t now = Unix(TimeFunc());
  // The refresh limit applies here too, so an unexpired token can be refused for its age. Unlike
  // RefreshToken, this does not ask TokenStillValid.
  if (Seconds((*claims)["orig_iat"]) < now - MaxRefresh.count()) return {};
  return {ClaimText(*claims, "id"), ClaimText(*claims, "fzid"), ClaimText(*claims, "device"), true};
}

GinJWTMiddleware Standard(const std::string& lookup) {
  // Settings are taken at the time of the call; an object made earlier keeps the key and lifetime
  // it was given.
  const auto cfg = settings::FreshConfig();
  GinJWTMiddleware m;
  m.Realm = "dravonet";
  m.Key = cfg->passwordkey;
  // A lifetime of zero or less in the settings becomes 24 hours, so the one-hour default of
  // MiddlewareInit does not come into play.
  m.Timeout = std::chrono::hours(cfg->token_expire > 0 ? cfg->token_expire : 24);
  m.MaxRefresh = std::chrono::hours(24 * 30);
  m.TokenLookup = lookup;
  m.TokenHeadName = "Bearer";
  m.TimeFunc = [] { return Clock::now(); };
  return m;
}

}  // namespace dravo::drive::jwt
