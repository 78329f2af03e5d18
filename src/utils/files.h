#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>

#include "utils/error.h"

namespace dravo::utils {

// The piece in which a WebDAV PUT body is read, hashed and written into a local file: small
// enough that it is still in the processor's cache when it is hashed and copied into the page
// cache, large enough that the system calls do not count. bench/webdav measures the sizes from
// 16 KiB to 1 MiB beside dd on this machine's kernel.
// Durability: the body is not synced as it is written, as with nginx's PUT; the page cache
// writes it back. What is synced is the journal that makes its placing finish or undo, and the
// database commit of its row.
inline constexpr std::size_t kBodyPiece = 256 << 10;

// What an extraction may write at most.
struct UnzipLimits {
  uint64_t max_bytes = std::numeric_limits<uint64_t>::max();  // the sum of the files' sizes
  uint64_t max_entries = std::numeric_limits<uint64_t>::max();
  // Asked before each entry; true ends the extraction there (the server stops).
  std::function<bool()> stopped;
  // The files are written by this many readers of the archive at once, in no order, when every
  // entry names a place of its own (no name twice, no file where a folder must be); otherwise,
  // and with 1, one after the other in archive order.
  unsigned workers = 1;
};

// The SHA-1 (lower-case hex) of the whole content of each file an extraction wrote, by its path
// below the destination.
using UnzipDigests = std::unordered_map<std::string, std::string>;

// Extracts every entry of the zip archive into `dest`, in archive order (see `workers`). Every entry is checked
// before anything is written: an entry named with an absolute path, a ".." element or a
// backslash, a symbolic link, more entries than `limits.max_entries` or declared sizes adding up
// to more than `limits.max_bytes` refuse the whole archive. While writing, an entry that inflates
// past its declared size fails the extraction; so does any failure to create a parent folder,
// open an entry, create a file or copy. Entries extracted before such a failure stay. Files keep
// their read/write bits only (no set-id, no execute); folders are made with their missing parents.
// With `digests`, the SHA-1 of every file written is put there, taken as it is written.
utils::Error Unzip(const std::string& archive, const std::string& dest, const UnzipLimits& limits = {},
                   UnzipDigests* digests = nullptr);


// The directory that holds the executable (ExeDir()), "." when it cannot be found.
std::string GetExecPath();

}  // namespace dravo::utils
