// Tokens of outside parties signed with a shared HMAC secret (the document server's callbacks).
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "drive/jwt/jwt.h"

namespace dravo::drive::jwt {

namespace {

// Names outside these three, "none" included, give nullptr, which the caller takes as a refusal.
const EVP_MD* DigestOf(const std::string& alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// A NumericDate claim: a JSON number; nullopt when it is something else.
std::optional<double> NumericDate(const nlohmann::json& claims, const char* key, bool* malformed) {
  // An absent claim is not malformed. The flag is only ever set here, not cleared, so one flag can
  // collect the outcome of several calls.
  auto it = claims.find(key);
  if (it == claims.end()) return std::nullopt;
  if (!it->is_number()) {
    *malformed = true;
    return std::nullopt;
  }
  return it->get<double>();
}

}  // namespace

std::optional<nlohmann::json> VerifyHmacToken(std::string_view token, std::string_view key, std::int64_t now,
                                              std::string& error) {
  using nlohmann::json;
  // An HMAC under an empty key can be computed by anyone, so a match would prove nothing.
  if (key.empty()) {
    error = "no key to verify with";
    return std::nullopt;
  }
  const auto d1 = token.find('.');
  const auto d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  // A missing first dot makes d2 npos as well, so one test covers both. "aa.bb.cc" gives d1 = 2
  // and d2 = 5.
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    error = "token contains an invalid number of segments";
    return std::nullopt;
  }
  const auto head_raw = Base64UrlDecode(token.substr(0, d1));
  const auto claims_raw = Base64UrlDecode(token.substr(d1 + 1, d2 - d1 - 1));
  const auto sig = Base64UrlDecode(token.substr(d2 + 1));
  if (!head_raw || !claims_raw || !sig) {
    error = "token is not valid base64";
    return std::nullopt;
  }
  // With exceptions turned off, bad JSON yields a discarded value, which is_object() below
  // refuses.
  const json header = json::parse(*head_raw, nullptr, false);
  json claims = json::parse(*claims_raw, nullptr, false);
  if (!header.is_object() || !claims.is_object()) {
    error = "token header or claims are not a JSON object";
    return std::nullopt;
  }
  auto alg = header.find("alg");
  const EVP_MD* md = alg != header.end() && alg->is_string() ? DigestOf(alg->get<std::string>()) : nullptr;
  if (!md) {
    error = "signing method is not HMAC";
    return std::nullopt;
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The signature covers the received text up to the second dot, "aa.bb" in "aa.bb.cc", not a
  // re-encoding of the decoded parts.
  const std::string_view signed_part = token.substr(0, d2);
  if (!HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(signed_part.data()),
            signed_part.size(), out, &len) ||
      !ConstantTimeEqual(*sig, std::string_view(reinterpret_cast<const char*>(out), len))) {
    error = "signature is invalid";
    return std::nullopt;
  }
  // Times are judged only once the signature holds. Absent claims set no limit. At now = 1000 an
  // exp of 1000 has expired, while an nbf or iat of 1000 passes.
  bool malformed = false;
  const auto exp = NumericDate(claims, "exp", &malformed);
  const auto nbf = NumericDate(claims, "nbf", &malformed);
  const auto iat = NumericDate(claims, "iat", &malformed);
  const double t = static_cast<double>(now);
  if (malformed) {
    error = "token time claims are malformed";
  } else if (exp && t >= *exp) {
    error = "token is expired";
  } else if (nbf && t < *nbf) {
    error = "token is not valid yet";
  } else if (iat && t < *iat) {
    error = "token used before issued";
  } else {
    return claims;
  }
  return std::nullopt;
}

}  // namespace dravo::drive::jwt
