#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "models/models.h"

namespace dravo::router {
class Context;
struct FileReply;
}  // namespace dravo::router

// What the album handlers share (internal to the album files).
namespace dravo::controller::apis::album {

// Refuses a user without the right "canalbum": HttpError(http, -1, "您没有相册权限").
void RequireRight(int64_t uid, int http = 200);

// A name that becomes one element of a path: not empty, no "/", "\" or control character, and
// neither "." nor "..".
bool SingleComponent(const std::string& name);

// The configured temporary and thumbnail folders (read at each use).
std::string TmpPath();
std::string ThumbPath();

// The folder beneath which the full-size files of `uid` in `drive` live:
// {policy path}/album/{uid}.
std::string AlbumRoot(const models::Drive& drive, int64_t uid);

// The part of the absolute path `abs` beneath `root`, cleaned; nullopt when `abs` does not lie
// beneath it (or climbs out with "..").
std::optional<std::string> RelBeneath(const std::string& root, const std::string& abs);

// Creates the folder `rel` with its missing parents beneath `root`, and `root` itself (as
// configured) when it is missing. The error's text on failure.
std::optional<std::string> MakeFolder(const std::string& root, const std::string& rel);

// The local date of a moment as "{year}/{month}" or "{year}/{month}/{day}" (decimal, no leading
// zeros).
std::string MonthFolder(std::time_t t);
std::string DayFolder(std::time_t t);

// The lower-case extension of a name (after its last "."), without the dot; "" when it has none.
std::string LowerExtension(const std::string& name);

// The mid rendition beside a cover or thumbnail: its path without the extension, "_mid.", `ext`.
std::string MidBeside(const std::string& path, const std::string& ext);

// The full-size file of an item opened for reading beneath its album folder; -1 when the drive,
// the folder or the file is missing or the stored path lies elsewhere.
int OpenOriginal(int64_t uid, const models::Album& row);

// Serves that file with `reply`; false, with nothing sent, when it does not open so or is no
// regular file.
bool ServeOriginal(router::Context& c, int64_t uid, const models::Album& row, const router::FileReply& reply);

// The full-size file's path once it is found beneath its album folder (links followed); nullopt
// otherwise.
std::optional<std::string> OriginalPath(int64_t uid, const models::Album& row);

// A file beneath thumbpath opened with `flags` (and `mode` when it is created); -1 when the
// stored path lies elsewhere or the open fails.
int OpenThumb(const std::string& abs, int flags, unsigned mode = 0);

}  // namespace dravo::controller::apis::album
