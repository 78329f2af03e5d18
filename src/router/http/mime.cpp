/*
 * Finds a content type in two independent ways: by looking a file extension up in a fixed table,
 * or by comparing a body's leading bytes with known file signatures. The signature tests run in a
 * fixed order and the first hit decides. The constant table is the only thing kept between calls.
 */
#include "router/http/mime.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace dravo::router {

std::string TypeByExtension(std::string_view ext) {
  // Built on the first call and only read afterwards, so concurrent callers need no lock. Keys are
  // lower case and include the dot, and a new row must follow both.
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
  // The unsigned char parameter keeps bytes above 0x7F from reaching tolower as negative values,
  // which is undefined behaviour.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = table.find(lower);
  return it == table.end() ? "" : it->second;
}

std::string SniffContentType(std::string_view head) {
  head = head.substr(0, 512);
  // substr clamps to the length of head, so a body shorter than the signature compares unequal
  // instead of reading past its end.
  auto starts = [&](std::string_view sig) { return head.substr(0, sig.size()) == sig; };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // Bytes 4 to 7 are skipped because they hold a length. The size test must come first, since
  // substr(8, 4) throws on a view shorter than 8 bytes.
  if (starts("RIFF") && head.size() >= 12 && head.substr(8, 4) == "WEBP") return "image/webp";
  if (starts("%PDF-")) return "application/pdf";
  if (starts("PK\x03\x04")) return "application/zip";
  if (starts("\x00\x00\x01\x00")) return "image/x-icon";
  std::string_view t = head;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  std::string lower(t.substr(0, 14));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.rfind("<!doctype html", 0) == 0 || lower.rfind("<html", 0) == 0) return "text/html; charset=utf-8";
  bool binary = std::any_of(head.begin(), head.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 && u != '\n' && u != '\r' && u != '\t' && u != '\f' && u != 0x1b;
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace dravo::router
