/*
 * Finds the program folder on first use and keeps it for later calls. A mutex guards the path and
 * its flag, so a folder set beforehand suppresses the search.
 */
#include "controller/util/paths.h"

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <system_error>

namespace dravo::controller::util {
namespace {

std::mutex g_mutex;
std::filesystem::path g_dir;
bool g_set = false;

std::filesystem::path FindExeDir() {
  if (const char* home = std::getenv("DRAVO_HOME"); home != nullptr && *home != '\0') {
    std::error_code ec;
    auto abs = std::filesystem::absolute(home, ec);
    return ec ? std::filesystem::path(home) : abs;
  }
  std::error_code ec;
  // On Linux this link names the running executable: /opt/app/server gives /opt/app.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::cerr << "Executable file path error : " << ec.message() << std::endl;
    return std::filesystem::current_path(ec);
  }
  return exe.parent_path();
}

}  // namespace

const std::filesystem::path& ExeDir() {
  std::lock_guard lock(g_mutex);
  if (!g_set) {
    g_dir = FindExeDir();
    g_set = true;
  }
  return g_dir;
}

void SetExeDir(const std::filesystem::path& dir) {
  std::lock_guard lock(g_mutex);
  g_dir = dir;
  g_set = true;
}

// An absolute argument replaces the folder: "/tmp/x" stays "/tmp/x".
std::filesystem::path ExePath(const std::string& rel) { return ExeDir() / rel; }

}  // namespace dravo::controller::util
