/*
 * Stateless helpers that classify files by extension, check names and contact strings, compare
 * versions, sign and join parameters, and do small list and path work. The category lookups
 * lower-case the extension and then search fixed lists, while the path helpers drop trailing
 * slashes before they split. Calls share only constant tables and the compiled patterns, so no
 * order of calls is needed.
 */
#include <algorithm>
#include <cctype>
#include <regex>
#include <set>
#include <unordered_set>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::utils {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // UTF-8 bytes become where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool In(const std::string& v, std::initializer_list<const char*> list) {
  for (const char* item : list) {
    if (v == item) return true;
  }
  return false;
}

// Entries of these lists must be lower-case and without a dot, since the lookups lower-case only
// the extension they are given.
const std::initializer_list<const char*> kImages = {"gif", "png",  "jpeg", "bmp", "webp", "ico",
                                                     "tif", "icon", "jpg",  "svg", "heic", "tiff"};
const std::initializer_list<const char*> kVideo = {"webm", "ogg", "mp4", "mov",  "mpeg", "m4v",
                                                    "wmv",  "flv", "rmvb", "mkv", "avi",  "3gp"};
const std::initializer_list<const char*> kAudio = {"mid", "wav", "flac", "wave", "mp3", "wma", "m4p"};
const std::initializer_list<const char*> kDoc = {
    "txt", "md",  "json", "js",   "xml", "ts",  "htm", "html", "css", "php", "go",
    "java", "yaml", "sql", "sh",  "vue", "int", "conf", "c",   "h",   "py",  "bat",
    "cmd", "doc", "docx", "csv", "xls", "xlsx", "ppt", "pptx", "pdf"};

// A missing, empty or non-numeric part counts as 0, so "1.2" compares like "1.2.0" and a part such
// as "3b" is 0 as a whole.
int64_t VersionPart(const std::vector<std::string>& parts, size_t i) {
  if (i >= parts.size() || parts[i].empty()) return 0;
  int64_t v = 0;
  for (char c : parts[i]) {
    if (c < '0' || c > '9') return 0;
    // Tested before the multiplication: up to this bound v * 10 + 9 still fits in int64_t. A
    // longer number yields 0 instead of overflowing.
    if (v > (INT64_MAX - 9) / 10) return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Keeps empty parts: "1..2" gives "1", "", "2", and an empty input gives one empty part, so the
// result is never empty.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    out.emplace_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

// A path made only of slashes becomes empty, so GetDir and GetFileName both return "" for "/".
std::string_view TrimTrailingSlashes(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

}  // namespace

// The first list that holds the extension decides: "ogg" is found under video before audio is
// tried, and "ts" lands in doc.
std::string GetCategory(std::string_view ext) {
  const std::string e = Lower(ext);
  if (In(e, kImages)) return "images";
  if (In(e, kVideo)) return "video";
  if (In(e, kAudio)) return "audio";
  if (In(e, kDoc)) return "doc";
  return "others";
}

// Whatever is not in the video list counts as "image", an unknown or empty extension included.
std::string GetAlbumCategory(std::string_view ext) {
  return In(Lower(ext), kVideo) ? "video" : "image";
}

std::string GetContentType(std::string_view ext) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {"mp3", "audio/mp3"},       {"mp4", "video/mp4"},   {"svg", "image/svg+xml"},
      {"pdf", "application/pdf"}, {"png", "image/png"},   {"wav", "audio/wav"},
      {"gif", "image/gif"},       {"jpg", "image/jpeg"},  {"jpe", "image/jpeg"},
      {"jpeg", "image/jpeg"},     {"doc", "application/msword"}, {"flv", "video/x-flv"}};
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

// The entries of `exts` must be lower-case without a dot, as only the name's extension is lowered.
// "a.tar.GZ" is looked up as "gz".
bool InExtensionList(const std::vector<std::string>& exts, std::string_view name) {
  size_t sep = name.find_last_of("/\\");
  // Cutting off the folders first keeps a dot in a folder name from passing as an extension:
  // "v1.2/readme" has none.
  std::string_view last = sep == std::string_view::npos ? name : name.substr(sep + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = Lower(last.substr(dot + 1));
  if (ext.empty()) return false;
  return std::find(exts.begin(), exts.end(), ext) != exts.end();
}

bool ValidateFileName(std::string_view name) {
  // The size is in bytes, not characters: at most 255, which is 85 characters of three UTF-8 bytes
  // each.
  if (name.empty() || name.size() >= 256) return false;
  if (name == "." || name == "..") return false;
  if (name.find_first_of("\\?*<\":>/|") != std::string_view::npos) return false;
  // Names reach headers (Content-Disposition) and logs: no line breaks, no NUL.
  if (name.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
  return name.back() != ' ';
}

std::string GetDomainURL(std::string_view forwarded_proto, std::string_view host) {
  std::string out = forwarded_proto.empty() ? std::string("http") : std::string(forwarded_proto);
  out += "://";
  out += host;
  return out;
}

// True only when `b` is the newer version. Parts compare as numbers from the left and the first
// difference decides: for "1.9" and "1.10", 10 > 9 gives true. Equal versions give false.
bool CheckVersion(std::string_view a, std::string_view b) {
  const auto pa = Split(a, '.');
  const auto pb = Split(b, '.');
  const size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    const int64_t x = VersionPart(pa, i);
    const int64_t y = VersionPart(pb, i);
    if (x != y) return y > x;
  }
  return false;
}

bool IsMobileStrict(const std::string& s) {
  // Compiled once, on the first call; concurrent first callers wait until the static is
  // initialized.
  static const std::regex re(
      R"(^13[\d]{9}$|^14[5,7]{1}\d{8}$|^15[^4]{1}\d{8}$|^17[0,3,6,7,8]{1}\d{8}$|^18[\d]{9}$)");
  return std::regex_search(s, re);
}

bool IsEmail(const std::string& s) {
  static const std::regex re(R"(\w+([-+.]\w+)*@\w+([-.]\w+)*\.\w+([-.]\w+)*)");
  return std::regex_search(s, re);
}

std::string Md5Str(std::string_view s) { return utils::Md5(s); }

// Returns the raw digest, 20 bytes that may include NUL, not hex text; a caller needing text has
// to encode it.
std::string HmacSha1(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string JoinStringsInASCII(const std::map<std::string, std::string>& params, std::string_view sep,
                               bool values_only, bool keep_empty,
                               const std::vector<std::string>& except) {
  std::vector<std::string> parts;
  for (const auto& [k, v] : params) {  // std::map iterates keys in byte order
    // Excluded keys are dropped whatever their value, before the test for empty values.
    if (std::find(except.begin(), except.end(), k) != except.end()) continue;
    if (v.empty() && !keep_empty) continue;
    parts.push_back(values_only ? v : k + "=" + v);
  }
  // Key order and the order of whole "k=v" strings can differ: keys "a" and "a1" give "a1=2"
  // before "a=1", as '1' sorts below '='. With values_only the values stay in key order.
  if (!values_only) std::sort(parts.begin(), parts.end());
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> RemoveRep(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& s : list) {
    // insert().second is true only for the first occurrence, so duplicates go and the original
    // order stays.
    if (seen.insert(s).second) out.push_back(s);
  }
  return out;
}

std::string IntSliceToString(const std::vector<int64_t>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ",";
    out += std::to_string(list[i]);
  }
  return out;
}

// Keeps the order and the duplicates of `a`: {1,2,2,3} without {2} gives {1,3}, while Intersection
// of the same lists gives {2,2}.
std::vector<int64_t> Difference(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  std::set<int64_t> in_b(b.begin(), b.end());
  std::vector<int64_t> out;
  for (int64_t v : a) {
    if (!in_b.count(v)) out.push_back(v);
  }
  return out;
}

std::vector<int64_t> Intersection(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  std::set<int64_t> in_b(b.begin(), b.end());
  std::vector<int64_t> out;
  for (int64_t v : a) {
    if (in_b.count(v)) out.push_back(v);
  }
  return out;
}

// "a/b/" gives "a"; both "b" and "/b" give "", so the result does not tell a root entry from a
// bare name.
std::string GetDir(std::string_view path) {
  path = TrimTrailingSlashes(path);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  return std::string(path.substr(0, slash));
}

std::string GetFileName(std::string_view path) {
  path = TrimTrailingSlashes(path);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace dravo::utils
