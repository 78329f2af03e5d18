#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// What the three payment gateway clients share: keys, signatures, the notification cipher, form
// encoding and the amount forms every payment start and every notification check uses.
namespace dravo::drive::payment {

// An RSA key held by OpenSSL; copies share it.
class Key {
 public:
  Key() = default;
  bool valid() const { return static_cast<bool>(pkey_); }
  void* get() const { return pkey_.get(); }  // EVP_PKEY*
  static Key Adopt(void* pkey);               // takes ownership of an EVP_PKEY*

 private:
  std::shared_ptr<void> pkey_;
};

// A private key given as PEM (PKCS#8 or PKCS#1) or as the bare Base64 of its DER form; an invalid
// key when it is neither.
Key PrivateKey(std::string_view text);
// A public key given as PEM (SubjectPublicKeyInfo, PKCS#1 or an X.509 certificate) or as the bare
// Base64 of the DER SubjectPublicKeyInfo; an invalid key when it is neither.
Key PublicKey(std::string_view text);
// The public key and the serial number (upper-case hexadecimal) of a PEM certificate.
std::optional<std::pair<Key, std::string>> Certificate(std::string_view pem);

// RSA PKCS#1 v1.5 over SHA-256, as standard Base64; empty when the key cannot sign.
std::string SignSha256(const Key& key, std::string_view message);
// True when `signature` (standard Base64) is that of `message` under `key`.
bool VerifySha256(const Key& key, std::string_view message, std::string_view signature);

// AES-256-GCM: `ciphertext` is the Base64 of the encrypted bytes followed by their 16-byte tag.
// nullopt when the key is not 32 bytes or the text does not authenticate.
std::optional<std::string> DecryptAesGcm(std::string_view key, std::string_view nonce, std::string_view associated,
                                         std::string_view ciphertext_b64);
// The reverse (the stand-ins and the tests use it): Base64 of ciphertext and tag.
std::string EncryptAesGcm(std::string_view key, std::string_view nonce, std::string_view associated,
                          std::string_view plaintext);

std::string Base64(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);
// Compares in time that depends only on the lengths.
bool SameText(std::string_view a, std::string_view b);
// A random text of letters and digits from the secure source.
std::string Nonce(int length = 32);

// "k=v&..." in key order, keys and values form-encoded (blank as "+").
std::string FormEncode(const std::map<std::string, std::string>& params);

// Whole cents of an amount of yuan: the amount times 100, rounded to the nearest whole number.
int64_t AmountCents(double yuan);
// The amount text of whole cents: no exponent, no trailing zeros ("10", "19.9", "0.01", "-1.5").
std::string CentsText(int64_t cents);
// The amount text of an amount of yuan, through its whole cents.
inline std::string AmountText(double yuan) { return CentsText(AmountCents(yuan)); }
// A decimal amount text as whole cents; nullopt when it is not a finite decimal number.
std::optional<int64_t> ParseCents(std::string_view text);

// The payment QR image of a payment code: "data:image/png;base64,..." of a 200 × 200 PNG.
std::string QrImage(const std::string& code);

}  // namespace dravo::drive::payment
