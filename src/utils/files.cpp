#include "utils/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "utils/paths.h"

namespace dravo::utils {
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

namespace {

utils::Error OpenArchive(const std::string& archive, std::unique_ptr<zip_t, ZipCloser>& za) {
  int zerr = 0;
  za.reset(zip_open(archive.c_str(), ZIP_RDONLY, &zerr));
  if (za) return std::nullopt;
  zip_error_t e;
  zip_error_init_with_code(&e, zerr);
  std::string msg = "open " + archive + ": " + zip_error_strerror(&e);
  zip_error_fini(&e);
  return msg;
}

struct DigestCloser {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Writes the file entry `e` of `za` to `target` through `buf`; with `digest`, the SHA-1 of what
// was written (hex) goes there.
utils::Error ExtractFile(zip_t* za, const PlannedEntry& e, const std::string& target, std::vector<char>& buf,
                         std::string* digest) {
  const std::string& name = e.name;
  std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za, e.index, 0));
  if (!zf) return "open zip entry " + name + ": " + zip_strerror(za);
  std::unique_ptr<EVP_MD_CTX, DigestCloser> sha(digest ? EVP_MD_CTX_new() : nullptr);
  if (digest && (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha1(), nullptr) != 1)) return std::string("sha1 init");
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
    if (sha) EVP_DigestUpdate(sha.get(), buf.data(), static_cast<size_t>(n));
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
  if (sha) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(sha.get(), md, &len);
    static const char* kHex = "0123456789abcdef";
    digest->clear();
    for (unsigned int i = 0; i < len; ++i) {
      digest->push_back(kHex[md[i] >> 4]);
      digest->push_back(kHex[md[i] & 15]);
    }
  }
  return std::nullopt;
}

// True when every entry of the plan names a place of its own: no two entries the same path, and
// no file where another entry needs a folder. Only then may the files be written in any order.
bool PlacesApart(const std::vector<PlannedEntry>& plan) {
  std::unordered_set<std::string> files;
  for (const auto& e : plan)
    if (!e.is_dir && !files.insert(e.rel).second) return false;
  for (const auto& e : plan) {
    if (e.is_dir && files.count(e.rel)) return false;
    for (size_t slash = e.rel.find('/'); slash != std::string::npos; slash = e.rel.find('/', slash + 1))
      if (files.count(e.rel.substr(0, slash))) return false;
  }
  return true;
}

}  // namespace

utils::Error Unzip(const std::string& archive, const std::string& dest, const UnzipLimits& limits,
                   UnzipDigests* digests) {
  std::unique_ptr<zip_t, ZipCloser> za;
  if (auto err = OpenArchive(archive, za)) return err;
  std::vector<PlannedEntry> plan;
  if (auto err = PlanUnzip(za.get(), limits, plan)) return err;
  auto target_of = [&](const PlannedEntry& e) { return e.rel.empty() ? dest : dest + "/" + e.rel; };
  if (limits.workers <= 1 || !PlacesApart(plan)) {
    std::vector<char> buf(1 << 20);
    for (size_t i = 0; i < plan.size(); ++i) {
      const auto& e = plan[i];
      if (limits.stopped && limits.stopped()) return "stopped before entry " + e.name;
      const std::string target = target_of(e);
      if (e.is_dir) {
        MakeDirs(target, 0777);  // a failure here is not reported
        continue;
      }
      if (auto err = MakeDirs(fs::path(target).parent_path().string(), 0777)) return err;
      std::string sum;
      if (auto err = ExtractFile(za.get(), e, target, buf, digests ? &sum : nullptr)) return err;
      // A later entry of the same name writes over an earlier one.
      if (digests) (*digests)[e.rel] = sum;
    }
    return std::nullopt;
  }
  // The folders first, in archive order; then the files, by several readers of the archive.
  for (const auto& e : plan) {
    const std::string target = target_of(e);
    if (e.is_dir) {
      MakeDirs(target, 0777);  // a failure here is not reported
    } else if (auto err = MakeDirs(fs::path(target).parent_path().string(), 0777)) {
      return err;
    }
  }
  std::vector<std::string> sums(plan.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  utils::Error first;
  auto fail = [&](std::string why) {
    std::lock_guard lock(mu);
    if (!first) first = std::move(why);
    failed = true;
  };
  auto work = [&](zip_t* mine) {
    std::vector<char> buf(1 << 20);
    while (!failed) {
      const size_t i = next++;
      if (i >= plan.size()) return;
      const auto& e = plan[i];
      if (e.is_dir) continue;
      if (limits.stopped && limits.stopped()) return fail("stopped before entry " + e.name);
      // Each reader opened the archive again: the entry must be the one the check planned.
      const char* raw = zip_get_name(mine, e.index, ZIP_FL_ENC_GUESS);
      if (raw == nullptr || e.name != raw) return fail("zip archive changed while read: " + e.name);
      if (auto err = ExtractFile(mine, e, target_of(e), buf, digests ? &sums[i] : nullptr)) return fail(*err);
    }
  };
  auto guarded = [&](zip_t* mine) {
    try {
      work(mine);
    } catch (const std::exception& ex) {
      fail(std::string("unzip: ") + ex.what());
    }
  };
  const unsigned extra = limits.workers - 1;
  std::vector<std::unique_ptr<zip_t, ZipCloser>> readers(extra);
  std::vector<std::thread> threads;
  for (auto& r : readers) {
    if (OpenArchive(archive, r)) break;  // fewer readers then
    try {
      threads.emplace_back(guarded, r.get());
    } catch (const std::system_error&) {
      break;  // no thread to be had: fewer readers too
    }
  }
  guarded(za.get());
  for (auto& t : threads) t.join();
  if (first) return first;
  if (digests)
    for (size_t i = 0; i < plan.size(); ++i)
      if (!plan[i].is_dir) (*digests)[plan[i].rel] = sums[i];
  return std::nullopt;
}

std::string GetExecPath() {
  const auto& dir = ExeDir();
  return dir.empty() ? std::string(".") : dir.string();
}

}  // namespace dravo::utils
