// Files handed out without the share page: direct links of shares (anti-hotlink rule, validity,
// download limit; local files sent at once, other storage through a bound signed link), and the
// public store addresses of files kept in publicly readable buckets.
#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "controller/apis/delivery/common.h"
#include "controller/apis/delivery/delivery.h"
#include "controller/apis/share_public.h"
#include "database/database.h"
#include "database/unit.h"
#include "drive/upyun/upyun.h"
#include "files/access/drive.h"
#include "files/stores/drivecommon/kind.h"
#include "files/tree/tree.h"
#include "log/logger.h"
#include "models/helpers.h"
#include "router/context.h"
#include "router/delivery.h"
#include "router/referer.h"
#include "utils/paths.h"
#include "utils/util.h"

namespace dravo::controller::apis {

using database::DatabaseError;
using nlohmann::json;
using utils::HttpError;

namespace {

// Sends a local file of a direct link: its type by the stored extension.
void SendLocal(router::Context& c, const std::filesystem::path& root, const models::Files& row) {
  router::FileReply reply;
  reply.content_type = delivery::DeliveryContentType(row.file_extension);
  reply.user_content = true;
  if (!router::ServeFileBeneath(c, root, row.path, reply)) throw HttpError(404, -1, "文件不存在");
}

// A share with a download limit gets a link that is used once, within seconds.
void RedirectSigned(router::Context& c, const std::string& link, bool counted) {
  std::string to;
  try {
    to = counted ? delivery::SignedOnceLink(c, link, 30) : delivery::SignedLink(c, link, 900, true);
  } catch (const std::exception& e) {
    // A store that cannot keep a counted link's entry is the server's failure (503).
    if (utils::ServerFailure(e)) throw;
    throw HttpError("获取文件失败", std::string("direct link: ") + e.what());
  }
  c.Redirect(302, to);
}

// The base of a public store address: the policy's domain, else the bucket's own address. An
// endpoint stored with its scheme keeps that scheme; one without gets the policy's.
std::string StoreBase(const models::Drive& d, bool s3_style) {
  if (!d.domain.empty()) return d.domain;
  std::string host = d.endpoint, scheme;
  if (auto at = host.find("://"); at != std::string::npos) {
    scheme = host.substr(0, at);
    host.erase(0, at + 3);
  }
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (scheme.empty()) scheme = !s3_style || d.disablessl != 1 ? "https" : "http";
  const bool path_style = s3_style && d.forcepathstyle == 1;
  return scheme + "://" + (path_style ? host + "/" + d.bucket : d.bucket + "." + host);
}

}  // namespace

namespace {
void ServePublicShare(router::Context& c);
}

void GetPublicShare(router::Context& c) {
  database::OrFail("获取文件失败", [&] { ServePublicShare(c); });
}

namespace {

void ServePublicShare(router::Context& c) {
  if (!router::CheckReferer(c.Header("Referer"))) throw HttpError(403, -1, "您没有权限");
  auto& db = database::GetDB();
  std::optional<models::Share> s;
  database::OrFail("链接已过期", [&] {
    s = db.Get<models::Share>(
        "select id,file_id,libid,drive_id,downlimit,hasdown,linkshare,endtime from dravo_share where share_id=? and "
        "linkshare=3 and " + models::ShareLiveSql(),
        c.Param("shareid"), static_cast<std::int64_t>(std::time(nullptr)));
  });
  if (!s) throw HttpError("链接已过期");
  if (s->downlimit > 0 && s->hasdown >= s->downlimit) throw HttpError("超过下载次数");
  // Counted before the file is read; the limit is tested again in the same statement, so
  // parallel fetches cannot both take the last download. A failing statement lets only shares
  // without a limit through.
  bool counted = false;
  try {
    counted = db.Exec("update dravo_share set hasview=hasview+1,hasdown=hasdown+1 where id=? and "
                      "(downlimit<=0 or hasdown<downlimit)",
                      s->id)
                  .affected > 0;
  } catch (const DatabaseError& e) {
    DLOG_ERROR(std::string("更新下载次数失败: ") + e.what());
    counted = s->downlimit <= 0;
  }
  if (!counted) throw HttpError("超过下载次数");

  if (s->libid == 0) {
    auto row = files::tree::FindEntry(db, files::tree::Table::Files, s->file_id);
    if (!row) throw HttpError("获取文件失败");
    auto drive = files::access::LoadDrive(row->uid, row->drive_id);
    if (!drive) throw HttpError("获取存储空间失败");
    if (files::stores::drivecommon::ParseStoreKind(drive->type) == files::stores::drivecommon::StoreKind::Local) {
      SendLocal(c, std::filesystem::path(drive->path) / std::to_string(row->uid), *row);
      return;
    }
    RedirectSigned(c, "/getfile/" + delivery::PathSegment(s->file_id), s->downlimit > 0);
    return;
  }
  files::tree::TreeScope tree;
  tree.table = files::tree::Table::LibFiles;
  tree.owner = s->libid;
  auto row = files::tree::GetEntry(db, tree, s->file_id);
  if (!row) throw HttpError("获取文件失败");
  auto lib = db.Get<models::Library>("select id,path,type from dravo_library where id=?", s->libid);
  if (!lib) throw HttpError("获取资料库失败");
  if (lib->type.empty() || files::stores::drivecommon::ParseStoreKind(lib->type) == files::stores::drivecommon::StoreKind::Local) {
    SendLocal(c, std::filesystem::path(lib->path), *row);
    return;
  }
  RedirectSigned(c, "/getlibfile/" + delivery::PathSegment(s->file_id), s->downlimit > 0);
}

}  // namespace

std::string PublicStoreLink(const models::Drive& store, files::stores::drivecommon::StoreKind kind, const std::string& object) {
  using files::stores::drivecommon::StoreKind;
  if (kind == StoreKind::Oss || kind == StoreKind::Obs) return StoreBase(store, false) + "/" + object;
  if (kind == StoreKind::Upyun) {
    if (store.domain.empty()) throw HttpError("upyun domain为空");
    std::string link = store.domain + "/" + object;
    if (!store.region.empty()) link += "?_upt=" + drive::upyun::GetUpyunTokenSign(store.region, object, 600);
    return link;
  }
  if (files::stores::drivecommon::SpeaksS3(kind)) return StoreBase(store, true) + "/" + object;
  throw HttpError("空间暂不支持");
}

void GetPublicLinks(router::Context& c) {
  const int64_t uid = UserID(c);
  const json body = BindObject(c);
  const auto fileids = TextList(body, "fileids");
  if (!fileids) throw HttpError("数据错误");
  const auto drive = std::make_optional(DriveOrFail(uid, DriveIdOf(body), "获取存储空间失败"));
  using files::stores::drivecommon::StoreKind;
  const StoreKind kind = files::stores::drivecommon::ParseStoreKind(drive->type);
  if (kind == StoreKind::Local || drive->alc == "private") throw HttpError("获取失败");
  std::vector<models::Files> rows;
  database::OrFail("获取失败", [&] {
    rows = files::tree::GetEntries(database::GetDB(), files::tree::TreeScope::Personal(uid, *drive), *fileids, "status=1");
  });
  json links = nullptr;
  for (const auto& f : rows) links.push_back(PublicStoreLink(*drive, kind, f.object));
  c.JSON(200, {{"status", 1}, {"data", links}});
}

}  // namespace dravo::controller::apis
