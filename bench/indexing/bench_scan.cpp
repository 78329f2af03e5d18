// A first scan of a drive folder of 100,000 files in 1,000 folders (each file hashed and given a
// row), then a rescan of the unchanged tree, through the administrator's scan request of a real
// server; beside `find -type f | xargs openssl dgst -sha1` (hashing the same tree) and
// `find -type f | wc -l` (walking it) in the same run. Prints files per second, the ratios and
// the server's peak memory.
//
//   bench_scan [files] [folders]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/server_fixture.h"
#include "utils/subprocess.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// VmHWM of the process, in MiB.
double PeakMiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

double Shell(const std::string& script) {
  const auto t = Clock::now();
  auto r = dravo::utils::RunProgram({"sh", "-c", script}, std::chrono::seconds(3600));
  if (r.exit_code != 0) {
    std::cerr << script << ": " << r.err << std::endl;
    std::exit(1);
  }
  return Seconds(t);
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::stoi(argv[1]) : 100000;
  const int folders = argc > 2 ? std::stoi(argv[2]) : 1000;
  dravo::test::DravoServer::Options options;
  options.install = true;
  dravo::test::DravoServer server(options);
  const std::string token = server.AdminToken();
  const fs::path root = server.home() / "files" / "1" / "tree";
  const std::string db = (server.home() / "data/dravo.db").string();

  std::mt19937 rng(11);
  std::string block(4096, 'x');
  for (int i = 0; i < files; ++i) {
    const fs::path dir = root / ("d" + std::to_string(i % folders));
    if (i < folders) fs::create_directories(dir);
    for (auto& ch : block) ch = static_cast<char>('a' + rng() % 26);
    std::ofstream(dir / ("f" + std::to_string(i) + ".txt"), std::ios::binary)
        .write(block.data(), static_cast<std::streamsize>(1024 + rng() % 3072));
  }
  Shell("sync");

  auto rows = [&] {
    auto r = dravo::utils::RunProgram({"sqlite3", db, "select count(*) from dravo_files where type='file'"},
                                      std::chrono::seconds(60));
    return std::stoll(r.out.empty() ? "0" : r.out);
  };
  auto scan = [&] {
    auto r = server.Post("/api/set/saomiaofile", {{"saomiaoid", 1}}, {{"Authorization", "Bearer " + token}});
    if (r.Json().value("status", 0) != 1) {
      std::cerr << "scan refused: " << r.body << std::endl;
      std::exit(1);
    }
  };
  // The walk runs in the background: the first scan ends when every file has its row; the rescan
  // when a probe file added after it has its row (the walk lists folders in name order, so
  // "zz-probe" under the root comes last).
  auto t = Clock::now();
  scan();
  while (rows() < files) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double first = Seconds(t);
  std::ofstream(root.parent_path() / "zz-probe.txt") << "p";
  t = Clock::now();
  scan();
  while (rows() < files + 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double rescan = Seconds(t);
  const double peak = PeakMiB(server.pid());

  const std::string dir = root.string();
  const double hash = Shell("find '" + dir + "' -type f -print0 | xargs -0 openssl dgst -sha1 >/dev/null");
  const double count = Shell("find '" + dir + "' -type f | wc -l >/dev/null");

  std::printf("first scan: %d files in %d folders in %.2f s: %.0f files/s (hashed, rows written, pauses included)\n",
              files, folders, first, files / first);
  std::printf("find | xargs openssl dgst -sha1: %.2f s: %.0f files/s; ratio server/reference %.2f\n", hash,
              files / hash, first / hash);
  std::printf("rescan of the unchanged tree: %.2f s: %.0f files/s\n", rescan, files / rescan);
  std::printf("find -type f | wc -l: %.3f s: %.0f files/s; ratio server/reference %.2f\n", count, files / count,
              rescan / count);
  std::printf("server peak memory (VmHWM): %.1f MiB\n", peak);
  return 0;
}
