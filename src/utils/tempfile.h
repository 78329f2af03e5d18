#pragma once

#include <unistd.h>

#include <string>

namespace dravo::utils {

// A temporary file of one piece of work, removed when the guard goes unless Keep() handed it on
// (renamed into place). An empty path guards nothing.
struct TempFile {
  std::string path;
  TempFile() = default;
  explicit TempFile(std::string p) : path(std::move(p)) {}
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  void Keep() { path.clear(); }
};

}  // namespace dravo::utils
