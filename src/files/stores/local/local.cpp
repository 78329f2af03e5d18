/*
 * Serves files and ready-made renditions from the server's disk. Get, GetForThumb and Thumb pass
 * their path through FileBeneath and open only the resolved result with OpenFile. Thumb picks the
 * recorded path by the requested kind and never creates a rendition.
 */
#include "files/stores/local/local.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "log/logger.h"
#include "settings/config.h"
#include "utils/paths.h"

namespace dravo::files::stores::local {

namespace fs = std::filesystem;
using drivecommon::ErrNotExist;
using drivecommon::ErrThumbDisabled;
using drive::response::FileRSCloser;

namespace {

std::unique_ptr<RSCloser> OpenFile(const std::string& path) {
  try {
    return std::make_unique<FileRSCloser>(path);
  } catch (const std::exception& e) {
    DLOG_DEBUG(e.what());
    // Rethrown with its own type, because Thumb needs the std::system_error to recognise a missing
    // file.
    throw;
  }
}

}  // namespace

std::string FileBeneath(const std::string& root, const std::string& path) {
  // A drive without a folder holds no file: nothing opens through it.
  if (root.empty() || path.empty()) throw std::runtime_error("path escapes storage root");
  fs::path base = fs::absolute(root).lexically_normal();
  // A root written as "/data/" normalises to a path with an empty last element; it is cut to
  // "/data" so that its elements match those of the paths below it.
  if (!base.has_filename() && base.has_parent_path()) base = base.parent_path();
  const fs::path rel = fs::absolute(path).lexically_normal().lexically_relative(base);
  // The comparison goes by path element, not by text: under "/data", "/data/a/../b" gives "b" and
  // passes, while "/database/x" gives "../database/x" and is refused.
  if (rel.empty() || *rel.begin() == "..") throw std::runtime_error("path escapes storage root");
  auto resolved = utils::ResolveBeneath(base, rel.string());
  if (!resolved) throw std::runtime_error("path escapes storage root");
  return resolved->string();
}

Driver::Driver(drivecommon::DriveInfo drive) : drive_(std::move(drive)) {}

Driver::Driver(drivecommon::DriveInfo drive, std::string thumbpath)
    : drive_(std::move(drive)), thumbpath_(std::move(thumbpath)) {}

std::string Driver::ThumbPath() const {
  if (!thumbpath_.empty()) return thumbpath_;
  // Read at each call and not stored in the driver.
  return settings::GetConfig().thumbpath;
}

std::unique_ptr<RSCloser> Driver::Get(const Context& ctx, const std::string& path) {
  std::string resolved;
  try {
    resolved = FileBeneath(drive_.path, path);
  } catch (const std::exception& e) {
    DLOG_DEBUG(std::string(e.what()) + ": " + path);
    throw;
  }
  return OpenFile(resolved);
}

std::unique_ptr<RSCloser> Driver::GetForThumb(const Context& ctx, const std::string& path,
                                              std::int64_t size, const std::string& name) {
  // Local content needs only the path; size and name are not used.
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
  if (recorded == "unsupport") throw ErrThumbDisabled();
  if (recorded.empty()) throw ErrNotExist();

  std::string root = ThumbPath();
  // An absolute path is needed only in form: recorded "a/b.jpg" under "/thumbs" becomes
  // "/thumbs/a/b.jpg", and ".." in a recorded path meets the same check as in Get.
  std::string resolved = FileBeneath(root, root + "/" + recorded);
  ContentResponse out;
  try {
    out.Content = OpenFile(resolved);
  } catch (const std::system_error& e) {
    // Only a missing file becomes ErrNotExist, on which the caller may make the rendition; other
    // failures, such as denied access, pass on unchanged.
    if (e.code().value() == ENOENT) throw ErrNotExist();
    throw;
  }
  return out;
}

}  // namespace dravo::files::stores::local
