#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "utils/error.h"

// Random texts, digests, checks and file helpers shared by every subsystem. Every random value
// comes from the system's secure random source (getrandom).
namespace dravo::utils {

// Fills `out` with `n` bytes from the secure random source; false when it fails.
bool SecureRandomBytes(void* out, size_t n);

// A random integer n with a <= n < b (b must exceed a; otherwise a is answered).
int64_t RandInt64(int64_t a, int64_t b);

// n characters drawn uniformly from "0-9a-zA-Z".
std::string GetRandomString(int n);

// 32 random bytes in URL-safe Base64 with padding (44 characters); "" when the source fails.
std::string CreateGUID();

// The first n characters of a new CreateGUID (all 44 when n is larger).
std::string RandString(int n);

// The bytes of standard Base64 text with padding (RFC 4648 section 4): nullopt when the text
// holds anything else (whitespace, the URL-safe letters, a misplaced "=", a length that is not a
// multiple of 4). The empty text is the empty value.
std::optional<std::string> Base64Decode(std::string_view text);

// Lower-case hexadecimal digests of the bytes of `s` (32 and 40 characters).
// The local time now as "2006/01/02 15:04:05" (the form of the console's messages).
std::string LocalTimestamp();

// The bytes as lower-case hexadecimal, two digits a byte.
std::string HexLower(std::string_view bytes);
std::string HexLower(const unsigned char* p, std::size_t n);

std::string Md5(std::string_view s);
std::string Md5s(std::string_view s);
std::string Sha1(std::string_view s);
std::string Sha1s(std::string_view s);

// Mainland mobile number: 13/14/17/18 + 9 digits, 15 + a non-"4" + 8 digits, 16/19 + 9 digits
// (the last two not anchored at the end).
bool IsMobile(const std::string& s);

// True when the value equals the zero value of its type: "", 0, false, an empty list or map, a
// null or empty optional; a pointer is followed once.
inline bool IsEmpty(const std::string& v) { return v.empty(); }
inline bool IsEmpty(std::string_view v) { return v.empty(); }
inline bool IsEmpty(const char* v) { return v == nullptr || *v == '\0'; }
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (std::is_pointer_v<T>) {
    return v == nullptr || IsEmpty(*v);
  } else if constexpr (requires { v.has_value(); *v; }) {
    return !v.has_value() || IsEmpty(*v);
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    static_assert(sizeof(T) == 0, "IsEmpty: unsupported type");
  }
}

// True when something (file or folder) can be examined at the path.
bool PathExist(const std::string& path);
bool FileExist(const std::string& path);

// true when it exists, false when it does not; false with *error for any other failure.
bool PathExists(const std::string& path, Error* error = nullptr);

// The whole content of a file into `out`.
Error ReadFile(const std::string& path, std::string& out);
Error ReadFileByte(const std::string& path, std::vector<unsigned char>& out);

// Copies the source's bytes into the destination (created 0644, or emptied when it exists);
// *copied receives the bytes copied.
Error CopyFile(const std::string& dst, const std::string& src, int64_t* copied = nullptr);

// Creates the folder and every missing level above it, top down (mode 0777 before umask). "" fails
// with "fullpath mistake"; a path of one element creates that folder and reports nothing; otherwise
// the failure of the last level attempted, none when every level exists at the end.
Error MkdirWithCreatePath(const std::string& path);

// When nothing exists at `path`, first creates its folder (a failure there is ignored); then writes
// `content` as the whole file (0644) and returns the write's failure.
Error WriteFileWithCreatePath(const std::string& path, std::string_view content);

}  // namespace dravo::utils
