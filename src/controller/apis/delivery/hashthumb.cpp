#include "controller/apis/delivery/delivery.h"

#include <vips/vips8>

#include <ctime>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "controller/apis/delivery/common.h"
#include "database/database.h"
#include "log/logger.h"
#include "settings/config.h"
#include "tasks/tasks.h"

namespace dravo::controller::apis::delivery {

namespace {

namespace fs = std::filesystem;

constexpr int kSmall = 250;
constexpr int kMiddle = 1200;

void InitVips() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = VIPS_INIT("dravo") == 0; });
  if (!ok) throw std::runtime_error("libvips cannot start");
}

// Only these picture formats are read; anything else (WebP among them) is refused.
bool AcceptedLoader(const char* loader) {
  static const char* accepted[] = {"VipsForeignLoadJpegFile", "VipsForeignLoadPngFile", "VipsForeignLoadSpngFile",
                                   "VipsForeignLoadNsgifFile", "VipsForeignLoadGifFile", "VipsForeignLoadTiffFile",
                                   "VipsForeignLoadMagickFile", "VipsForeignLoadMagick7File"};
  if (!loader) return false;
  for (const char* a : accepted)
    if (std::string_view(loader) == a) return true;
  return false;
}

// Nearest-neighbour scaling to `width`, the height in proportion, saved as JPEG quality 95.
void SaveScaled(const vips::VImage& image, int width, const fs::path& out) {
  const double scale = static_cast<double>(width) / image.width();
  vips::VImage scaled = image.resize(scale, vips::VImage::option()->set("kernel", VIPS_KERNEL_NEAREST));
  if (scaled.has_alpha()) scaled = scaled.flatten();
  if (scaled.interpretation() != VIPS_INTERPRETATION_sRGB && scaled.bands() != 1) scaled = scaled.colourspace(VIPS_INTERPRETATION_sRGB);
  scaled.jpegsave(out.c_str(), vips::VImage::option()->set("Q", 95));
}

}  // namespace

void Setlocalfilethumb(const std::string& path, const std::string& hash, const std::string& file_id) {
  try {
    auto& db = database::GetDB();
    if (db.QueryOne("select id from dravo_thumb where hash=?", hash)) return;
    // The hash names files: only in its expected form; else the file id, when it is a plain name.
    const std::string base = IsHexHash(hash) ? hash : file_id;
    if (!SinglePathElement(base)) throw std::runtime_error("invalid name for the thumbnail: " + base);
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    const std::string folder = settings::GetConfig().thumbpath + "/" + std::to_string(tm.tm_year + 1900) + "/" +
                               std::to_string(tm.tm_mon + 1) + "/" + std::to_string(tm.tm_mday);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw std::runtime_error("mkdir " + folder + ": " + ec.message());
    InitVips();
    const char* loader = vips_foreign_find_load(path.c_str());
    if (!AcceptedLoader(loader)) throw std::runtime_error("image: unknown format");
    // The header alone gives the width; the orientation tag is not applied.
    vips::VImage image = vips::VImage::new_from_file(path.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_RANDOM));
    if (image.width() <= kSmall) return;
    const std::string small = folder + "/" + base + ".jpg";
    SaveScaled(image, kSmall, small);
    std::string middle;
    if (image.width() > kMiddle) {
      middle = folder + "/" + base + "_mid.jpg";
      SaveScaled(image, kMiddle, middle);
    }
    db.Exec("insert into dravo_thumb (hash,thumb,middle) values (?,?,?)", hash, small, middle);
  } catch (const vips::VError& e) {
    DLOG_ERROR(std::string("hash thumbnail of ") + path + ": " + e.what());
    throw std::runtime_error(e.what());
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("hash thumbnail of ") + path + ": " + e.what());
    throw;
  }
}

void StartLocalFileThumb(const std::string& path, const std::string& hash, const std::string& file_id) {
  // A refused job is logged by the pool; the picture keeps no hash thumbnail, as after a failure.
  tasks::Background().Submit("hash thumbnail " + file_id, [path, hash, file_id](const tasks::StopToken&) {
    try {
      Setlocalfilethumb(path, hash, file_id);
    } catch (const std::exception&) {
      // Logged where it failed; the upload has been answered already.
    }
    vips_thread_shutdown();
  });
}

}  // namespace dravo::controller::apis::delivery
