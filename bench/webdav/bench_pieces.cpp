// The write loop of a PUT body by piece size, beside dd writing the same bytes with the same block
// size to the same disk: for each size from 16 KiB to 1 MiB, ReceiveBody (read, SHA-1 and write in
// one pass, as a PUT runs it) reads a file the page cache holds and writes a new file beside it,
// and `dd bs=<size>` copies the same file (neither syncs). Rounds alternate the two and the sizes;
// prints min/median/max seconds of each and dd/loop of the medians (above 1: the loop is faster),
// and the size the server uses.
//
//   bench_pieces <source file> <work folder> [rounds]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "controller/webdav/common.h"
#include "utils/files.h"
#include "utils/subprocess.h"

using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Figures {
  std::vector<double> loop, dd;
};

std::string Mmm(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  char b[64];
  std::snprintf(b, sizeof b, "%6.3f/%6.3f/%6.3f", v.front(), v[v.size() / 2], v.back());
  return b;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_pieces <source file> <work folder> [rounds]\n";
    return 2;
  }
  const std::string source = argv[1];
  const std::filesystem::path work = argv[2];
  const int rounds = argc > 3 ? std::max(1, std::stoi(argv[3])) : 5;
  std::filesystem::create_directories(work);
  const std::string out = (work / "piece.out").string();
  const std::vector<std::size_t> sizes = {16 << 10, 64 << 10, 128 << 10, 256 << 10, 512 << 10, 1 << 20};
  std::map<std::size_t, Figures> got;
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t piece : sizes) {
      {
        std::ifstream in(source, std::ios::binary);
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dravo::controller::webdav::Received rec;
        const auto t0 = Clock::now();
        const int st = dravo::controller::webdav::ReceiveBody(in, fd, INT64_MAX, -1, rec, piece);
        got[piece].loop.push_back(Seconds(t0));
        if (st != 0) {
          std::cerr << "ReceiveBody answered " << st << "\n";
          return 1;
        }
        std::filesystem::remove(out);
      }
      {
        const auto t0 = Clock::now();
        auto dd = dravo::utils::RunProgram({"dd", "if=" + source, "of=" + out, "bs=" + std::to_string(piece),
                                            "status=none"},
                                           std::chrono::seconds(600));
        got[piece].dd.push_back(Seconds(t0));
        if (dd.exit_code != 0) {
          std::cerr << "dd: " << dd.err << "\n";
          return 1;
        }
        std::filesystem::remove(out);
      }
    }
  }
  std::printf("%-8s %-26s %-26s %s\n", "piece", "loop s (min/med/max)", "dd s (min/med/max)", "dd/loop");
  for (std::size_t piece : sizes) {
    const auto& f = got[piece];
    std::printf("%4zu KiB %-26s %-26s %5.2f%s\n", piece >> 10, Mmm(f.loop).c_str(), Mmm(f.dd).c_str(),
                Median(f.dd) / Median(f.loop), piece == dravo::utils::kBodyPiece ? "   <- the server's" : "");
  }
  return 0;
}
