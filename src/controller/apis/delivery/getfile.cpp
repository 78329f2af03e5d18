/*
 * Serves file content to requests that carry a signed link, for personal files and library files
 * alike. Both handlers run the signature check first, then find the row by its id, work out which
 * storage and root folder it belongs to, and pass these to one shared routine. That routine hands
 * the request to transcoding, sends the file from local disk, or redirects to a link made by the
 * store's own driver. Refusals leave as HttpError.
 */
#include "controller/apis/delivery/delivery.h"
#include "files/access/drive.h"
#include "files/tree/tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "controller/apis/delivery/common.h"
#include "database/database.h"
#include "drive/auth/auth.h"
#include "files/stores/drivecommon/kind.h"
#include "files/stores/newhandler.h"
#include "log/logger.h"
#include "router/context.h"
#include "router/delivery.h"
#include "settings/config.h"
#include "utils/paths.h"

namespace dravo::controller::apis::delivery {

namespace {

namespace fs = std::filesystem;
using files::stores::drivecommon::DriveInfo;

// The signature is checked first, so a request that fails it never reaches SpendOnce. Both
// refusals give the same message, so the caller can't tell which check failed.
void CheckSigned(router::Context& ctx) {
  if (auto err = drive::auth::CheckRequest(ctx)) throw utils::HttpError("非法请求");
  if (!SpendOnce(ctx)) throw utils::HttpError("非法请求");
}

std::string ProbeBody() { return nlohmann::json{{"status", 1}, {"msg", "获取成功"}}.dump(); }

// The content of a row on its storage: sent from local disk (`root` + the row's path, resolved
// beneath `root`), handed to transcoding, or redirected to a short-lived store link.
void Deliver(router::Context& ctx, const DriveInfo& store, const fs::path& root, const models::Files& row) {
  const bool download = ctx.Query("type") == "download";
  const bool probe = ctx.Query("method") == "head";
  if (files::stores::drivecommon::ParseStoreKind(store.type) == files::stores::drivecommon::StoreKind::Local) {
    const std::string q = ctx.Query("q");
    auto cfg = settings::FreshConfig();
    // Transcoding needs all of these at once: a video row, the switch, a configured ffmpeg path
    // and a non-empty `q`. If one is missing, the stored file is sent as it is.
    if (row.category == "video" && cfg->thumb.ffmpeg.transcode && !cfg->thumb.ffmpeg.path.empty() && !q.empty()) {
      auto source = utils::ResolveBeneath(root, row.path);
      if (!source) throw utils::HttpError(404, -1, "文件不存在");
      Transcode(ctx, source->string(), row.file_id, row.content_hash, q, probe);
      return;
    }
    const std::string type = DeliveryContentType(row.file_extension);
    // A probe of a local file gets a small JSON body under the file's own content type and returns
    // before the disk is touched, so it doesn't prove that the file exists. Stores that aren't
    // local ignore `method` and redirect.
    if (probe) {
      ctx.Data(200, type, ProbeBody());
      return;
    }
    router::FileReply reply;
    reply.content_type = type;
    reply.user_content = true;
    if (download) reply.attachment = row.name;
    if (!router::ServeFileBeneath(ctx, root, row.path, reply)) throw utils::HttpError(404, -1, "文件不存在");
    return;
  }
  std::unique_ptr<files::stores::Handler> handler;
  try {
    handler = files::stores::NewHandler(store);
  } catch (const std::exception& e) {
    throw utils::HttpError(404, -1, "获取存储空间失败", std::string("delivery: ") + e.what());
  }
  std::string link;
  try {
    link = handler->Source(drive::request::Context().WithBaseURL(SiteBase(ctx)), row.object, 900, download, 0,
                           row.name);
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("delivery link: ") + e.what());
    throw utils::HttpError(404, -1, e.what());
  }
  // 302, not 301: a cached permanent redirect would outlive the link's 900 seconds.
  ctx.Redirect(302, link);
}

}  // namespace

// The match is case-sensitive and expects no dot: "jpg" gives image/jpeg, while "JPG" and ".jpg"
// fall through to application/octet-stream.
std::string DeliveryContentType(const std::string& extension) {
  static const std::pair<const char*, const char*> table[] = {
      {"mp3", "audio/mp3"},        {"mp4", "video/mp4"},        {"svg", "image/svg+xml"},
      {"pdf", "application/pdf"},  {"png", "image/png"},        {"wav", "audio/wav"},
      {"gif", "image/gif"},        {"jpe", "image/jpeg"},       {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},      {"doc", "application/msword"}, {"flv", "video/x-flv"},
  };
  for (const auto& [ext, type] : table)
    if (extension == ext) return type;
  return "application/octet-stream";
}

void GetAuthFile(router::Context& ctx) {
  CheckSigned(ctx);
  // The lookup uses the id alone, with no owner, because the signed link stands for the
  // permission. GetFileView and GetFileDwon settle the owner before they sign.
  auto row = files::tree::FindEntry(database::GetDB(), files::tree::Table::Files, ctx.Param("fileid"));
  if (!row) throw utils::HttpError("获取失败");
  auto drv = files::access::LoadDrive(row->uid, row->drive_id);
  if (!drv) {
    throw utils::HttpError(
        404, -1, "获取存储空间失败",
        "delivery: no drive " + std::to_string(row->drive_id) + " of user " + std::to_string(row->uid));
  }
  DriveInfo store = files::stores::drivecommon::ToDriveInfo(*drv);
  // Personal files sit in a folder per user: with a store path of /srv/d, uid 7 and row path
  // /a/b.jpg, the file is /srv/d/7/a/b.jpg.
  Deliver(ctx, store, fs::path(store.path) / std::to_string(row->uid), *row);
}

void GetAuthLibFile(router::Context& ctx) {
  CheckSigned(ctx);
  auto& db = database::GetDB();
  auto row = files::tree::FindEntry(db, files::tree::Table::LibFiles, ctx.Param("fileid"));
  if (!row) throw utils::HttpError("获取失败");
  auto lib = db.Get<models::Library>("select id,name,path,ployid,type from dravo_library where id=?", row->libid);
  if (!lib) {
    throw utils::HttpError("资料库错误", "delivery: no library " + std::to_string(row->libid));
  }
  auto store = LibraryStore(*lib);
  if (!store) {
    throw utils::HttpError("获取策略失败", "delivery: no policy " + std::to_string(lib->ployid));
  }
  // Library rows have no user folder between the store path and their own path, unlike personal
  // files.
  Deliver(ctx, *store, fs::path(store->path), *row);
}

}  // namespace dravo::controller::apis::delivery
