// Changes of the caller's personal tree: rename, move, restore, favourites and delete to trash.
// Each unit of work runs in one transaction that also records its disk renames (files::tree::Journal);
// the renames, notices and OneDrive tasks run only after the commit.
#include "controller/apis/files.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "database/database.h"
#include "database/unit.h"
#include "files/tree/onedrive.h"
#include "files/tree/tree.h"
#include "files/tree/units.h"
#include "log/logger.h"
#include "router/context.h"

namespace dravo::controller::apis {

namespace ft = files::tree;
using database::DatabaseError;
using utils::HttpError;

namespace {

// The where text is an extra SQL condition on top of the ids, and the callers pass fixed literals.
// An empty one adds no condition.
std::vector<models::Files> EntriesOrFail(const ft::TreeScope& s, const std::vector<std::string>& ids,
                                         const char* where, const char* msg) {
  return database::OrFail(msg, [&] { return ft::GetEntries(database::GetDB(), s, ids, where); });
}

// The live folder `id` ("root" for the top) as the target of a move; else HttpError `msg`.
ft::Target TargetOrFail(const ft::TreeScope& s, const std::string& id, const char* msg) {
  const auto t = database::OrFail(msg, [&] { return ft::LiveFolder(database::GetDB(), s, id); });
  // A folder that is not found and a failed lookup both reach the caller with the same msg.
  if (!t) throw HttpError(msg);
  return *t;
}

}  // namespace

// Every check runs before ft::Rename, so a refused name leaves the entry as it was.
void Rename(router::Context& c) {
  const auto body = BindTextMap(c);
  const std::string name = Text(body, "name"), driveid = Text(body, "driveid"), fileid = Text(body, "fileid");
  if (name.empty() || driveid.empty() || fileid.empty()) throw HttpError("参数错误");
  if (!ft::AcceptableName(name)) throw HttpError("不能包含特殊字符");
  const int64_t uid = UserID(c);
  const models::Drive drive = DriveOrFail(uid, ParseId(driveid), "获取存储空间失败");
  const ft::TreeScope s = ft::TreeScope::Personal(uid, drive);
  auto& db = database::GetDB();
  std::optional<models::Files> e;
  database::OrFail("文件信息错误", [&] {
    // Entries in the trash are not renamed: their paths no longer follow their depth.
    e = ft::GetEntry(db, s, fileid, 1);
  });
  if (!e) throw HttpError("文件信息错误");
  if (e->special > 0) throw HttpError("该文件不支持重命名操作");
  // This comes before the NameTaken check, which is given no entry to leave out: an unchanged name
  // would otherwise be reported as taken by the entry itself.
  if (name == e->name) throw HttpError("名称一致，无需更改");
  // The trash folder's name, at any depth.
  ft::CheckEntryName(name);
  database::OrFail("已存在该名称", [&] {
    // The name has to be free only in the entry's own parent folder; the same name elsewhere in
    // the drive does not matter.
    if (ft::NameTaken(db, s, e->p_file_id, name)) throw HttpError(utils::Refusal::kNameTaken, "已存在该名称");
  });
  ft::Rename(s, files::stores::drivecommon::ToDriveInfo(drive), *e, name);
  c.Envelope(1, "成功");
}

// All entries and the target are checked before MoveEntries is called, so one unfit entry refuses
// the whole request and nothing is moved.
void FilesMoveTo(router::Context& c) {
  const auto body = BindObject(c);
  const auto ids = TextList(body, "file_ids");
  const std::string driveid = Text(body, "driveid");
  if (!ids || driveid.empty()) throw HttpError("参数错误");
  const std::string to = Text(body, "to_file_id");
  if (to.empty()) throw HttpError("请选择移入文件夹");
  const int64_t uid = UserID(c);
  const models::Drive drive = DriveOrFail(uid, ParseId(driveid), "获取存储空间失败");
  const ft::TreeScope s = ft::TreeScope::Personal(uid, drive);
  // Only live entries are picked up here; trashed ones come back through Restore.
  auto entries = EntriesOrFail(s, *ids, "status=1", "文件错误");
  if (entries.empty()) throw HttpError("文件错误");
  for (const auto& e : entries) {
    // Ids are compared, so moving a top-level entry to "root" is refused as well, since "root" is
    // already its parent.
    if (e.p_file_id == to) throw HttpError("不能移动到当前文件夹");
    if (e.special > 0) throw HttpError("包含特殊文件(夹)，不可删除");
  }
  const ft::Target target = TargetOrFail(s, to, "移入文件夹错误");
  // No folder moves into itself or below itself.
  for (const auto& e : entries) {
    // rfind from position 0 matches only at the start of the path. The added slash keeps siblings
    // apart: moving "/a" into "/ab" passes because "/ab" does not begin with "/a/", while "/a/x"
    // does and is refused. The folder itself has no trailing slash, so it needs the separate id
    // comparison.
    if (e.type == "folder" && (target.id == e.file_id || target.path.rfind(e.path + "/", 0) == 0)) {
      throw HttpError(utils::Refusal::kIntoItself, "移入文件夹错误");
    }
  }
  ft::MoveEntries(s, files::stores::drivecommon::ToDriveInfo(drive), entries, target);
  c.Envelope(1, "移动成功");
}

// It shares MoveEntries with FilesMoveTo but selects from the trash, and the body must name
// "trash" as the source folder.
void Restore(router::Context& c) {
  const auto body = BindObject(c);
  const auto ids = TextList(body, "file_ids");
  const std::string driveid = Text(body, "driveid");
  if (!ids || driveid.empty() || Text(body, "p_file_id") != "trash") throw HttpError("参数错误");
  const std::string to = Text(body, "to_file_id");
  if (to.empty()) throw HttpError("请选择目标文件夹");
  if (to == "trash") throw HttpError("目标文件夹错误");
  const int64_t uid = UserID(c);
  const models::Drive drive = DriveOrFail(uid, ParseId(driveid), "获取存储空间失败");
  const ft::TreeScope s = ft::TreeScope::Personal(uid, drive);
  // Only entries lying directly in the trash match. Something inside a trashed folder has that
  // folder as its parent, so it returns only together with it.
  auto entries = EntriesOrFail(s, *ids, "status=0 and p_file_id='trash' and deep=0", "文件错误");
  if (entries.empty()) throw HttpError("文件错误");
  // The target must be a live folder while the entries are trashed, so the into-itself check of
  // FilesMoveTo is not needed here.
  const ft::Target target = TargetOrFail(s, to, "目标文件夹错误");
  ft::MoveOptions o;
  o.restore = true;
  ft::MoveEntries(s, files::stores::drivecommon::ToDriveInfo(drive), entries, target, o);
  c.Envelope(1, "移动成功");
}

void SetFavorite(router::Context& c) {
  const auto f = BindFavorite(c);
  MarkFavorites(c, "dravo_files", UserID(c), f);
}

// The rows are moved to the trash first, and the matching OneDrive moves are started from the
// result.
void DeleteFiles(router::Context& c) {
  const auto body = BindObject(c);
  const auto ids = TextList(body, "fileids");
  if (!ids) throw HttpError("参数错误");
  const int64_t uid = UserID(c);
  const models::Drive drive = DriveOrFail(uid, DriveIdOf(body), "获取存储空间失败");
  const ft::TreeScope s = ft::TreeScope::Personal(uid, drive);
  auto entries = EntriesOrFail(s, *ids, "", "信息错误");
  for (const auto& e : entries)
    if (e.special > 0) throw HttpError("包含特殊文件(夹)，不可删除");
  std::unique_ptr<drive::onedrive::Client> onedrive;
  // The client is built before any row changes. If building it throws, the request ends with the
  // entries still in place, not trashed in the database and unmoved on OneDrive.
  if (s.OneDrive()) onedrive = ft::OneDriveClient(drive.ployid);
  const auto trashed = ft::TrashEntries(s, entries);
  if (onedrive) {
    std::vector<ft::OneDriveMove> moves;
    // The target name is taken from the trash result, not from the entry, so that the remote item
    // gets the name recorded for it in the trash.
    for (const auto& t : trashed) moves.push_back({t.entry.object, s.ContentPath("/trash"), t.name, t.entry.id, 0, false});
    ft::StartOneDriveMoves(*onedrive, std::move(moves));
  }
  c.Envelope(1, "删除成功");
}

}  // namespace dravo::controller::apis
