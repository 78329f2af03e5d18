#pragma once

#include <string>
#include <string_view>

// Digests and encodings that the store signers need. Results are raw bytes unless the name says Hex.
// The MD5, SHA-1 and HMAC-SHA1 forms forward to the shared helpers of utils.
namespace dravo::drive::s3 {

std::string Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);
std::string Sha1Hex(std::string_view data);
std::string Md5Raw(std::string_view data);
std::string Md5Hex(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
std::string HmacSha1Raw(std::string_view key, std::string_view data);

// Lower-case hexadecimal of bytes.
std::string HexLower(std::string_view bytes);
// Standard Base64 with padding ("+", "/", "=").
std::string Base64(std::string_view bytes);
// URL-safe Base64 with padding ("-", "_", "="), the form Qiniu uses.
std::string Base64UrlSafe(std::string_view bytes);

// Hex MD5 and Base64 MD5 of a file's content, read in blocks; throws std::runtime_error when the
// file cannot be read.
std::string FileMd5Raw(const std::string& path);

}  // namespace dravo::drive::s3
