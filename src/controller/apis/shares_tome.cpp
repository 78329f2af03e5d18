// Shares addressed to the caller: the list of live internal shares made to the caller or to one
// of the caller's groups, browsing into a shared folder, and downloading one of its files through
// a signed delivery link. Being addressed is the permission; no rule word is asked.
#include <ctime>
#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "controller/apis/delivery/access.h"
#include "controller/apis/shares.h"
#include "database/database.h"
#include "database/unit.h"
#include "files/tree/tree.h"
#include "log/logger.h"
#include "models/helpers.h"
#include "router/context.h"
#include "utils/paging.h"

namespace dravo::controller::apis {

using database::DatabaseError;
using nlohmann::json;
using utils::HttpError;

namespace {

// The caller's groups and those below them; a failing read answers "数据获取失败".
std::vector<std::string> CallerGroups(int64_t uid) {
  try {
    return models::GetUserGroupids(database::GetDB(), std::to_string(uid));
  } catch (const std::exception& e) {
    throw HttpError("数据获取失败", e.what());
  }
}

// The share as the addressee test reads it.
models::Share AsShare(const database::Row& r) {
  models::Share s;
  models::FromRow(r, s);
  return s;
}

// Addressed to the caller by the half `type` names: "user", "group", anything else either.
bool AddressedBy(const database::Row& r, const std::string& type, int64_t uid,
                 const std::vector<std::string>& groups) {
  models::Share s = AsShare(r);
  if (type == "user") s.usegroup = 0;
  if (type == "group") s.useuser = 0;
  return delivery::AddressedTo(s, uid, groups);
}

// A live internal share of a personal entry by someone else, joined with its entry, its owner,
// its drive and that drive's policy; a share missing any of them is left out.
std::string ShareSelect() {
  return
    "select s.*,f.name as name,f.size as size,f.type as type,f.category as category,"
    "f.file_extension as file_extension,f.p_file_id as p_file_id,f.content_hash as content_hash,f.object as object,"
    "'' as thumbnail,f.path as fpath,'' as libname,coalesce(u.username,'') as username,d.ployid as ployid,"
    "p.title as ployname,p.name as ploytype "
    "from dravo_share s join dravo_files f on f.file_id=s.file_id and f.uid=s.uid "
    "left join dravo_users u on u.id=s.uid join dravo_drive d on d.id=s.drive_id "
    "join dravo_ploy p on p.id=d.ployid "
    "where s.libid=0 and s.uid<>? and " + models::ShareLiveSql("s") + " and (s.useuser=1 or s.usegroup=1)";
}

// The order of the list of shares; anything outside the allow-list sorts by `sharetime`
// descending.
std::string ListOrder(const FileReq& r) {
  if (r.order_direction != "ascend" && r.order_direction != "descend") return "s.sharetime desc";
  const std::string dir = r.order_direction == "ascend" ? " asc" : " desc";
  if (r.order_by == "name" || r.order_by == "size") return "f." + r.order_by + dir;
  if (r.order_by == "linkshare" || r.order_by == "sharetime" || r.order_by == "endtime") return "s." + r.order_by + dir;
  return "s.sharetime desc";
}

}  // namespace

void GetShareTome(router::Context& c) {
  const FileReq req = BindFileReq(c);
  const int64_t uid = UserID(c);
  const auto groups = CallerGroups(uid);
  const int64_t limit = req.limit < 1 ? 50 : req.limit, page = req.page < 1 ? 1 : req.page;
  const int64_t skip = utils::PageOffset(page, limit);
  const int64_t now = std::time(nullptr);
  auto& db = database::GetDB();
  json data = json::array();

  if (req.p_file_id == "root") {
    // Lists are compared member by member, which the engines do not share a form for: the
    // candidates come ordered from the database and the addressee test and paging run here.
    std::vector<database::Row> rows;
    database::OrFail("获取失败",
                     [&] { rows = db.Query(ShareSelect() + " order by " + ListOrder(req), uid, now); });
    int64_t seen = 0;
    for (const auto& r : rows) {
      if (!AddressedBy(r, req.type, uid, groups)) continue;
      if (seen++ < skip) continue;
      if (static_cast<int64_t>(data.size()) >= limit) break;
      data.push_back(ShareRowJson(r, Addressees::kEmpty));
    }
    c.Envelope(1, "获取成功", data);
    return;
  }
  if (req.p_file_id.empty() || req.shareid.empty()) {
    c.Envelope(1, "获取成功", data);
    return;
  }

  const auto share = database::OrFail("获取分享文件失败1", [&] {
    return db.QueryOne(ShareSelect() + " and s.share_id=?", uid, now, req.shareid);
  });
  if (!share || !AddressedBy(*share, "all", uid, groups)) {
    throw HttpError("获取分享文件失败1", req.shareid);
  }
  if (!files::tree::Contains(db, files::tree::Table::Files, req.p_file_id, share->Text("file_id")))
    throw HttpError("获取分享文件失败2");

  std::vector<database::Row> children;
  database::OrFail("获取失败", [&] {
    children = db.Query(
        "select id,file_id,p_file_id,name,size,type,category,file_extension,content_hash,object,thumbnail,path "
        "from dravo_files where uid=? and status=1 and p_file_id=? order by type desc, updatetime " +
            std::string(req.order_direction == "ascend" ? "asc" : "desc") + " limit ? offset ?",
        share->Int("uid"), req.p_file_id, limit, skip);
  });
  json base = ShareRowJson(*share, Addressees::kEmpty);
  for (const auto& ch : children) {
    json row = base;
    row["file_id"] = ch.Text("file_id");
    row["p_file_id"] = ch.Text("p_file_id");
    row["name"] = ch.Text("name");
    row["size"] = std::to_string(ch.Int("size"));
    row["type"] = ch.Text("type");
    row["category"] = ch.Text("category");
    row["file_extension"] = ch.Text("file_extension");
    row["content_hash"] = ch.Text("content_hash");
    row["object"] = ch.Text("object");
    row["thumbnail"] = ch.Text("thumbnail");
    row["fpath"] = ch.Text("path");
    data.push_back(std::move(row));
  }
  c.Envelope(1, "获取成功", data);
}

void GetShareFileDwon(router::Context& c) {
  const std::string fileid = c.Param("fileid"), shareid = c.Param("shareid");
  if (fileid.empty()) throw HttpError("参数错误");
  const int64_t uid = UserID(c);
  const auto groups = CallerGroups(uid);
  auto& db = database::GetDB();

  // The owner is not excluded here: the list hides one's own shares, the download need not.
  const auto share = database::OrFail("获取分享文件失败", [&]() -> std::optional<models::Share> {
    const auto rows = shareid.empty()
                          ? db.Query("select * from dravo_share where file_id=? and (useuser=1 or usegroup=1)", fileid)
                          : db.Query("select * from dravo_share where share_id=?", shareid);
    for (const auto& r : rows) {
      models::Share s;
      FromRow(r, s);
      if (delivery::AddressedTo(s, uid, groups)) return s;
    }
    return std::nullopt;
  });
  if (!share) {
    throw HttpError("获取分享文件失败", shareid + "/" + fileid);
  }
  if (models::ShareEnded(*share, std::time(nullptr))) throw HttpError("分享已过期");
  if (!shareid.empty() && !files::tree::Contains(db, files::tree::Table::Files, fileid, share->file_id))
    throw HttpError("获取分享文件失败");

  const auto file = database::OrFail("获取文件失败", [&] {
    return files::tree::FindEntry(db, files::tree::Table::Files, fileid, share->uid, 1, "type='file'");
  });
  if (!file) {
    throw HttpError("获取文件失败", fileid);
  }
  // One statement, so that simultaneous downloads are all counted; its outcome does not change
  // the answer.
  try {
    db.Exec("update dravo_share set hasdown=hasdown+1 where id=?", share->id);
  } catch (const DatabaseError& e) {
    DLOG_ERROR(std::string("更新下载次数失败: ") + e.what());
  }
  std::string link;
  try {
    link = delivery::SignedLink(c, "/getfile/" + delivery::PathSegment(fileid) + "?type=download", 900);
  } catch (const std::exception& e) {
    throw HttpError("获取文件失败", std::string("签名失败: ") + e.what());
  }
  c.Redirect(302, link);
}

}  // namespace dravo::controller::apis
