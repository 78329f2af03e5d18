/*
 * Sends store requests through the shared request helper and picks values out of the XML that
 * stores answer with. Perform converts the body, sends the request, and puts the answer into a
 * file or into memory. It returns HTTP errors as ordinary answers; RequireSuccess then turns a
 * status outside 2xx into a StoreError, using the code and message found in the body. The XML
 * functions search plain text for tags and build no tree.
 */
#include "drive/s3/transport.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <chrono>

#include "drive/request/request.h"
#include "drive/response/response.h"

namespace dravo::drive::s3 {
namespace {

constexpr size_t kMaxMemoryBody = 16u << 20;

// A reader callback as a stream for the request helper; its length is declared up front.
class ReaderStream final : public response::RSCloser {
 public:
  explicit ReaderStream(std::function<size_t(char*, size_t)> reader) : reader_(std::move(reader)) {}
  void Close() override {}
  std::size_t Read(char* buf, std::size_t n) override { return reader_(buf, n); }
  // A callback can only be read forwards, so a body made from it cannot be rewound and sent again.
  std::int64_t Seek(std::int64_t, int) override { throw std::runtime_error("not implemented"); }

 private:
  std::function<size_t(char*, size_t)> reader_;
};

}  // namespace

Body Body::FromText(std::string t) {
  Body b;
  b.kind = Kind::Text;
  // The length is taken before the move, which leaves t with unspecified content.
  b.length = static_cast<int64_t>(t.size());
  b.text = std::move(t);
  return b;
}

Body Body::FromFile(const std::string& path) {
  struct stat st{};
  // Directories and pipes are refused because their st_size is not a count of bytes to send. The
  // file is opened only in Perform, so its size must not change in between.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw std::runtime_error("cannot read " + path);
  Body b;
  b.kind = Kind::File;
  b.path = path;
  b.length = static_cast<int64_t>(st.st_size);
  return b;
}

Body Body::FromReader(std::function<size_t(char*, size_t)> reader, int64_t length) {
  Body b;
  b.kind = Kind::Reader;
  b.reader = std::move(reader);
  b.length = length;
  return b;
}

bool HeaderLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

StoreResponse Perform(const StoreRequest& req) {
  namespace rq = drive::request;
  rq::Body body;
  switch (req.body.kind) {
    case Body::Kind::Text:
      body = rq::Body(req.body.text);
      break;
    case Body::Kind::File:
      // A file that cannot be opened is reported as StoreError with status 0, like a failed
      // connection, so callers of Perform handle one type.
      try {
        body = rq::Body(std::shared_ptr<response::RSCloser>(std::make_shared<response::FileRSCloser>(req.body.path)));
      } catch (const std::exception& e) {
        throw StoreError(0, "", e.what());
      }
      // The size recorded in the Body is declared here, since the stream is given only the path.
      body.known_size = req.body.length;
      break;
    case Body::Kind::Reader:
      body = rq::Body(std::shared_ptr<response::RSCloser>(std::make_shared<ReaderStream>(req.body.reader)));
      body.known_size = req.body.length;
      break;
    case Body::Kind::None:
      break;
  }
  rq::HeaderMap headers;
  for (const auto& [k, v] : req.headers) headers[k].push_back(v);
  std::vector<rq::Option> opts = {rq::WithTimeout(std::chrono::milliseconds(req.timeout_seconds * 1000)),
                                  rq::WithHeader(headers)};
  // PUT and POST without a body still send "Content-Length: 0".
  if (req.body.kind == Body::Kind::None && (req.method == "PUT" || req.method == "POST")) body = rq::Body(std::string());
  auto client = rq::NewClient();
  rq::Response resp = client->Request(req.method, req.url, std::move(body), opts);
  if (resp.Err()) throw StoreError(0, "", std::string("request failed: ") + resp.Err()->what());
  StoreResponse out;
  out.status = resp.StatusCode();
  for (const auto& [k, v] : resp.Headers()) out.headers[k] = v;
  try {
    // Error answers go to memory even when a file was asked for: RequireSuccess needs their text,
    // and the file must not receive an error document as content.
    if (!req.response_file.empty() && out.status >= 200 && out.status < 300) {
      resp.WriteToFile(req.response_file);
    } else {
      resp.WriteTo([&out](const char* data, std::size_t n) {
        // The test precedes the append, so the body never grows past the cap, whatever length the
        // server sends.
        if (out.body.size() + n > kMaxMemoryBody) throw StoreError(out.status, "", "answer too large");
        out.body.append(data, n);
      });
    }
  } catch (const StoreError&) {
    // StoreError is itself a std::exception; without this handler the next one would replace its
    // HTTP status with 0.
    throw;
  } catch (const std::exception& e) {
    throw StoreError(0, "", std::string("request failed: ") + e.what());
  }
  return out;
}

namespace {

std::string XmlUnescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      size_t semi = s.find(';', i);
      if (semi != std::string::npos) {
        std::string ent = s.substr(i + 1, semi - i - 1);
        // After a replacement i jumps to the semicolon, so decoded text is not scanned again: an
        // escaped ampersand followed by "lt;" stays those four characters.
        const char* rep = ent == "amp" ? "&" : ent == "lt" ? "<" : ent == "gt" ? ">" : ent == "quot" ? "\"" : ent == "apos" ? "'" : nullptr;
        if (rep) {
          out += rep;
          i = semi;
          continue;
        }
        if (!ent.empty() && ent[0] == '#') {
          // "#65" is read as decimal and "#x41" as hexadecimal; both give "A".
          long cp = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X') ? std::strtol(ent.c_str() + 2, nullptr, 16)
                                                                        : std::strtol(ent.c_str() + 1, nullptr, 10);
          if (cp > 0 && cp < 0x80) {
            out.push_back(static_cast<char>(cp));
            i = semi;
            continue;
          }
          // Two UTF-8 bytes: 0xE9 has 3 above its low six bits and 0x29 in them, giving C3 A9.
          if (cp >= 0x80 && cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            i = semi;
            continue;
          }
          // Three UTF-8 bytes: 0x20AC becomes E2 82 AC.
          if (cp >= 0x800 && cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            i = semi;
            continue;
          }
        }
      }
    }
    // Ordinary characters land here, and so does the "&" of an entity that was not decoded, which
    // leaves the entity as it was written.
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

std::vector<std::string> XmlBlocks(const std::string& xml, const std::string& tag) {
  std::vector<std::string> out;
  const std::string open = "<" + tag, close = "</" + tag + ">";
  size_t pos = 0;
  while ((pos = xml.find(open, pos)) != std::string::npos) {
    size_t after = pos + open.size();
    // The opening pattern has no ">" so that attributes are allowed; this test makes sure the name
    // ends here, so a search for "Key" passes over "KeyCount".
    if (after >= xml.size() || (xml[after] != '>' && xml[after] != ' ' && xml[after] != '/')) {
      pos = after;
      continue;
    }
    size_t gt = xml.find('>', after);
    if (gt == std::string::npos) break;
    // A self-closing tag has no closing partner; it counts as an empty block, which keeps the
    // number of results right.
    if (xml[gt - 1] == '/') {
      out.emplace_back();
      pos = gt + 1;
      continue;
    }
    // The first closing tag ends the block, so the tag must not be nested inside itself. If none
    // follows, the blocks found so far are returned.
    size_t end = xml.find(close, gt + 1);
    if (end == std::string::npos) break;
    out.push_back(xml.substr(gt + 1, end - gt - 1));
    pos = end + close.size();
  }
  return out;
}

std::string XmlText(const std::string& xml, const std::string& tag) {
  auto blocks = XmlBlocks(xml, tag);
  // Entities are decoded only here; XmlBlocks returns raw text so that a block can be searched
  // again without decoded "<" characters passing for tags.
  return blocks.empty() ? std::string() : XmlUnescape(blocks.front());
}

std::string XmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      // Working character by character in one pass keeps the ampersands written here from being
      // escaped again.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void RequireSuccess(const StoreResponse& resp, const std::string& what) {
  if (resp.status >= 200 && resp.status < 300) return;
  // A body without these tags gives empty strings, and the text then ends at the status, as in
  // "put: HTTP 503".
  std::string code = XmlText(resp.body, "Code");
  std::string message = XmlText(resp.body, "Message");
  std::string text = what + ": HTTP " + std::to_string(resp.status);
  if (!code.empty()) text += " " + code;
  if (!message.empty()) text += " (" + message + ")";
  throw StoreError(resp.status, code, text);
}

}  // namespace dravo::drive::s3
