#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// The one place where the store clients send HTTP: every client builds a StoreRequest, signs it
// and hands it to Perform, which sends it through the outgoing request helper (drive/request). Bodies stream from and to files or callbacks; only small answers
// (XML replies, errors) are kept in memory.
namespace dravo::drive::s3 {

// A request body: nothing, a text held in memory, a file streamed from disk, or a reader callback
// of a known length. Readers return the number of bytes put into the buffer, 0 at the end.
struct Body {
  enum class Kind { None, Text, File, Reader };
  Kind kind = Kind::None;
  std::string text;
  std::string path;
  std::function<size_t(char*, size_t)> reader;
  int64_t length = 0;

  static Body None() { return {}; }
  static Body FromText(std::string t);
  // Throws std::runtime_error when the file cannot be examined.
  static Body FromFile(const std::string& path);
  static Body FromReader(std::function<size_t(char*, size_t)> reader, int64_t length);
  int64_t Size() const { return kind == Kind::Text ? static_cast<int64_t>(text.size()) : length; }
};

// Case-insensitive header map for answers.
struct HeaderLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using HeaderMap = std::map<std::string, std::string, HeaderLess>;

struct StoreRequest {
  std::string method = "GET";
  std::string url;  // absolute, already encoded
  std::vector<std::pair<std::string, std::string>> headers;
  Body body;
  // When set, a 2xx answer body is written to this file instead of memory.
  std::string response_file;
  // Overall limit in seconds, 0 for none; connection limit in seconds.
  long timeout_seconds = 0;
  long connect_timeout_seconds = 10;
};

struct StoreResponse {
  long status = 0;
  HeaderMap headers;
  std::string body;  // the answer body unless it went to response_file
};

// A failure of a store call: transport errors have status 0; store refusals carry the HTTP status
// and the store's error code and message when the answer held them.
class StoreError : public std::runtime_error {
 public:
  StoreError(long status, std::string code, const std::string& message)
      : std::runtime_error(message), status_(status), code_(std::move(code)) {}
  long status() const { return status_; }
  const std::string& code() const { return code_; }

 private:
  long status_;
  std::string code_;
};

// Sends one request. Throws StoreError (status 0) on transport failures; any HTTP status is
// returned, the caller decides what it accepts. Answers kept in memory are capped at 16 MiB.
StoreResponse Perform(const StoreRequest& req);

// The text between the first <tag> and </tag> of an XML answer, entities decoded; empty when absent.
std::string XmlText(const std::string& xml, const std::string& tag);
// Every occurrence of <tag>...</tag>, in order.
std::vector<std::string> XmlBlocks(const std::string& xml, const std::string& tag);
// Escapes &, <, >, ", ' for XML text.
std::string XmlEscape(const std::string& s);

// Throws StoreError built from an XML error answer (<Code>, <Message>) unless status is in [200, 300).
void RequireSuccess(const StoreResponse& resp, const std::string& what);

}  // namespace dravo::drive::s3
