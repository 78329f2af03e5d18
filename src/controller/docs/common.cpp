/*
 * Helpers for document pages: a bounded read of a markdown file from a local drive, name clean-up
 * and ordering for menus, a check on aliases, and the stored form of passcodes. The read reports
 * failure through its error text instead of throwing. Ordering decodes both names character by
 * character and collects digit runs, while the passcode check recomputes the digest under the
 * current key and compares it with the stored one.
 */
#include "controller/docs/common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "drive/jwt/jwt.h"
#include "files/stores/drivecommon/kind.h"
#include "settings/config.h"
#include "utils/paths.h"
#include "utils/unique_fd.h"

namespace dravo::controller::docs {

namespace {

// The next character of UTF-8 text at `i` (advanced past it); a byte that starts no valid
// sequence counts as one character of its own.
char32_t NextChar(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The leading bits give the sequence length: 0xE4 shifted right by four is 14, so three bytes; 0
  // marks a byte that cannot start a character.
  const int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 1) {
    ++i;
    return b;
  }
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    // A bad byte is 0x80 or above, so this gives 0xDC80 to 0xDCFF, which Digit never accepts;
    // advancing by one byte lets decoding resume right after it.
    return 0xDC00 + b;
  }
  char32_t cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((c >> 6) != 2) {
      ++i;
      return 0xDC00 + b;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

// Marks the digest form of a stored passcode.
constexpr std::string_view kDigestMark = "h1$";

bool Digit(char32_t c) { return c >= U'0' && c <= U'9'; }

std::int64_t RunValue(const std::string& run) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t v = 0;
  for (char c : run) {
    const int d = c - '0';
    // Tests for overflow before multiplying, so a run too long for 64 bits saturates at the
    // maximum; two such runs compare as equal.
    if (v > (kMax - d) / 10) return kMax;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<std::string> getmdbyte(std::int64_t uid, const models::Drive& drive, const models::Files& f,
                                     std::string& error) {
  if (files::stores::drivecommon::ParseStoreKind(drive.type) != files::stores::drivecommon::StoreKind::Local) {
    error = "暂不支持其他策略";
    return std::nullopt;
  }
  // With policy path "/data" and uid 7, f.path is resolved under "/data/7".
  const std::string root = drive.path + "/" + std::to_string(uid);
  utils::UniqueFd file{utils::OpenBeneath(root, f.path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (!file) {
    error = "open " + f.path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  // Examines the open descriptor, not the path, so the type and size belong to the very file that
  // is read below.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "read " + f.path + ": not a regular file";
    return std::nullopt;
  }
  // Rejects a large file before the reserve below allocates memory for it.
  if (st.st_size > kMaxMarkdownBytes) {
    error = "文件过大";
    return std::nullopt;
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "read " + f.path + ": " + std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    // The file may have grown since it was measured.
    if (static_cast<std::int64_t>(out.size()) + n > kMaxMarkdownBytes) {
      error = "文件过大";
      return std::nullopt;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string WithoutMd(std::string name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    // Matches anywhere in the name, not just at its end: "a.mdb.md" becomes "ab".
    if (name.compare(i, 3, ".md") == 0) {
      i += 3;
    } else {
      out += name[i++];
    }
  }
  return out;
}

bool NameBefore(std::string_view a, std::string_view b) {
  std::string ra, rb;
  std::size_t sa = 0, sb = 0, ia = 0, ib = 0;
  // k counts characters rather than bytes, so a multi-byte character moves the position by one,
  // like an ASCII letter.
  for (std::size_t k = 0; ia < a.size() && ib < b.size(); ++k) {
    const char32_t ca = NextChar(a, ia), cb = NextChar(b, ib);
    if (!Digit(ca) && !Digit(cb)) {
      // Two differing runs that began at the same position settle the order: for "ch2.md" and
      // "ch10.md" both start at 2, and 2 is less than 10. Identical runs, or runs that began
      // apart, are dropped and the scan goes on.
      if (!ra.empty() && !rb.empty() && sa == sb && ra != rb) break;
      ra.clear();
      rb.clear();
      continue;
    }
    if (Digit(ca)) {
      if (ra.empty()) sa = k;
      ra += static_cast<char>(ca);
    }
    if (Digit(cb)) {
      if (rb.empty()) sb = k;
      rb += static_cast<char>(cb);
    }
  }
  if (!ra.empty() && !rb.empty()) return RunValue(ra) < RunValue(rb);
  return a < b;
}

bool AliasSegment(std::string_view alias) {
  if (alias.empty() || alias == "." || alias == "..") return false;
  // Taken as unsigned so that UTF-8 bytes from 0x80 up are not negative and caught by the control
  // character test.
  for (unsigned char ch : alias) {
    if (ch == '/' || ch == '\\' || ch < 0x20 || ch == 0x7f) return false;
  }
  return true;
}

std::string PasscodeDigest(const std::string& passcode) {
  if (passcode.empty()) return "";
  const std::string key = settings::FreshConfig()->passwordkey;
  // The fixed label and zero byte keep this digest distinct from a plain HMAC of the same text
  // under passwordkey. Changing that key makes digests already stored stop matching.
  return std::string(kDigestMark) + drive::jwt::Base64UrlEncode(drive::jwt::HmacSha256(key, std::string("docset-passcode") + '\0' + passcode));
}

bool PasscodeMatches(const std::string& stored, const std::string& sent) {
  // The mark tells the two stored forms apart, so it must stay the prefix that PasscodeDigest
  // writes.
  if (stored.rfind(kDigestMark, 0) == 0) {
    return !sent.empty() && drive::jwt::ConstantTimeEqual(PasscodeDigest(sent), stored);
  }
  return drive::jwt::ConstantTimeEqual(stored, sent);
}

}  // namespace dravo::controller::docs
