#include "controller/apis/upload/chunks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "controller/apis/upload/common.h"
#include "controller/util/util.h"
#include "drive/logger/logger.h"
#include "utils/utils.h"

namespace dravo::controller::apis::upload {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAssembly = ".assembly";
constexpr const char* kManifest = ".manifest";
constexpr size_t kBuffer = 1 << 20;

// Per staging folder: one lock for everything that changes the folder, and whether a chunk is
// being written straight into the assembly (then nobody else appends to it).
struct DirState {
  std::mutex mu;
  bool writing = false;
};

std::mutex g_registry_mu;
std::map<std::string, std::weak_ptr<DirState>> g_registry;

std::shared_ptr<DirState> StateOf(const std::string& dir) {
  const std::string key = fs::path(dir).lexically_normal().string();
  std::lock_guard<std::mutex> lock(g_registry_mu);
  if (g_registry.size() > 4096) std::erase_if(g_registry, [](const auto& e) { return e.second.expired(); });
  auto& slot = g_registry[key];
  auto s = slot.lock();
  if (!s) {
    s = std::make_shared<DirState>();
    slot = s;
  }
  return s;
}

// Closes a descriptor on every path.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// How much of the upload is assembled: chunks 0..count-1, `length` bytes.
struct Manifest {
  std::int64_t count = 0;
  std::int64_t length = 0;
};

std::string Join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

Manifest ReadManifest(const std::string& dir) {
  Manifest m;
  FILE* f = std::fopen(Join(dir, kManifest).c_str(), "r");
  if (!f) return m;
  long long c = 0, l = 0;
  if (std::fscanf(f, "%lld %lld", &c, &l) == 2 && c >= 0 && l >= 0) m = {c, l};
  std::fclose(f);
  return m;
}

// Replaces the manifest atomically, so a crash leaves the old or the new one.
bool WriteManifest(const std::string& dir, const Manifest& m) {
  const std::string tmp = Join(dir, std::string(kManifest) + ".new");
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return false;
  bool ok = std::fprintf(f, "%lld %lld\n", static_cast<long long>(m.count), static_cast<long long>(m.length)) > 0;
  ok = std::fclose(f) == 0 && ok;
  return ok && std::rename(tmp.c_str(), Join(dir, kManifest).c_str()) == 0;
}

bool WriteAll(int fd, const char* data, size_t n, off_t offset) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, data, n, offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
    offset += w;
  }
  return true;
}

// Copies `length` bytes of `in` (from its start) to `out` at `offset`, in the kernel when it can.
bool CopyRange(int in, int out, off_t offset, std::int64_t length) {
  off_t in_off = 0, out_off = offset;
  while (length > 0) {
    ssize_t n = ::copy_file_range(in, &in_off, out, &out_off, static_cast<size_t>(length), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length -= n;
  }
  if (length == 0) return true;
  std::vector<char> buf(kBuffer);
  while (length > 0) {
    ssize_t n = ::pread(in, buf.data(), std::min<std::int64_t>(length, kBuffer), in_off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (!WriteAll(out, buf.data(), static_cast<size_t>(n), out_off)) return false;
    in_off += n;
    out_off += n;
    length -= n;
  }
  return true;
}

// Streams `body` into `fd` from `offset`. UploadError "文件错误" when the body cannot be read or
// holds more than `limit` bytes, "保存文件失败" when the write fails.
std::int64_t Stream(std::istream& body, int fd, off_t offset, std::int64_t limit) {
  std::vector<char> buf(kBuffer);
  std::int64_t total = 0;
  while (true) {
    body.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const std::streamsize n = body.gcount();
    if (n > 0) {
      if (total + n > limit) throw UploadError("文件错误");
      if (!WriteAll(fd, buf.data(), static_cast<size_t>(n), offset + total)) throw UploadError("保存文件失败");
      total += n;
    }
    if (body.bad()) throw UploadError("文件错误");
    if (body.eof()) break;
    if (!body) throw UploadError("文件错误");
  }
  return total;
}

// Appends the chunks that continue the assembly, in order; the caller holds the folder's lock and
// nobody writes into the assembly. An appended chunk stays as an empty marker.
void Advance(const std::string& dir) {
  Manifest m = ReadManifest(dir);
  int assembly = -1;
  while (true) {
    const std::string chunk = Join(dir, std::to_string(m.count));
    Fd in(::open(chunk.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) break;
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) break;
    if (assembly < 0) {
      assembly = ::open(Join(dir, kAssembly).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (assembly < 0) {
        DLOG_ERROR("upload assembly " + dir + ": " + std::strerror(errno));
        break;
      }
    }
    if (!CopyRange(in.fd, assembly, m.length, st.st_size)) {
      DLOG_ERROR("upload assembly " + chunk + ": " + std::strerror(errno));
      break;
    }
    Manifest next{m.count + 1, m.length + st.st_size};
    if (!WriteManifest(dir, next)) {
      DLOG_ERROR("upload manifest " + dir + ": " + std::strerror(errno));
      break;
    }
    m = next;
    if (::ftruncate(in.fd, 0) != 0) {
      // The chunk's bytes stay beside the assembly; only space is lost until the folder goes.
    }
  }
  if (assembly >= 0) ::close(assembly);
}

std::int64_t IndexOf(const std::string& name) { return std::stoll(name); }

bool ValidElement(const std::string& s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

bool ValidOwner(std::string_view o) {
  // "u" digits ("d" | "l") digits
  if (o.size() < 4 || o[0] != 'u') return false;
  size_t i = 1;
  while (i < o.size() && o[i] >= '0' && o[i] <= '9') ++i;
  if (i == 1 || i >= o.size() || (o[i] != 'd' && o[i] != 'l')) return false;
  size_t j = ++i;
  while (i < o.size() && o[i] >= '0' && o[i] <= '9') ++i;
  return i > j && i == o.size();
}

// Names of the chunk files of a folder; false when it cannot be listed.
bool ChunkNames(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (ValidChunkName(name)) out.push_back(std::move(name));
  }
  ::closedir(d);
  return true;
}

// Moves `src` to `dst` without ever replacing something at `dst`. Across file systems the file is
// copied beside `dst` under a hidden name and linked into place, so `dst` never holds a part.
bool PlaceNoReplace(const std::string& src, const std::string& dst, std::string& why) {
  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) {
    why = "exists";
    return false;
  }
  if (errno == EINVAL || errno == ENOSYS) {
    // A file system without the flag: a hard link refuses an existing name just as well.
    if (::link(src.c_str(), dst.c_str()) != 0) {
      why = std::strerror(errno);
      return false;
    }
    ::unlink(src.c_str());
    return true;
  }
  if (errno != EXDEV) {
    why = std::strerror(errno);
    return false;
  }
  const std::string tmp =
      (fs::path(dst).parent_path() / (".dravo-upload-" + utils::GetRandomString(12))).string();
  {
    Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    struct stat st {};
    if (in.fd < 0 || out.fd < 0 || ::fstat(in.fd, &st) != 0 || !CopyRange(in.fd, out.fd, 0, st.st_size) ||
        ::fsync(out.fd) != 0) {
      why = std::strerror(errno);
      ::unlink(tmp.c_str());
      return false;
    }
  }
  if (::link(tmp.c_str(), dst.c_str()) != 0) {
    why = errno == EEXIST ? "exists" : std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  ::unlink(tmp.c_str());
  ::unlink(src.c_str());
  return true;
}

// Removes a staging folder; the caller holds its lock.
void RemoveLocked(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) DLOG_ERROR("remove staging folder " + dir + ": " + ec.message());
}

// The newest change time of the folder and its entries (not following links).
std::time_t NewestChange(const std::string& dir) {
  struct stat st {};
  std::time_t newest = ::lstat(dir.c_str(), &st) == 0 ? st.st_mtime : 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) newest = std::max(newest, st.st_mtime);
    }
    ::closedir(d);
  }
  return newest;
}

}  // namespace

std::string DriveOwner(const std::string& userid, const std::string& driveid) {
  return "u" + userid + "d" + driveid;
}

std::string LibraryOwner(const std::string& userid, const std::string& libid) { return "u" + userid + "l" + libid; }

std::string StagingDir(const std::string& tmppath, const std::string& owner, const std::string& parent,
                       const std::string& hash, const std::string& namehash) {
  if (!ValidOwner(owner) || hash.empty() || !ValidElement(parent) || !ValidElement(hash) || !ValidElement(namehash))
    throw UploadError("参数错误");
  return Join(tmppath, owner + "_" + parent + hash + namehash);
}

bool ValidChunkName(std::string_view name) {
  if (name.empty() || name.size() > 9) return false;
  if (name.size() > 1 && name[0] == '0') return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void EnsureStagingDir(const std::string& dir) {
  utils::Error err;
  if (utils::PathExists(dir, &err)) return;
  if (err) {
    DLOG_ERROR("staging folder " + dir + ": " + *err);
    throw UploadError("获取路径失败");
  }
  if (auto e = utils::MkdirWithCreatePath(dir)) {
    DLOG_ERROR("create staging folder " + dir + ": " + *e);
    throw UploadError("创建文件夹失败");
  }
}

std::int64_t SaveChunk(std::istream& body, const std::string& dir, const std::string& index, std::int64_t limit,
                       std::optional<std::int64_t> expected) {
  if (!ValidChunkName(index)) throw UploadError("参数错误");
  const std::int64_t idx = IndexOf(index);
  auto st = StateOf(dir);
  Manifest m;
  bool direct = false;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    m = ReadManifest(dir);
    if (idx == m.count && !st->writing) {
      st->writing = true;
      direct = true;
    }
  }

  if (direct) {
    // This chunk continues the assembly: it goes straight into it, behind what is there.
    struct Release {
      DirState& s;
      bool done = false;
      ~Release() {
        if (done) return;
        std::lock_guard<std::mutex> lock(s.mu);
        s.writing = false;
      }
    } release{*st};
    Fd out(::open(Join(dir, kAssembly).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (out.fd < 0) {
      DLOG_ERROR("open upload assembly " + dir + ": " + std::strerror(errno));
      throw UploadError("保存文件失败");
    }
    const std::int64_t n = Stream(body, out.fd, m.length, limit);
    if (expected && *expected != n) throw UploadError("文件错误");
    std::lock_guard<std::mutex> lock(st->mu);
    release.done = true;
    st->writing = false;
    const std::string marker = Join(dir, index);
    Fd mark(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (mark.fd < 0 || !WriteManifest(dir, {m.count + 1, m.length + n})) {
      DLOG_ERROR("record chunk " + marker + ": " + std::strerror(errno));
      throw UploadError("保存文件失败");
    }
    Advance(dir);
    return n;
  }

  // Out of order (or the assembly is busy): the chunk waits in its own file until its turn.
  const std::string tmp = Join(dir, ".recv-" + index + "-" + utils::GetRandomString(8));
  std::int64_t n = 0;
  {
    Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (out.fd < 0) {
      DLOG_ERROR("create chunk " + tmp + ": " + std::strerror(errno));
      throw UploadError("保存文件失败");
    }
    try {
      n = Stream(body, out.fd, 0, limit);
      if (expected && *expected != n) throw UploadError("文件错误");
    } catch (...) {
      ::unlink(tmp.c_str());
      throw;
    }
  }
  std::lock_guard<std::mutex> lock(st->mu);
  if (idx < ReadManifest(dir).count) {
    ::unlink(tmp.c_str());  // already assembled: the same bytes were sent again
    return n;
  }
  if (std::rename(tmp.c_str(), Join(dir, index).c_str()) != 0) {
    DLOG_ERROR("store chunk " + index + " in " + dir + ": " + std::strerror(errno));
    ::unlink(tmp.c_str());
    throw UploadError("保存文件失败");
  }
  if (!st->writing) Advance(dir);
  return n;
}

std::vector<std::string> ListChunks(const std::string& dir, const char* read_failure) {
  std::vector<std::string> names;
  if (!ChunkNames(dir, names)) {
    if (errno == ENOENT) return names;
    DLOG_ERROR("list staging folder " + dir + ": " + std::strerror(errno));
    throw UploadError(read_failure);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Merged MergeChunks(const std::string& dir, std::int64_t declared_size, const std::string& declared_hash,
                   const std::string& final_path) {
  utils::Error err;
  if (!utils::PathExists(dir, &err)) {
    if (err) {
      DLOG_ERROR("staging folder " + dir + ": " + *err);
      throw UploadError("获取路径失败");
    }
    throw UploadError("文件夹不存在");
  }
  auto st = StateOf(dir);
  std::lock_guard<std::mutex> lock(st->mu);
  if (st->writing) throw UploadError("分片不完整");
  Advance(dir);
  const Manifest m = ReadManifest(dir);
  std::vector<std::string> names;
  if (!ChunkNames(dir, names)) throw UploadError("合并文件读取失败");
  for (const auto& n : names)
    if (IndexOf(n) >= m.count) throw UploadError("分片不完整");
  if (m.count == 0 && declared_size != 0) throw UploadError("分片不完整");
  // Every chunk is in and the sizes still disagree, or the content is not what was announced:
  // the assembly cannot be repaired chunk by chunk, so the upload starts afresh.
  if (m.length != declared_size) {
    RemoveLocked(dir);
    throw UploadError("文件大小不一致");
  }
  const std::string assembly = Join(dir, kAssembly);
  {
    Fd f(::open(assembly.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (f.fd < 0 || ::ftruncate(f.fd, m.length) != 0) {
      DLOG_ERROR("upload assembly " + assembly + ": " + std::strerror(errno));
      throw UploadError("文件打开错误");
    }
  }
  Merged out;
  out.size = m.length;
  out.sha1 = util::GetSha1(assembly, &err);
  if (err) {
    DLOG_ERROR("hash " + assembly + ": " + *err);
    throw UploadError("文件打开错误");
  }
  if (!declared_hash.empty() && out.sha1 != declared_hash) {
    RemoveLocked(dir);
    throw UploadError("文件校验失败");
  }
  std::string why;
  if (!PlaceNoReplace(assembly, final_path, why)) {
    DLOG_ERROR("move upload to " + final_path + ": " + why);
    throw UploadError("创建文件失败");
  }
  return out;
}

bool UnmergeChunks(const std::string& dir, const std::string& final_path) {
  auto st = StateOf(dir);
  std::lock_guard<std::mutex> lock(st->mu);
  std::string why;
  if (PlaceNoReplace(final_path, Join(dir, kAssembly), why)) return true;
  DLOG_ERROR("move upload back from " + final_path + ": " + why);
  return false;
}

void RemoveStaging(const std::string& dir) {
  auto st = StateOf(dir);
  std::lock_guard<std::mutex> lock(st->mu);
  RemoveLocked(dir);
}

int SweepStaging(const std::string& tmppath, std::chrono::seconds max_age, std::time_t now) {
  std::vector<std::string> candidates;
  DIR* d = ::opendir(tmppath.c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    size_t us = name.find('_');
    if (us == std::string::npos || !ValidOwner(std::string_view(name).substr(0, us))) continue;
    struct stat st {};
    if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    candidates.push_back(Join(tmppath, name));
  }
  ::closedir(d);
  int removed = 0;
  for (const auto& dir : candidates) {
    if (now - NewestChange(dir) <= max_age.count()) continue;
    auto st = StateOf(dir);
    std::lock_guard<std::mutex> lock(st->mu);
    if (st->writing || now - NewestChange(dir) <= max_age.count()) continue;
    RemoveLocked(dir);
    ++removed;
  }
  return removed;
}

void StartStagingSweeper(std::string (*tmppath)(), std::chrono::seconds interval) {
  static std::once_flag once;
  std::call_once(once, [tmppath, interval] {
    std::thread([tmppath, interval] {
      while (true) {
        try {
          int n = SweepStaging(tmppath(), std::chrono::seconds(kUploadLifetimeSeconds), std::time(nullptr));
          if (n > 0) DLOG_INFO("removed " + std::to_string(n) + " abandoned upload staging folders");
        } catch (const std::exception& e) {
          DLOG_ERROR(std::string("staging sweep: ") + e.what());
        }
        std::this_thread::sleep_for(interval);
      }
    }).detach();
  });
}

}  // namespace dravo::controller::apis::upload
