#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "drive/request/context.h"
#include "drive/response/response.h"
#include "settings/config.h"

// Thumbnail makers: turn the content of one file into one picture beneath the thumbnail folder.
// Generate picks the maker by the file name's extension and the settings: the vips program, the
// ffmpeg program, the document server's conversion service, or the built-in scaler (libvips in
// this process). Makers only write files; failures are thrown as std::exception with their text.
namespace dravo::drive::thumb {

using drive::request::Context;
using drive::response::RSCloser;

struct Result {
  bool Redirect = false;  // "redirect": always false from these makers
  std::string Path;       // "path": the thumbnail file relative to thumbpath
  std::string Url;        // "url": always empty from these makers
};
void to_json(nlohmann::json& j, const Result& r);

// The conversion service's answer.
struct Onlyofficeresp {
  std::string FileUrl;   // "fileUrl"
  std::string FileType;  // "fileType"
  double Percent = 0;    // "percent"
  bool EndConvert = false;  // "endConvert"
  int Error = 0;         // "error"
};
void from_json(const nlohmann::json& j, Onlyofficeresp& r);

// The file a thumbnail is made of: its name (whose extension picks the maker), its id (which names
// the picture), its kind ("file", "libfile" or "chat": the document server fetches it by a link
// of that kind) and the size wanted.
struct Source {
  std::string name, file_id, type;
  int width = 0, height = 0;
};

// Signs a site path ("/getfile/ID") for `ttl` seconds; returns the path with "sign" and "expires".
using LinkSigner = std::function<std::string(const std::string& path, std::int64_t ttl)>;

// Everything the makers read of the settings.
struct Settings {
  std::string thumbpath;
  settings::ThumbConfig thumb;
  settings::OfficeConfig office;
  LinkSigner sign_uri;  // for the document-server maker
  // Time limit of one vips or ffmpeg run.
  std::chrono::milliseconds tool_timeout{120000};
};

// The settings from the configuration file, with the link signer installed by SetLinkSigner.
Settings CurrentSettings();
// Installs the process-wide signer of document-server links (done where the link signer is made).
void SetLinkSigner(LinkSigner signer);

// Pictures whose decoded size exceeds this many pixels are refused by the built-in scaler.
constexpr std::int64_t kMaxPixels = 16384LL * 16384LL;

// Extensions worth trying: "png", "jpeg", "jpg", "gif", then the lists of the enabled makers.
std::vector<std::string> GetThumbExts();
std::vector<std::string> GetThumbExts(const Settings& s);

// Makes the thumbnail of `source`. `local_path` is the
// file's path on the server's disk, empty unless it lies there. The context carries cancellation
// and, for the document-server maker, the site's base address. Throws "error" when no maker takes
// the extension, else the chosen maker's failure.
Result Generate(const Context& ctx, RSCloser& stream, const std::string& local_path, const Source& source);
Result Generate(const Context& ctx, const Settings& s, RSCloser& stream, const std::string& local_path,
                const Source& source);

// The makers themselves. Each writes thumbpath/<year>-<month>/<day>/thumb_<id>_<w>x<h>.jpg.
Result buildinGenerate(const Context& ctx, const Settings& s, RSCloser& stream, const std::string& local_path,
                       const std::string& name, const std::string& file_id, int width, int height);
Result libvipsGenerate(const Context& ctx, const Settings& s, RSCloser& stream, const std::string& local_path,
                       const std::string& name, const std::string& file_id, int width, int height);
Result ffmpegGenerate(const Context& ctx, const Settings& s, RSCloser& stream, const std::string& local_path,
                      const std::string& name, const std::string& file_id, int width, int height);
Result officeGenerate(const Context& ctx, const Settings& s, RSCloser& stream, const std::string& local_path,
                      const std::string& name, const std::string& file_id, int width, int height,
                      const std::string& type);

// The relative thumbnail path for a moment of generation (local time).
std::string ThumbRelativePath(std::int64_t unix_seconds, const std::string& file_id, int width, int height);

}  // namespace dravo::drive::thumb
