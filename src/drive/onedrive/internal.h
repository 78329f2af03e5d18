#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drive/onedrive/client.h"
#include "router/request.h"

// Helpers shared by the client's source files (internal to drive/onedrive).
namespace dravo::drive::onedrive::detail {

Options Apply(const std::vector<Option>& opts);

// Lenient readers: a missing member or one of another type reads as empty / 0.
using router::Text;
std::int64_t Int(const nlohmann::json& j, const char* key);

// Parses an answer body; Error with the parser's text (and the answer's status) when it is not JSON.
nlohmann::json ParseJSON(const std::string& text, int status);

// The failure an answer outside 200-299 stands for: Graph's error message (or its code, or the
// status); a body that is not JSON prints the console line and gives the parser's error.
Error GraphError(const Client::Answer& a);

bool Success(int status);

// Sleeps `d`, returning early once `ctx` is done.
void Sleep(const Context& ctx, std::chrono::milliseconds d);

// A seekable stream over bytes owned by someone else.
class SpanRSCloser final : public response::RSCloser {
 public:
  SpanRSCloser(const char* data, std::size_t size) : data_(data), size_(size) {}
  void Close() override {}
  std::size_t Read(char* buf, std::size_t n) override;
  std::int64_t Seek(std::int64_t offset, int whence) override;

 private:
  const char* data_;
  std::size_t size_;
  std::int64_t pos_ = 0;
};

// The caller's stream, lent to one request: reads and seeks pass through, closing is left to
// the caller.
class BorrowedRSCloser final : public response::RSCloser {
 public:
  explicit BorrowedRSCloser(response::RSCloser& s) : s_(s) {}
  void Close() override {}
  std::size_t Read(char* buf, std::size_t n) override { return s_.Read(buf, n); }
  std::int64_t Seek(std::int64_t offset, int whence) override { return s_.Seek(offset, whence); }

 private:
  response::RSCloser& s_;
};

FileInfo ToFileInfo(const nlohmann::json& j);

}  // namespace dravo::drive::onedrive::detail
