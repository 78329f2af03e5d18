#include "drive/qiniu/link.h"

#include <cctype>

#include "drive/s3/digest.h"

namespace dravo::drive::qiniu {
namespace {

bool KeepInUrl(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case '-': case '.': case '/': case ':': case ';': case '=': case '?': case '@': case '[': case ']':
    case '_': case '~': case '|':
      return true;
    default:
      return false;
  }
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string EncodeUrl(const std::string& s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      out.push_back('%');
      continue;
    }
    if (KeepInUrl(c)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('%');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string PublicDownloadUrl(const std::string& base, const std::string& key) {
  return base + "/" + EncodeUrl(key);
}

std::string PrivateDownloadUrl(const std::string& url, const std::string& access_key,
                               const std::string& secret_key, int64_t deadline) {
  std::string with_e = url + (url.find('?') != std::string::npos ? "&e=" : "?e=") + std::to_string(deadline);
  std::string sign = s3::Base64UrlSafe(s3::HmacSha1Raw(secret_key, with_e));
  return with_e + "&token=" + access_key + ":" + sign;
}

}  // namespace dravo::drive::qiniu
