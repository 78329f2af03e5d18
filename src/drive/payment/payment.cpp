/*
 * Holds the cryptography and text helpers for payment messages: loading keys and certificates,
 * SHA-256 signatures, AES-256-GCM, Base64, random strings and amounts in cents. Keys read from
 * text become Key objects that own their OpenSSL key, and SignSha256 and VerifySha256 work on
 * those. Signatures and ciphertext cross the interface as Base64, so the raw bytes stay inside.
 * Failure shows as an empty Key, string or optional, or as false, and callers have to test for it.
 */
#include "drive/payment/payment.h"

#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <cmath>
#include <charconv>
#include <cstring>
#include <vector>

#include "drive/twofa/twofa.h"
#include "utils/url.h"
#include "utils/utils.h"

namespace dravo::drive::payment {
namespace {

// Lets unique_ptr release a BIO on every return path.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads the caller's memory without copying it, so text must outlive the returned pointer.
BioPtr MemBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

bool LooksPem(std::string_view text) { return text.find("-----BEGIN") != std::string_view::npos; }

// Base64 with the line breaks and blanks of pasted keys removed.
std::optional<std::string> Base64Loose(std::string_view text) {
  std::string clean;
  for (char ch : text) {
    if (ch != '\n' && ch != '\r' && ch != ' ' && ch != '\t') clean += ch;
  }
  return Base64Decode(clean);
}

}  // namespace

// Takes over the caller's reference, which must not be freed elsewhere. Copies of the Key share
// it, and the last one to go calls EVP_PKEY_free. A null pointer gives an empty Key, so the
// loaders can pass a failed OpenSSL result straight in.
Key Key::Adopt(void* pkey) {
  Key k;
  if (pkey) k.pkey_ = std::shared_ptr<void>(pkey, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  return k;
}

Key PrivateKey(std::string_view text) {
  if (LooksPem(text)) {
    auto bio = MemBio(text);
    // The non-null last argument is taken as the passphrase; with null there, OpenSSL would prompt
    // on the terminal for an encrypted key.
    return Key::Adopt(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")));
  }
  auto der = Base64Loose(text);
  if (!der || der->empty()) return {};
  // The d2i functions move the pointer they are given, so they get this copy while der keeps the
  // buffer.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  // PKCS#8 first, then the bare PKCS#1 form.
  if (EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der->size()))) return Key::Adopt(k);
  return {};
}

// Tells the form by its PEM label: a certificate, a bare RSA key, or else the general public key
// structure. Text without a PEM header is taken as Base64 of that last form only.
Key PublicKey(std::string_view text) {
  if (LooksPem(text)) {
    if (text.find("CERTIFICATE") != std::string_view::npos) {
      auto cert = Certificate(text);
      return cert ? cert->first : Key{};
    }
    auto bio = MemBio(text);
    if (text.find("RSA PUBLIC KEY") != std::string_view::npos) {
      // The bare PKCS#1 form ("RSA PUBLIC KEY").
      EVP_PKEY* k = nullptr;
      // The PEM reader used below for the general form does not take this label, so a decoder
      // limited to RSA public keys reads it and stores the key in k.
      OSSL_DECODER_CTX* dec =
          OSSL_DECODER_CTX_new_for_pkey(&k, "PEM", "type-specific", "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
      if (!dec) return {};
      const bool ok = OSSL_DECODER_from_bio(dec, bio.get()) == 1;
      OSSL_DECODER_CTX_free(dec);
      if (!ok) {
        // OpenSSL ignores a null key here, so this holds whether or not the decoder had set k.
        EVP_PKEY_free(k);
        return {};
      }
      return Key::Adopt(k);
    }
    return Key::Adopt(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  }
  auto der = Base64Loose(text);
  if (!der || der->empty()) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  return Key::Adopt(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
}

// Reads the first certificate in the text and returns its public key with the serial number in
// upper-case hex, two digits a byte: 10 gives "0A". Both must be present, or the result is
// nullopt.
std::optional<std::pair<Key, std::string>> Certificate(std::string_view pem) {
  auto bio = MemBio(pem);
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (!cert) return std::nullopt;
  // X509_get_pubkey returns a reference of its own, so the key stays valid after the certificate
  // is freed below.
  Key key = Key::Adopt(X509_get_pubkey(cert));
  std::string serial;
  if (BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr)) {
    if (char* hex = BN_bn2hex(bn)) {
      serial = hex;
      OPENSSL_free(hex);
    }
    BN_free(bn);
  }
  X509_free(cert);
  if (!key.valid() || serial.empty()) return std::nullopt;
  return std::make_pair(key, serial);
}

std::string SignSha256(const Key& key, std::string_view message) {
  if (!key.valid()) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string out;
  size_t len = 0;
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key.get())) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) ==
          1) {
    std::string sig(len, '\0');
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1) {
      sig.resize(len);
      out = Base64(sig);
    }
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

bool VerifySha256(const Key& key, std::string_view message, std::string_view signature) {
  if (!key.valid() || signature.empty()) return false;
  auto sig = Base64Decode(signature);
  if (!sig) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Only 1 means a match; OpenSSL reports a mismatch as 0 and some errors as negative numbers,
  // which a plain truth test would accept.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key.get())) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// The decoded input is ciphertext followed by a 16-byte tag, so 20 bytes hold 4 bytes of text. The
// nonce and associated data must equal those used for encryption.
std::optional<std::string> DecryptAesGcm(std::string_view key, std::string_view nonce, std::string_view associated,
                                         std::string_view ciphertext_b64) {
  if (key.size() != 32 || nonce.empty()) return std::nullopt;
  auto data = Base64Decode(ciphertext_b64);
  if (!data || data->size() < 16) return std::nullopt;
  const size_t n = data->size() - 16;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(n, '\0');
  int len = 0, fin = 0;
  // The order matters: cipher, nonce length, then key and nonce, associated data (null output),
  // ciphertext, and the expected tag before the final call, which fails if the tag does not match.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(associated.data()),
                              static_cast<int>(associated.size())) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                              reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, data->data() + n) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // Bytes are already in out before the tag is checked, so a failure must drop them all.
  if (!ok) return std::nullopt;
  return out;
}

// Produces the layout DecryptAesGcm reads, ciphertext then tag, as Base64: 5 bytes of text make 21
// bytes and 28 characters. The nonce is not included, so the caller must pass it on, and GCM
// requires a different one for each message under the same key.
std::string EncryptAesGcm(std::string_view key, std::string_view nonce, std::string_view associated,
                          std::string_view plaintext) {
  if (key.size() != 32) return {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plaintext.size() + 16, '\0');
  int len = 0, fin = 0;
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(associated.data()),
                              static_cast<int>(associated.size())) == 1 &&
            EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                              reinterpret_cast<const unsigned char*>(plaintext.data()),
                              static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok ? Base64(out) : std::string();
}

std::string Base64(std::string_view bytes) { return twofa::Base64(std::string(bytes)); }

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded bytes: "TQ==" reports 3, and taking off 2 leaves the
  // single byte "M".
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The comparison takes the same time wherever the texts differ, so timing reveals at most the
// length. Testing the sizes first keeps it from reading past the shorter one.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Each random byte picks one of 62 characters by remainder: 61 gives "9", 62 starts over at "A".
// The length must not be negative, and an empty result means the random source failed.
std::string Nonce(int length) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<unsigned char> raw(static_cast<size_t>(length));
  if (!utils::SecureRandomBytes(raw.data(), raw.size())) return {};
  std::string out;
  for (unsigned char c : raw) out += kAlphabet[c % 62];
  return out;
}

// The map hands its entries over sorted by name, so the same parameters give the same order.
std::string FormEncode(const std::map<std::string, std::string>& params) {
  return utils::EncodeForm(utils::QueryList(params.begin(), params.end()));
}

int64_t AmountCents(double yuan) {
  if (!std::isfinite(yuan)) return 0;
  // Rounding is needed because 19.99 * 100 comes out just under 1999, and a bare cast would cut it
  // to 1998.
  return static_cast<int64_t>(std::llround(yuan * 100));
}

// Drops trailing zeros: 1000 gives "10", 1050 "10.5", 1005 "10.05" and -5 "-0.05". The sign is
// removed in unsigned arithmetic, since negating the smallest int64_t would overflow.
std::string CentsText(int64_t cents) {
  const bool negative = cents < 0;
  const uint64_t v = negative ? 0 - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
  std::string out = (negative ? "-" : "") + std::to_string(v / 100);
  const unsigned frac = static_cast<unsigned>(v % 100);
  if (frac != 0) {
    out += '.';
    out += static_cast<char>('0' + frac / 10);
    if (frac % 10 != 0) out += static_cast<char>('0' + frac % 10);
  }
  return out;
}

// The whole text must be a plain decimal number: blanks, a leading plus or an exponent give
// nullopt. from_chars accepts "inf" and "nan", hence the finite test, and the 9e15 limit keeps the
// amount times 100 within int64_t.
std::optional<int64_t> ParseCents(std::string_view text) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(v) ||
      std::fabs(v) > 9e15)
    return std::nullopt;
  return AmountCents(v);
}

std::string QrImage(const std::string& code) { return twofa::QrPngDataURL(code, 200); }

}  // namespace dravo::drive::payment
