/*
 * Opens files and thumbnails of a drive kept on the local disk. Get and Thumb both pass their path
 * through ResolveBeneath, which returns a path under the given root or throws, and open only what
 * it returned. Thumbnails have a root of their own, taken from the constructor or else from the
 * configuration.
 */
#include "controller/driver/local/local.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "controller/util/config.h"
#include "drive/logger/logger.h"

namespace dravo::controller::driver::local {

namespace fs = std::filesystem;
using drivecommon::ErrNotExist;
using drivecommon::ErrThumbDisabled;
using drive::response::FileRSCloser;

namespace {

// Compares whole path parts, so "a/../b" is caught while a file named "a..b" passes.
bool HasDotDot(const fs::path& p) {
  for (const auto& part : p)
    if (part == "..") return true;
  return false;
}

std::unique_ptr<RSCloser> OpenFile(const std::string& path) {
  try {
    return std::make_unique<FileRSCloser>(path);
  } catch (const std::exception& e) {
    DLOG_DEBUG(e.what());
    throw;
  }
}

}  // namespace

// With a root, both paths are made canonical first, so ".." and symbolic links are resolved before
// the comparison. A relative path starts at the working directory, not at the root. Without a root
// only ".." is refused and the path comes back unchanged.
std::string ResolveBeneath(const std::string& root, const std::string& path) {
  if (root.empty()) {
    if (HasDotDot(fs::path(path))) throw std::runtime_error("path escapes storage root");
    return path;
  }
  std::error_code ec;
  fs::path base = fs::weakly_canonical(fs::absolute(root), ec);
  if (ec) throw std::runtime_error("storage root: " + ec.message());
  fs::path full = fs::path(path).is_absolute() ? fs::path(path) : fs::absolute(path);
  fs::path real = fs::weakly_canonical(full, ec);
  if (ec) throw std::runtime_error("path: " + ec.message());
  std::string b = base.string();
  while (b.size() > 1 && b.back() == '/') b.pop_back();
  std::string r = real.string();
  // The character after the prefix must be a slash: under root /data, /data/x passes and /database
  // does not. Root "/" needs its own case, as its slash is already part of the prefix.
  if (r == b || (r.size() > b.size() && r.compare(0, b.size(), b) == 0 &&
                 (b == "/" || r[b.size()] == '/')))
    return r;
  throw std::runtime_error("path escapes storage root");
}

Driver::Driver(drivecommon::DriveInfo drive) : drive_(std::move(drive)) {}

Driver::Driver(drivecommon::DriveInfo drive, std::string thumbpath)
    : drive_(std::move(drive)), thumbpath_(std::move(thumbpath)) {}

std::string Driver::ThumbPath() const {
  if (!thumbpath_.empty()) return thumbpath_;
  return util::GetConfig("local").thumbpath;
}

std::unique_ptr<RSCloser> Driver::Get(const Context& ctx, const std::string& path) {
  std::string resolved;
  try {
    resolved = ResolveBeneath(drive_.path, path);
  } catch (const std::exception& e) {
    DLOG_DEBUG(std::string(e.what()) + ": " + path);
    throw;
  }
  return OpenFile(resolved);
}

std::unique_ptr<RSCloser> Driver::GetForThumb(const Context& ctx, const std::string& path,
                                              std::int64_t size, const std::string& name) {
  return Get(ctx, path);
}

ContentResponse Driver::Thumb(const Context& ctx, const drivecommon::ThumbFields& fields) {
  std::string recorded;
  if (fields.Leixing == "thumb")
    recorded = fields.Info.thumbnail;
  else if (fields.Leixing == "view")
    recorded = fields.Info.url;
  else
    throw ErrThumbDisabled();
  // This recorded value stands for a file without a thumbnail, so it must be caught before it is
  // used as a file name.
  if (recorded == "unsupport") throw ErrThumbDisabled();
  if (recorded.empty()) throw ErrNotExist();

  std::string root = ThumbPath();
  std::string resolved = ResolveBeneath(root, root + "/" + recorded);
  ContentResponse out;
  try {
    out.Content = OpenFile(resolved);
  } catch (const std::system_error& e) {
    // Only a file that is absent becomes ErrNotExist; other open errors, such as denied access, go
    // on unchanged.
    if (e.code().value() == ENOENT) throw ErrNotExist();
    throw;
  }
  return out;
}

}  // namespace dravo::controller::driver::local
