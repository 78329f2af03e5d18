#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "router/context.h"

// The user token of the whole system: an HS256 JSON Web Token with the claims id, fzid, device,
// exp and orig_iat, signed with `passwordkey`.
namespace dravo::drive::jwt {

using Clock = std::chrono::system_clock;

// A token that verified: its claims and the three identities read from them.
struct Identity {
  std::string id, fzid, device;
  bool ok = false;
};

struct GeneratedToken {
  std::string token;
  Clock::time_point expire;
  std::string error;  // empty on success
};

struct RefreshedToken {
  std::string token;
  std::string expire;  // RFC 3339 with the local offset ("Z" when it is zero)
  std::string id, fzid, device;
  bool ok = false;
};

// The token middleware with its settings; zero values get their defaults in MiddlewareInit().
// The router holds two shared instances; handlers fill one on the spot to issue or read tokens.
struct GinJWTMiddleware {
  std::string Realm;
  std::string SigningAlgorithm;
  std::string Key;
  std::chrono::seconds Timeout{0};
  std::chrono::seconds MaxRefresh{0};
  // Last admission test of the middleware (user id, request); default admits everything.
  std::function<bool(const std::string&, router::Context&)> Authorizator;
  // Answers a refusal (request, code, message). Unless it wrote a reply of its own, the refusal then
  // ends as HttpError(code, code, message): {"status":code,"msg":message} with HTTP code.
  std::function<void(router::Context&, int, const std::string&)> Unauthorized;
  std::function<std::string(const nlohmann::json&)> IdentityHandler;
  std::function<std::string(const nlohmann::json&)> FzIdentityHandler;
  std::function<std::string(const nlohmann::json&)> DeviceIdentityHandler;
  // Comma-separated "kind:name" items: query, header, cookie, param, websocket.
  std::string TokenLookup;
  std::string TokenHeadName;
  std::function<Clock::time_point()> TimeFunc;
  std::function<std::string(const std::string&, router::Context&)> HTTPStatusMessageFunc;

  // Fills the defaults; returns "realm is missing" or "secret key is required" on bad settings.
  std::optional<std::string> MiddlewareInit();
  // The request middleware (runs MiddlewareInit once, now). The instance must outlive it.
  // It sets "userID", "fzid" and "device" (texts) and "JWT_PAYLOAD" (the claims, as a
  // std::shared_ptr<const nlohmann::json> shared by every request of the token).
  router::Handler MiddlewareFunc();
  GeneratedToken TokenGenerator(const std::string& id, const std::string& fzid, const std::string& device);
  // Renews an unexpired token within MaxRefresh of its first issue whose device row exists.
  RefreshedToken RefreshToken(router::Context& ctx);
  // Reads a token without the device test (signature, HS256, expiry, MaxRefresh).
  Identity CheckToken(router::Context& ctx);

  // Lookup and verification; on success the claims, else the refusal message in `error`.
  // `kind` as for LookupToken.
  std::optional<nlohmann::json> ParseToken(router::Context& ctx, std::string& error, std::string* kind = nullptr);
  std::string SignedString(const nlohmann::json& claims) const;
  [[noreturn]] void unauthorized(router::Context& ctx, int code, const std::string& message);

 private:
  void MiddlewareImpl(router::Context& ctx);
  // ParseToken without copying the claims; `kind` views TokenLookup.
  std::shared_ptr<const nlohmann::json> VerifiedClaims(router::Context& ctx, std::string& error,
                                                       std::string_view* kind);
};

// The one test of whether a verified token may still act: its device row exists for its user
// and that user is active (status 1). The middleware, renewal and every other place that accepts
// a token (websocket, previews, share pages) call it. A database that cannot answer throws its
// DatabaseError (the server's failure, answered 503), so that a valid token is never refused.
// A "yes" is remembered for a few seconds; see ForgetCheckedTokens().
bool TokenStillValid(const std::string& id, const std::string& device);

// Drops every remembered answer of TokenStillValid for the user, so that the user's next request
// is checked against the database again. Whatever takes a user's tokens away calls it right after
// its change is stored: deleting device rows, disabling or deleting the user, changing the password.
void ForgetCheckedTokens(std::int64_t uid);

// Token lookup of one request by the lookup rules; the first non-empty token, or nullopt with the
// message of the last item tried in `error`. `head` is the header head word ("Bearer"). `kind`,
// when given, gets the kind of the item the token came from ("query", "header", "cookie", ...).
std::optional<std::string> LookupToken(router::Context& ctx, const std::string& lookup, const std::string& head,
                                       std::string& error, std::string* kind = nullptr);

// True when a browser says the request was made by a page of another site: its Origin (else the
// origin of its Referer) is "null" or names a host other than the request's Host (or
// X-Forwarded-Host). A request that names no origin at all is not counted as foreign.
bool FromAnotherSite(const router::Context& ctx);

// A settings record as every instance in the system carries it: realm "dravonet", key
// `passwordkey`, lifetime `token_expire` hours, renewal window 30 days, the given lookup.
GinJWTMiddleware Standard(const std::string& lookup);

// URL-safe Base64 without padding, and its reverse (padding tolerated); nullopt on bad input.
std::string Base64UrlEncode(std::string_view bytes);
std::optional<std::string> Base64UrlDecode(std::string_view text);
// HMAC-SHA256 of `data` under `key`, raw 32 bytes. Each thread keeps one keyed context and
// reuses it while the key stays the same.
std::string HmacSha256(std::string_view key, std::string_view data);
// Compares two texts in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Verifies a JSON Web Token of an outside party signed with HMAC (HS256, HS384 or HS512) under
// `key`, and its time claims against `now` (Unix seconds): "exp" not reached, "nbf" and "iat" not
// in the future. The claims object, or nullopt with the reason in `error`. An empty key verifies
// nothing.
std::optional<nlohmann::json> VerifyHmacToken(std::string_view token, std::string_view key, std::int64_t now,
                                              std::string& error);

}  // namespace dravo::drive::jwt
