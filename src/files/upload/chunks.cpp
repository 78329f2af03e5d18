#include "files/upload/chunks.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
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
#include <string_view>

#include "files/upload/common.h"
#include "log/logger.h"
#include "tasks/tasks.h"
#include "utils/samples.h"
#include "utils/error.h"
#include "utils/unique_fd.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::files::upload {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAssembly = ".assembly";
constexpr const char* kManifest = ".manifest";
// The bytes of the assembly that its content hash samples, kept aside as they are written (see
// utils::ForSampledBytes), so that the hash of a large upload does not read it again. Made with
// the staging folder; a folder without it (older) is hashed by reading the assembly.
constexpr const char* kSamples = ".samples";
// The content hash's state after the assembly's first block (utils::Sha1HeadState), taken once the
// block is assembled, while its bytes are fresh: the completion of a large upload then reads
// neither that block nor anything but the last one, whatever the file's size. Every write into
// the first block drops it first; a folder without it is hashed by reading the block.
constexpr const char* kHead = ".head";
constexpr size_t kBuffer = 1 << 20;

// Per staging folder: one lock for everything that changes the folder, whether a chunk is being
// written straight behind the assembled part, and how many are being written into their slots.
struct DirState {
  std::mutex mu;
  bool direct = false;
  int placing = 0;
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

// What the assembly file holds. Chunks 0..count-1 are assembled: `length` bytes from the start.
// Once chunk 0 is in, its size is the slot size; while every assembled chunk has that size
// (`uniform`, as with a browser's chunks), a chunk arriving ahead of its turn is written straight
// into its slot (index × slot) and listed in `placed`; its turn then costs nothing. The first
// chunk of another size ends the slots: placed chunks are forgotten (their offsets assumed the
// slot size) and are sent again by the client, and later chunks wait in files of their own.
// The assembled chunks of another size than the slot are listed in `odd`, so that every chunk's
// place in the assembly is known when a copy sent again replaces it (`sized`: false only for a
// manifest written before `odd` was kept, whose chunks of another size are not known).
struct Manifest {
  std::int64_t count = 0;
  std::int64_t length = 0;
  std::int64_t slot = 0;
  bool uniform = true;
  bool sized = true;
  std::map<std::int64_t, std::int64_t> placed;  // index -> size
  std::map<std::int64_t, std::int64_t> odd;     // assembled index -> size, where it is not `slot`

  bool Slots() const { return slot > 0 && uniform; }
  // Records that chunk `count` of `size` bytes is assembled.
  void Assembled(std::int64_t size) {
    if (count == 0) {
      slot = size;
    } else if (size != slot) {
      uniform = false;
      placed.clear();
      odd[count] = size;
    }
    ++count;
    length += size;
  }
  // The size of the assembled chunk `i` and where it begins in the assembly (needs `sized`).
  std::int64_t SizeOf(std::int64_t i) const {
    auto it = odd.find(i);
    return it == odd.end() ? slot : it->second;
  }
  std::int64_t OffsetOf(std::int64_t i) const {
    std::int64_t at = i * slot;
    for (auto it = odd.begin(); it != odd.end() && it->first < i; ++it) at += it->second - slot;
    return at;
  }
  // The bytes of the assembly that the manifest names.
  std::int64_t Extent() const {
    std::int64_t end = length;
    for (const auto& [k, n] : placed) end = std::max(end, k * slot + n);
    return end;
  }
};

std::string Join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

// The manifest of `dir`. One that names bytes the assembly does not hold (the assembly went with
// a completion whose row was never written, or was lost) is void: the folder starts afresh, and
// the chunk list shows the client what to send again.
Manifest ReadManifest(const std::string& dir) {
  Manifest m;
  FILE* f = std::fopen(Join(dir, kManifest).c_str(), "r");
  if (!f) return m;
  char line[128];
  long long c = 0, l = 0, slot = 0;
  int uniform = 1, sized = 0;
  const int fields = std::fgets(line, sizeof line, f)
                         ? std::sscanf(line, "%lld %lld %lld %d %d", &c, &l, &slot, &uniform, &sized)
                         : 0;
  if (fields >= 4 && c >= 0 && l >= 0 && slot >= 0) {
    m.count = c;
    m.length = l;
    m.slot = slot;
    m.uniform = uniform != 0;
    m.sized = m.uniform || (fields == 5 && sized != 0);
    while (std::fgets(line, sizeof line, f)) {
      long long k = 0, n = 0;
      if (std::sscanf(line, "o %lld %lld", &k, &n) == 2) {
        if (k > 0 && k < m.count && n >= 0) m.odd[k] = n;
      } else if (std::sscanf(line, "%lld %lld", &k, &n) == 2) {
        if (k > m.count && n >= 0) m.placed[k] = n;
      }
    }
  }
  std::fclose(f);
  struct stat sb {};
  const std::int64_t held = ::stat(Join(dir, kAssembly).c_str(), &sb) == 0 ? sb.st_size : 0;
  if (held < m.Extent()) {
    if (m.Extent() > 0) DLOG_WARNING("upload assembly " + dir + " lacks bytes its manifest names: starting afresh");
    return Manifest();
  }
  return m;
}

// Replaces the manifest atomically, so a crash leaves the old or the new one. Data is written
// before the manifest names it, so a chunk is listed only once its bytes are in place.
bool WriteManifest(const std::string& dir, const Manifest& m) {
  const std::string tmp = Join(dir, std::string(kManifest) + ".new");
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return false;
  bool ok = std::fprintf(f, "%lld %lld %lld %d %d\n", static_cast<long long>(m.count),
                         static_cast<long long>(m.length), static_cast<long long>(m.slot), m.uniform ? 1 : 0,
                         m.sized ? 1 : 0) > 0;
  for (const auto& [k, n] : m.placed)
    ok = ok && std::fprintf(f, "%lld %lld\n", static_cast<long long>(k), static_cast<long long>(n)) > 0;
  for (const auto& [k, n] : m.odd)
    ok = ok && std::fprintf(f, "o %lld %lld\n", static_cast<long long>(k), static_cast<long long>(n)) > 0;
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

// Copies `length` bytes of `in` from `in_off` to `out` at `offset`, in the kernel when it can.
bool CopyRange(int in, int out, off_t offset, std::int64_t length, off_t in_off = 0) {
  off_t out_off = offset;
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

// The whole of `in` (`length` bytes) into the empty file `out`: shared with it where the file
// system shares content between files (a reflink: no byte is copied, and either file can later
// change without the other), else copied in the kernel.
bool CloneOrCopy(int in, int out, std::int64_t length) {
  if (::ioctl(out, FICLONE, in) == 0) return true;
  return CopyRange(in, out, 0, length);
}

// Keeps the sampled bytes among `n` bytes of `data` written at `offset` of the assembly.
bool KeepSamples(int kept, const char* data, std::int64_t n, std::int64_t offset) {
  if (kept < 0) return true;
  bool ok = true;
  utils::ForSampledBytes(offset, n, [&](std::int64_t slot, std::int64_t at) {
    ok = ok && WriteAll(kept, data + (at - offset), 1, static_cast<off_t>(slot));
  });
  return ok;
}

// The same for `n` bytes copied from `in` at `in_off` to `offset` of the assembly.
bool KeepSamplesOf(int kept, int in, std::int64_t in_off, std::int64_t n, std::int64_t offset) {
  if (kept < 0) return true;
  bool ok = true;
  utils::ForSampledBytes(offset, n, [&](std::int64_t slot, std::int64_t at) {
    char b = 0;
    ok = ok && ::pread(in, &b, 1, static_cast<off_t>(in_off + (at - offset))) == 1 &&
         WriteAll(kept, &b, 1, static_cast<off_t>(slot));
  });
  return ok;
}

// Drops the kept head state before bytes of the first block are written; the caller holds the
// folder's lock.
void DropHead(const std::string& dir, std::int64_t write_offset) {
  if (write_offset < utils::kHashBlock) ::unlink(Join(dir, kHead).c_str());
}

// Keeps the head state once the first block is assembled (and no write into it is under way:
// the caller holds the folder's lock). A failure only costs the completion a read of the block.
void KeepHead(const std::string& dir, std::int64_t assembled) {
  const std::string head = Join(dir, kHead);
  if (assembled < utils::kHashBlock || ::access(head.c_str(), F_OK) == 0) return;
  utils::UniqueFd in(::open(Join(dir, kAssembly).c_str(), O_RDONLY | O_CLOEXEC));
  utils::Error err;
  const std::string state = in ? utils::Sha1HeadState(in.get(), &err) : "";
  const std::string tmp = head + ".new";
  FILE* f = state.empty() ? nullptr : std::fopen(tmp.c_str(), "wb");
  const bool ok = f && std::fwrite(state.data(), 1, state.size(), f) == state.size();
  if (f && std::fclose(f) == 0 && ok && std::rename(tmp.c_str(), head.c_str()) == 0) return;
  ::unlink(tmp.c_str());
  DLOG_WARNING("upload head state " + dir + ": " + (err ? *err : std::string(std::strerror(errno))));
}

// The kept head state of the staging folder; "" when there is none.
std::string ReadHead(const std::string& dir) {
  std::string out;
  FILE* f = std::fopen(Join(dir, kHead).c_str(), "rb");
  if (!f) return out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out.size() < 4096) out.append(buf, n);
  std::fclose(f);
  return out;
}

// The kept samples of the staging folder, open for writing; -1 for an older folder without them.
int OpenSamples(const std::string& dir) { return ::open(Join(dir, kSamples).c_str(), O_WRONLY | O_CLOEXEC); }

// Where a chunk body goes while it is read: into `fd` from `offset` (nowhere when fd < 0), at
// most `cap` bytes there; a body longer than `cap` moves, with what it wrote so far, into the file
// `spill` and goes on there.
// A write refused for want of space: the upload's failure is the disk's, told as such (507
// "存储空间不足") and logged with the file.
class NoSpaceLeft : public UploadError, public utils::NoSpace {
 public:
  using UploadError::UploadError;
};

// The failure of a write to `path`, by the errno it left.
[[noreturn]] void WriteFailed(const std::string& path) {
  const int err = errno;
  if (err == ENOSPC || err == EDQUOT) throw NoSpaceLeft("存储空间不足: " + path + ": " + std::strerror(err));
  DLOG_ERROR("write " + path + ": " + std::strerror(err));
  throw UploadError("保存文件失败");
}

struct Target {
  std::string path;  // the file `fd` writes, for the log
  int fd = -1;
  int kept = -1;  // the assembly's kept samples when `fd` is the assembly
  off_t offset = 0;
  std::int64_t cap = INT64_MAX;
  std::string spill;
};

struct Received {
  std::int64_t size = 0;
  bool spilled = false;
};

// Streams `body` to `t`. UploadError "文件错误" when the body cannot be read or holds more than
// `limit` bytes, "保存文件失败" when a write fails. A spill file is removed on failure.
Received Stream(std::istream& body, const Target& t, std::int64_t limit) {
  std::vector<char> buf(kBuffer);
  Received r;
  int fd = t.fd;
  off_t base = t.offset;
  std::unique_ptr<utils::UniqueFd> spill;
  auto fail = [&](const char* msg) {
    const int err = errno;
    if (spill) ::unlink(t.spill.c_str());
    if (std::string_view(msg) == "保存文件失败") {
      errno = err;
      WriteFailed(spill ? t.spill : t.path);
    }
    throw UploadError(msg);
  };
  while (true) {
    body.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize n = body.gcount();
    const char* data = buf.data();
    if (r.size + n > limit) fail("文件错误");
    if (!spill && fd >= 0 && r.size + n > t.cap) {
      const std::int64_t fits = t.cap - r.size;
      if (!WriteAll(fd, data, static_cast<size_t>(fits), base + r.size) ||
          !KeepSamples(t.kept, data, fits, base + r.size))
        fail("保存文件失败");
      spill = std::make_unique<utils::UniqueFd>(
          ::open(t.spill.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      if (spill->get() < 0 || !CopyRange(fd, spill->get(), 0, t.cap, base)) fail("保存文件失败");
      r.spilled = true;
      r.size += fits;
      data += fits;
      n -= fits;
      fd = spill->get();
      base = 0;  // the spill file holds the body from its first byte
    }
    if (n > 0 && fd >= 0) {
      if (!WriteAll(fd, data, static_cast<size_t>(n), base + r.size)) fail("保存文件失败");
      if (!spill && !KeepSamples(t.kept, data, n, base + r.size)) fail("保存文件失败");
    }
    r.size += n;
    if (body.bad()) fail("文件错误");
    if (body.eof()) break;
    if (!body) fail("文件错误");
  }
  return r;
}

// Assembles the chunks that continue the assembled part, in order: a chunk in its slot costs
// nothing, a chunk in a file of its own is copied behind the part and its file removed. The
// caller holds the folder's lock and nothing is being written behind the assembled part.
void Advance(const std::string& dir, const DirState& st, Manifest& m) {
  utils::UniqueFd assembly;
  utils::UniqueFd kept;
  std::vector<std::string> done;
  const Manifest before = m;
  while (true) {
    if (auto it = m.placed.find(m.count); it != m.placed.end()) {
      const std::int64_t size = it->second;
      m.placed.erase(it);
      done.push_back(Join(dir, std::to_string(m.count)));  // a copy sent again, if any
      m.Assembled(size);
      continue;
    }
    const std::string chunk = Join(dir, std::to_string(m.count));
    utils::UniqueFd in(::open(chunk.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) break;
    struct stat sb {};
    if (::fstat(in.get(), &sb) != 0) break;
    // A chunk off the slot size ends the slots; it waits while chunks are still being written
    // into slots that it would overlap.
    const bool off_slot = m.count > 0 && sb.st_size != m.slot;
    if ((off_slot || !m.uniform) && st.placing > 0) break;
    DropHead(dir, m.length);
    if (!assembly) {
      assembly.reset(::open(Join(dir, kAssembly).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      if (!assembly) {
        DLOG_ERROR("upload assembly " + dir + ": " + std::strerror(errno));
        break;
      }
      kept.reset(OpenSamples(dir));
    }
    if (!CopyRange(in.get(), assembly.get(), m.length, sb.st_size) ||
        !KeepSamplesOf(kept.get(), in.get(), 0, sb.st_size, m.length)) {
      DLOG_ERROR("upload assembly " + chunk + ": " + std::strerror(errno));
      break;
    }
    m.Assembled(sb.st_size);
    done.push_back(chunk);
  }
  if (m.count == before.count && m.placed.size() == before.placed.size()) return;
  if (!WriteManifest(dir, m)) {
    DLOG_ERROR("upload manifest " + dir + ": " + std::strerror(errno));
    m = before;
    return;
  }
  for (const auto& c : done) ::unlink(c.c_str());
}

// Copies `size` bytes of the assembly from `offset` into the file `name` of `dir`, replacing one of
// that name: a chunk taken out of the assembly again.
bool Extract(const std::string& dir, int assembly, std::int64_t offset, std::int64_t size, const std::string& name) {
  const std::string tmp = Join(dir, ".recv-" + name + "-" + utils::GetRandomString(8));
  utils::UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!out || !CopyRange(assembly, out.get(), 0, size, static_cast<off_t>(offset)) ||
      std::rename(tmp.c_str(), Join(dir, name).c_str()) != 0) {
    DLOG_ERROR("upload assembly " + dir + ": take out chunk " + name + ": " + std::strerror(errno));
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Gives the assembly back up from chunk `idx` on, so that another copy of that chunk can take its
// place: the assembled chunks after it and the chunks in their slots go back into files of their
// own (they take their turn again), and the assembly ends where chunk `idx` began. The caller
// holds the folder's lock and nothing is being written into the assembly. False, with the
// folder as it was, when a chunk cannot be taken out.
bool Rewind(const std::string& dir, Manifest& m, std::int64_t idx) {
  if (m.sized) {
    utils::UniqueFd assembly(::open(Join(dir, kAssembly).c_str(), O_RDONLY | O_CLOEXEC));
    if (!assembly) return false;
    for (std::int64_t k = idx + 1; k < m.count; ++k)
      if (!Extract(dir, assembly.get(), m.OffsetOf(k), m.SizeOf(k), std::to_string(k))) return false;
    for (const auto& [k, n] : m.placed)
      if (!Extract(dir, assembly.get(), k * m.slot, n, std::to_string(k))) return false;
  } else {
    // An older manifest does not tell where its chunks lie: they are all sent again.
    idx = 0;
  }
  Manifest r;
  if (idx > 0) {
    r.count = idx;
    r.length = m.OffsetOf(idx);
    r.slot = m.slot;
    for (const auto& [k, n] : m.odd)
      if (k < idx) r.odd[k] = n;
    r.uniform = r.odd.empty();
  }
  if (!WriteManifest(dir, r)) {
    DLOG_ERROR("upload manifest " + dir + ": " + std::strerror(errno));
    return false;
  }
  m = r;
  return true;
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
bool PlaceNoReplace(const std::string& src, const std::string& dst, std::string& why);

// Moves `src` over the file at `dst` (or to `dst` when nothing is there) in one rename, so `dst`
// holds the old content or the new one, never a part. Across file systems the file is copied
// beside `dst` under a hidden name first.
bool PlaceOver(const std::string& src, const std::string& dst, std::string& why) {
  if (::rename(src.c_str(), dst.c_str()) == 0) return true;
  if (errno != EXDEV) {
    why = std::strerror(errno);
    return false;
  }
  const std::string tmp =
      (fs::path(dst).parent_path() / (".dravo-upload-" + utils::GetRandomString(12))).string();
  if (!PlaceNoReplace(src, tmp, why)) return false;
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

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
    utils::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    utils::UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    struct stat st {};
    if (!in || !out || ::fstat(in.get(), &st) != 0 ||
        !CopyRange(in.get(), out.get(), 0, st.st_size) || ::fsync(out.get()) != 0) {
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
  if (!ValidOwner(owner) || hash.empty() || !ValidStagingParts(parent, hash, namehash)) throw UploadError("参数错误");
  return Join(tmppath, owner + "_" + parent + hash + namehash);
}

bool ValidStagingParts(const std::string& parent, const std::string& hash, const std::string& namehash) {
  return ValidElement(parent) && ValidElement(hash) && ValidElement(namehash);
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
  utils::UniqueFd kept(::open(Join(dir, kSamples).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!kept) {
    DLOG_ERROR("create " + Join(dir, kSamples) + ": " + std::strerror(errno));
    throw UploadError("创建文件夹失败");
  }
}

std::int64_t SaveChunk(std::istream& body, const std::string& dir, const std::string& index, std::int64_t limit,
                       std::optional<std::int64_t> expected) {
  if (!ValidChunkName(index)) throw UploadError("参数错误");
  const std::int64_t idx = IndexOf(index);
  auto st = StateOf(dir);
  // Behind the assembled part; into its slot; or in a file of its own (waiting for its turn, or
  // a copy of an assembled chunk that replaces it once received).
  enum class Mode { Direct, Slot, Wait } mode;
  Target target;
  const std::string own = Join(dir, ".recv-" + index + "-" + utils::GetRandomString(8));
  target.spill = own;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    Manifest m = ReadManifest(dir);
    if (idx == m.count && !st->direct && !(st->placing > 0 && !m.uniform)) {
      mode = Mode::Direct;
      st->direct = true;
      target.offset = m.length;
      if (m.Slots()) target.cap = m.slot;
      DropHead(dir, target.offset);
    } else if (m.Slots() && idx > m.count) {
      mode = Mode::Slot;
      target.offset = idx * m.slot;
      target.cap = m.slot;
      DropHead(dir, target.offset);
      // Sent again: no longer listed while its slot is rewritten.
      if (m.placed.erase(idx) && !WriteManifest(dir, m)) throw UploadError("保存文件失败");
      ++st->placing;
    } else {
      mode = Mode::Wait;
    }
  }
  // Gives the folder back whatever happens to the body.
  struct Release {
    DirState& s;
    Mode mode;
    bool held = true;
    void Now() {
      if (!held) return;
      held = false;
      if (mode == Mode::Direct) s.direct = false;
      if (mode == Mode::Slot) --s.placing;
    }
    ~Release() {
      if (!held) return;
      std::lock_guard<std::mutex> lock(s.mu);
      Now();
    }
  } release{*st, mode};

  Received r;
  if (mode == Mode::Wait) {
    utils::UniqueFd out(::open(own.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!out) WriteFailed(own);
    target.path = own;
    target.fd = out.get();
    target.spill.clear();
    try {
      r = Stream(body, target, limit);
    } catch (...) {
      ::unlink(own.c_str());
      throw;
    }
    r.spilled = true;  // the body is in its own file
  } else {
    utils::UniqueFd out(::open(Join(dir, kAssembly).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!out) WriteFailed(Join(dir, kAssembly));
    utils::UniqueFd kept(OpenSamples(dir));
    target.path = Join(dir, kAssembly);
    target.fd = out.get();
    target.kept = kept.get();
    r = Stream(body, target, limit);
  }
  if (expected && *expected != r.size) {
    if (r.spilled) ::unlink(own.c_str());
    throw UploadError("文件错误");
  }
  std::lock_guard<std::mutex> lock(st->mu);
  release.Now();
  Manifest m = ReadManifest(dir);
  if (r.spilled) {
    // In a file of its own (waiting, or longer than a slot): it takes its turn from there. A copy
    // sent again replaces the one received before: in place when it is as long, else the
    // assembly gives back everything from that chunk on.
    if (idx < m.count) {
      if (m.sized && m.SizeOf(idx) == r.size) {
        utils::UniqueFd in(::open(own.c_str(), O_RDONLY | O_CLOEXEC));
        utils::UniqueFd out(::open(Join(dir, kAssembly).c_str(), O_WRONLY | O_CLOEXEC));
        utils::UniqueFd kept(OpenSamples(dir));
        const std::int64_t at = m.OffsetOf(idx);
        DropHead(dir, at);
        const bool ok = in && out && CopyRange(in.get(), out.get(), static_cast<off_t>(at), r.size) &&
                        KeepSamplesOf(kept.get(), in.get(), 0, r.size, at);
        ::unlink(own.c_str());
        if (!ok) {
          // Part of the chunk may be in: unless chunks are still arriving behind it, it is no
          // longer listed, and is sent again.
          DLOG_ERROR("replace chunk " + index + " in " + dir + ": " + std::strerror(errno));
          if (!st->direct && st->placing == 0) Rewind(dir, m, idx);
          throw UploadError("保存文件失败");
        }
        return r.size;
      }
      // Chunks being written behind the assembled part or into their slots would land in the
      // wrong place: the client sends this one again.
      if (st->direct || st->placing > 0 || !Rewind(dir, m, idx)) {
        ::unlink(own.c_str());
        throw UploadError("保存文件失败");
      }
    } else if (m.placed.erase(idx) > 0 && !WriteManifest(dir, m)) {
      ::unlink(own.c_str());
      throw UploadError("保存文件失败");
    }
    if (std::rename(own.c_str(), Join(dir, index).c_str()) != 0) {
      DLOG_ERROR("store chunk " + index + " in " + dir + ": " + std::strerror(errno));
      ::unlink(own.c_str());
      throw UploadError("保存文件失败");
    }
  } else if (mode == Mode::Direct) {
    m.Assembled(r.size);
    if (!WriteManifest(dir, m)) {
      DLOG_ERROR("record chunk " + index + " in " + dir + ": " + std::strerror(errno));
      throw UploadError("保存文件失败");
    }
    // A copy of this chunk sent again while this one was written went to wait in a file of its
    // own; it is assembled now, so that copy goes.
    ::unlink(Join(dir, index).c_str());
  } else {
    if (idx < m.count) return r.size;
    // The slots ended while this chunk was written: where its bytes lie means nothing now.
    if (!m.Slots() || m.slot != target.cap) throw UploadError("保存文件失败");
    m.placed[idx] = r.size;
    if (!WriteManifest(dir, m)) {
      DLOG_ERROR("record chunk " + index + " in " + dir + ": " + std::strerror(errno));
      throw UploadError("保存文件失败");
    }
  }
  if (!st->direct) Advance(dir, *st, m);
  KeepHead(dir, m.length);
  return r.size;
}

std::int64_t StagedBytes(const std::string& dir) {
  std::error_code ec;
  std::int64_t total = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    if (ec || !fs::is_regular_file(st)) continue;
    const auto size = it->file_size(ec);
    if (!ec) total += static_cast<std::int64_t>(size);
  }
  return total;
}

std::vector<std::string> ListChunks(const std::string& dir, const char* read_failure) {
  auto st = StateOf(dir);
  std::lock_guard<std::mutex> lock(st->mu);
  std::vector<std::string> names;
  if (!ChunkNames(dir, names)) {
    if (errno == ENOENT) return names;
    DLOG_ERROR("list staging folder " + dir + ": " + std::strerror(errno));
    throw UploadError(read_failure);
  }
  const Manifest m = ReadManifest(dir);
  for (std::int64_t i = 0; i < m.count; ++i) names.push_back(std::to_string(i));
  for (const auto& [k, n] : m.placed) names.push_back(std::to_string(k));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Merged MergeChunks(const std::string& dir, std::int64_t declared_size, const std::string& declared_hash,
                   const std::string& final_path, bool replace) {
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
  if (st->direct || st->placing > 0) throw UploadError("分片不完整");
  Manifest m = ReadManifest(dir);
  Advance(dir, *st, m);
  std::vector<std::string> waiting;
  if (!ChunkNames(dir, waiting)) throw UploadError("合并文件读取失败");
  // Waiting copies of chunks already assembled are leftovers of a chunk sent twice at once.
  std::erase_if(waiting, [&](const std::string& name) {
    if (IndexOf(name) >= m.count) return false;
    ::unlink(Join(dir, name).c_str());
    return true;
  });
  if (!waiting.empty() || !m.placed.empty()) throw UploadError("分片不完整");
  if (m.count == 0 && declared_size != 0) throw UploadError("分片不完整");
  // Every chunk is in and the sizes still disagree, or the content is not what was announced:
  // the folder stays, so that chunks sent again (each replacing its first copy) can mend it.
  if (m.length != declared_size) throw UploadError("文件大小不一致");
  const std::string assembly = Join(dir, kAssembly);
  {
    utils::UniqueFd f(::open(assembly.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!f || ::ftruncate(f.get(), m.length) != 0) {
      DLOG_ERROR("upload assembly " + assembly + ": " + std::strerror(errno));
      throw UploadError("文件打开错误");
    }
  }
  Merged out;
  out.size = m.length;
  {
    utils::UniqueFd kept(::open(Join(dir, kSamples).c_str(), O_RDONLY | O_CLOEXEC));
    out.sha1 = kept ? utils::GetSha1Kept(assembly, kept.get(), ReadHead(dir), &err) : utils::GetSha1(assembly, &err);
  }
  if (err) {
    DLOG_ERROR("hash " + assembly + ": " + *err);
    throw UploadError("文件打开错误");
  }
  if (!declared_hash.empty() && out.sha1 != declared_hash) throw UploadError("文件校验失败");
  std::string why;
  if (!(replace ? PlaceOver(assembly, final_path, why) : PlaceNoReplace(assembly, final_path, why))) {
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

bool CopyFileNoReplace(const std::string& src, const std::string& dst, bool replace) {
  if (!replace) {
    // A nameless file in the target folder, named only once it holds every byte: one change of
    // the folder instead of three. File systems without such files take the hidden name below.
    utils::UniqueFd out(::open(fs::path(dst).parent_path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
    if (out) {
      utils::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
      struct stat sb {};
      if (!in || ::fstat(in.get(), &sb) != 0 || !CloneOrCopy(in.get(), out.get(), sb.st_size)) {
        DLOG_ERROR("copy " + src + " to " + dst + ": " + std::strerror(errno));
        return false;
      }
      const std::string self = "/proc/self/fd/" + std::to_string(out.get());
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, dst.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
      if (errno == EEXIST) {
        DLOG_ERROR("copy " + src + " to " + dst + ": " + std::strerror(errno));
        return false;
      }
      // No /proc here: the hidden name below.
    }
  }
  const std::string tmp = (fs::path(dst).parent_path() / (".dravo-copy-" + utils::GetRandomString(12))).string();
  {
    utils::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    utils::UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    struct stat sb {};
    if (!in || !out || ::fstat(in.get(), &sb) != 0 || !CloneOrCopy(in.get(), out.get(), sb.st_size)) {
      DLOG_ERROR("copy " + src + " to " + dst + ": " + std::strerror(errno));
      ::unlink(tmp.c_str());
      return false;
    }
  }
  if (replace) {
    if (::rename(tmp.c_str(), dst.c_str()) == 0) return true;
  } else if (::link(tmp.c_str(), dst.c_str()) == 0) {
    ::unlink(tmp.c_str());
    return true;
  }
  DLOG_ERROR("copy " + src + " to " + dst + ": " + std::strerror(errno));
  ::unlink(tmp.c_str());
  return false;
}

void RemoveStaging(const std::string& dir) {
  auto st = StateOf(dir);
  std::lock_guard<std::mutex> lock(st->mu);
  RemoveLocked(dir);
}

void RetireStaging(const std::string& dir) {
  std::string aside = dir + "~" + utils::GetRandomString(8);
  {
    auto st = StateOf(dir);
    std::lock_guard<std::mutex> lock(st->mu);
    if (::rename(dir.c_str(), aside.c_str()) != 0) {
      DLOG_ERROR("retire staging folder " + dir + ": " + std::strerror(errno));
      aside = dir;
    }
  }
  // A removal refused here is left to the staging sweep.
  tasks::Background().Submit("staging removal", [aside](const tasks::StopToken&) { RemoveStaging(aside); });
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
    if (st->direct || st->placing > 0 || now - NewestChange(dir) <= max_age.count()) continue;
    RemoveLocked(dir);
    ++removed;
  }
  return removed;
}

void StartStagingSweeper(std::string (*tmppath)(), std::chrono::seconds interval) {
  static std::once_flag once;
  std::call_once(once, [tmppath, interval] {
    // A service of the task pool: it pauses on the pool's stop flag, so a stop ends it at once.
    tasks::Background().Spawn("staging sweep", [tmppath, interval](const tasks::StopToken& stop) {
      while (!stop.stopping()) {
        try {
          int n = SweepStaging(tmppath(), std::chrono::seconds(kUploadLifetimeSeconds), std::time(nullptr));
          if (n > 0) DLOG_INFO("removed " + std::to_string(n) + " abandoned upload staging folders");
        } catch (const std::exception& e) {
          DLOG_ERROR(std::string("staging sweep: ") + e.what());
        }
        stop.WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(interval));
      }
    });
  });
}

}  // namespace dravo::files::upload
