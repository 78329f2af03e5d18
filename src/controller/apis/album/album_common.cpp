/*
 * Keeps album file access beneath two roots: a user's album folder on a drive for originals, and
 * the configured thumbnail folder for covers and renditions. Rows store absolute paths, so each
 * one is first cut down to the part beneath its root and then opened relative to that root. A path
 * that does not lie there counts as not found, reported as -1, false or nullopt instead of an
 * exception. The folder and name helpers decide where new files go and what they are called.
 */
#include "controller/apis/album/album_common.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>

#include "controller/user/rules.h"
#include "files/access/drive.h"
#include "router/delivery.h"
#include "utils/error.h"
#include "settings/config.h"
#include "utils/paths.h"
#include "utils/utils.h"

namespace dravo::controller::apis::album {

void RequireRight(int64_t uid, int http) {
  if (!user::CheckAuth(uid, "canalbum")) throw utils::HttpError(http, -1, "您没有相册权限");
}

// For names that become one part of a path. Dots inside a name are fine, as in "a..b". The cast to
// unsigned char matters where char is signed: bytes of UTF-8 text would otherwise be negative and
// count as control characters.
bool SingleComponent(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

std::string TmpPath() { return settings::GetConfig().tmppath; }
std::string ThumbPath() { return settings::GetConfig().thumbpath; }

std::string AlbumRoot(const models::Drive& drive, int64_t uid) {
  return drive.path + "/album/" + std::to_string(uid);
}

std::optional<std::string> RelBeneath(const std::string& root, const std::string& abs) {
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  // The character after the root must be a slash: with root "/d/album/7", "/d/album/7/x/a.jpg"
  // gives "x/a.jpg", while "/d/album/70/a.jpg" is refused though it starts with the same text. The
  // root itself is refused too.
  if (r.empty() || abs.size() <= r.size() + 1 || abs.compare(0, r.size(), r) != 0 || abs[r.size()] != '/')
    return std::nullopt;
  auto rel = utils::CleanRelative(std::string_view(abs).substr(r.size() + 1));
  if (!rel || rel->empty()) return std::nullopt;
  return rel;
}

// Returns the error text, or nullopt on success.
std::optional<std::string> MakeFolder(const std::string& root, const std::string& rel) {
  if (!utils::PathExist(root)) {
    if (auto err = utils::MkdirWithCreatePath(root)) return err;
  }
  return utils::MkdirBeneath(root, rel);
}

namespace {
std::tm Local(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}
}  // namespace

// Month and day are not padded: 9 May 2024 gives "2024/5" here and "2024/5/9" from DayFolder.
std::string MonthFolder(std::time_t t) {
  const std::tm tm = Local(t);
  return std::to_string(tm.tm_year + 1900) + "/" + std::to_string(tm.tm_mon + 1);
}

std::string DayFolder(std::time_t t) { return MonthFolder(t) + "/" + std::to_string(Local(t).tm_mday); }

// Text after the last dot: "IMG.JPG" gives "jpg", "a.tar.gz" gives "gz", and a name without a dot
// gives an empty string.
std::string LowerExtension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  std::string e = name.substr(dot + 1);
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return e;
}

// "/t/album/2024/5/x.jpg" with "jpg" gives "/t/album/2024/5/x_mid.jpg". A dot counts only after
// the last slash, so one in a folder name does not cut the path short.
std::string MidBeside(const std::string& path, const std::string& ext) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  const std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? path.substr(0, dot) : path;
  return stem + "_mid." + ext;
}

namespace {
// The album folder of the item's drive and the stored path's part beneath it.
std::optional<std::pair<std::string, std::string>> Located(int64_t uid, const models::Album& row) {
  std::optional<models::Drive> drive;
  try {
    // A drive that fails to load is treated like an unknown one, so callers have a single "not
    // located" case.
    drive = files::access::LoadDrive(uid, row.drive_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!drive) return std::nullopt;
  // The root includes the uid, so a row whose path lies in another user's folder is not located.
  std::string root = AlbumRoot(*drive, uid);
  auto rel = RelBeneath(root, row.path);
  if (!rel) return std::nullopt;
  return std::make_pair(std::move(root), std::move(*rel));
}
}  // namespace

int OpenOriginal(int64_t uid, const models::Album& row) {
  auto at = Located(uid, row);
  if (!at) return -1;
  return utils::OpenBeneath(at->first, at->second, O_RDONLY | O_CLOEXEC);
}

bool ServeOriginal(router::Context& c, int64_t uid, const models::Album& row, const router::FileReply& reply) {
  auto at = Located(uid, row);
  return at && router::ServeFileBeneath(c, at->first, at->second, reply);
}

std::optional<std::string> OriginalPath(int64_t uid, const models::Album& row) {
  auto at = Located(uid, row);
  if (!at) return std::nullopt;
  auto p = utils::ResolveBeneath(at->first, at->second);
  if (!p) return std::nullopt;
  return p->string();
}

// Serves reading and creating alike; mode matters only when flags hold O_CREAT. The folder must
// exist already, which is why writers call MakeFolder first.
int OpenThumb(const std::string& abs, int flags, unsigned mode) {
  const std::string root = ThumbPath();
  auto rel = RelBeneath(root, abs);
  if (!rel) return -1;
  return utils::OpenBeneath(root, *rel, flags | O_CLOEXEC, mode);
}

}  // namespace dravo::controller::apis::album
