/*
 * Scans linearly for an exact path; the result points into the caller's vector.
 */
#include "utils/embed.h"

namespace dravo::utils {

const EmbeddedFile* FindEmbedded(const std::vector<EmbeddedFile>& files, std::string_view path) {
  for (const auto& f : files) {
    if (path == f.path) return &f;
  }
  return nullptr;
}

}  // namespace dravo::utils
