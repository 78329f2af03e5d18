/*
 * Finds the program's folder and converts stored paths to and from it, and opens, renames, creates
 * and removes files below a given root. Relative names first pass through CleanRelative, which
 * refuses ".."; the kernel then resolves them with openat2, so links cannot lead out of the root
 * either. Where that call does not exist, ResolveBeneath checks the links before an ordinary open.
 * The program's folder is shared state behind one mutex, and the roots files are served from are
 * cached as open descriptors behind another.
 */
#include "utils/paths.h"

#include <atomic>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <iostream>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <system_error>

#include "utils/unique_fd.h"

namespace dravo::utils {
namespace {

// Guards g_dir and g_set. g_version is atomic, so it is read without the lock.
std::mutex g_mutex;
std::filesystem::path g_dir;
bool g_set = false;
std::atomic<std::uint64_t> g_version{0};  // SetExeDir calls

// DRAVO_HOME wins over the executable's own folder, and an empty value counts as unset. If the
// link in /proc cannot be read, the working folder is used.
std::filesystem::path FindExeDir() {
  if (const char* home = std::getenv("DRAVO_HOME"); home != nullptr && *home != '\0') {
    std::error_code ec;
    auto abs = std::filesystem::absolute(home, ec);
    return ec ? std::filesystem::path(home) : abs;
  }
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::cerr << "Executable file path error : " << ec.message() << std::endl;
    return std::filesystem::current_path(ec);
  }
  return exe.parent_path();
}

}  // namespace

// The folder is looked up on the first call and kept, so later changes to DRAVO_HOME have no
// effect.
const std::filesystem::path& ExeDir() {
  std::lock_guard lock(g_mutex);
  if (!g_set) {
    g_dir = FindExeDir();
    g_set = true;
  }
  return g_dir;
}

void SetExeDir(const std::filesystem::path& dir) {
  std::lock_guard lock(g_mutex);
  g_dir = dir;
  g_set = true;
  // Raised after the folder is set: a caller that sees the new number and then asks ExeDir gets
  // the new folder or a later one.
  g_version.fetch_add(1, std::memory_order_release);
}

std::uint64_t ExeDirVersion() { return g_version.load(std::memory_order_acquire); }

std::filesystem::path ExePath(const std::string& rel) { return ExeDir() / rel; }

// With the program in /opt/app, "data/./x" becomes /opt/app/data/x. An absolute path comes back as
// it is, and an empty one stays empty instead of naming the program's folder.
std::filesystem::path ProgramPath(const std::string& stored) {
  if (stored.empty()) return {};
  std::filesystem::path p(stored);
  if (p.is_absolute()) return p;
  return (ExeDir() / p).lexically_normal();
}

// The reverse of ProgramPath: with the program in /opt/app, "/opt/app/data/x" becomes "data/x",
// while "/srv/x" stays whole.
std::string ProgramRelative(const std::string& path) {
  std::filesystem::path p(path);
  if (path.empty() || !p.is_absolute()) return path;
  const std::filesystem::path rel = p.lexically_normal().lexically_relative(ExeDir().lexically_normal());
  // "." is the program's folder itself and a leading ".." a place outside it; both keep the path
  // given.
  if (rel.empty() || rel == "." || *rel.begin() == "..") return path;
  return rel.generic_string();
}

namespace {

std::string Errno(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

int RawOpenBeneath(int dirfd, const std::string& rel, int flags, unsigned mode) {
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  // openat2 refuses a mode that comes without a creating flag, where plain open would ignore it.
  how.mode = (flags & O_CREAT) ? mode : 0;
  // Makes the kernel refuse any step out of `dirfd`, be it by "..", an absolute link or a magic
  // link of /proc.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirfd, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
    // EAGAIN means that a rename or mount during the lookup kept the kernel from vouching for the
    // result, so it is tried again.
    if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
  }
}

// The parent folder of `clean` opened beneath the root (O_PATH), and its last element.
int OpenParent(const std::filesystem::path& root, const std::string& clean, std::string& last) {
  // "a/b/c" opens a/b and sets `last` to "c"; a name without a slash opens the root itself.
  auto slash = clean.rfind('/');
  last = slash == std::string::npos ? clean : clean.substr(slash + 1);
  return OpenBeneath(root, slash == std::string::npos ? "" : clean.substr(0, slash), O_PATH | O_DIRECTORY);
}

// Removes what `name` in `dirfd` is, descending into folders without following links.
bool RemoveAt(int dirfd, const std::string& name) {
  // Unlinking comes first, so a link is removed itself and its target is left alone. A name that
  // is already gone counts as removed.
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  // These are the two errors unlinking a folder can give; another one is a real failure.
  if (errno != EISDIR && errno != EPERM) return false;
  // If the name has become a link since the unlink was tried, O_NOFOLLOW makes this fail instead
  // of emptying the link's target.
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  // From here the stream owns the descriptor and closedir closes it; only a failed fdopendir
  // leaves it to be closed by hand.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  while (dirent* e = ::readdir(dir)) {
    std::string child = e->d_name;
    if (child == "." || child == "..") continue;
    // A child that cannot be removed does not stop the others, but the folder then stays and the
    // result is false.
    if (!RemoveAt(::dirfd(dir), child)) ok = false;
  }
  ::closedir(dir);
  if (!ok) return false;
  return ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace

// Drops empty and "." elements, so "/a//./b/" becomes "a/b", and a name of nothing else becomes
// "", the root itself. ".." is refused, not folded, since folding it would be wrong behind a link.
// A zero byte is refused because it would cut the name short in a system call.
std::optional<std::string> CleanRelative(std::string_view rel) {
  std::string out;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view part = rel.substr(start, end - start);
    if (part == ".." || part.find('\0') != std::string_view::npos) return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    start = end + 1;
  }
  return out;
}

std::optional<std::filesystem::path> ResolveBeneath(const std::filesystem::path& root, std::string_view rel) {
  // An empty root holds nothing (OpenBeneath cannot open it either): the working folder is no root.
  if (root.empty()) return std::nullopt;
  auto clean = CleanRelative(rel);
  if (!clean) return std::nullopt;
  std::filesystem::path full = clean->empty() ? root : root / *clean;
  if (clean->empty()) return full;
  // The links of the existing part may not lead outside the root.
  std::error_code ec;
  // The root may itself lie behind links, so both sides are resolved before they are compared.
  // Parts of the path that do not exist yet are kept as written.
  const auto base = std::filesystem::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  const auto real = std::filesystem::weakly_canonical(full, ec);
  if (ec) return std::nullopt;
  auto b = base.native();
  while (b.size() > 1 && b.back() == '/') b.pop_back();
  const auto& r = real.native();
  // The slash after the prefix matters: for the root /data/a, /data/ab begins with the same text
  // but lies outside. The path returned is the unresolved one.
  if (r == b || (r.size() > b.size() && r.compare(0, b.size(), b) == 0 && (b == "/" || r[b.size()] == '/'))) {
    return full;
  }
  return std::nullopt;
}

int OpenBeneath(const std::filesystem::path& root, std::string_view rel, int flags, unsigned mode) {
  auto clean = CleanRelative(rel);
  if (!clean) {
    // The error the kernel gives for a path leaving its root, so callers see one code for both.
    errno = EXDEV;
    return -1;
  }
  // Links in the root's own path are followed; only what comes below it is confined.
  utils::UniqueFd base(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!base) return -1;
  int fd = RawOpenBeneath(base.get(), *clean, flags, mode);
  // ENOSYS means the kernel has no openat2; any other error is the answer.
  if (fd >= 0 || errno != ENOSYS) return fd;
  auto full = ResolveBeneath(root, *clean);
  if (!full) {
    errno = EXDEV;
    return -1;
  }
  return ::open(full->c_str(), flags | O_CLOEXEC, mode);
}

namespace {

// The folders files are served from, held open (O_PATH) so that a download costs one open. Each
// is opened again once it has been held a second, so a folder replaced or moved away is seen
// within that time. A descriptor stays open while a reader holds it, also once it is replaced.
class ServedRoots {
 public:
  // Fresh entries need only the shared lock. The open runs outside both locks, so a slow folder
  // does not hold up the others; two threads may then open the same root, and the later one's
  // descriptor stays in the map.
  std::shared_ptr<const utils::UniqueFd> Get(const std::filesystem::path& root) {
    const auto now = std::chrono::steady_clock::now();
    {
      std::shared_lock lock(mutex_);
      auto it = held_.find(root.native());
      if (it != held_.end() && now - it->second.opened < std::chrono::seconds(1)) return it->second.fd;
    }
    auto fd = std::make_shared<const utils::UniqueFd>(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // Kept aside because the lock and the erase may change errno, which the caller reads after a
    // null result.
    const int saved = errno;
    std::unique_lock lock(mutex_);
    if (!*fd) {
      held_.erase(root.native());
      errno = saved;
      return nullptr;
    }
    // A handful of roots in practice (storage folders, the temporary folder, assets).
    if (held_.size() >= 256) held_.clear();
    held_[root.native()] = {fd, now};
    return fd;
  }

 private:
  struct Held {
    std::shared_ptr<const utils::UniqueFd> fd;
    std::chrono::steady_clock::time_point opened;
  };
  std::shared_mutex mutex_;
  std::unordered_map<std::string, Held> held_;
};

ServedRoots g_served;

}  // namespace

// OpenBeneath with the root taken from the cache. The mode passed on is 0, so it is meant for
// flags that do not create files.
int OpenServedBeneath(const std::filesystem::path& root, std::string_view rel, int flags) {
  auto clean = CleanRelative(rel);
  if (!clean) {
    errno = EXDEV;
    return -1;
  }
  if (root.empty()) {
    errno = ENOENT;
    return -1;
  }
  auto base = g_served.Get(root);
  if (!base) return -1;
  const int fd = RawOpenBeneath(base->get(), *clean, flags, 0);
  if (fd >= 0 || errno != ENOSYS) return fd;
  return OpenBeneath(root, rel, flags);
}

std::optional<std::string> RenameBeneath(const std::filesystem::path& root, std::string_view from,
                                         std::string_view to) {
  auto a = CleanRelative(from), b = CleanRelative(to);
  // An empty name would be the root itself, which cannot be moved or replaced here.
  if (!a || !b || a->empty() || b->empty()) return "rename " + std::string(from) + ": path escapes its root";
  std::string last_a, last_b;
  utils::UniqueFd da(OpenParent(root, *a, last_a));
  if (!da) return Errno("rename", (root / *a).string());
  utils::UniqueFd db(OpenParent(root, *b, last_b));
  if (!db) return Errno("rename", (root / *b).string());
  // RENAME_NOREPLACE makes an existing target an error instead of overwriting it, with no gap
  // between check and move.
  if (::renameat2(da.get(), last_a.c_str(), db.get(), last_b.c_str(), RENAME_NOREPLACE) != 0) {
    return Errno("rename", (root / *a).string() + " -> " + (root / *b).string());
  }
  return std::nullopt;
}

// Makes one level at a time, each inside a parent opened anew beneath the root: for "a/b", the
// root is opened to make a, then a to make b.
std::optional<std::string> MkdirBeneath(const std::filesystem::path& root, std::string_view rel) {
  auto clean = CleanRelative(rel);
  if (!clean) return "mkdir " + std::string(rel) + ": path escapes its root";
  std::string acc;
  size_t start = 0;
  while (start < clean->size()) {
    size_t end = clean->find('/', start);
    if (end == std::string::npos) end = clean->size();
    std::string parent = acc;
    std::string name = clean->substr(start, end - start);
    acc = acc.empty() ? name : acc + "/" + name;
    utils::UniqueFd dir(OpenBeneath(root, parent, O_PATH | O_DIRECTORY));
    if (!dir) return Errno("mkdir", (root / acc).string());
    // EEXIST also comes when a plain file has the name; the next open with O_DIRECTORY, or the one
    // after the loop, then fails.
    if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return Errno("mkdir", (root / acc).string());
    start = end + 1;
  }
  utils::UniqueFd made(OpenBeneath(root, *clean, O_PATH | O_DIRECTORY));
  if (!made) return Errno("mkdir", (root / *clean).string());
  return std::nullopt;
}

std::optional<std::string> RemoveAllBeneath(const std::filesystem::path& root, std::string_view rel) {
  auto clean = CleanRelative(rel);
  // An empty name is refused, so the root itself cannot be removed.
  if (!clean || clean->empty()) return "remove " + std::string(rel) + ": path escapes its root";
  std::string last;
  utils::UniqueFd dir(OpenParent(root, *clean, last));
  if (!dir) {
    // Without its parent folder the entry cannot exist, so there is nothing to remove and that is
    // success.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return Errno("remove", (root / *clean).string());
  }
  if (!RemoveAt(dir.get(), last)) return Errno("remove", (root / *clean).string());
  return std::nullopt;
}

}  // namespace dravo::utils
