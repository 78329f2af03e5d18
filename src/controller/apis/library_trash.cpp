// Deletion of library entries: into the trash on local libraries (a journaled disk rename and the
// rows' trash state in one transaction); on every other kind the content goes from the store
// first and then the rows of what the store removed. Restore, permanent deletion, the emptying
// of the trash and favourites.
#include "controller/apis/library.h"

#include <ctime>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "controller/apis/filetree/onedrive.h"
#include "controller/apis/filetree/store.h"
#include "controller/apis/filetree/tree.h"
#include "controller/apis/library_common.h"
#include "controller/database/unit.h"
#include "controller/util/paths.h"
#include "drive/logger/logger.h"
#include "drive/request/context.h"
#include "router/http/context.h"

namespace dravo::controller::apis {

using router::HttpError;
namespace lib = library;
namespace ft = filetree;
namespace dc = driver::drivecommon;
using database::DatabaseError;

namespace {

// The three texts answer a transaction that cannot begin, commit or roll back, in that order. Both
// branches of LibraryDeleteFiles use them; Purge and the restore bring their own wording.
constexpr database::TxMessages kTx{"建立事务失败", "提交事务失败", "撤销失败"};

// Rows of the library table, whatever library, by file id with an extra condition.
std::vector<models::Files> AnyLibrary(const std::vector<std::string>& ids, const std::string& where, const char* msg) {
  // The ids are bound as parameters, one placeholder each, but `where` is pasted into the SQL as
  // it stands. It must stay fixed text written by the caller and never carry request data.
  return database::OrFail(msg, [&] {
    std::vector<database::Value> params;
    for (const auto& id : ids) params.emplace_back(id);
    std::vector<models::Files> out;
    for (const auto& row : database::GetDB().QueryValues(
             "select * from dravo_libfiles where file_id in (" + database::Placeholders(ids.size()) + ")" + where,
             params)) {
      models::Files f;
      FromRow(row, f);
      out.push_back(std::move(f));
    }
    return out;
  });
}

// Store branch: content first, then the rows of what the store removed. A row whose content the
// store refused stays, and so do the folders above it.
void DeleteStored(const ft::TreeScope& s, const models::Library& l, const std::vector<models::Files>& entries,
                  std::vector<ft::Notice>& notices) {
  const dc::DriveInfo store = lib::StoreOrFail(l);
  std::unique_ptr<drive::onedrive::Client> onedrive;
  // The client exists only for a OneDrive scope, and from here on a non-null `onedrive` is what
  // selects the OneDrive way of deleting.
  if (s.OneDrive()) onedrive = ft::OneDriveClient(l.ployid);
  auto& db = database::GetDB();
  std::vector<models::Files> rows;
  std::map<std::string, std::string> parent;  // file_id -> p_file_id
  // `items` names only the chosen entries and is what OneDrive is asked to delete; `keys` names
  // the content of single files, folders' descendants included, and is what the other stores get.
  std::vector<std::string> keys, items;
  for (const auto& e : entries) {
    rows.push_back(e);
    // An empty `object` means the content lies at the path worked out from the entry's own path.
    // The same rule is repeated for `key` and `at` below, and the three must agree, because
    // refusals are matched by comparing these strings.
    items.push_back(e.object.empty() ? s.ContentPath(e.path) : e.object);
    if (e.type == "folder") {
      database::OrFail("删除失败", [&] {
        ft::WalkSubtree(db, s, e.file_id, [&](const models::Files& f) { rows.push_back(f); });
      });
    }
  }
  std::vector<int64_t> ids;
  for (const auto& r : rows) {
    ids.push_back(r.id);
    parent[r.file_id] = r.p_file_id;
  }
  std::set<std::string> seen;
  for (const auto& r : rows) {
    if (r.type != "file") continue;
    const std::string key = r.object.empty() ? s.ContentPath(r.path) : r.object;
    // Two rows naming the same object yield one key. Content that ContentShared reports as shared
    // is not sent to the store, yet its row still goes, since the key never enters `refused`.
    if (seen.count(key) || ft::ContentShared(db, s, r, l.ployid, ids)) continue;
    seen.insert(key);
    keys.push_back(key);
  }
  std::set<std::string> refused;  // content keys or item paths left in place
  if (onedrive) {
    const auto result = onedrive->BatchDelete(drive::request::Context(), items);
    for (const auto& p : result.failed) refused.insert(p);
    if (!result.ok()) DLOG_ERROR("OneDrive 批量删除失败: " + std::to_string(result.failed.size()) + " 项 " + result.error);
  } else {
    std::vector<std::string> left;
    ft::DeleteStoredObjects(store, keys, &left);
    refused.insert(left.begin(), left.end());
  }
  // Kept: rows whose content stays, each with the folders above it; on OneDrive a refused item
  // keeps its entry and everything below it.
  std::set<std::string> kept;
  // Climbs from a kept row through `parent` and stops at an id outside this deletion or at a
  // folder already kept. If c.txt in b in a is refused and a was chosen, then c.txt, b and a stay,
  // while siblings in b can still go. The id above a enters the set too, which is harmless as long
  // as no row being deleted carries it.
  auto keep_up = [&](const std::string& start) {
    kept.insert(start);
    for (auto it = parent.find(start); it != parent.end() && kept.insert(it->second).second;
         it = parent.find(it->second)) {
    }
  };
  for (const auto& r : rows) {
    const std::string at = r.object.empty() ? s.ContentPath(r.path) : r.object;
    if (!refused.count(at)) continue;
    if (onedrive) {
      kept.insert(r.file_id);
      ft::WalkSubtree(db, s, r.file_id, [&](const models::Files& f) { kept.insert(f.file_id); });
    }
    keep_up(r.file_id);
  }
  std::vector<int64_t> gone;
  for (const auto& r : rows)
    if (!kept.count(r.file_id)) gone.push_back(r.id);
  // Rows and their links go in one transaction, so a failing statement cannot leave one without
  // the other. The store has already answered by now, and `gone` holds only rows whose content it
  // did not refuse.
  database::InTransaction(db, kTx, [&](database::Transaction& tx) {
    database::OrFail("删除数据失败", [&] { ft::DeleteRows(tx, s, gone); });
    for (const auto& r : rows)
      if (!kept.count(r.file_id)) ft::ClearLinks(tx, s, r.file_id);
  });
  for (const auto& e : entries)
    if (!kept.count(e.file_id)) notices.push_back({ws::kFileSyncDelete, ft::SyncEntry(e, e.path)});
  // After a partial refusal the other rows are already deleted and committed. Their notices must
  // be sent before the throw, because the caller's own SendNotices is then never reached.
  if (!refused.empty()) {
    ft::SendNotices(s, notices);
    throw HttpError("删除失败", std::to_string(refused.size()) + " stored items refused");
  }
}

// Permanent deletion of trashed entries: the rows of each entry's subtree and its content beneath
// its library's folder.
void Purge(int64_t uid, const std::vector<models::Files>& entries) {
  // An entry chosen together with its trashed folder goes with the folder.
  std::vector<models::Files> tops;
  for (const auto& e : entries) {
    bool inside = false;
    // The added slash keeps sibling names apart: with /a chosen, /a/b.txt counts as inside but /ab
    // does not. Without this filter the entry would be handled a second time after its folder's
    // subtree had gone.
    for (const auto& o : entries)
      if (o.file_id != e.file_id && o.libid == e.libid && o.type == "folder" && e.path.rfind(o.path + "/", 0) == 0)
        inside = true;
    if (!inside) tops.push_back(e);
  }
  auto& db = database::GetDB();
  // Each entry left has its own journal and transaction, so a failure at the third leaves the
  // first two deleted for good.
  for (const auto& e : tops) {
    const models::Library l = lib::LibraryOrFail(e.libid);
    const ft::TreeScope s = lib::Scope(uid, l);
    // Checked before any row or file is touched: a path that does not resolve beneath the
    // library's folder ends the request here.
    if (s.Local() && !util::ResolveBeneath(l.path, e.path)) throw HttpError("删除文件失败", e.path + ": escapes");
    // Declared outside the transaction because Finish needs the journal after the commit.
    ft::Journal disk(l.path);
    database::InTransaction(db, {"删除数据失败", "删除数据失败", "删除数据失败"}, [&](database::Transaction& tx) {
      std::vector<int64_t> ids{e.id};
      if (e.type == "folder") {
        try {
          ft::WalkSubtree(tx, s, e.file_id, [&](const models::Files& f) { ids.push_back(f.id); });
        } catch (const DatabaseError& ex) {
          throw HttpError(ex.what(), "subtree of " + e.file_id);
        }
      }
      database::OrFail("删除数据失败", [&] { ft::DeleteRows(tx, s, ids); });
      if (s.Local()) {
        // The rows are deleted first, so a database failure there stops the work before the disk
        // is touched. The journal's record is written through the same transaction and therefore
        // commits or rolls back together with the rows.
        disk.Remove(e.path);
        database::OrFail("删除数据失败", [&] { disk.Record(tx); });
      }
    });
    // A true result means the disk work failed. The transaction has committed by then, so the
    // error does not bring the rows back.
    if (disk.Finish(db)) throw HttpError("删除文件失败");
  }
}

}  // namespace

void LibraryDeleteFiles(router::Context& c) {
  const auto body = BindObject(c);
  const auto ids = TextList(body, "fileids");
  if (!ids) throw HttpError("参数错误");
  const LibUser u = lib::CallerOrFail(c);
  const int64_t libid = lib::LibId(Text(body, "libid"));
  // The right is checked on the library the request names, and the entries are then read through
  // that same library's scope, so the check and the lookup must keep using one `libid`.
  lib::RequireRight(u, LibAction::kDeleteFiles, libid);
  const models::Library l = lib::LibraryOrFail(libid);
  const ft::TreeScope s = lib::Scope(u.id, l);
  auto& db = database::GetDB();
  auto entries = database::OrFail("信息错误", [&] { return ft::GetEntries(db, s, *ids); });
  std::vector<ft::Notice> notices;
  if (!s.Local()) {
    DeleteStored(s, l, entries, notices);
  } else {
    lib::EnsureRoot(l, "创建回收站失败");
    ft::Journal disk(s.root);
    // Taken once, so everything trashed by one request carries the same time.
    const std::time_t now = std::time(nullptr);
    database::InTransaction(db, kTx, [&](database::Transaction& tx) {
      for (const auto& listed : entries) {
        // Read again inside the unit: trashing an earlier folder of the request re-paths its children.
        auto e = database::OrFail("信息错误", [&] { return ft::GetEntry(tx, s, listed.file_id); });
        // An entry the second read no longer finds is skipped without an error and gets no notice.
        if (!e) continue;
        ft::Trash(tx, s, *e, now, disk);
        // Built from `listed`, the entry as it was before the unit began, so that the notice names
        // the path it had before trashing.
        notices.push_back({ws::kFileSyncDelete, ft::SyncEntry(listed, listed.path)});
      }
      database::OrFail("更新数据库失败", [&] { disk.Record(tx); });
    });
    if (disk.Finish(db)) throw HttpError("删除文件失败");
  }
  // Reached only after the commit and Finish, so a rolled back deletion announces nothing. When
  // the store refuses something, DeleteStored has thrown and this line is not run.
  ft::SendNotices(s, notices);
  c.Envelope(1, "删除成功");
}

void LibraryFilesRestore(router::Context& c) {
  const auto body = BindObject(c);
  const auto ids = TextList(body, "file_ids");
  if (!ids || Text(body, "p_file_id") != "trash") throw HttpError("参数错误");
  const std::string to = Text(body, "to_file_id"), tolibid = Text(body, "tolibid");
  if (to.empty()) throw HttpError("请选择目标文件夹");
  if (tolibid.empty()) throw HttpError("目标资料库错误");
  const LibUser u = lib::CallerOrFail(c);
  lib::RequireRight(u, LibAction::kRestore, lib::LibId(tolibid));
  const models::Library dest = lib::LibraryOrFail(lib::LibId(tolibid));
  const ft::TreeScope ds = lib::Scope(u.id, dest);
  if (!ds.Local()) throw HttpError("暂不支持还原到云策略");
  // Ids that fail the condition are dropped silently; the request is refused only when none is
  // left.
  auto entries = AnyLibrary(*ids, " and status=0 and p_file_id='trash' and deep=0", "文件错误");
  if (entries.empty()) throw HttpError("文件错误");
  // The restore right was checked on the destination above. It is needed on every library an entry
  // comes from as well, since one request may mix several.
  for (int64_t id : lib::LibrariesOf(entries)) lib::RequireRight(u, LibAction::kRestore, id);
  if (to == "trash") throw HttpError("不能移动到当前文件夹");
  auto target = database::OrFail("目标文件夹错误", [&] { return ft::LiveFolder(database::GetDB(), ds, to); });
  if (!target) throw HttpError("目标文件夹错误");
  lib::EnsureRoot(dest, "移动失败");
  auto& db = database::GetDB();
  // Entries are restored one by one, each in its own transaction. When a later one fails, the
  // earlier ones stay restored and their notices have already gone out.
  for (const auto& listed : entries) {
    const models::Library own = lib::LibraryOrFail(listed.libid, "移动失败");
    const ft::TreeScope s = lib::Scope(u.id, own);
    // Trashed entries lie only in local libraries.
    if (!s.Local()) throw HttpError("移动失败", "library " + std::to_string(own.id) + " keeps no trash");
    // The move may lead from one library's folder into another's, so the journal is rooted at a
    // folder common to both and not at either library.
    ft::Journal disk(lib::CommonFolder(own.path, dest.path));
    std::vector<ft::Notice> notices, arriving;
    database::InTransaction(db, {database::kBeginFailed, "移动失败", "移动失败"}, [&](database::Transaction& tx) {
      try {
        // Read again inside the transaction, because the entry may have been restored or deleted
        // since it was listed; it must still lie directly in the trash.
        auto e = ft::GetEntry(tx, s, listed.file_id, 0);
        if (!e || e->p_file_id != "trash") throw HttpError("移动失败");
        ft::MoveInto into;
        into.scope = &ds;
        into.target_notices = &arriving;
        ft::MoveEntry(tx, s, *e, *target, true, std::time(nullptr), disk, notices, "移动失败", into);
        disk.Record(tx);
      } catch (const DatabaseError& ex) {
        throw HttpError("移动失败", ex.what());
      } catch (const HttpError& ex) {
        // A failure already in the expected form passes unchanged. Any other is reworded to the
        // same text, with its own message kept in the detail, so the client sees one wording
        // whatever went wrong.
        if (ex.msg == "移动失败" && ex.http == 200 && ex.status == -1) throw;
        throw HttpError("移动失败", ex.msg + ": " + ex.detail);
      }
    });
    if (disk.Finish(db)) throw HttpError("移动失败");
    ft::SendNotices(ds, arriving);
  }
  c.Envelope(1, "移动成功");
}

void LibraryTrueDeleteFiles(router::Context& c) {
  const auto body = BindObject(c);
  const auto ids = TextList(body, "fileids");
  if (!ids) throw HttpError("参数错误");
  const LibUser u = lib::CallerOrFail(c);
  auto entries = AnyLibrary(*ids, "", "信息错误");
  for (int64_t id : lib::LibrariesOf(entries)) lib::RequireRight(u, LibAction::kDeleteFiles, id);
  std::string refusal;
  // Nothing is deleted until every entry has passed. The throw waits for the end of the loop, so
  // with several bad entries the last one decides the text.
  for (const auto& e : entries) {
    // Refused only when both conditions hold: a row with status 0 passes even if its parent is not
    // the trash itself, as with a file inside a trashed folder.
    if (e.p_file_id != "trash" && e.status != 0) refusal = "文件不在回收站中";
    // An empty path or "/" would name the library's folder itself, which Purge would then remove
    // from disk.
    if (e.path.empty() || e.path == "/") refusal = "文件路径错误";
  }
  if (!refusal.empty()) throw HttpError(refusal);
  Purge(u.id, entries);
  c.Envelope(1, "删除成功");
}

void LibraryClearTrash(router::Context& c) {
  BindTextMap(c);
  const LibUser u = lib::CallerOrFail(c);
  auto tops = database::OrFail("信息错误", [&] {
    return database::GetDB().Select<models::Files>(
        "select * from dravo_libfiles where p_file_id='trash' and status=0 and path<>'' and path<>'/'");
  });
  // Remembers the answer for each library, so the right is looked up once per library and not once
  // per entry. Entries of libraries without the right are left out silently, where
  // LibraryTrueDeleteFiles refuses the whole request.
  std::map<int64_t, bool> allowed;
  std::vector<models::Files> kept;
  for (const auto& e : tops) {
    auto it = allowed.find(e.libid);
    if (it == allowed.end()) it = allowed.emplace(e.libid, getlibauth(u, LibAction::kDeleteFiles, e.libid)).first;
    if (it->second) kept.push_back(e);
  }
  Purge(u.id, kept);
  c.Envelope(1, "清空回收站成功");
}

void LibrarySetFavorite(router::Context& c) {
  const auto body = BindObject(c);
  const auto ids = TextList(body, "fileids");
  if (!ids) throw HttpError("数据错误");
  auto fav = body.find("favorite");
  // Absent and null both mean off. Anything else that is not a boolean, such as 1 or "true", is
  // refused and not converted.
  if (fav != body.end() && !fav->is_boolean() && !fav->is_null()) throw HttpError("数据错误");
  const bool on = fav != body.end() && fav->is_boolean() && fav->get<bool>();
  const LibUser u = lib::CallerOrFail(c);
  for (int64_t id : lib::LibrariesOf(AnyLibrary(*ids, "", "设置状态失败")))
    lib::RequireRight(u, LibAction::kRename, id);
  // The order must follow the question marks in the statement: favorite, updatetime, then the ids.
  std::vector<database::Value> params{int64_t{on ? 1 : 0}, static_cast<int64_t>(std::time(nullptr))};
  for (const auto& id : *ids) params.emplace_back(id);
  database::OrFail("设置状态失败", [&] {
    database::GetDB().ExecValues(
        "update dravo_libfiles set favorite=?,updatetime=? where file_id in (" + database::Placeholders(ids->size()) + ")",
        params);
  });
  c.Envelope(1, on ? "添加收藏成功" : "取消收藏成功");
}

}  // namespace dravo::controller::apis
