#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace dravo::utils {

// A file carried inside the executable (see cmake/embed.cmake).
struct EmbeddedFile {
  const char* path;           // relative to the embedded folder, "/"-separated
  const unsigned char* data;  // followed by one NUL byte, so text can be read as a C string
  std::size_t size;

  std::string_view view() const { return {reinterpret_cast<const char*>(data), size}; }
};

// Finds a file by its relative path in one embedded folder; nullptr when absent.
const EmbeddedFile* FindEmbedded(const std::vector<EmbeddedFile>& files, std::string_view path);

}  // namespace dravo::utils
