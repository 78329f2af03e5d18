/*
 * Builds the signature strings for Upyun: UpyunSign authorises one REST request, and
 * GetUpyunTokenSign makes an expiring token for a link.
 */
#include "drive/upyun/upyun.h"

#include <ctime>

#include <openssl/evp.h>

#include "utils/http_date.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::drive::upyun {

std::string MakeRFC1123Date(std::chrono::system_clock::time_point t) {
  return utils::HttpDate(std::chrono::system_clock::to_time_t(t));
}

std::string UpyunSign(const std::string& op, const std::string& key, const std::string& method,
                      const std::string& path, const std::string& date, const std::string& policy,
                      const std::string& content_md5) {
  std::string text;
  for (const std::string* part : {&method, &path, &date, &policy, &content_md5}) {
    // An empty field leaves no stray "&": method "PUT", path "/svc/a" and date D, without policy
    // or MD5, give "PUT&/svc/a&D".
    if (part->empty()) continue;
    if (!text.empty()) text += "&";
    text += *part;
  }
  const std::string mac = utils::HmacSha1(key, text);
  // An HMAC-SHA1 is 20 bytes, so the Base64 takes 28 characters plus the NUL that EVP_EncodeBlock
  // writes; n does not count that NUL.
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, reinterpret_cast<const unsigned char*>(mac.data()), static_cast<int>(mac.size()));
  return "UPYUN " + op + ":" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

std::string GetUpyunTokenSign(const std::string& secret, const std::string& path, int64_t seconds) {
  const int64_t end = static_cast<int64_t>(std::time(nullptr)) + seconds;
  const std::string e = std::to_string(end);
  const std::string md5 = utils::Md5(secret + "&" + e + "&/" + path);
  return md5.substr(12, 8) + e;
}

}  // namespace dravo::drive::upyun
