#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Signed links: URLs that reach one file without a user token for a limited time. A link carries
// "expires" (Unix second, "0" = never) and "sign" (URL-safe Base64 without padding of
// HMAC-SHA256 over the decoded path, ":" and the expiry, keyed with SecretKey).
//
// A link whose use is bound signs, after the path, what it may do: the values of "type"
// (download or not) and "q" (transcoding quality), absent ones as empty, and "once" (a one-use
// value) when the link has one. Changing, adding or removing any of them breaks it. Links handed
// to visitors who may only view (public shares) are bound; the checker accepts both forms. A
// decoded path holding a control character (NUL included) is never signed and never accepted.
namespace dravo::drive::auth {

struct Auth {
  std::string SecretKey;

  std::string Sign(std::string_view path, std::int64_t expires) const;
  // nullopt when the link holds; otherwise "expires is empty", "auth expired", "auth failed" or
  // the number parser's error for an "expires" that is not a decimal integer.
  std::optional<std::string> Check(std::string_view path, std::string_view sign, std::string_view expires) const;

  struct Signed {
    std::string url;
    std::string error;  // empty on success
  };
  // Signs a link given as a path with an optional query ("/getfile/ID?type=download"). The
  // query is written back with keys in byte order and form escaping; an existing "sign" or
  // "expires" is replaced. `ttl` 0 gives a link that never expires.
  Signed SignURI(std::string_view link, std::int64_t ttl) const;
  // The same with the link's use bound into the signature.
  Signed SignBoundURI(std::string_view link, std::int64_t ttl) const;
  // Checks a received URL and removes "sign" and "expires" from it (`url` is rewritten).
  std::optional<std::string> CheckURI(std::string& url) const;

 private:
  Signed SignLink(std::string_view link, std::int64_t ttl, bool bound) const;
};

// The process-wide signer, made from `passwordkey` at start-up of an installed system and at
// the end of the installation. nullptr until then.
std::shared_ptr<const Auth> General();
void SetGeneral(std::shared_ptr<const Auth> signer);

}  // namespace dravo::drive::auth

namespace dravo::router {
class Context;
}

namespace dravo::drive::auth {
// Checks the signed link of a request (its decoded path and query) and removes "sign" and
// "expires" from the request's query. Fails also when no signer is installed yet.
std::optional<std::string> CheckRequest(router::Context& ctx);
}  // namespace dravo::drive::auth
