/*
 * Draws secure random values, computes digests, checks and decodes text, and wraps POSIX file
 * calls. Random helpers reach getrandom through SecureRandomBytes, and the digests end in
 * HexLower. The functions that read or write files hold descriptors in UniqueFd, repeat reads and
 * writes interrupted by a signal, and return failures as text built from errno; an empty Error
 * means success. Nothing is kept between calls except constant tables and one compiled pattern.
 */
#include "utils/utils.h"

#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <regex>

#include <openssl/evp.h>

#include "utils/unique_fd.h"

namespace dravo::utils {
namespace {

std::string Digest(const EVP_MD* md, std::string_view s) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), out, &len, md, nullptr);
  return HexLower(out, len);
}

// Reads errno, so it has to run before another system call can overwrite the failure being
// reported.
std::string Errno(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// A uniform integer in [0, bound) from the secure source; 0 when the source fails.
uint64_t Uniform(uint64_t bound) {
  if (bound <= 1) return 0;
  // The largest multiple of bound that fits. Taking v % bound over the full range would favour
  // small results, so draws from limit up are repeated. With bound 10, UINT64_MAX ends in 615 and
  // limit in 610, so the six highest values are redrawn.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    uint64_t v = 0;
    if (!SecureRandomBytes(&v, sizeof v)) return 0;
    if (v < limit) return v % bound;
  }
}

}  // namespace

std::string LocalTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The _r form fills the caller's tm instead of a buffer shared between threads.
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

std::string HexLower(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    s[2 * i] = digits[p[i] >> 4];
    s[2 * i + 1] = digits[p[i] & 15];
  }
  return s;
}

std::string HexLower(std::string_view bytes) {
  return HexLower(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// getrandom may deliver fewer bytes than asked, so the loop advances p until n reaches 0. After a
// false return the buffer may be partly filled and must not be used.
bool SecureRandomBytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

int64_t RandInt64(int64_t a, int64_t b) {
  if (b <= a) return a;
  // Unsigned subtraction keeps the span correct even where b - a would overflow int64_t. For a =
  // -5 and b = 3 the span is 8, Uniform gives 0 to 7, and the result lies between -5 and 2.
  const uint64_t span = static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
  return static_cast<int64_t>(static_cast<uint64_t>(a) + Uniform(span));
}

std::string GetRandomString(int n) {
  static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string s;
  if (n <= 0) return s;
  s.reserve(static_cast<size_t>(n));
  // One read of the secure source for the whole string (not one for each character); a byte of
  // 248 or more is dropped so that every character is as likely (248 = 4 x 62).
  unsigned char bytes[64];
  while (s.size() < static_cast<size_t>(n)) {
    // Eight spare bytes make up for dropped ones: 10 missing characters ask for 18 bytes. The
    // request is capped at the buffer size, and the outer loop reads again if the string is still
    // short.
    const size_t want = std::min(sizeof bytes, static_cast<size_t>(n) - s.size() + 8);
    if (!SecureRandomBytes(bytes, want)) {
      s.append(static_cast<size_t>(n) - s.size(), alphabet[0]);
      break;
    }
    for (size_t i = 0; i < want && s.size() < static_cast<size_t>(n); ++i)
      if (bytes[i] < 248) s.push_back(alphabet[bytes[i] % 62]);
  }
  return s;
}

std::string CreateGUID() {
  unsigned char raw[32];
  if (!SecureRandomBytes(raw, sizeof raw)) return "";
  unsigned char b64[64];
  // 32 bytes encode to 44 characters plus a terminating NUL, which the returned length leaves out,
  // so 64 bytes are enough.
  int len = EVP_EncodeBlock(b64, raw, sizeof raw);
  std::string s(reinterpret_cast<char*>(b64), static_cast<size_t>(len));
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

std::string RandString(int n) {
  std::string guid = CreateGUID();
  if (n < 0) n = 0;
  return guid.substr(0, static_cast<size_t>(n));
}

// Checks the alphabet and padding before decoding because EVP_DecodeBlock tolerates surrounding
// whitespace and does not report how much padding it saw.
std::optional<std::string> Base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '=') {
      // "=" may stand only in the last two positions; the pad test below also refuses a letter
      // after it, as in "ab=c".
      if (i + 2 < in.size()) return std::nullopt;
      ++pad;
      continue;
    }
    if (pad > 0 || !(std::isalnum(c) || c == '+' || c == '/')) return std::nullopt;
  }
  if (in.empty()) return std::string();
  std::string out(in.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes. "TQ==" gives n = 3 with pad = 2, leaving the
  // single byte "M".
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string Md5(std::string_view s) { return Digest(EVP_md5(), s); }
std::string Md5s(std::string_view s) { return Digest(EVP_md5(), s); }
std::string Sha1(std::string_view s) { return Digest(EVP_sha1(), s); }
std::string Sha1s(std::string_view s) { return Digest(EVP_sha1(), s); }

bool IsMobile(const std::string& s) {
  static const std::regex re(
      R"(^13[\d]{9}$|^14[\d]{9}$|^15[^4]{1}\d{8}$|^17[\d]{9}$|^18[\d]{9}$|^16[\d]{9}|^19[\d]{9})");
  return std::regex_search(s, re);
}

// stat follows symbolic links, so a dangling link counts as absent, and so does a path that cannot
// be examined.
bool PathExist(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool FileExist(const std::string& path) { return PathExist(path); }

bool PathExists(const std::string& path, Error* error) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means that a parent in the path is not a folder, so the path is plainly absent. *error
  // is left untouched unless a failure is reported.
  if (errno != ENOENT && errno != ENOTDIR && error != nullptr) *error = Errno("stat", path);
  return false;
}

// Reads until end of file rather than trusting a size taken beforehand. A failed open leaves `out`
// as it was; a failed read leaves the part read so far.
Error ReadFile(const std::string& path, std::string& out) {
  UniqueFd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (!in) return Errno("open", path);
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("read", path);
    }
    if (n == 0) return std::nullopt;
    out.append(buf, static_cast<size_t>(n));
  }
}

Error ReadFileByte(const std::string& path, std::vector<unsigned char>& out) {
  std::string text;
  // `out` is replaced only after the whole file has been read.
  if (auto err = ReadFile(path, text)) return err;
  out.assign(text.begin(), text.end());
  return std::nullopt;
}

Error CopyFile(const std::string& dst, const std::string& src, int64_t* copied) {
  if (copied) *copied = 0;
  // The source is opened first, so a missing source does not empty an existing destination.
  UniqueFd in{::open(src.c_str(), O_RDONLY | O_CLOEXEC)};
  if (!in) return Errno("open", src);
  UniqueFd out{::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (!out) return Errno("open", dst);
  std::vector<char> buf(1 << 20);
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (copied) *copied = total;
      return Errno("read", src);
    }
    if (n == 0) break;
    ssize_t done = 0;
    // write may accept only part of the buffer; the rest is sent from where it stopped.
    while (done < n) {
      ssize_t w = ::write(out.get(), buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        if (copied) *copied = total;
        return Errno("write", dst);
      }
      done += w;
      total += w;
    }
  }
  if (copied) *copied = total;
  // Some write errors surface only at close, so the descriptor is released from UniqueFd and
  // closed here, where the result can be checked and no second close follows.
  int fd = out.release();
  if (::close(fd) != 0) return Errno("close", dst);
  return std::nullopt;
}

Error MkdirWithCreatePath(const std::string& path) {
  if (path.empty()) return std::string("fullpath mistake");
  if (path.find('/') == std::string::npos) {
    ::mkdir(path.c_str(), 0777);
    return std::nullopt;
  }
  Error last;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading "/". "/a/b" yields "/a", then "/a/b" when find
    // returns npos and substr takes the whole path.
    pos = path.find('/', pos + 1);
    std::string level = path.substr(0, pos);
    if (level.empty() || level == "/") continue;
    struct stat st;
    if (::stat(level.c_str(), &st) == 0) continue;
    // EEXIST is no failure: another process may have created the level since the stat.
    if (::mkdir(level.c_str(), 0777) != 0 && errno != EEXIST) {
      last = Errno("mkdir", level);
    } else {
      last.reset();
    }
  }
  return last;
}

Error WriteFileWithCreatePath(const std::string& path, std::string_view content) {
  if (!PathExist(path)) {
    auto slash = path.rfind('/');
    // The slash > 0 test skips files directly under the root, whose folder text would be empty. If
    // the folder cannot be made, the open below reports the problem.
    if (slash != std::string::npos && slash > 0) MkdirWithCreatePath(path.substr(0, slash));
  }
  UniqueFd out{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (!out) return Errno("open", path);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t w = ::write(out.get(), content.data() + done, content.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Errno("write", path);
    }
    done += static_cast<size_t>(w);
  }
  int fd = out.release();
  if (::close(fd) != 0) return Errno("close", path);
  return std::nullopt;
}

}  // namespace dravo::utils
