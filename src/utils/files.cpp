#include "utils/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "utils/paths.h"

namespace dravo::controller::util {
namespace {

namespace fs = std::filesystem;

std::string Errno(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Creates `dir` and its missing parents with `mode`; the failure of the first level that could
// not be made.
utils::Error MakeDirs(const std::string& dir, mode_t mode) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return std::nullopt;
  fs::path p(dir);
  fs::path acc;
  for (const auto& part : p) {
    acc /= part;
    if (acc == acc.root_path() || part.empty()) continue;
    if (::mkdir(acc.c_str(), mode) != 0 && errno != EEXIST) return Errno("mkdir", acc.string());
  }
  if (!fs::is_directory(dir, ec)) return "mkdir " + dir + ": not a directory";
  return std::nullopt;
}

// The entry name as a relative path under the destination, or an error when it would escape.
utils::Error SafeEntryPath(const std::string& name, std::string& rel) {
  if (name.empty()) return std::string("zip entry with an empty name");
  if (name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) {
    return "zip entry name not allowed: " + name;
  }
  if (name.front() == '/') return "zip entry with an absolute name: " + name;
  auto clean = CleanRelative(name);
  if (!clean) return "zip entry outside the destination: " + name;
  rel = *clean;
  return std::nullopt;
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

namespace {

// One entry as the check found it.
struct PlannedEntry {
  zip_uint64_t index = 0;
  std::string name;
  std::string rel;
  mode_t mode = 0;
  bool is_dir = false;
  zip_uint64_t size = 0;
};

// Checks every entry of the archive against the escape rules and the limits; the entries to
// write, or the first refusal.
utils::Error PlanUnzip(zip_t* za, const UnzipLimits& limits, std::vector<PlannedEntry>& plan) {
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return std::string("zip entries: ") + zip_strerror(za);
  if (static_cast<uint64_t>(count) > limits.max_entries) {
    return "zip archive holds " + std::to_string(count) + " entries, more than the limit of " +
           std::to_string(limits.max_entries);
  }
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    PlannedEntry e;
    e.index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za, e.index, ZIP_FL_ENC_GUESS);
    if (raw == nullptr) return std::string("zip entry ") + std::to_string(i) + ": " + zip_strerror(za);
    e.name = raw;
    if (auto err = SafeEntryPath(e.name, e.rel)) return err;
    zip_uint8_t opsys = 0;
    zip_uint32_t attrs = 0;
    if (zip_file_get_external_attributes(za, e.index, 0, &opsys, &attrs) == 0 && opsys == ZIP_OPSYS_UNIX) {
      e.mode = static_cast<mode_t>(attrs >> 16);
    }
    if (S_ISLNK(e.mode)) return "zip entry is a symbolic link: " + e.name;
    e.is_dir = e.name.back() == '/' || S_ISDIR(e.mode);
    if (!e.is_dir) {
      if (e.rel.empty()) return "zip entry without a file name: " + e.name;
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_stat_index(za, e.index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
        return "zip entry " + e.name + " without a size: " + zip_strerror(za);
      }
      e.size = st.size;
      if (e.size > limits.max_bytes - total) {
        return "zip archive unpacks to more than " + std::to_string(limits.max_bytes) + " bytes";
      }
      total += e.size;
    }
    plan.push_back(std::move(e));
  }
  return std::nullopt;
}

}  // namespace

utils::Error Unzip(const std::string& archive, const std::string& dest, const UnzipLimits& limits) {
  int zerr = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(archive.c_str(), ZIP_RDONLY, &zerr));
  if (!za) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string msg = "open " + archive + ": " + zip_error_strerror(&e);
    zip_error_fini(&e);
    return msg;
  }
  std::vector<PlannedEntry> plan;
  if (auto err = PlanUnzip(za.get(), limits, plan)) return err;
  std::vector<char> buf(1 << 20);
  for (const auto& e : plan) {
    if (limits.stopped && limits.stopped()) return "stopped before entry " + e.name;
    const std::string& name = e.name;
    const std::string target = e.rel.empty() ? dest : dest + "/" + e.rel;
    if (e.is_dir) {
      MakeDirs(target, 0777);  // a failure here is not reported
      continue;
    }
    if (auto err = MakeDirs(fs::path(target).parent_path().string(), 0777)) return err;

    std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za.get(), e.index, 0));
    if (!zf) return "open zip entry " + name + ": " + zip_strerror(za.get());
    mode_t perm = e.mode & 0666;
    if (perm == 0) perm = 0644;
    // O_NOFOLLOW: a link already lying at the target is not written through.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm);
    if (fd < 0) return Errno("create", target);
    zip_uint64_t written = 0;
    for (;;) {
      zip_int64_t n = zip_fread(zf.get(), buf.data(), buf.size());
      if (n < 0) {
        std::string msg = "read zip entry " + name + ": " + zip_file_strerror(zf.get());
        ::close(fd);
        return msg;
      }
      if (n == 0) break;
      // The declared size was counted against the limits; content beyond it is a lie.
      if (static_cast<zip_uint64_t>(n) > e.size - written) {
        ::close(fd);
        return "zip entry " + name + " inflates past its declared size";
      }
      written += static_cast<zip_uint64_t>(n);
      zip_int64_t done = 0;
      while (done < n) {
        ssize_t w = ::write(fd, buf.data() + done, static_cast<size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          std::string msg = Errno("write", target);
          ::close(fd);
          return msg;
        }
        done += w;
      }
    }
    if (::close(fd) != 0) return Errno("close", target);
  }
  return std::nullopt;
}

utils::Error WriteFileWithCreatePath(const std::string& path, std::string_view content) {
  const std::string dir = fs::path(path).parent_path().string();
  if (!dir.empty()) {
    if (auto err = MakeDirs(dir, 0755)) return err;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Errno("open", path);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      std::string msg = Errno("write", path);
      ::close(fd);
      return msg;
    }
    done += static_cast<size_t>(w);
  }
  if (::close(fd) != 0) return Errno("close", path);
  return std::nullopt;
}

std::string GetExecPath() {
  const auto& dir = ExeDir();
  return dir.empty() ? std::string(".") : dir.string();
}

}  // namespace dravo::controller::util
