// Compares the built-in thumbnail scaler with vipsthumbnail on the same generated pictures and
// prints pictures per second for both and their ratio: the scaler one picture after the other and
// five at once (as five thumbnail requests at the same time), vipsthumbnail given all pictures in
// one run so that its process start is paid once. Run by hand (bench/thumb/run.sh).
#include <vips/vips8>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "drive/thumb/thumb.h"
#include "utils/subprocess.h"

namespace fs = std::filesystem;
using dravo::drive::thumb::Settings;

int main(int argc, char** argv) {
  int count = argc > 1 ? std::stoi(argv[1]) : 100;
  fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "dravo-bench-thumb";
  fs::remove_all(work);
  fs::create_directories(work / "src");
  fs::create_directories(work / "vipsthumbnail");
  if (VIPS_INIT(argv[0])) return 1;

  // Pictures of varied size and content: noise over a gradient, saved as JPEG.
  std::vector<std::string> files;
  for (int i = 0; i < count; ++i) {
    int w = 1600 + (i % 7) * 160, h = 1200 + (i % 5) * 120;
    vips::VImage img = (vips::VImage::xyz(w, h)[0] * (255.0 / w) +
                        vips::VImage::gaussnoise(w, h, vips::VImage::option()->set("sigma", 20.0)))
                           .cast(VIPS_FORMAT_UCHAR)
                           .bandjoin({vips::VImage::black(w, h) + (i * 2 % 255), vips::VImage::black(w, h) + 128})
                           .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    std::string name = (work / "src" / ("p" + std::to_string(i) + ".jpg")).string();
    img.jpegsave(name.c_str(), vips::VImage::option()->set("Q", 90));
    files.push_back(name);
  }

  Settings s;
  s.thumbpath = (work / "builtin").string();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    dravo::drive::response::FileRSCloser in(files[i]);
    dravo::drive::thumb::buildinGenerate({}, s, in, "", "p.jpg", "b" + std::to_string(i), 300, 300);
  }
  double builtin_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  constexpr int kAtOnce = 5;
  t0 = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> workers;
    for (int w = 0; w < kAtOnce; ++w) {
      workers.emplace_back([&, w] {
        for (int i = w; i < count; i += kAtOnce) {
          dravo::drive::response::FileRSCloser in(files[i]);
          dravo::drive::thumb::buildinGenerate({}, s, in, "", "p.jpg", "c" + std::to_string(i), 300, 300);
        }
      });
    }
    for (auto& t : workers) t.join();
  }
  double parallel_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  std::vector<std::string> cmd = {"vipsthumbnail", "-s", "300x300", "-o",
                                  (work / "vipsthumbnail" / "%s.jpg[Q=95]").string()};
  cmd.insert(cmd.end(), files.begin(), files.end());
  t0 = std::chrono::steady_clock::now();
  auto run = dravo::utils::RunProgram(cmd, std::chrono::minutes(10));
  double tool_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (run.exit_code != 0) {
    std::fprintf(stderr, "vipsthumbnail failed: %s\n", run.err.c_str());
    return 1;
  }

  double builtin_rate = count / builtin_s, tool_rate = count / tool_s, parallel_rate = count / parallel_s;
  std::printf("pictures: %d (1600-2560 x 1200-1680 JPEG) into 300x300\n", count);
  std::printf("built-in scaler: %.1f pictures/s (%.2f s)\n", builtin_rate, builtin_s);
  std::printf("built-in, %d at once: %.1f pictures/s (%.2f s)\n", kAtOnce, parallel_rate, parallel_s);
  std::printf("vipsthumbnail (one run): %.1f pictures/s (%.2f s)\n", tool_rate, tool_s);
  std::printf("ratio built-in / vipsthumbnail: %.2f one at a time, %.2f with %d at once\n", builtin_rate / tool_rate,
              parallel_rate / tool_rate, kAtOnce);
  fs::remove_all(work);
  return 0;
}
