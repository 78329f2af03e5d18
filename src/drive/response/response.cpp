/*
 * Implements the byte streams over a file descriptor and over a string, the loops that drain any
 * stream into a file or into memory, and the JSON conversions of listing entries and service
 * answers. The drain loops see only the RSCloser interface: they call Read until it returns 0, and
 * leave closing the source to their caller. System call failures become std::system_error built
 * from errno, so that value must be captured before another call can change it.
 */
#include "drive/response/response.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

namespace dravo::drive::response {

namespace {

std::system_error ErrnoError(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

}  // namespace

FileRSCloser::FileRSCloser(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw ErrnoError("open " + path);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    // Built before the descriptor is closed, because close may overwrite errno. A constructor that
    // throws gets no destructor call, so the descriptor has to be closed by hand here.
    auto err = ErrnoError("stat " + path);
    ::close(fd_);
    fd_ = -1;
    throw err;
  }
  // Opening a directory read-only succeeds on POSIX and only a later read would fail, so it is
  // refused here with EISDIR.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    throw std::system_error(EISDIR, std::generic_category(), "open " + path);
  }
  size_ = st.st_size;
}

FileRSCloser::~FileRSCloser() {
  if (fd_ >= 0) ::close(fd_);
}

void FileRSCloser::Close() {
  if (fd_ < 0) return;
  int fd = fd_;
  // Cleared before the close, so that after a failed close neither a second Close() nor the
  // destructor closes a number that may by then belong to another file.
  fd_ = -1;
  if (::close(fd) != 0) throw ErrnoError("close");
}

std::size_t FileRSCloser::Read(char* buf, std::size_t n) {
  if (fd_ < 0) throw std::runtime_error("read of a closed file");
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    // A read interrupted by a signal before any data arrived is simply repeated.
    if (errno != EINTR) throw ErrnoError("read");
  }
}

std::int64_t FileRSCloser::Seek(std::int64_t offset, int whence) {
  if (fd_ < 0) throw std::runtime_error("seek of a closed file");
  int w = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : -1;
  if (w < 0) throw std::invalid_argument("invalid whence");
  off_t pos = ::lseek(fd_, offset, w);
  if (pos < 0) throw ErrnoError("seek");
  return pos;
}

std::size_t StringRSCloser::Read(char* buf, std::size_t n) {
  if (closed_) throw std::runtime_error("read of a closed stream");
  // Seek may leave pos_ beyond the data, so it is clamped first: with 5 bytes and pos_ 8, take is
  // 5 - 5 = 0, which reads as the end of the stream instead of underflowing.
  std::size_t take = std::min(n, data_.size() - std::min(pos_, data_.size()));
  data_.copy(buf, take, std::min(pos_, data_.size()));
  pos_ += take;
  return take;
}

std::int64_t StringRSCloser::Seek(std::int64_t offset, int whence) {
  std::int64_t base = whence == 0 ? 0 : whence == 1 ? static_cast<std::int64_t>(pos_)
                    : whence == 2 ? static_cast<std::int64_t>(data_.size()) : -1;
  // An unknown whence yields base -1 and ends here. Seeking -2 from the end of 5 bytes gives base
  // 5 and position 3.
  if (base < 0 && whence != 1) throw std::invalid_argument("invalid whence");
  std::int64_t pos = base + offset;
  if (pos < 0) throw std::invalid_argument("negative position");
  pos_ = static_cast<std::size_t>(pos);
  return pos;
}

std::int64_t CopyToFile(RSCloser& src, const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw ErrnoError("open " + path);
  std::vector<char> buf(256 * 1024);
  std::int64_t total = 0;
  try {
    for (;;) {
      std::size_t got = src.Read(buf.data(), buf.size());
      if (got == 0) break;
      std::size_t off = 0;
      // write may accept fewer bytes than asked, so off advances until the whole chunk is out.
      while (off < got) {
        ssize_t put = ::write(fd, buf.data() + off, got - off);
        if (put < 0) {
          if (errno == EINTR) continue;
          throw ErrnoError("write " + path);
        }
        off += static_cast<std::size_t>(put);
      }
      total += static_cast<std::int64_t>(got);
    }
  } catch (...) {
    ::close(fd);
    // The file itself stays on disk with whatever was written up to the failure.
    throw;
  }
  // Some file systems report a failed write only at close, so the copy counts as done only after
  // this check.
  if (::close(fd) != 0) throw ErrnoError("close " + path);
  return total;
}

std::string ReadAll(RSCloser& src) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    std::size_t got = src.Read(buf, sizeof buf);
    if (got == 0) return out;
    out.append(buf, got);
  }
}

void to_json(nlohmann::json& j, const Object& o) {
  j = nlohmann::json{{"name", o.Name},         {"relative_path", o.RelativePath},
                     {"source", o.Source},     {"size", o.Size},
                     {"is_dir", o.IsDir},      {"last_modify", o.LastModify}};
}

void from_json(const nlohmann::json& j, Object& o) {
  // A missing member takes the default, while a present member of the wrong type makes the library
  // throw.
  o.Name = j.value("name", "");
  o.RelativePath = j.value("relative_path", "");
  o.Source = j.value("source", "");
  o.Size = j.value("size", std::uint64_t{0});
  o.IsDir = j.value("is_dir", false);
  o.LastModify = j.value("last_modify", std::int64_t{0});
}

void to_json(nlohmann::json& j, const Response& r) {
  // data holds JSON text and is parsed, so it nests as a value rather than a quoted string; text
  // that is not valid JSON throws.
  j = nlohmann::json{{"code", r.code},
                     {"data", nlohmann::json::parse(r.data.empty() ? "null" : r.data)},
                     {"msg", r.msg},
                     {"error", r.error}};
}

void from_json(const nlohmann::json& j, Response& r) {
  r.code = j.value("code", 0);
  r.data = j.contains("data") ? j.at("data").dump() : "null";
  r.msg = j.value("msg", "");
  r.error = j.value("error", "");
}

}  // namespace dravo::drive::response
