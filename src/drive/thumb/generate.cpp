/*
 * Chooses the maker that turns a file into a thumbnail and holds steps the makers share. Generate
 * takes a settings snapshot unless it is handed one, compares the name's extension with the
 * enabled makers' lists and passes the call on. A maker such as officeGenerate gets its output
 * path from PrepareTarget, which checks the id, dates the path and creates the folder. The link
 * signer is shared state behind a mutex and is copied into each snapshot, so it has to be
 * installed before the snapshot is taken.
 */
#include "drive/thumb/thumb.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "drive/thumb/common.h"
#include "log/logger.h"
#include "settings/config.h"
#include "utils/paths.h"
#include "utils/util.h"

namespace dravo::drive::thumb {

namespace fs = std::filesystem;

namespace {

std::mutex signer_mu;
// Callers hold signer_mu while they use the returned reference. The slot starts empty, so a
// snapshot taken before SetLinkSigner carries a signer that tests false.
LinkSigner& SignerSlot() {
  static LinkSigner signer;
  return signer;
}

bool InList(const std::string& csv, const std::string& name) {
  return utils::InExtensionList(SplitComma(csv), name);
}

bool IsBuiltin(const std::string& name) {
  static const std::vector<std::string> exts = {"png", "jpeg", "jpg", "gif", "tiff", "tif", "bmp"};
  return utils::InExtensionList(exts, name);
}

// Creates a folder and its missing parents, each with permission 0700.
void MkdirAll(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::exists(dir, ec)) return;
  if (dir.has_parent_path() && dir.parent_path() != dir) MkdirAll(dir.parent_path());
  // Another thread may create the same folder between the exists check and this call, so EEXIST
  // counts as success.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "mkdir " + dir.string());
}

}  // namespace

void to_json(nlohmann::json& j, const Result& r) {
  j = nlohmann::json{{"redirect", r.Redirect}, {"path", r.Path}, {"url", r.Url}};
}

// A missing key takes its default, while a key of the wrong type, such as a null fileUrl, makes
// value() throw.
void from_json(const nlohmann::json& j, Onlyofficeresp& r) {
  r.FileUrl = j.value("fileUrl", "");
  r.FileType = j.value("fileType", "");
  r.Percent = j.value("percent", 0.0);
  r.EndConvert = j.value("endConvert", false);
  r.Error = j.value("error", 0);
}

// An empty list gives no items, and a comma at the end adds none: "a," gives just "a".
std::vector<std::string> SplitComma(const std::string& csv) {
  std::vector<std::string> out;
  std::stringstream in(csv);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(item);
  return out;
}

void SetLinkSigner(LinkSigner signer) {
  std::lock_guard<std::mutex> lock(signer_mu);
  SignerSlot() = std::move(signer);
}

Settings CurrentSettings() {
  // A fresh read: the makers run in the background and a read costs little beside a generation.
  settings::Config cfg = settings::GetConfig();
  Settings s;
  s.thumbpath = cfg.thumbpath;
  s.thumb = cfg.thumb;
  s.office = cfg.office;
  // The lock covers just the copy of the signer, not the configuration read above. Makers then
  // call their own copy without it.
  std::lock_guard<std::mutex> lock(signer_mu);
  s.sign_uri = SignerSlot();
  return s;
}

std::vector<std::string> GetThumbExts() { return GetThumbExts(CurrentSettings()); }

std::vector<std::string> GetThumbExts(const Settings& s) {
  std::vector<std::string> out = {"png", "jpeg", "jpg", "gif"};
  auto add = [&out](bool on, const std::string& csv) {
    if (!on) return;
    for (auto& e : SplitComma(csv)) out.push_back(e);
  };
  add(s.thumb.libvips.enable, s.thumb.libvips.exts);
  add(s.thumb.ffmpeg.enable, s.thumb.ffmpeg.exts);
  add(s.thumb.office.enable, s.thumb.office.exts);
  return out;
}

Result Generate(const Context& ctx, RSCloser& stream, const std::string& local_path, const Source& source) {
  return Generate(ctx, CurrentSettings(), stream, local_path, source);
}

// The order of the tests is the priority: a png listed for the enabled vips maker goes there and
// not to the built-in scaler. The office maker also needs view_type "onlyoffice"; without it the
// name falls through to the built-in list and then to the throw.
Result Generate(const Context& ctx, const Settings& s, RSCloser& stream, const std::string& local_path,
                const Source& source) {
  const std::string& name = source.name;
  const std::string& id = source.file_id;
  int w = source.width, h = source.height;
  if (s.thumb.libvips.enable && InList(s.thumb.libvips.exts, name))
    return libvipsGenerate(ctx, s, stream, local_path, name, id, w, h);
  if (s.thumb.ffmpeg.enable && InList(s.thumb.ffmpeg.exts, name))
    return ffmpegGenerate(ctx, s, stream, local_path, name, id, w, h);
  if (s.thumb.office.enable && s.office.view_type == "onlyoffice" && InList(s.thumb.office.exts, name))
    return officeGenerate(ctx, s, stream, local_path, name, id, w, h, source.type);
  if (IsBuiltin(name)) return buildinGenerate(ctx, s, stream, local_path, name, id, w, h);
  throw std::runtime_error("error");
}

// Month and day are not zero-padded: 7 March 2024 with id 42 at 200 by 100 gives
// 2024-3/7/thumb_42_200x100.jpg. A second run on the same day with the same id and size gets the
// same path.
std::string ThumbRelativePath(std::int64_t unix_seconds, const std::string& file_id, int width, int height) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  fs::path rel = fs::path(std::to_string(tm.tm_year + 1900) + "-" + std::to_string(tm.tm_mon + 1)) /
                 std::to_string(tm.tm_mday) /
                 ("thumb_" + file_id + "_" + std::to_string(width) + "x" + std::to_string(height) + ".jpg");
  return rel.string();
}

ThumbTarget PrepareTarget(const Settings& s, const std::string& file_id, int width, int height) {
  // The id becomes part of a file name: it may not name another folder.
  if (file_id.empty() || file_id.find_first_of("/\\") != std::string::npos) throw std::runtime_error("invalid file id");
  ThumbTarget t;
  t.rel = ThumbRelativePath(std::time(nullptr), file_id, width, height);
  auto abs = utils::ResolveBeneath(s.thumbpath, t.rel);
  if (!abs) throw std::runtime_error("invalid file id");
  t.abs = abs->string();
  try {
    MkdirAll(fs::path(t.abs).parent_path());
  } catch (const std::exception& e) {
    DLOG_ERROR(e.what());
    throw;
  }
  return t;
}

// Works on what follows the last dot: "Photo.JPG" gives ".jpg" and "a.t-x" gives ".tx". A slash
// after that dot, or a dot at the very end, gives an empty string.
std::string SafeExtension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  std::string ext = name.substr(dot + 1);
  if (ext.find('/') != std::string::npos || ext.find('\\') != std::string::npos) return {};
  std::string out = ".";
  for (char c : ext) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) out += static_cast<char>(std::tolower(u));
  }
  return out.size() > 1 ? out : std::string();
}

}  // namespace dravo::drive::thumb
