// Content sniffing by the WHATWG rules for a resource of unknown type, decided on the bytes a file
// holds. Each case is copied into a buffer of exactly its length, so that under the address
// sanitizer a look past the data is a failure.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "router/mime.h"

namespace {

using namespace std::string_literals;

std::string Sniff(const std::string& bytes) {
  std::unique_ptr<char[]> exact(new char[bytes.size()]);
  if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
  return dravo::router::SniffContentType(std::string_view(exact.get(), bytes.size()));
}

// Two MPEG audio frame headers 261 bytes apart (the first frame's length), zeros between.
std::string TwoMp3Frames(bool second) {
  std::string s = "\xFF\xFB\x90\x00"s + std::string(257, '\0');
  if (second) s += "\xFF\xFB\x90\x00"s;
  return s;
}

// A pattern decides only when the data holds all of it; a prefix of it is judged as text or
// binary. Empty and unmatched binary data is "application/octet-stream", short text is text.
TEST(SniffContentType, Table) {
  const std::string kText = "text/plain; charset=utf-8", kBinary = "application/octet-stream",
                    kHtml = "text/html; charset=utf-8";
  struct Case {
    std::string bytes, type;
  };
  const Case cases[] = {
      {"", kBinary},
      {"hello, world!\n", kText},  // 14 bytes of text named a.bin, c.dat or d
      {"x", kText},
      {"\x00\x00\x01"s, kBinary},
      {"\x00\x00\x01\x00"s, "image/x-icon"},
      {"\x00\x00\x02\x00"s, "image/x-icon"},
      {"B", kText},
      {"BM", "image/bmp"},
      {"GIF89", kText},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\r\n\x1A"s, kBinary},
      {"\x89PNG\r\n\x1A\n"s, "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"RIFF\x10\x00\x00\x00WEBPV"s, kBinary},
      {"RIFF\x10\x00\x00\x00WEBPVP"s, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVE"s, "audio/wave"},
      {"RIFF\x10\x00\x00\x00" "AVI "s, "video/avi"},
      {"FORM\x10\x00\x00\x00" "AIFF"s, "audio/aiff"},
      {"<html>", kHtml},
      {"<html", kText},  // no tag-terminating byte
      {" \t\r\n<HtMl ", kHtml},
      {"<b>", kHtml},
      {"<br/>", kText},
      {"<!-- note -->", kHtml},
      {"<!DOCTYPE html>", kHtml},
      {"  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF", kText},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhi", kText},
      {"ID3", "audio/mpeg"},
      {"OggS", kText},
      {"OggS\x00"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06"s, "audio/midi"},
      {"\x00\x00\x00\x14" "ftypisom\x00\x00\x02\x00mp41"s, "video/mp4"},
      {"\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00mp41"s, kBinary},  // the box is longer than the data
      {"\x00\x00\x00\x0C" "ftypmp42"s, "video/mp4"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x82\x84webm"s, "video/webm"},
      {"\x1A\x45\xDF\xA3\x42\x82"s, kBinary},
      {"\x1A\x45\xDF\xA3\x42\x82\x84web"s, kBinary},
      {TwoMp3Frames(true), "audio/mpeg"},
      {TwoMp3Frames(false), kBinary},
      {"\x1F\x8B\x08"s, "application/x-gzip"},
      {"PK\x03"s, kBinary},
      {"PK\x03\x04"s, "application/zip"},
      {"Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"abc\x01"s, kBinary},
      {"colour \x1B[31mred\x1B[0m\f\n"s, kText},  // escape and form feed are text
      {std::string(512, 'a') + "\x01"s, kText},  // only the first 512 bytes count
  };
  for (const auto& tc : cases) EXPECT_EQ(Sniff(tc.bytes), tc.type) << testing::PrintToString(tc.bytes);
}

}  // namespace
