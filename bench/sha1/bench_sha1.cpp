// Full-file SHA-1 speed of our helper against `openssl dgst -sha1` (which uses the CPU's SHA
// instructions) and sha1sum (which does not) on the same (cached) file; run by hand through
// run.sh. Prints the throughput of each and the ratios (ours / theirs; above 1 is faster).
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "utils/subprocess.h"
#include "utils/util.h"

namespace {

// Returns the fastest round, which filters out noise and a first round that had to read the file
// from disk. What f stores in captured variables is left from the last round. With zero rounds f
// never runs and the result stays 1e30.
template <class F>
double BestSeconds(int rounds, F&& f) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    std::perror(path.c_str());
    return 1;
  }
  const double mib = static_cast<double>(st.st_size) / (1024.0 * 1024.0);

  std::string ours, theirs;
  const double t_ours = BestSeconds(rounds, [&] { ours = dravo::utils::FileSha1(path); });
  // The time includes starting the process. sha1sum prints the digest first, so its 40 hex digits
  // are the start of the output.
  const double t_theirs = BestSeconds(rounds, [&] {
    auto r = dravo::utils::RunProgram({"sha1sum", path}, std::chrono::minutes(10), "");
    theirs = r.out.substr(0, 40);
  });
  std::string openssl;
  const double t_openssl = BestSeconds(rounds, [&] {
    // The -r option makes openssl print the digest before the file name, so the same cut of 40
    // characters works.
    auto r = dravo::utils::RunProgram({"openssl", "dgst", "-sha1", "-r", path}, std::chrono::minutes(10), "");
    openssl = r.out.substr(0, 40);
  });
  std::string sampled;
  // Timed only. Its digest stays out of the comparison below because it follows the sampled rule
  // for large files.
  const double t_sampled = BestSeconds(rounds, [&] { sampled = dravo::utils::GetSha1(path); });

  // Speeds are printed only if all three whole-file digests agree. A tool that failed and printed
  // nothing ends up here too.
  if (ours != theirs || ours != openssl) {
    std::fprintf(stderr, "digest mismatch: ours %s, sha1sum %s, openssl %s\n", ours.c_str(), theirs.c_str(),
                 openssl.c_str());
    return 1;
  }
  std::printf("file            %.0f MiB\n", mib);
  std::printf("ours (whole)    %.3f s  %.0f MiB/s\n", t_ours, mib / t_ours);
  std::printf("sha1sum         %.3f s  %.0f MiB/s\n", t_theirs, mib / t_theirs);
  std::printf("openssl dgst    %.3f s  %.0f MiB/s\n", t_openssl, mib / t_openssl);
  // Their seconds over ours equals our throughput over theirs: 2 s against 1 s prints 2.00.
  std::printf("ratio           %.2f (ours / openssl dgst -sha1 throughput)\n", t_openssl / t_ours);
  std::printf("ratio           %.2f (ours / sha1sum throughput)\n", t_theirs / t_ours);
  std::printf("content hash    %.3f s  (sampled rule above 50 MiB)\n", t_sampled);
  return 0;
}
