/*
 * Gives file operations on names below one root directory. A name is first cleaned into a path
 * relative to the root, then opened, removed or renamed through helpers that work beneath that
 * root; Stat, Mkdir and Each all go through Open. Failures of Open, Stat and Mkdir leave their
 * reason in errno, while RemoveAll and Rename return a text.
 */
#include "controller/webdav/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "controller/webdav/lock.h"
#include "utils/paths.h"

namespace dravo::controller::webdav {

namespace {

FileInfo InfoOf(const struct stat& st, std::string name) {
  FileInfo f;
  f.name = std::move(name);
  f.dir = S_ISDIR(st.st_mode);
  f.size = f.dir ? 0 : static_cast<int64_t>(st.st_size);
  // Whole nanoseconds: 2 s and 5 ns become 2000000005.
  f.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  f.mode = st.st_mode & 0777;
  return f;
}

std::string LastOf(const std::string& rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

}  // namespace

std::optional<std::string> Dir::Resolve(std::string_view name) {
  // A NUL byte would cut the name short in the C calls further down, so such a name is refused
  // outright.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string clean = SlashClean(name);
  return clean == "/" ? std::string() : clean.substr(1);
}

std::string Dir::Path(std::string_view name) const {
  auto rel = Resolve(name);
  std::string base = root_;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return rel && !rel->empty() ? base + "/" + *rel : base;
}

int Dir::Open(std::string_view name, int flags, unsigned mode) const {
  auto rel = Resolve(name);
  if (!rel) {
    errno = ENOENT;
    return -1;
  }
  const int fd = utils::OpenBeneath(root_, *rel, flags, mode);
  // A name that leads out of the root does not exist here.
  if (fd < 0 && (errno == EXDEV || errno == ELOOP)) errno = ENOENT;
  return fd;
}

std::optional<FileInfo> Dir::Stat(std::string_view name) const {
  auto rel = Resolve(name);
  const int fd = Open(name, O_PATH);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  // close may overwrite errno, so the reason fstat failed is kept across it.
  const int err = errno;
  ::close(fd);
  if (rc != 0) {
    errno = err;
    return std::nullopt;
  }
  // rel holds a value here, because Open has already failed for a name that Resolve refuses.
  return InfoOf(st, LastOf(*rel));
}

int Dir::Mkdir(std::string_view name, unsigned mode) const {
  auto rel = Resolve(name);
  if (!rel || rel->empty()) {
    // The root itself is already there, hence EEXIST.
    errno = rel ? EEXIST : ENOENT;
    return -1;
  }
  const auto slash = rel->rfind('/');
  // Only the parent is opened by path, and mkdirat then gets a single element: for "a/b/c" it
  // makes "c" in "a/b".
  const int parent = Open(slash == std::string::npos ? "" : rel->substr(0, slash), O_PATH | O_DIRECTORY);
  if (parent < 0) return -1;
  const int rc = ::mkdirat(parent, LastOf(*rel).c_str(), mode);
  const int err = errno;
  ::close(parent);
  errno = err;
  return rc;
}

std::optional<std::vector<FileInfo>> Dir::List(std::string_view name) const {
  std::vector<FileInfo> out;
  if (!Each(name, [&](FileInfo& f) { out.push_back(std::move(f)); })) return std::nullopt;
  return out;
}

bool Dir::Each(std::string_view name, const std::function<void(FileInfo&)>& visit) const {
  const int fd = Open(name, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  // Once fdopendir succeeds the stream owns fd and closedir closes it; only on failure is it
  // closed by hand.
  if (!d) {
    ::close(fd);
    return false;
  }
  while (dirent* e = ::readdir(d)) {
    const char* child = e->d_name;
    if (child[0] == '.' && (child[1] == 0 || (child[1] == '.' && child[2] == 0))) continue;
    struct stat st {};
    // A link is described as what it leads to when that lies beneath the root; else it is left out.
    if (::fstatat(::dirfd(d), child, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      // The entry keeps the link's own name, with the type, size and time of its target.
      auto rel = Resolve(name);
      const int t = utils::OpenBeneath(root_, (rel->empty() ? "" : *rel + "/") + child, O_PATH);
      if (t < 0) continue;
      const int rc = ::fstat(t, &st);
      ::close(t);
      if (rc != 0) continue;
    }
    FileInfo f = InfoOf(st, child);
    visit(f);
  }
  ::closedir(d);
  return true;
}

std::optional<std::string> Dir::RemoveAll(std::string_view name) const {
  auto rel = Resolve(name);
  if (!rel) return std::nullopt;
  // The root is never removed, nor renamed or replaced by Rename below.
  if (rel->empty()) return std::string("invalid argument");
  return utils::RemoveAllBeneath(root_, *rel);
}

std::optional<std::string> Dir::Rename(std::string_view from, std::string_view to) const {
  auto a = Resolve(from), b = Resolve(to);
  if (!a || !b) return std::string("no such file or directory");
  if (a->empty() || b->empty()) return std::string("invalid argument");
  return utils::RenameBeneath(root_, *a, *b);
}

}  // namespace dravo::controller::webdav
