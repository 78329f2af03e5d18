#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

// The shapes in which storage drivers hand content and listings to their callers.
namespace dravo::drive::response {

// A readable, seekable, closable byte stream. Failures are thrown (std::runtime_error or
// std::system_error carrying the failure's text). The receiver of a stream closes it; Close() may
// be called more than once and the destructor closes a stream that is still open.
class RSCloser {
 public:
  virtual ~RSCloser() = default;

  virtual void Close() = 0;
  // Reads up to `n` bytes into `buf`; returns the count read, 0 only at the end of the stream.
  virtual std::size_t Read(char* buf, std::size_t n) = 0;
  // `whence`: 0 from the start, 1 from the current position, 2 from the end. Returns the new offset.
  virtual std::int64_t Seek(std::int64_t offset, int whence) = 0;
};

// An open file on the server's disk.
class FileRSCloser final : public RSCloser {
 public:
  // Opens `path` for reading; throws std::system_error (errno kept, so ENOENT can be told apart).
  explicit FileRSCloser(const std::string& path);
  ~FileRSCloser() override;

  void Close() override;
  std::size_t Read(char* buf, std::size_t n) override;
  std::int64_t Seek(std::int64_t offset, int whence) override;
  // Size of the file in bytes, taken when it was opened.
  std::int64_t Size() const { return size_; }

 private:
  int fd_ = -1;
  std::int64_t size_ = 0;
};

// A stream over bytes held in memory (small bodies, tests).
class StringRSCloser final : public RSCloser {
 public:
  explicit StringRSCloser(std::string data) : data_(std::move(data)) {}

  void Close() override { closed_ = true; }
  std::size_t Read(char* buf, std::size_t n) override;
  std::int64_t Seek(std::int64_t offset, int whence) override;
  bool closed() const { return closed_; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

// Copies the rest of `src` into the file at `path` (created or truncated, mode 0666 before the
// umask) in bounded chunks; returns the bytes copied. Throws on any read or write failure.
std::int64_t CopyToFile(RSCloser& src, const std::string& path);

// Reads the rest of a stream into memory; for answers known to be small.
std::string ReadAll(RSCloser& src);

// One entry of a storage listing.
struct Object {
  std::string Name;          // "name"
  std::string RelativePath;  // "relative_path"
  std::string Source;        // "source"
  std::uint64_t Size = 0;    // "size"
  bool IsDir = false;        // "is_dir"
  std::int64_t LastModify = 0;  // "last_modify", Unix seconds
};
void to_json(nlohmann::json& j, const Object& o);
void from_json(const nlohmann::json& j, Object& o);

// The answer of Handler::Thumb: either a redirect to URL or the rendition's bytes in Content.
struct ContentResponse {
  bool Redirect = false;
  std::unique_ptr<RSCloser> Content;  // set when not redirecting; the caller closes it
  std::string URL;
  // Seconds for the "Cache-Control: max-age=%d" header the caller sets on a redirect.
  int MaxAge = 0;
};

// The common JSON answer of outside services: {"code", "data", "msg", "error"}.
struct Response {
  int code = 0;
  std::string data;  // the "data" member as JSON text ("null" when absent)
  std::string msg;
  std::string error;
};
void to_json(nlohmann::json& j, const Response& r);
void from_json(const nlohmann::json& j, Response& r);

}  // namespace dravo::drive::response
