#pragma once

#include <optional>
#include <string>

namespace dravo::utils {

// The failure of a helper as text; nullopt on success:
//   if (auto err = MkdirWithCreatePath(dir)) { DLOG_ERROR(*err); }
using Error = std::optional<std::string>;

// Marks a failure of something the server stands on rather than of the request: a peer (the
// database, the cache) unreachable, refusing, or stalled or busy past its wait. Such a failure
// is answered as the server's (HTTP 503), never as the caller's mistake, and counts as no guess.
// Exceptions carry it beside their std::exception base.
class PeerFailure {
 public:
  virtual ~PeerFailure() = default;
};

// Marks a write refused for want of space on the disk (HTTP 507, "存储空间不足").
class NoSpace {
 public:
  virtual ~NoSpace() = default;
};

}  // namespace dravo::utils
