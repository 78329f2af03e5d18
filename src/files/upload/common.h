#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace dravo::files::upload {

// A refusal of the upload protocol carrying the system's message for the reply. Routes turn it
// into their envelope (status -1; HTTP 200, or 203 on the raw chunk route).
class UploadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How long an upload stays open: its state in the cache store, its staging folder on disk.
inline constexpr std::int64_t kUploadLifetimeSeconds = 86400;

// Up to this size the content hash covers every byte of the file; above it samples 5 MiB blocks,
// so two different files can share a hash.
inline constexpr std::int64_t kWholeHashLimit = 52428800;

// Whether a hash match may stand for the content itself (instant upload, shared stored objects):
// only where the hash covers the whole file. A size outside [0, kWholeHashLimit] never does.
inline bool HashCoversWholeFile(std::int64_t size) { return size >= 0 && size <= kWholeHashLimit; }

// Parses a declared size: decimal digits only (an optional leading "+" is not taken), at most
// 2^63-1. -1 for anything else (empty, sign, fraction, exponent, letters, overflow).
std::int64_t ParseSize(const std::string& text);

}  // namespace dravo::files::upload
