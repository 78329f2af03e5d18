#include "server/head.h"

#include <charconv>

namespace dravo::server {

namespace {

// The session parser's limits: a method, a field name, the fields of a head. A line longer than
// its line reader's piece (4092 bytes) is left to it as well: it may end the head inside one.
constexpr std::size_t kMethodMax = 32, kNameMax = 255, kFieldsMax = 100;
constexpr std::ptrdiff_t kLineMax = 4000;

// The token bytes of RFC 9110 section 5.6.2.
struct TokenTable {
  bool in[256] = {};
  constexpr TokenTable() {
    for (int c = '0'; c <= '9'; ++c) in[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) in[c] = in[c + ('a' - 'A')] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) in[static_cast<unsigned char>(c)] = true;
  }
};
constexpr TokenTable kToken;

bool Token(char c) { return kToken.in[static_cast<unsigned char>(c)]; }
// A byte of a target: anything visible, the bytes past ASCII included.
bool TargetByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7f;
}
// A byte of a value: visible, a space or a tab.
bool ValueByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 0x20 && u != 0x7f) || u == '\t';
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool Same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && Same(s.substr(0, prefix.size()), prefix);
}

}  // namespace

int MethodFault(std::string_view method) {
  if (method.empty()) return 400;
  for (const char c : method)
    if (!Token(c)) return 400;
  static constexpr std::string_view kKnown[] = {"GET",     "HEAD",  "POST",      "PUT",       "DELETE", "OPTIONS",
                                                "PATCH",   "TRACE", "CONNECT",   "PROPFIND",  "PROPPATCH",
                                                "MKCOL",   "COPY",  "MOVE",      "LOCK",      "UNLOCK"};
  for (const std::string_view known : kKnown)
    if (method == known) return 0;
  return 501;
}

bool ReadWholeHead(std::string_view bytes, WholeHead& out) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  if (bytes.size() < 4 || std::string_view(end - 4, 4) != "\r\n\r\n") return false;

  // The request line.
  const char* word = p;
  while (p < end && Token(*p)) ++p;
  if (p == word || p - word > static_cast<std::ptrdiff_t>(kMethodMax) || p == end || *p != ' ') return false;
  std::string_view method(word, static_cast<std::size_t>(p - word));
  // A method refused is refused by the session's reader, which answers every refusal.
  if (MethodFault(method) != 0) return false;
  word = ++p;
  while (p < end && TargetByte(*p)) ++p;
  if (p == word || p == end || *p != ' ') return false;
  std::string_view target(word, static_cast<std::size_t>(p - word));
  if (target[0] != '/' && target != "*" && !StartsWith(target, "http://") && !StartsWith(target, "https://"))
    return false;
  ++p;
  if (end - p < 10) return false;
  const std::string_view version(p, 8);
  if (version == "HTTP/1.1") {
    out.http10 = false;
  } else if (version == "HTTP/1.0") {
    out.http10 = true;
  } else {
    return false;
  }
  p += 8;
  if (p[0] != '\r' || p[1] != '\n') return false;
  p += 2;
  if (p - bytes.data() > kLineMax) return false;

  // The fields, up to the empty line.
  out.fields.clear();
  out.length = -1;
  std::size_t fields = 0, hosts = 0, lengths = 0;
  std::string_view connection, expect;
  bool have_connection = false, have_expect = false;
  while (!(p[0] == '\r' && p[1] == '\n')) {
    const char* const line = p;
    while (p < end && Token(*p)) ++p;
    if (p == line || p - line > static_cast<std::ptrdiff_t>(kNameMax) || p == end || *p != ':') return false;
    const std::string_view name(line, static_cast<std::size_t>(p - line));
    ++p;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    const char* const value_at = p;
    while (p < end && ValueByte(*p)) ++p;
    if (end - p < 2 || p[0] != '\r' || p[1] != '\n') return false;
    if (p + 2 - line > kLineMax) return false;
    std::string_view value(value_at, static_cast<std::size_t>(p - value_at));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // The session decodes RFC 2047 words in values.
    if (value.find("=?") != std::string_view::npos) return false;
    p += 2;
    if (++fields > kFieldsMax) return false;
    if (Same(name, "Host")) {
      ++hosts;
    } else if (Same(name, "Content-Length")) {
      if (++lengths > 1 || value.empty() || value.size() > 18) return false;
      std::int64_t n = 0;
      const auto [q, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || q != value.data() + value.size() || value[0] == '-' || value[0] == '+') return false;
      out.length = n;
    } else if (Same(name, "Transfer-Encoding")) {
      return false;
    } else if (Same(name, "Connection") && !have_connection) {
      have_connection = true;
      connection = value;
    } else if (Same(name, "Expect") && !have_expect) {
      have_expect = true;
      expect = value;
    }
    out.fields.emplace(std::string(name), std::string(value));
    if (end - p < 2) return false;
  }
  if (p + 2 != end) return false;
  if (hosts > 1 || (hosts == 0 && !out.http10)) return false;

  out.method.assign(method);
  out.target.assign(target);
  // An empty Connection counts as none.
  out.keep_alive = !connection.empty() ? !Same(connection, "close") : !out.http10;
  out.expect_continue = Same(expect, "100-continue");
  return true;
}

}  // namespace dravo::server
