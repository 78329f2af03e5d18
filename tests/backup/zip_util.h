#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace dravo::test {

// Writes a zip archive of (entry name, content) pairs, in order.
void WriteZip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& entries);
// The entries of a zip archive: name -> content.
std::map<std::string, std::string> ReadZip(const std::filesystem::path& path);

}  // namespace dravo::test
