/*
 * Derives a content type from a file extension through a constant table, or from the first bytes
 * of a body by sniffing. Sniffing walks tables of masked byte patterns in a fixed order, with
 * hand-written tests for MP4, WebM and MP3 placed before the archive patterns, because those
 * formats need more than a fixed prefix. The first match wins, and input that matches nothing is
 * split into binary or text by looking for control bytes. All tables are constant, so calls share
 * no changing state.
 */
#include "router/mime.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <map>

namespace dravo::router {

std::string TypeByExtension(std::string_view ext) {
  // Initialised once, on the first call, and read-only from then on. Lookups use the lower-cased
  // extension with its dot, so a key written any other way would never be found.
  static const std::map<std::string, std::string, std::less<>> table = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  std::string lower(ext);
  // tolower is undefined for negative values, hence the unsigned char parameter for bytes above
  // 0x7F.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = table.find(lower);
  return it == table.end() ? "" : it->second;
}

namespace {

using namespace std::string_view_literals;

// One row of the pattern tables: the bytes of `pattern` must equal the resource's bytes ANDed
// with `mask` (all 0xFF when empty); `skip_ws` lets leading white space bytes pass first; `tag`
// asks for a tag-terminating byte (space or ">") right after the pattern.
struct Pattern {
  // A mask that is not empty must be as long as its pattern, because Matches indexes both with the
  // same counter and no bounds check. Pattern bytes must already be in masked form: a lower-case
  // letter under 0xDF could never match.
  std::string_view pattern, mask;
  bool skip_ws = false, tag = false;
  const char* type;
};

bool WhiteSpace(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

// Tests one row at the start of the input, or after its leading white space when the row allows
// that. Input too short for the whole pattern is a plain mismatch.
bool Matches(std::string_view in, const Pattern& p) {
  std::size_t s = 0;
  if (p.skip_ws)
    while (s < in.size() && WhiteSpace(static_cast<unsigned char>(in[s]))) ++s;
  // The terminating byte counts towards the needed length, so "<html" at the very end of the input
  // does not match while "<html>" does. The skip above stops at the input's size at the latest, so
  // the subtraction below cannot wrap.
  const std::size_t need = p.pattern.size() + (p.tag ? 1 : 0);
  if (in.size() - s < need) return false;
  for (std::size_t i = 0; i < p.pattern.size(); ++i) {
    const auto b = static_cast<unsigned char>(in[s + i]);
    // For example 'h' is 0x68, and 0x68 & 0xDF gives 0x48, which is 'H'. Characters that are not
    // letters need 0xFF, since '1' (0x31) would turn into 0x11.
    const auto m = p.mask.empty() ? 0xFF : static_cast<unsigned char>(p.mask[i]);
    if ((b & m) != static_cast<unsigned char>(p.pattern[i])) return false;
  }
  if (p.tag) {
    // This byte is what keeps "<B" from claiming "<BODY>": the byte after "<B" is 'O', so that row
    // fails and the search goes on.
    const char t = in[s + p.pattern.size()];
    if (t != ' ' && t != '>') return false;
  }
  return true;
}

// Returns the type of the first matching row, so row order is priority; nullptr lets the caller go
// on to the next table.
const char* FirstMatch(std::string_view in, const Pattern* begin, const Pattern* end) {
  for (const Pattern* p = begin; p != end; ++p)
    if (Matches(in, *p)) return p->type;
  return nullptr;
}

constexpr const char* kHtml = "text/html; charset=utf-8";
// Letters compare without regard to case: their mask drops the 0x20 bit.
constexpr Pattern kScriptable[] = {
    {"<!DOCTYPE HTML"sv, "\xFF\xFF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xFF\xDF\xDF\xDF\xDF"sv, true, true, kHtml},
    {"<HTML"sv, "\xFF\xDF\xDF\xDF\xDF"sv, true, true, kHtml},
    {"<HEAD"sv, "\xFF\xDF\xDF\xDF\xDF"sv, true, true, kHtml},
    {"<SCRIPT"sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"sv, true, true, kHtml},
    {"<IFRAME"sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"sv, true, true, kHtml},
    {"<H1"sv, "\xFF\xDF\xFF"sv, true, true, kHtml},
    {"<DIV"sv, "\xFF\xDF\xDF\xDF"sv, true, true, kHtml},
    {"<FONT"sv, "\xFF\xDF\xDF\xDF\xDF"sv, true, true, kHtml},
    {"<TABLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, true, true, kHtml},
    {"<A"sv, "\xFF\xDF"sv, true, true, kHtml},
    {"<STYLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, true, true, kHtml},
    {"<TITLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, true, true, kHtml},
    {"<B"sv, "\xFF\xDF"sv, true, true, kHtml},
    {"<BODY"sv, "\xFF\xDF\xDF\xDF\xDF"sv, true, true, kHtml},
    {"<BR"sv, "\xFF\xDF\xDF"sv, true, true, kHtml},
    {"<P"sv, "\xFF\xDF"sv, true, true, kHtml},
    {"<!--"sv, ""sv, true, true, kHtml},
    {"<?xml"sv, ""sv, true, false, "text/xml; charset=utf-8"},
    {"%PDF-"sv, ""sv, false, false, "application/pdf"},
};

// The byte order mark rows settle UTF-16 text here, before the control byte test, which would call
// it binary for the zero bytes that ASCII characters have in that encoding.
constexpr Pattern kTextual[] = {
    {"%!PS-Adobe-"sv, ""sv, false, false, "application/postscript"},
    {"\xFE\xFF"sv, ""sv, false, false, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, ""sv, false, false, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, ""sv, false, false, "text/plain; charset=utf-8"},
};

// The sv suffix keeps a literal's full length. Built from a plain char pointer, a pattern that
// begins with a zero byte would be empty and match every input.
constexpr Pattern kImages[] = {
    {"\x00\x00\x01\x00"sv, ""sv, false, false, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, ""sv, false, false, "image/x-icon"},
    {"BM"sv, ""sv, false, false, "image/bmp"},
    {"GIF87a"sv, ""sv, false, false, "image/gif"},
    {"GIF89a"sv, ""sv, false, false, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, false,
     "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, ""sv, false, false, "image/png"},
    {"\xFF\xD8\xFF"sv, ""sv, false, false, "image/jpeg"},
};

// The zero mask bytes let the four size bytes of a RIFF or FORM container take any value; the form
// name after them tells the formats apart. Some literals are split because a following 'A' would
// be read as part of the \x00 escape.
constexpr Pattern kAudioVideo[] = {
    {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, false, "audio/aiff"},
    {"ID3"sv, ""sv, false, false, "audio/mpeg"},
    {"OggS\x00"sv, ""sv, false, false, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, ""sv, false, false, "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, false, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, false, "audio/wave"},
};

constexpr Pattern kArchives[] = {
    {"\x1F\x8B\x08"sv, ""sv, false, false, "application/x-gzip"},
    {"PK\x03\x04"sv, ""sv, false, false, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, ""sv, false, false, "application/x-rar-compressed"},
};

// Converts to unsigned so that bytes above 0x7F are not sign-extended in shifts, masks and
// comparisons. The index is not checked, so callers test the length first.
unsigned char At(std::string_view in, std::size_t i) { return static_cast<unsigned char>(in[i]); }

// An "ftyp" box at the start whose major or a compatible brand begins with "mp4".
bool Mp4(std::string_view in) {
  if (in.size() < 12) return false;
  // The box length is a big-endian 32-bit number: bytes 00 00 00 18 give 24.
  const std::uint64_t box = (std::uint64_t{At(in, 0)} << 24) | (std::uint64_t{At(in, 1)} << 16) |
                            (std::uint64_t{At(in, 2)} << 8) | At(in, 3);
  // The whole box must lie within the bytes at hand. This also keeps each offset in the brand loop
  // inside the view, where substr would otherwise throw.
  if (in.size() < box || box % 4 != 0) return false;
  if (in.substr(4, 4) != "ftyp") return false;
  if (in.substr(8, 3) == "mp4") return true;
  // Compatible brands are four bytes each and start at 16, because bytes 12 to 15 hold the minor
  // version. A box of 24 bytes has two of them, at 16 and 20.
  for (std::uint64_t at = 16; at < box; at += 4)
    if (in.substr(static_cast<std::size_t>(at), 3) == "mp4") return true;
  return false;
}

// An EBML header whose DocType element (0x42 0x82) says "webm", within its first 38 bytes.
bool Webm(std::string_view in) {
  if (in.size() < 4 || in.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  std::size_t iter = 4;
  // The element is searched for byte by byte rather than by parsing the header's structure; a
  // DocType with another value just lets the search continue.
  while (iter < in.size() && iter < 38) {
    if (iter + 1 < in.size() && At(in, iter) == 0x42 && At(in, iter + 1) == 0x82) {
      iter += 2;
      if (iter >= in.size()) break;
      // The element's size is a variable-length integer: its length shows in its first byte.
      std::size_t size_len = 1;
      // Counts the zero bits before the first set bit: 0x84 gives a length of 1, 0x40 gives 2. The
      // cap of 8 ends the loop for a zero byte. Only the length of the size field is used, not its
      // value.
      for (unsigned mask = 0x80; size_len < 8 && !(At(in, iter) & mask); mask >>= 1) ++size_len;
      iter += size_len;
      if (iter + 4 > in.size()) break;
      std::size_t at = iter;
      while (at < in.size() && At(in, at) == 0) ++at;
      if (in.substr(at, 4) == "webm") return true;
    }
    ++iter;
  }
  return false;
}

// An MPEG-1 layer III frame header at `s`; its frame's length in `frame`.
bool Mp3Header(std::string_view in, std::size_t s, std::size_t& frame) {
  // Four bytes must be present from `s` on, which covers the reads at s to s + 2 below.
  if (in.size() < s + 4) return false;
  if (At(in, s) != 0xFF || (At(in, s + 1) & 0xE0) != 0xE0) return false;
  const unsigned layer = (At(in, s + 1) & 0x06) >> 1;
  const unsigned rate_index = (At(in, s + 2) & 0xF0) >> 4;
  const unsigned freq_index = (At(in, s + 2) & 0x0C) >> 2;
  // Layer bits 01 mean layer III. Refusing rate index 15 and frequency index 3 also keeps the
  // lookups below in range, as the tables have 15 and 3 entries.
  if (layer != 1 || rate_index == 15 || freq_index == 3) return false;
  static constexpr unsigned kMp3Rates[] = {0,      32000,  40000,  48000,  56000,  64000,  80000, 96000,
                                           112000, 128000, 160000, 192000, 224000, 256000, 320000};
  static constexpr unsigned kMp25Rates[] = {0,     8000,  16000, 24000,  32000,  40000,  48000, 56000,
                                            64000, 80000, 96000, 112000, 128000, 144000, 160000};
  static constexpr unsigned kFreqs[] = {44100, 48000, 32000};
  const unsigned version = (At(in, s + 1) & 0x18) >> 3;
  const unsigned rate = (version & 1) ? kMp25Rates[rate_index] : kMp3Rates[rate_index];
  const unsigned scale = version == 1 ? 72 : 144;
  frame = rate * scale / kFreqs[freq_index] + ((At(in, s + 2) & 0x02) ? 1 : 0);
  return true;
}

// Two MP3 frame headers, the second where the first frame ends.
bool Mp3(std::string_view in) {
  std::size_t frame = 0, next = 0;
  if (!Mp3Header(in, 0, frame)) return false;
  // A rate index of 0 gives a frame of 0 or 1 byte, which is refused here so that the second
  // header cannot overlap the first. A first frame that runs past the sniffed bytes is no match
  // either.
  if (frame < 4 || frame > in.size()) return false;
  return Mp3Header(in, frame, next);
}

// True when a control byte occurs that text does not normally hold. Tab, line feed, form feed,
// carriage return and escape (0x1B) are let through.
bool Binary(std::string_view in) {
  return std::any_of(in.begin(), in.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
  });
}

}  // namespace

// The WHATWG rules for a resource of unknown type, with scriptable types sniffed, over the
// bytes the resource holds (never more than 512). Nothing at all is "application/octet-stream".
std::string SniffContentType(std::string_view head) {
  head = head.substr(0, 512);
  // Without this an empty body would pass through every test and end as plain text, since Binary
  // finds no control byte in it.
  if (head.empty()) return "application/octet-stream";
  if (const char* t = FirstMatch(head, std::begin(kScriptable), std::end(kScriptable))) return t;
  if (const char* t = FirstMatch(head, std::begin(kTextual), std::end(kTextual))) return t;
  if (const char* t = FirstMatch(head, std::begin(kImages), std::end(kImages))) return t;
  if (const char* t = FirstMatch(head, std::begin(kAudioVideo), std::end(kAudioVideo))) return t;
  if (Mp4(head)) return "video/mp4";
  if (Webm(head)) return "video/webm";
  if (Mp3(head)) return "audio/mpeg";
  if (const char* t = FirstMatch(head, std::begin(kArchives), std::end(kArchives))) return t;
  return Binary(head) ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace dravo::router
