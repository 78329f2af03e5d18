/*
 * Turns settings text into an encrypted hexadecimal string and back, and runs a callback after
 * another server's settings have been applied. Sealing and opening derive the same key from the
 * shared secret and agree on one layout: nonce, tag, then ciphertext. The callback is a separate,
 * mutex-guarded global that is read anew at each notification.
 */
#include "settings/cluster.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <mutex>

#include "settings/config.h"
#include "utils/utils.h"

namespace dravo::settings {
namespace {

constexpr int kKeyBytes = 32, kNonceBytes = 12, kTagBytes = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The sealing key: a digest of the secret under a label of its own, so that it is no key of
// anything else the secret signs.
std::string SealKey(const std::string& secret) {
  // Both sides must build this input byte for byte alike; changing the label makes text sealed by
  // servers with the old one impossible to open.
  const std::string input = "dravo site settings\n" + secret;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(input.data(), input.size(), out, &n, EVP_sha256(), nullptr) != 1 || n != kKeyBytes) return "";
  return std::string(reinterpret_cast<char*>(out), n);
}

// Accepts lower-case digits only, matching what HexLower writes; an odd length or any other
// character gives nullopt. "3f" becomes 3 * 16 + 15 = 63.
std::optional<std::string> FromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

// Returns "" on any failure. A success is never empty, since even an empty text yields 12 + 16
// bytes, or 56 hex digits.
std::string SealSiteSettings(const std::string& text, const std::string& secret) {
  const std::string key = SealKey(secret);
  std::string nonce(kNonceBytes, '\0');
  // The key is the same for every call with one secret, so GCM depends on the nonce never
  // repeating; without random bytes nothing is sealed.
  if (key.empty() || RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), kNonceBytes) != 1) return "";
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string body(text.size(), '\0'), tag(kTagBytes, '\0');
  int n = 0, tail = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(body.data()), &n, Bytes(text),
                        static_cast<int>(text.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(body.data()) + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag.data()) != 1)
    return "";
  body.resize(static_cast<size_t>(n + tail));
  return utils::HexLower(nonce + tag + body);
}

std::optional<std::string> OpenSiteSettings(const std::string& sealed, const std::string& secret) {
  const auto raw = FromHex(sealed);
  const std::string key = SealKey(secret);
  // The length check also keeps the substr calls below from throwing on short input.
  if (!raw || raw->size() < kNonceBytes + kTagBytes || key.empty()) return std::nullopt;
  const std::string nonce = raw->substr(0, kNonceBytes), tag = raw->substr(kNonceBytes, kTagBytes),
                    body = raw->substr(kNonceBytes + kTagBytes);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string text(body.size(), '\0');
  int n = 0, tail = 0;
  // The tag must be set before the final call, which compares it. Until that succeeds the
  // decrypted bytes are unverified, so a mismatch discards them.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(text.data()), &n, Bytes(body),
                        static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, const_cast<char*>(tag.data())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(text.data()) + n, &tail) != 1)
    return std::nullopt;
  text.resize(static_cast<size_t>(n + tail));
  return text;
}

namespace {
std::mutex g_site_hook_mu;
std::function<void(const Config&, const Config&)> g_site_hook;
}  // namespace

void SetSiteSettingsHook(std::function<void(const Config& before, const Config& after)> hook) {
  std::lock_guard<std::mutex> lk(g_site_hook_mu);
  g_site_hook = std::move(hook);
}

void SiteSettingsApplied(const Config& before) {
  std::function<void(const Config&, const Config&)> hook;
  {
    std::lock_guard<std::mutex> lk(g_site_hook_mu);
    // Copied so the hook runs unlocked and may itself call SetSiteSettingsHook without deadlock. A
    // hook replaced meanwhile can still run once more.
    hook = g_site_hook;
  }
  // GetConfig can throw when the file cannot be read or parsed; with no hook set it is not called.
  if (hook) hook(before, GetConfig());
}

}  // namespace dravo::settings
