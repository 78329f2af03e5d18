/*
 * Hashes a fixed label plus `passwordkey` with SHA-256 and keeps the first 16 bytes as hex text in
 * `g_id`, which InstallationId() hands out by reference.
 */
#include "controller/install/installid.h"

#include <algorithm>
#include <openssl/evp.h>

#include "utils/utils.h"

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
  g_id = utils::HexLower(md, std::min(len, 16u));
}

}  // namespace dravo::controller::install
