/*
 * Builds download links as text: a public link is a base address plus the encoded key, a private
 * one adds a deadline and a signed token.
 */
#include "drive/qiniu/link.h"

#include <cctype>

#include "drive/s3/digest.h"
#include "utils/url.h"

namespace dravo::drive::qiniu {
std::string EncodeUrl(const std::string& s) { return utils::PercentEncode(s, "!#$&'()*+,/:;=?@[]|", true); }

std::string PublicDownloadUrl(const std::string& base, const std::string& key) {
  return base + "/" + EncodeUrl(key);
}

std::string PrivateDownloadUrl(const std::string& url, const std::string& access_key,
                               const std::string& secret_key, int64_t deadline) {
  std::string with_e = url + (url.find('?') != std::string::npos ? "&e=" : "?e=") + std::to_string(deadline);
  // The signature covers the address including `e`, so changing the deadline afterwards
  // invalidates the token.
  std::string sign = s3::Base64UrlSafe(s3::HmacSha1Raw(secret_key, with_e));
  return with_e + "&token=" + access_key + ":" + sign;
}

}  // namespace dravo::drive::qiniu
