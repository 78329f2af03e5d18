#pragma once

#include <openssl/hmac.h>

#include <string>

// The document key the server issues for an entry, computed from its wire form: "<version>.",
// then 32 characters of URL-safe Base64 of HMAC-SHA256, keyed with the server secret, over
// "office-document-key", the library id, the file id and the version, each after a NUL byte.
namespace dravo::test {

inline std::string OfficeKey(const std::string& passwordkey, const std::string& libid, const std::string& fileid,
                             long long version = 0) {
  const std::string v = std::to_string(version);
  std::string data = "office-document-key";
  for (const std::string* part : {&libid, &fileid, &v}) {
    data += '\0';
    data += *part;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), passwordkey.data(), static_cast<int>(passwordkey.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string b64;
  unsigned i = 0;
  for (; i + 2 < len; i += 3) {
    const unsigned n = mac[i] << 16 | mac[i + 1] << 8 | mac[i + 2];
    b64 += {a[n >> 18 & 63], a[n >> 12 & 63], a[n >> 6 & 63], a[n & 63]};
  }
  if (len - i == 2) {
    const unsigned n = mac[i] << 16 | mac[i + 1] << 8;
    b64 += {a[n >> 18 & 63], a[n >> 12 & 63], a[n >> 6 & 63]};
  } else if (len - i == 1) {
    const unsigned n = mac[i] << 16;
    b64 += {a[n >> 18 & 63], a[n >> 12 & 63]};
  }
  return v + "." + b64.substr(0, 32);
}

}  // namespace dravo::test
