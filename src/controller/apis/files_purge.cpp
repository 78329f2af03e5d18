// Permanent deletion of trashed entries: the rows of each entry's subtree leave the tree and the
// stored content goes from the drive's storage, unless another row still names it.
#include "controller/apis/files.h"

#include <set>

#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "controller/apis/filetree/onedrive.h"
#include "controller/apis/filetree/store.h"
#include "controller/apis/filetree/tree.h"
#include "controller/database/database.h"
#include "controller/database/unit.h"
#include "controller/driver/drivecommon/drivecommon.h"
#include "controller/driver/stores/stores.h"
#include "controller/util/paths.h"
#include "drive/logger/logger.h"
#include "drive/request/context.h"
#include "router/http/context.h"

namespace dravo::controller::apis {

namespace ft = filetree;
namespace database = controller::database;
using database::DatabaseError;
using router::HttpError;

namespace {

models::Drive DriveOrFail(int64_t uid, int64_t driveid) {
  std::optional<models::Drive> d;
  database::OrFail("获取存储空间失败", [&] { d = LoadDrive(uid, driveid); });
  if (!d) throw HttpError("获取存储空间失败");
  return *d;
}

void DeleteRowsOrFail(database::Executor& db, const ft::TreeScope& s, const std::vector<int64_t>& ids) {
  database::OrFail("删除数据失败", [&] { ft::DeleteRows(db, s, ids); });
}

// The descendants of a folder; a failed listing answers with the database's text.
std::vector<models::Files> Subtree(database::Executor& db, const ft::TreeScope& s, const models::Files& e) {
  std::vector<models::Files> out;
  if (e.type != "folder") return out;
  try {
    ft::WalkSubtree(db, s, e.file_id, [&](const models::Files& f) { out.push_back(f); });
  } catch (const DatabaseError& ex) {
    throw HttpError(ex.what(), "subtree of " + e.file_id);
  }
  return out;
}

// Deletes the chosen entries with everything below them, by the drive's storage kind. The rows
// go first, in one transaction: on local disk that transaction records the removals, which run
// after it (and again at the next start when the process dies in between); on the other stores
// the stored content is deleted after the commit, best-effort, so a failure or a crash leaves
// unused content behind but never a row without its content.
void Purge(const ft::TreeScope& s, const models::Drive& drive, const std::vector<models::Files>& entries) {
  auto& db = database::GetDB();
  if (s.Local()) {
    // A removal that could only fail (a path leading out of the drive's folder) refuses first.
    for (const auto& e : entries) {
      if (!util::ResolveBeneath(s.root, e.path)) {
        DLOG_ERROR("remove " + e.path + ": path escapes its root");
        throw HttpError("删除文件失败");
      }
    }
    ft::Journal disk(s.root);
    database::InTransaction(db, {"删除数据失败", "删除数据失败", "删除数据失败"}, [&](database::Transaction& tx) {
      std::vector<int64_t> ids;
      for (const auto& e : entries) {
        ids.push_back(e.id);
        for (const auto& d : Subtree(tx, s, e)) ids.push_back(d.id);
        disk.Remove(e.path);
      }
      DeleteRowsOrFail(tx, s, ids);
      database::OrFail("删除数据失败", [&] { disk.Record(tx); });
    });
    if (disk.Finish(db)) throw HttpError("删除文件失败");
    return;
  }
  // Look at everything first, then delete every row in bounded statements, then the content.
  std::vector<models::Files> rows;
  std::vector<std::string> items;
  for (const auto& e : entries) {
    items.push_back(e.object);
    rows.push_back(e);
    try {
      ft::WalkSubtree(db, s, e.file_id, [&](const models::Files& f) { rows.push_back(f); });
    } catch (const DatabaseError& ex) {
      DLOG_ERROR(std::string("获取子文件失败: ") + ex.what());
    }
  }
  std::vector<int64_t> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  std::vector<std::string> objects;
  std::set<std::string> seen;
  for (const auto& r : rows) {
    if (r.type != "file" || r.object.empty() || seen.count(r.object)) continue;
    if (ft::ContentShared(db, s, r, drive.ployid, ids)) continue;
    seen.insert(r.object);
    objects.push_back(r.object);
  }
  std::unique_ptr<drive::onedrive::Client> onedrive;
  if (s.OneDrive()) {
    onedrive = ft::OneDriveClient(drive.ployid);
  } else if (s.kind != driver::drivecommon::StoreKind::Upyun) {
    // A store whose client cannot be built refuses before any row goes.
    ft::DeleteStoredObjects(drive, {});
  }
  database::InTransaction(db, {"删除数据失败", "删除数据失败", "删除数据失败"},
                          [&](database::Transaction& tx) { DeleteRowsOrFail(tx, s, ids); });
  if (s.kind == driver::drivecommon::StoreKind::Upyun) {
    auto client = driver::stores::Upyun(driver::drivecommon::ToDriveInfo(drive), driver::stores::Use::Control);
    for (const auto& object : objects) {
      try {
        client->Delete(object, true);
      } catch (const std::exception& ex) {
        DLOG_ERROR(std::string("又拍云删除失败: ") + ex.what());
      }
    }
  } else if (onedrive) {
    std::erase(items, std::string());
    // Batches of 20 paths; a folder's item takes its content with it. Failures are logged.
    const auto result = onedrive->BatchDelete(drive::request::Context(), items);
    if (!result.ok()) {
      DLOG_ERROR("OneDrive 批量删除失败: " + std::to_string(result.failed.size()) + " 项 " + result.error);
    }
  } else {
    ft::DeleteStoredObjects(drive, objects);
  }
}

}  // namespace

void TrueDeleteFiles(router::Context& c) {
  const auto body = BindObject(c);
  const auto ids = TextList(body, "fileids");
  if (!ids) throw HttpError("参数错误");
  const int64_t uid = UserID(c);
  const models::Drive drive = DriveOrFail(uid, DriveIdOf(body));
  const ft::TreeScope s = ft::TreeScope::Personal(uid, drive);
  std::vector<models::Files> entries;
  database::OrFail("信息错误", [&] { entries = ft::GetEntries(database::GetDB(), s, *ids); });
  std::string refusal;
  for (const auto& e : entries) {
    if (e.p_file_id != "trash" && e.status != 0) refusal = "文件不在回收站中";
    if (e.path.empty() || e.path == "/") refusal = "文件路径错误";
  }
  if (!refusal.empty()) throw HttpError(refusal);
  // An entry chosen together with its trashed folder goes with the folder.
  std::set<std::string> chosen;
  for (const auto& e : entries) chosen.insert(e.file_id);
  std::vector<models::Files> tops;
  for (const auto& e : entries) {
    bool inside = false;
    for (const auto& o : entries)
      if (o.file_id != e.file_id && o.type == "folder" && e.path.rfind(o.path + "/", 0) == 0) inside = true;
    if (!inside) tops.push_back(e);
  }
  Purge(s, drive, tops);
  c.Envelope(1, "删除成功");
}

void ClearTrash(router::Context& c) {
  const auto body = BindTextMap(c);
  const std::string driveid = Text(body, "driveid");
  if (driveid.empty()) throw HttpError("参数错误");
  const int64_t uid = UserID(c);
  const models::Drive drive = DriveOrFail(uid, ParseId(driveid));
  const ft::TreeScope s = ft::TreeScope::Personal(uid, drive);
  std::vector<models::Files> entries;
  database::OrFail("信息错误", [&] {
    entries = database::GetDB().Select<models::Files>(
        "select * from dravo_files where uid=? and drive_id=? and p_file_id='trash' and status=0 and path<>'' and "
        "path<>'/'",
        uid, drive.id);
  });
  Purge(s, drive, entries);
  c.Envelope(1, "清空回收站成功");
}

}  // namespace dravo::controller::apis
