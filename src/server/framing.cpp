#include "server/framing.h"

#include <string.h>

#include <algorithm>
#include <cctype>

#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/String.h>

namespace dravo::server {

namespace {

bool TokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

namespace {

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The limits of POCO's request parser, and the size of its line reader's pieces.
constexpr std::uint32_t kMethodMax = 32, kTargetMax = 16384, kVersionMax = 8, kNameMax = 256, kValueMax = 8192;
constexpr std::uint32_t kFieldsMax = 100, kPiece = 4092;

}  // namespace

std::size_t HeadScan::Feed(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (state_ == kDone) return i;
    const char c = bytes[i];
    // The line reader hands the parser a line (or a piece of kPiece bytes of a longer one) at a
    // time; a piece of two bytes ends the head for it.
    ++piece_;
    const bool piece_end = c == '\n' || piece_ == kPiece;
    const bool two = c == '\n' && piece_ == 2;
    if (piece_end) piece_ = 0;
    bool fault = false;
    switch (state_) {
      case kLead:
        if (!Space(c)) state_ = kMethod, word_ = 1;
        break;
      case kMethod:
        if (Space(c)) state_ = kGap1;
        else if (word_++ >= kMethodMax) fault = true;
        break;
      case kGap1:
        if (!Space(c)) state_ = kTarget, word_ = 1;
        break;
      case kTarget:
        if (Space(c)) state_ = kGap2;
        else if (word_++ >= kTargetMax) fault = true;
        break;
      case kGap2:
        if (!Space(c)) state_ = kVersion, word_ = 1;
        break;
      case kVersion:
        if (Space(c)) state_ = c == '\n' ? kLineStart : kToEnd;
        else if (word_++ >= kVersionMax) fault = true;
        break;
      case kToEnd:
        if (c == '\n') state_ = kLineStart;
        break;
      case kAfterField:
        // A line opening with a blank continues the value before it.
        if (c == ' ' || c == '\t') {
          state_ = kValue;
          if (word_++ >= kValueMax) fault = true;
          break;
        }
        ++fields_;
        [[fallthrough]];
      case kLineStart:
        if (c == '\n') {
          state_ = kDone;
        } else if (c == '\r') {
          state_ = kLastLine;
        } else if (fields_ >= kFieldsMax) {
          fault = true;
        } else {
          state_ = c == ':' ? kValueLead : kName;
          word_ = c == ':' ? 0 : 1;
        }
        break;
      case kName:
        if (c == ':') state_ = kValueLead, word_ = 0;
        else if (c == '\n') state_ = kLineStart;  // a line without a colon, passed over
        else if (word_++ >= kNameMax) fault = true;
        break;
      case kValueLead:
        if (Space(c) && c != '\r' && c != '\n') break;
        state_ = kValue;
        [[fallthrough]];
      case kValue:
        if (c == '\r') state_ = kValueCR;
        else if (c == '\n') state_ = kAfterField;
        else if (word_++ >= kValueMax) fault = true;
        break;
      case kValueCR:
        if (c == '\n') state_ = kAfterField;
        else fault = true;
        break;
      case kLastLine:
        if (c == '\n') state_ = kDone;
        break;
      case kFault:
      case kDone:
        break;
    }
    if (fault) state_ = kFault;
    // The parser stops at a fault once its piece is in: the line reader reads it whole first.
    if (two || (piece_end && state_ == kFault)) state_ = kDone;
    if (state_ == kDone) return i + 1;
  }
  return std::string_view::npos;
}

bool HeadWatch::Look(std::size_t fresh) {
  // Only the last three bytes looked at before may begin the empty line with the new ones.
  const std::size_t from = std::max(at_, fresh >= at_ + 3 ? fresh - 3 : at_);
  if (const void* found = ::memmem(ahead_.data() + from, ahead_.size() - from, "\r\n\r\n", 4)) {
    const std::size_t size = static_cast<std::size_t>(static_cast<const char*>(found) - ahead_.data()) + 4 - at_;
    if (ReadWholeHead(std::string_view(ahead_).substr(at_, size), whole_)) {
      whole_size_ = size;
      return true;
    }
  }
  return scan_.Feed(std::string_view(ahead_).substr(fresh)) != std::string_view::npos;
}

void HeadWatch::NextHead(Poco::Net::HTTPSession* session) {
  scan_.Reset();
  whole_size_ = 0;
  if (const int held = session ? SessionBytes::Buffered(*session) : 0; held > 0) {
    std::string back(static_cast<std::size_t>(held), '\0');
    const int n = SessionBytes::Read(*session, back.data(), held);
    back.resize(static_cast<std::size_t>(std::max(n, 0)));
    back.append(ahead_, at_, std::string::npos);
    ahead_ = std::move(back);
    at_ = 0;
  }
  if (at_ < ahead_.size()) {
    since_ = std::chrono::steady_clock::now();
    Look(at_);
  }
}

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
    // A folded line (obs-fold) is refused in a request (RFC 9112 section 5.2): a reader that
    // unfolds it and one that does not would disagree on the field and what follows.
    if (line[0] == ' ' || line[0] == '\t') return "a folded field line";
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
