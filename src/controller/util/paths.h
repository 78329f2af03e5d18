#pragma once

#include <filesystem>
#include <string>

namespace dravo::controller::util {

// The program folder: the directory that holds the executable. conf/, data/, logs/, files/ and the
// other folders of the installation live beneath it. The environment variable DRAVO_HOME, when
// set, names another program folder (tests and packaged installs use it).
const std::filesystem::path& ExeDir();

// Replaces the program folder for the rest of the process (in-process tests).
void SetExeDir(const std::filesystem::path& dir);

// ExeDir() joined with a relative path ("conf/config.yaml").
std::filesystem::path ExePath(const std::string& rel);

}  // namespace dravo::controller::util
