#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "utils/utils.h"

namespace dravo::utils {

// The block of the sampled content hash.
inline constexpr std::int64_t kHashBlock = 5242880;

// Up to this many bytes the content hash (GetSha1) is the SHA-1 of the whole content.
inline constexpr std::int64_t kWholeHashBytes = 52428800;

// Above 50 MiB the content hash (GetSha1) reads the first and the last 5 MiB block of a file and
// six bytes of every block between. A writer that keeps those six bytes aside as it writes lets
// the hash be taken without reading the file again, however large it is.

// Calls `keep(slot, offset)` for every sampled byte lying in [from, from + length): `offset` is
// the byte's place in the file, `slot` its place among the kept bytes (six per block).
void ForSampledBytes(std::int64_t from, std::int64_t length,
                     const std::function<void(std::int64_t slot, std::int64_t offset)>& keep);

// The state of the content hash after the first block of a large file, read from `fd` (its first
// 5 MiB), as bytes to keep beside the file; "" when `fd` holds less (or cannot be read: `error`).
// Taken while the block is fresh, it spares GetSha1Kept reading that block again at the end.
std::string Sha1HeadState(int fd, utils::Error* error = nullptr);

// GetSha1 of the file at `path`, the sampled bytes taken from `kept_fd` (byte `slot` at offset
// `slot`; a byte never kept reads 0, as the hole of a file does) instead of the file, and the
// first block from `head` (a Sha1HeadState of the file's first block as it is now) when that is
// one; other text, such as "", reads the block. The same value as GetSha1 when the kept bytes and
// the head are the file's.
std::string GetSha1Kept(const std::string& path, int kept_fd, const std::string& head = {},
                        utils::Error* error = nullptr);

}  // namespace dravo::utils
