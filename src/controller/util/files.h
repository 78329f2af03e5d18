#pragma once

#include <string>
#include <string_view>

#include "utils/error.h"

namespace dravo::controller::util {

// Extracts every entry of the zip archive into `dest`, in archive order. An entry named with an
// absolute path, a ".." element or a backslash, or a symbolic link, stops the extraction with an
// error; so does any failure to create a parent folder, open an entry, create a file or copy.
// Entries extracted before a failure stay. Files keep their read/write bits only (no set-id, no
// execute); folders are made with their missing parents.
utils::Error Unzip(const std::string& archive, const std::string& dest);

// Creates the file's folder and its missing parents (0755), then writes the file (0644); the first
// failure is returned.
utils::Error WriteFileWithCreatePath(const std::string& path, std::string_view content);

// The directory that holds the executable (ExeDir()), "." when it cannot be found.
std::string GetExecPath();

}  // namespace dravo::controller::util
