#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The file system of a WebDAV account on local disk: names are slash paths below the account's
// root, cleaned so that ".." never leaves it, and every open goes beneath the root, so that no
// symbolic link leads out of it either (such names do not exist).
namespace dravo::controller::webdav {

struct FileInfo {
  std::string name;  // the last element ("" for the root)
  bool dir = false;
  int64_t size = 0;
  int64_t modified_ns = 0;
  unsigned mode = 0;  // permission bits
};

class Dir {
 public:
  explicit Dir(std::string root) : root_(std::move(root)) {}
  const std::string& root() const { return root_; }

  // The name relative to the root ("" for the root itself); nullopt for a name with a NUL byte.
  static std::optional<std::string> Resolve(std::string_view name);

  // The entry's information; nullopt with errno (ENOENT for a missing name or one that leads
  // outside) otherwise.
  std::optional<FileInfo> Stat(std::string_view name) const;
  // open(2) beneath the root; -1 with errno.
  int Open(std::string_view name, int flags, unsigned mode = 0) const;
  // One folder (not its parents); -1 with errno.
  int Mkdir(std::string_view name, unsigned mode = 0777) const;
  // The entries of a folder, in the order the disk lists them; nullopt with errno.
  std::optional<std::vector<FileInfo>> List(std::string_view name) const;
  // The same entries handed to `visit` as the disk lists them; false with errno when the folder
  // cannot be read.
  bool Each(std::string_view name, const std::function<void(FileInfo&)>& visit) const;
  // Removes the entry with everything below it; refuses the root (EINVAL). A missing name is no
  // error. The error's text on failure.
  std::optional<std::string> RemoveAll(std::string_view name) const;
  // Renames without replacing anything; refuses the root. The error's text on failure.
  std::optional<std::string> Rename(std::string_view from, std::string_view to) const;
  // The absolute disk path of a name (for the delivery routine and the hash).
  std::string Path(std::string_view name) const;

 private:
  std::string root_;
};

}  // namespace dravo::controller::webdav
