#pragma once

#include <functional>
#include <string>

#include "files/stores/handler.h"

namespace dravo::files::stores::local {

// The driver of drives on the server's own disk. Paths handed to it are the absolute (or
// program-relative) file paths the callers joined; each must lie beneath the drive's `path` and
// is refused when it escapes it (".." or a symbolic link out). Renditions lie beneath the
// configured thumbnail folder and are refused when their recorded path escapes it.
class Driver final : public Handler {
 public:
  explicit Driver(drivecommon::DriveInfo drive);
  // Tests and callers that hold the thumbnail folder already: no configuration read.
  Driver(drivecommon::DriveInfo drive, std::string thumbpath);

  void CancelToken(const Context& ctx, const std::string& token) override {}
  void Delete(const Context& ctx, const std::vector<std::string>& keys) override {}
  std::unique_ptr<RSCloser> Get(const Context& ctx, const std::string& path) override;
  std::unique_ptr<RSCloser> GetForThumb(const Context& ctx, const std::string& path, std::int64_t size,
                                        const std::string& name) override;
  std::vector<Object> List(const Context& ctx, const std::string& path, bool recursive) override {
    return {};
  }
  // Stores nothing; `file` is left untouched.
  void Put(const Context& ctx, RSCloser& file, const drivecommon::ThumbFields& fields,
           const std::string& key) override {}
  // Local files are served by the server itself: an empty link.
  std::string Source(const Context& ctx, const std::string& path, std::int64_t ttl, bool download,
                     int speed, const std::string& name) override {
    return {};
  }
  // The stored rendition file as content; ErrNotExist when it is not made or was removed,
  // ErrThumbDisabled for an entry marked "unsupport" or a kind other than "thumb"/"view".
  ContentResponse Thumb(const Context& ctx, const drivecommon::ThumbFields& fields) override;
  std::string Token(const Context& ctx, std::int64_t ttl) override { return {}; }

  const drivecommon::DriveInfo& Drive() const { return drive_; }

 private:
  std::string ThumbPath() const;

  drivecommon::DriveInfo drive_;
  std::string thumbpath_;  // empty: read `thumbpath` from the cached configuration
};

// The file at `path` (absolute, or relative to the working folder, its ".." folded lexically) when
// it lies beneath `root`: the part below the root goes through utils::ResolveBeneath, so that a
// symbolic link out of the root is refused too. Returns the joined path; throws std::runtime_error
// "path escapes storage root" when it lies outside. An empty root holds nothing: every path is
// refused.
std::string FileBeneath(const std::string& root, const std::string& path);

}  // namespace dravo::files::stores::local
