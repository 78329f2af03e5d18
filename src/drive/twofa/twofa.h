#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// Time-based one-time passwords (RFC 6238 over the HOTP of RFC 4226, HMAC-SHA1) and the QR image
// that carries their otpauth URI to an authenticator application.
namespace dravo::drive::twofa {

// The parameters of one code computation.
struct Twofa {
  std::string secret;     // the shared key, unpadded Base32 (capitals and 2-7)
  uint64_t period = 30;   // seconds of one time step
  int digits = 6;         // length of a code

  // The code of the current time step, zero-padded to `digits`. False with `err` set when the
  // secret is not valid unpadded Base32.
  bool Totp(std::string& code, std::string& err) const;
  // The same for the time step that holds `unix_seconds`.
  bool TotpAt(int64_t unix_seconds, std::string& code, std::string& err) const;

  // "otpauth://totp/<label>?secret=...&issuer=...&algorithm=SHA1&digits=...&period=..."; the
  // label is escaped as a query component by the caller's contract (see EscapeQuery).
  std::string QrString(const std::string& label, const std::string& issuer) const;
};

// Base32 of RFC 4648 (standard alphabet), without padding.
std::string Base32Code(const std::string& bytes);
// The reverse; false for small letters, "=" or any character outside the alphabet.
bool Base32Decode(const std::string& text, std::string& bytes, std::string& err);

// The HOTP value of RFC 4226: HMAC-SHA1, dynamic truncation, modulo 10^digits.
uint32_t hotp(const std::string& key, uint64_t counter, int digits);

// A new secret: 20 bytes from the secure random source, as 32 Base32 characters. Empty when the
// random source fails.
std::string NewSecret();

// Escapes a text as a URI query component: letters, digits and "-_.~" stay, a blank becomes "+",
// every other byte "%XX" with capital hexadecimal digits.
std::string EscapeQuery(const std::string& text);

// The text as a QR symbol (error correction M, no quiet zone) drawn as a square PNG of `pixels`
// by `pixels`, as "data:image/png;base64,<standard Base64>". Empty when encoding fails.
std::string QrPngDataURL(const std::string& text, int pixels = 200);

// Standard Base64 with padding.
std::string Base64(const std::string& bytes);

// Refuses a code that was already accepted for this account in this time step: true the first
// time a (account, time step) pair is claimed, false afterwards. Entries older than a few steps
// are forgotten.
bool ClaimTimeStep(int64_t account, uint64_t step);

// The time step of `unix_seconds` for the given period.
inline uint64_t TimeStep(int64_t unix_seconds, uint64_t period = 30) {
  return static_cast<uint64_t>(unix_seconds) / period;
}

}  // namespace dravo::drive::twofa
