// Project folders in the user's drive on the application's policy (the application drive): the
// file list, folder creation, moving a folder with its contents to the trash, and unbinding.
// All of it runs on the tree core of personal drives.
#include <algorithm>
#include <array>
#include <ctime>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "controller/bapis/common.h"
#include "controller/bapis/partner.h"
#include "database/database.h"
#include "database/unit.h"
#include "drive/request/context.h"
#include "files/access/drive.h"
#include "files/stores/drivecommon/drivecommon.h"
#include "files/tree/hold.h"
#include "files/tree/onedrive.h"
#include "files/tree/tree.h"
#include "files/tree/units.h"
#include "log/logger.h"
#include "router/context.h"
#include "utils/paths.h"

namespace dravo::controller::bapis {

namespace ft = files::tree;
using utils::HttpError;

namespace {

// The columns the list returns, which are also the columns it may sort by.
constexpr std::array<const char*, 21> kListColumns = {
    "file_id",  "p_file_id",    "name",         "file_extension", "addtime",      "updatetime", "status",
    "category", "content_hash", "content_hash_name", "content_type", "download_url", "size",     "thumbnail",
    "type",     "url",          "labels",       "path",           "share",        "favorite",   "object"};

// The application drive of the request's user as a tree: "获取空间失败" when the user has none,
// `read_msg` when it cannot be read with its policy.
struct AppTree {
  models::Drive drive;
  ft::TreeScope scope;
};
AppTree AppTreeOrFail(const router::Context& c, const char* read_msg) {
  const auto& req = Req(c);
  const auto id = database::OrFail("获取空间失败", [&] { return AppDriveId(req.uid, App(c).ployid); });
  if (!id) throw HttpError("获取空间失败");
  std::optional<models::Drive> drive;
  database::OrFail(read_msg, [&] { drive = files::access::LoadDrive(req.uid, *id); });
  if (!drive) throw HttpError(read_msg);
  return {*drive, ft::TreeScope::Personal(req.uid, *drive)};
}

// A folder name the stores and the tree accept: no separator, no "." or "..", no NUL or other
// control character.
bool PlainName(const std::string& name) {
  if (!ft::AcceptableName(name)) return false;
  return std::none_of(name.begin(), name.end(), [](unsigned char ch) { return ch < 0x20 || ch == 0x7f; });
}

// The folder `fileid` of the application drive with that status (nullopt: live or trashed);
// "文件夹不存在" otherwise.
models::Files FolderOrFail(database::Executor& db, const ft::TreeScope& s, const std::string& fileid,
                           std::optional<int64_t> status) {
  std::optional<models::Files> e;
  database::OrFail("文件夹不存在", [&] { e = ft::GetEntry(db, s, fileid, status); });
  if (!e || e->type != "folder") throw HttpError("文件夹不存在");
  return *e;
}

// The live folder `fileid` of the application drive.
models::Files LiveFolderOrFail(database::Executor& db, const ft::TreeScope& s, const std::string& fileid) {
  return FolderOrFail(db, s, fileid, 1);
}

}  // namespace

void GetFilesList(router::Context& c) {
  RequireKind(c, "暂不支持");
  const auto& req = Req(c);
  const AppTree t = AppTreeOrFail(c, "获取空间失败");
  ft::ListQuery q;
  q.status = 1;
  q.type = req.type == "folder" ? "folder" : "";
  if (!req.category.empty()) {
    q.category = req.category;
  } else {
    q.parent = req.p_file_id.empty() ? "root" : req.p_file_id;
  }
  q.keywords = req.keywords;
  if (req.order_direction == "ascend" || req.order_direction == "descend") {
    const bool known = std::any_of(kListColumns.begin(), kListColumns.end(),
                                   [&](const char* col) { return req.order_by == col; });
    if (!known) throw HttpError("获取失败", "order_by not allowed: " + req.order_by);
  }
  q.order.by = req.order_by;
  q.order.direction = req.order_direction;
  q.order.more.assign(kListColumns.begin(), kListColumns.end());
  q.order.fallback = "updatetime desc";
  q.folders_first = true;
  q.limit = req.limit > 0 ? req.limit : 100;
  q.page = req.page < 1 ? 1 : req.page;
  q.always_paged = true;
  const auto rows = database::OrFail("获取失败", [&] { return ft::List(database::GetDB(), t.scope, q); });
  nlohmann::json data = nlohmann::json::array();
  for (const auto& f : rows) data.push_back(f);
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", data}});
}

void CreateFolder(router::Context& c) {
  RequireKind(c, "暂不支持");
  const auto& req = Req(c);
  if (req.name.empty() || req.p_file_id.empty() || req.uid == 0) throw HttpError("参数错误");
  if (!PlainName(req.name)) throw HttpError("不能包含特殊字符");
  ft::CheckEntryName(req.name);
  const AppTree t = AppTreeOrFail(c, "获取存储空间失败");
  ft::NewFolderOptions o;
  o.special = req.special;
  o.notify = false;  // announced once the reply is out
  const ft::NewFolder made = ft::CreateFolder(t.scope, files::stores::drivecommon::ToDriveInfo(t.drive), req.p_file_id, req.name, o);
  if (made.existed) {
    // Only a live folder of that name is the folder asked for; a file or a trashed entry holds the
    // name without being it.
    if (made.row.type == "folder" && made.row.status == 1) throw HttpError(200, 1, "文件夹已存在");
    throw HttpError("文件夹已存在");
  }
  c.JSON(200, {{"status", 1}, {"msg", "添加成功"}, {"data", made.row.file_id}});
  ft::SendNotices(t.scope, {{hub::kFileSyncDownload, ft::SyncEntry(made.row, made.row.path)}});
}

void DeleteFolder(router::Context& c) {
  RequireKind(c, "暂不支持");
  const auto& req = Req(c);
  if (req.fileid.empty() || req.uid == 0) throw HttpError("参数错误");
  const AppTree t = AppTreeOrFail(c, "获取存储空间失败");
  const ft::TreeScope& s = t.scope;
  auto& db = database::GetDB();
  // A folder already in the trash is trashed again: its own trash entry is the clash that
  // gives it a stamped name there.
  const models::Files listed = FolderOrFail(db, s, req.fileid, std::nullopt);
  std::unique_ptr<drive::onedrive::Client> onedrive;
  if (s.OneDrive()) onedrive = ft::OneDriveClient(t.drive.ployid);
  ft::Journal disk(s.root);
  std::vector<ft::OneDriveMove> moves;
  const std::time_t now = std::time(nullptr);
  // The disk rename follows the commit while the tree is still held.
  ft::TreeHold hold(s);
  database::InTransaction(hold.db(), {"建立事务失败"}, [&](database::Transaction& tx) {
    // Read again inside the unit: a request beside this one may have moved it.
    const models::Files e = FolderOrFail(tx, s, listed.file_id, std::nullopt);
    const std::string name = ft::Trash(tx, s, e, now, disk);
    // A trashed project folder is a plain folder again, and so is everything below it.
    std::vector<int64_t> ids = {e.id};
    ft::WalkSubtree(tx, s, e.file_id, [&](const models::Files& child) { ids.push_back(child.id); });
    database::OrFail("更新数据库失败", [&] {
      for (size_t at = 0; at < ids.size(); at += 500) {
        const size_t n = std::min<size_t>(500, ids.size() - at);
        std::vector<database::Value> params(ids.begin() + at, ids.begin() + at + n);
        tx.ExecValues("update dravo_files set special=0 where id in (" + database::Placeholders(n) + ")", params);
      }
      disk.Record(tx);
    });
    if (onedrive) moves.push_back({e.object, s.ContentPath("/trash"), name, e.id, 0, false});
  });
  // The disk follows the committed rows; a rename left undone stays recorded for the next start.
  if (disk.Finish(hold.db())) throw HttpError("删除文件夹失败");
  if (listed.status == 1) ft::SendNotices(s, {{hub::kFileSyncDelete, ft::SyncEntry(listed, listed.path)}});
  if (onedrive) ft::StartOneDriveMoves(*onedrive, std::move(moves));
  c.Envelope(1, "删除成功");
}

void CancelBindFolder(router::Context& c) {
  RequireKind(c, "暂不支持");
  const auto& req = Req(c);
  if (req.fileid.empty() || req.uid == 0) throw HttpError("参数错误");
  const AppTree t = AppTreeOrFail(c, "获取空间失败");
  auto& db = database::GetDB();
  const models::Files e = LiveFolderOrFail(db, t.scope, req.fileid);
  database::OrFail("设置失败", [&] { db.Exec("update dravo_files set special=0 where id=?", e.id); });
  c.Envelope(1, "设置成功");
}

}  // namespace dravo::controller::bapis
