#include "controller/install/installid.h"

#include <openssl/evp.h>

namespace dravo::controller::install {

namespace {
std::string g_id;
}

const std::string& InstallationId() { return g_id; }

void FixInstallationId(const std::string& passwordkey) {
  std::string data = "dravonet-installation:" + passwordkey;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < 16 && i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  g_id = out;
}

}  // namespace dravo::controller::install
