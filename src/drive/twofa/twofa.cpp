/*
 * Computes time-based one-time codes and draws the QR image that hands the secret to an
 * authenticator. For a code, the Base32 secret is decoded to the raw key, the time is divided into
 * a step number, and hotp turns key and step into a number that is padded to length. ClaimTimeStep
 * keeps the only shared state, a process-wide record of used steps behind a mutex; computing a
 * code does not consult it, so the caller has to claim the step itself.
 */
#include "drive/twofa/twofa.h"

#include <gd.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <qrencode.h>

#include <map>
#include <mutex>
#include <utility>

#include "utils/url.h"

namespace dravo::drive::twofa {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Restores the leading zeros a number loses: 5924 with 6 digits gives "005924". The size test also
// keeps the unsigned subtraction from wrapping when the value is already long enough.
std::string PadCode(uint32_t value, int digits) {
  std::string s = std::to_string(value);
  if (static_cast<int>(s.size()) < digits) s.insert(0, digits - s.size(), '0');
  return s;
}

}  // namespace

std::string Base32Code(const std::string& bytes) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // At most 4 bits wait from the previous byte, so 12 are live at most; older bits shifted out
    // at the top were already written.
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // Leftover bits are filled with zeros on the right. The byte 0x66 gives 01100, "M", then 110
  // becomes 11000, "Y", so the result is "MY".
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

bool Base32Decode(const std::string& text, std::string& bytes, std::string& err) {
  bytes.clear();
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= '2' && c <= '7') {
      v = c - '2' + 26;
    } else {
      err = "illegal base32 data at input byte " + std::to_string(i);
      bytes.clear();
      return false;
    }
    buffer = (buffer << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bytes += static_cast<char>((buffer >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  // Unpadded lengths that leave 1, 3 or 6 characters over a full group are not valid Base32.
  size_t rest = text.size() % 8;
  // These remainders leave 5, 7 or 6 unused bits, which means a whole character added nothing. The
  // accepted ones leave at most 4, and those are dropped. Empty text passes and gives an empty
  // key.
  if (rest == 1 || rest == 3 || rest == 6) {
    err = "illegal base32 data at input byte " + std::to_string(text.size());
    bytes.clear();
    return false;
  }
  return true;
}

uint32_t hotp(const std::string& key, uint64_t counter, int digits) {
  unsigned char msg[8];
  // The counter is hashed as eight bytes, most significant first.
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, sizeof msg, digest, &len);
  // The offset is 0 to 15, so the four bytes read end at index 18 at most, within SHA-1's 20.
  // Masking the first byte with 0x7f keeps the value to 31 bits.
  int offset = digest[len - 1] & 0x0f;
  uint32_t bin = (static_cast<uint32_t>(digest[offset] & 0x7f) << 24) |
                 (static_cast<uint32_t>(digest[offset + 1]) << 16) |
                 (static_cast<uint32_t>(digest[offset + 2]) << 8) | digest[offset + 3];
  // The power of ten fits 32 bits up to 9 digits, which is the limit for digits.
  uint32_t mod = 1;
  for (int i = 0; i < digits; ++i) mod *= 10;
  return bin % mod;
}

bool Twofa::TotpAt(int64_t unix_seconds, std::string& code, std::string& err) const {
  std::string key;
  if (!Base32Decode(secret, key, err)) return false;
  // A period of 0 counts as 30, which avoids a division by zero. With period 30, second 59 falls
  // in step 1 and second 60 in step 2.
  code = PadCode(hotp(key, TimeStep(unix_seconds, period ? period : 30), digits), digits);
  return true;
}

bool Twofa::Totp(std::string& code, std::string& err) const {
  return TotpAt(static_cast<int64_t>(std::time(nullptr)), code, err);
}

// Label and issuer are inserted as they stand, so both must arrive escaped.
std::string Twofa::QrString(const std::string& label, const std::string& issuer) const {
  return "otpauth://totp/" + label + "?secret=" + secret + "&issuer=" + issuer +
         "&algorithm=SHA1&digits=" + std::to_string(digits) + "&period=" + std::to_string(period);
}

std::string NewSecret() {
  unsigned char raw[20];
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
  return Base32Code(std::string(reinterpret_cast<char*>(raw), sizeof raw));
}

std::string EscapeQuery(const std::string& text) { return utils::QueryEscape(text); }

std::string Base64(const std::string& bytes) {
  // Every started group of 3 bytes takes 4 characters: 20 bytes give 28. EVP_EncodeBlock also
  // writes a closing zero, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::string QrPngDataURL(const std::string& text, int pixels) {
  QRcode* qr = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!qr) return {};
  gdImagePtr img = gdImageCreate(pixels, pixels);
  if (!img) {
    QRcode_free(qr);
    return {};
  }
  int white = gdImageColorAllocate(img, 255, 255, 255);
  int black = gdImageColorAllocate(img, 0, 0, 0);
  const int w = qr->width;
  for (int y = 0; y < pixels; ++y) {
    // Maps each pixel back to a module by integer division: with 25 modules on 200 pixels, row 199
    // gives 24, the last one.
    int my = y * w / pixels;
    for (int x = 0; x < pixels; ++x) {
      int mx = x * w / pixels;
      // The lowest bit of a module's byte holds its colour; the other bits describe its role in
      // the symbol.
      gdImageSetPixel(img, x, y, (qr->data[my * w + mx] & 1) ? black : white);
    }
  }
  QRcode_free(qr);
  int size = 0;
  void* png = gdImagePngPtr(img, &size);
  gdImageDestroy(img);
  if (!png) return {};
  std::string bytes(static_cast<char*>(png), static_cast<size_t>(size));
  gdFree(png);
  return "data:image/png;base64," + Base64(bytes);
}

bool ClaimTimeStep(int64_t account, uint64_t step) {
  static std::mutex mu;
  static std::map<std::pair<int64_t, uint64_t>, bool> used;
  std::lock_guard<std::mutex> lock(mu);
  // Steps more than two behind the newest claim can never be accepted again: forget them.
  for (auto it = used.begin(); it != used.end();) {
    // Adding on the left avoids wrapping below zero for small steps. A claim of step 100 drops 97
    // and keeps 98, for all accounts alike.
    if (it->first.second + 2 < step) {
      it = used.erase(it);
    } else {
      ++it;
    }
  }
  // emplace inserts nothing when the pair exists, so its flag is true just for the first claim.
  return used.emplace(std::make_pair(account, step), true).second;
}

}  // namespace dravo::drive::twofa
