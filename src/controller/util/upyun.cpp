/*
 * Builds the texts that UPYUN requests carry: a GMT date, an authorization value signed with
 * HMAC-SHA1, and an expiring link token. The date given to the signature is part of the signed
 * text, so the request must send the same one.
 */
#include "controller/util/upyun.h"

#include <ctime>

#include <openssl/evp.h>

#include "controller/util/util.h"
#include "utils/utils.h"

namespace dravo::controller::util {

std::string MakeRFC1123Date(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // Fixed English names keep the date independent of the process locale.
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string UpyunSign(const std::string& op, const std::string& key, const std::string& method,
                      const std::string& path, const std::string& date, const std::string& policy,
                      const std::string& content_md5) {
  std::string text;
  for (const std::string* part : {&method, &path, &date, &policy, &content_md5}) {
    // Empty parts vanish together with their separator: GET, /b/f and a date alone give
    // "GET&/b/f&date".
    if (part->empty()) continue;
    if (!text.empty()) text += "&";
    text += *part;
  }
  const std::string mac = HmacSha1(key, text);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, reinterpret_cast<const unsigned char*>(mac.data()), static_cast<int>(mac.size()));
  return "UPYUN " + op + ":" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

std::string GetUpyunTokenSign(const std::string& secret, const std::string& path, int64_t seconds) {
  const int64_t end = static_cast<int64_t>(std::time(nullptr)) + seconds;
  const std::string e = std::to_string(end);
  // The slash is added here, so the path comes without a leading one. At 1700000000 with 600
  // seconds, the token ends in 1700000600.
  const std::string md5 = utils::Md5(secret + "&" + e + "&/" + path);
  return md5.substr(12, 8) + e;
}

}  // namespace dravo::controller::util
