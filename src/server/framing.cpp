#include "server/framing.h"

#include <cctype>

#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/String.h>

namespace dravo::server {

namespace {

bool TokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// Why the field lines of a head as sent break RFC 9112 section 5, or nullptr: a line without a
// colon, a field name that is not a token (whitespace before the colon above all, which lets
// "Content-Length : 5" pass unseen), NUL or a lone CR in a value. Lines end in LF, with or without
// CR before it, as the parser reads them; a line opening with a blank continues the one before.
const char* FieldLineFault(std::string_view head) {
  std::size_t at = 0;
  while (at < head.size() && (head[at] == '\r' || head[at] == '\n')) ++at;
  std::size_t end = head.find('\n', at);
  if (end == std::string_view::npos) return nullptr;  // the request line was all there was
  at = end + 1;
  while (at < head.size()) {
    end = head.find('\n', at);
    if (end == std::string_view::npos) return nullptr;  // cut short: the parser said why
    std::string_view line = head.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return nullptr;
    if (line.find('\0') != std::string_view::npos) return "NUL in a field line";
    if (line.find('\r') != std::string_view::npos) return "a lone CR in a field line";
    if (line[0] == ' ' || line[0] == '\t') continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return "a field line without a colon";
    if (colon == 0) return "an empty field name";
    for (std::size_t i = 0; i < colon; ++i)
      if (!TokenChar(static_cast<unsigned char>(line[i]))) return "a field name that is not a token";
  }
  return nullptr;
}

// Why the request's framing cannot be trusted (RFC 9112 section 6), or nullptr. Each of these lets
// a front proxy and this server disagree on where the request ends.
const char* FramingFault(const Poco::Net::HTTPServerRequestImpl& req) {
  const std::string& version = req.getVersion();
  if (version != Poco::Net::HTTPMessage::HTTP_1_1 && version != Poco::Net::HTTPMessage::HTTP_1_0)
    return "not an HTTP/1.x request line";
  // The forms of a request target: origin ("/path"), absolute ("http://host/path"), asterisk.
  const std::string& target = req.getURI();
  if (target.empty() || (target[0] != '/' && target != "*" && Poco::icompare(target.substr(0, 7), "http://") != 0 &&
                         Poco::icompare(target.substr(0, 8), "https://") != 0))
    return "not a request target";
  int lengths = 0, encodings = 0, hosts = 0;
  std::string length, encoding;
  for (const auto& [name, value] : req) {
    if (Poco::icompare(name, "Host") == 0) {
      ++hosts;
    } else if (Poco::icompare(name, "Content-Length") == 0) {
      ++lengths;
      length = value;
    } else if (Poco::icompare(name, "Transfer-Encoding") == 0) {
      ++encodings;
      encoding = value;
    }
  }
  // Which site is meant must be one answer (RFC 9112 section 3.2).
  if (hosts > 1) return "more than one Host";
  if (hosts == 0 && version == Poco::Net::HTTPMessage::HTTP_1_1) return "no Host in an HTTP/1.1 request";
  if (lengths > 0 && encodings > 0) return "both Content-Length and Transfer-Encoding";
  if (lengths > 1) return "more than one Content-Length";
  if (encodings > 1) return "more than one Transfer-Encoding";
  if (lengths == 1 && (length.empty() || length.size() > 18 || length.find_first_not_of("0123456789") != std::string::npos))
    return "Content-Length is not a decimal number";
  if (encodings == 1) {
    if (Poco::icompare(Poco::trim(encoding), "chunked") != 0) return "a Transfer-Encoding other than chunked";
    if (req.getVersion() == Poco::Net::HTTPMessage::HTTP_1_0) return "Transfer-Encoding in an HTTP/1.0 request";
  }
  return nullptr;
}

}  // namespace dravo::server
