#include "files/tree/units.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "database/held.h"
#include "drive/request/context.h"
#include "drive/response/response.h"
#include "files/tree/hold.h"
#include "files/tree/onedrive.h"
#include "files/tree/place.h"
#include "files/tree/store.h"
#include "log/logger.h"
#include "router/context.h"
#include "utils/paths.h"
#include "utils/unique_fd.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::files::tree {

using database::DatabaseError;
using utils::HttpError;
namespace dc = files::stores::drivecommon;

std::string StoredAt(const TreeScope& s, const models::Files& e) {
  if (!e.object.empty()) return e.object;
  return s.keyed_by_path ? s.ContentPath(e.path) : std::string();
}

void RequireTrashed(const std::vector<models::Files>& entries) {
  std::string refusal;
  for (const auto& e : entries) {
    if (e.p_file_id != "trash" && e.status != 0) refusal = "文件不在回收站中";
    if (e.path.empty() || e.path == "/") refusal = "文件路径错误";
  }
  if (!refusal.empty()) throw HttpError(refusal);
}

std::vector<models::Files> TopsOf(const std::vector<models::Files>& entries) {
  std::vector<models::Files> tops;
  for (const auto& e : entries) {
    bool inside = false;
    for (const auto& o : entries) {
      if (o.file_id != e.file_id && o.libid == e.libid && o.drive_id == e.drive_id && o.type == "folder" &&
          e.path.rfind(o.path + "/", 0) == 0)
        inside = true;
    }
    if (!inside) tops.push_back(e);
  }
  return tops;
}

// ---- rename

void Rename(const TreeScope& s, const dc::DriveInfo& store, const models::Files& listed, const std::string& name,
            const RenameOptions& o) {
  Gate("unit");
  models::Files e = listed;
  std::string path;
  const bool folder = listed.type == "folder";
  const std::string ext = folder ? "" : ExtensionOf(name);
  std::unique_ptr<drive::onedrive::Client> onedrive;
  if (s.OneDrive()) onedrive = OneDriveClient(store.ployid);
  Journal disk(s.root);
  std::vector<ObjectCopy> copies;
  std::vector<Notice> notices;
  const int64_t now = std::time(nullptr);
  {
    // The disk rename follows the commit while the tree is still held.
    TreeHold hold(s);
    auto& db = hold.db();
    // A unit MariaDB ends for a deadlock or a lock wait runs again, on the same hold.
    database::RetryContended([&] {
      disk = Journal(s.root);
      copies.clear();
      notices.clear();
      database::InTransaction(db, {"建立事务失败"}, [&](database::Transaction& tx) {
        // Under the tree's lock: the entry as it is now (a move may have changed its path) and the
        // name still free.
        auto now_row = database::OrFail("重命名失败", [&] {
          LockTree(tx, s);
          return GetEntry(tx, s, listed.file_id, 1);
        });
        if (!now_row || now_row->type != listed.type)
          throw HttpError("重命名失败", "entry " + listed.file_id + " is gone");
        e = *now_row;
        if (database::OrFail("已存在该名称", [&] { return NameTaken(tx, s, e.p_file_id, name); }))
          throw HttpError(utils::Refusal::kNameTaken, "已存在该名称");
        path = RenamedPath(e.path, e.deep, name);
        // On keyed stores a file's object follows it to its new key.
        const bool object = s.StoreKeys() && !folder;
        const std::string at = object ? s.ContentPath(path) : e.object;
        if (object) copies.push_back({StoredAt(s, e), at});
        database::OrFail("重命名失败", [&] {
          tx.Exec(std::string("update ") + s.TableName() +
                      " set name=?,updatetime=?,path=?,category=?,file_extension=?,object=? where id=?",
                  name, now, path, folder ? std::string() : utils::GetCategory(ext), ext, at, e.id);
        });
        if (s.Local()) {
          // One rename of the entry after the commit: its content must be there and the place free.
          if (!disk.Exists(e.path) || disk.Exists(path))
            throw HttpError("重命名文件失败", "rename " + s.ContentPath(e.path) + " -> " + path + ": missing or taken");
          disk.Rename(e.path, path);
        }
        if (folder) RepathRenamed(tx, s, e.file_id, name, e.deep, copies, o.notify_descendants ? &notices : nullptr);
        database::OrFail("重命名失败", [&] { disk.Record(tx); });
        // The objects reach their new keys before the rows that name them commit.
        CopyStoredObjects(store, copies);
      });
    });
    if (disk.Finish(db)) throw HttpError("重命名文件失败");
  }
  if (!copies.empty()) {
    std::vector<std::string> old;
    for (const auto& cp : copies) old.push_back(cp.from);
    DeleteStoredObjects(store, old);
  }
  hub::FileSyncEntry n = SyncEntry(e, e.path);
  n.newpath = path;
  notices.push_back({hub::kFileSyncRename, n});
  SendNotices(s, notices);
  if (onedrive) {
    const std::string to = s.ContentPath(path);
    const int64_t libid = s.table == Table::LibFiles ? s.owner : 0;
    StartOneDriveMoves(*onedrive, {{e.object, to.substr(0, to.rfind('/')), name, e.id, libid, true}});
  }
}

void RepathRenamed(database::Executor& tx, const TreeScope& s, const std::string& folder, const std::string& name,
                   int64_t deep, std::vector<ObjectCopy>& copies, std::vector<Notice>* notices) {
  Repath r;
  r.path = [deep, name](const std::string& p) { return RenamedPath(p, deep, name); };
  r.copies = &copies;
  constexpr const char* kFail = "子文件路径修改失败";
  ChildVisitor visit;
  if (notices) {
    visit = [notices](const models::Files& child, const std::string& p) {
      hub::FileSyncEntry n = SyncEntry(child, child.path);
      n.newpath = p;
      notices->push_back({hub::kFileSyncRename, n});
    };
  }
  try {
    RepathSubtree(tx, s, folder, r, visit, kFail);
  } catch (const HttpError& ex) {
    utils::RethrowAs(ex, kFail);
  }
}

// ---- move and restore

namespace {

// Is the folder `id` the entry `ancestor` or below it? The parent chain is read row by row
// (callers hold the tree's lock); a chain that does not end at the top within the bound counts
// as below, so that a damaged tree never gains a loop.
bool BelowOrAt(database::Executor& tx, const TreeScope& s, std::string id, const std::string& ancestor) {
  for (int depth = 0; depth < 4096; ++depth) {
    if (id == ancestor) return true;
    if (id == "root") return false;
    auto row = GetEntry(tx, s, id);
    if (!row) return false;
    id = row->p_file_id;
  }
  return true;
}

}  // namespace

void MoveEntries(const TreeScope& s, const dc::DriveInfo& store, const std::vector<models::Files>& entries,
                 const Target& t, const MoveOptions& o) {
  constexpr const char* kFail = "移动失败";
  const TreeScope& dest = o.into ? *o.into : s;
  std::unique_ptr<drive::onedrive::Client> onedrive;
  if (s.OneDrive()) onedrive = OneDriveClient(store.ployid);
  Gate("unit");
  for (const auto& listed : entries) {
    Journal disk(o.journal_root.empty() ? s.root : o.journal_root);
    std::vector<Notice> leaving, arriving;
    std::vector<ObjectCopy> copies;
    MoveResult moved;
    models::Files e = listed;
    Target to = t;
    {
      TreeHold hold(s, dest);
      // A unit MariaDB ends for a deadlock or a lock wait runs again, on the same hold.
      database::RetryContended([&] {
        disk = Journal(o.journal_root.empty() ? s.root : o.journal_root);
        leaving.clear();
        arriving.clear();
        copies.clear();
        database::InTransaction(hold.db(), {database::kBeginFailed, kFail, kFail}, [&](database::Transaction& tx) {
          try {
            // Under the locks of both trees, read again: the entry (an earlier entry of the request, or
            // another request, may have moved it) and the target with its parent chain (another
            // request may have moved the target below the entry meanwhile).
            LockTrees(tx, s, dest);
            auto now_row = GetEntry(tx, s, listed.file_id, o.restore ? 0 : 1);
            if (!now_row || (o.restore && now_row->p_file_id != "trash")) throw HttpError(kFail);
            e = *now_row;
            if (!o.name.empty()) e.name = o.name;
            auto target = LiveFolder(tx, dest, t.id);
            if (!target) throw HttpError(kFail, "the target " + t.id + " is gone");
            to = *target;
            if (e.type == "folder" && !o.restore && dest.table == s.table && dest.owner == s.owner &&
                BelowOrAt(tx, s, to.id, e.file_id))
              throw HttpError(utils::Refusal::kIntoItself, "移入文件夹错误");
            MoveInto into;
            into.scope = o.into;
            into.keep_inner_dots = o.keep_inner_dots;
            into.copies = &copies;
            into.target_notices = &arriving;
            moved = MoveEntry(tx, s, e, to, o.restore, std::time(nullptr), disk, leaving, kFail, into);
            disk.Record(tx);
          } catch (const DatabaseError& ex) {
            throw HttpError(kFail, ex.what());
          } catch (const HttpError& ex) {
            // A move into its own subtree is answered as such; a restore, and any other failure,
            // as the unit's own.
            if (ex.kind == utils::Refusal::kIntoItself && !o.restore) throw;
            utils::RethrowAs(ex, kFail);
          }
          // The objects reach their new keys before the rows that name them commit.
          if (s.StoreKeys()) CopyStoredObjects(store, copies, o.copy);
        });
      });
      if (disk.Finish(hold.db())) throw HttpError(kFail);
    }
    if (s.StoreKeys() && !copies.empty()) {
      std::vector<std::string> old;
      for (const auto& cp : copies) old.push_back(cp.from);
      DeleteStoredObjects(store, old);
    }
    SendNotices(s, leaving);
    SendNotices(dest, arriving);
    if (onedrive) {
      const std::string parent = to.id == "root" ? dest.root : dest.ContentPath(to.path);
      const int64_t libid = dest.table == Table::LibFiles ? dest.owner : 0;
      StartOneDriveMoves(*onedrive, {{e.object, parent, moved.name, e.id, libid, false}}, o.onedrive_now);
    }
  }
}

// ---- new entries

namespace {

// The tree's own folder on local disk, made when missing; HttpError `msg` when it has none or it
// cannot be made.
void EnsureTreeFolder(const TreeScope& s, const char* msg) {
  if (s.root.empty()) throw HttpError(msg, "tree " + std::to_string(s.owner) + " has no folder");
  std::error_code ec;
  std::filesystem::create_directories(s.root, ec);
  if (ec) throw HttpError(msg, s.root + ": " + ec.message());
}

// The content of a new file on OneDrive and on trees keyed by path (by the tree's kind) and its
// row, in the caller's transaction.
void WriteContent(const TreeScope& s, const dc::DriveInfo& store, models::Files& f, const NewFileOptions& o,
                  database::Executor& tx);

// Writes `content` as the new file at `path` (beneath `root`); HttpError "创建文件失败" when it cannot.
void WritePrepared(const std::string& root, const std::string& path, const std::string& content) {
  const utils::UniqueFd fd(utils::OpenBeneath(root, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) throw HttpError("创建文件失败", path + ": " + std::strerror(errno));
  for (size_t done = 0; done < content.size();) {
    const ssize_t w = ::write(fd.get(), content.data() + done, content.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw HttpError("创建文件失败", path + ": " + std::strerror(errno));
    done += static_cast<size_t>(w);
  }
}

}  // namespace

void ReplyNewFolder(router::Context& c, const NewFolder& made, const std::string& pfid, const std::string& name) {
  const auto& f = made.row;
  if (made.existed) return c.JSON(200, {{"status", 1}, {"msg", "文件夹已存在"}, {"fileid", f.file_id}});
  c.JSON(200, {{"status", 1},
               {"msg", "添加成功"},
               {"fileid", f.file_id},
               {"data", {{"fileid", f.file_id}, {"pfileid", pfid}, {"type", "folder"}, {"name", name}}}});
}

NewFolder CreateFolder(const TreeScope& s, const dc::DriveInfo& store, const std::string& pfid,
                       const std::string& name, const NewFolderOptions& o) {
  Gate("unit");
  NewFolder out;
  models::Files& f = out.row;
  // The folder is made on disk after the commit, journaled, while the tree is still held: a kill
  // at any moment leaves the row and its folder, or neither.
  TreeHold hold(s);
  auto& db = hold.db();
  Journal disk(s.root);
  // The name is looked up under the tree's lock, so that requests for one name at once make one
  // folder: the others find it.
  // A unit MariaDB ends for a deadlock or a lock wait runs again, on the same hold.
  database::RetryContended([&] {
    disk = Journal(s.root);
    out = NewFolder{};
    database::InTransaction(db, {"添加失败", "添加失败", "添加失败"}, [&](database::Transaction& tx) {
      auto named = database::OrFail("添加失败", [&] {
        LockTree(tx, s);
        return FindNamed(tx, s, pfid, name);
      });
      if (named) {
        if (o.live_folder_only && (named->type != "folder" || named->status != 1)) throw HttpError(utils::Refusal::kNameTaken, "已存在该名称");
        f = std::move(*named);
        out.existed = true;
        return;
      }
      auto live = database::OrFail("获取数据失败", [&] { return LiveFolder(tx, s, pfid); });
      if (!live) throw HttpError("获取数据失败", "no live folder " + pfid);
      const Target parent = *live;
      f.path = parent.path + "/" + name;
      if (s.OneDrive() && !s.keyed_by_path) {
        auto client = OneDriveClient(store.ployid);
        try {
          client->CreateFolder(drive::request::Context(), s.ContentPath(parent.path), name);
        } catch (const std::exception& e) {
          DLOG_ERROR(std::string("OneDrive folder: ") + e.what());
          throw HttpError(e.what());
        }
        f.object = s.ContentPath(f.path);
      } else if (s.Local()) {
        // A folder already on disk without a row is taken over. A place the disk cannot keep is
        // refused before anything is made.
        EnsureTreeFolder(s, "新建文件夹失败");
        if (!utils::ResolveBeneath(s.root, f.path)) throw HttpError("新建文件夹失败", f.path + ": escapes its root");
        CheckPathLength(s, f.path);
        disk.Mkdir(f.path);
      }
      f.file_id = NewFileId();
      f.p_file_id = pfid;
      f.name = name;
      f.addtime = f.updatetime = std::time(nullptr);
      f.status = 1;
      f.type = "folder";
      f.deep = parent.deep + 1;
      database::OrFail("添加失败", [&] {
        f.id = InsertEntry(tx, s, f);
        if (o.special != 0)
          tx.Exec(std::string("update ") + s.TableName() + " set special=? where id=?", o.special, f.id);
        disk.Record(tx);
      });
    });
  });
  if (!disk.empty() && disk.Finish(db)) {
    // The folder could not be made: its row goes again, and the step with it.
    database::InTransaction(db, {"新建文件夹失败", "新建文件夹失败", "新建文件夹失败"}, [&](database::Transaction& tx) {
      LockTree(tx, s);
      DeleteRows(tx, s, {f.id});
      disk.Forget(tx);
    });
    throw HttpError("新建文件夹失败", f.path);
  }
  if (!out.existed && o.notify) SendNotices(s, {{hub::kFileSyncDownload, SyncEntry(f, f.path)}});
  return out;
}

models::Files CreateFile(const TreeScope& s, const dc::DriveInfo& store, const Target& parent, const std::string& pfid,
                         std::string name, const NewFileOptions& o) {
  if (name.find('.') == std::string::npos) name += ".md";
  CheckEntryName(name);
  Gate("unit");
  models::Files f = NewFileRow(NewFileId(), pfid, parent, name);
  if (!o.content.empty()) f.content_hash = utils::Sha1(o.content);
  f.content_hash_name = "sha1";
  f.content_type = utils::GetContentType(f.file_extension);
  f.size = static_cast<int64_t>(o.content.size());
  if (!s.Local() && !s.OneDrive() && !(dc::ObjectStore(s.kind) && o.put_object)) throw HttpError("策略错误");
  // The content first, before the tree is held: on local disk into a scratch folder on the tree's
  // file system, moved into place with the row; on the object stores (a key of its own) into the
  // store, removed again when the row is refused.
  std::optional<Prepared> prep;
  std::string own_key;
  if (s.Local()) {
    CheckPathLength(s, f.path);
    prep.emplace(s, "创建文件夹失败");
    WritePrepared(prep->place().root, prep->Rel("new"), o.content);
  } else if (dc::ObjectStore(s.kind) && !s.keyed_by_path && o.new_key) {
    own_key = o.new_key(name);
    o.put_object(own_key, o.content);
    f.object = own_key;
  }
  TreeHold hold(s);
  auto& db = hold.db();
  // The name is checked and the row (with its charge to the quota) added under the tree's lock;
  // the prepared file takes its place after the commit, while the tree is still held.
  try {
    // A unit MariaDB ends for a deadlock or a lock wait runs again, on the same hold.
    database::RetryContended([&] {
      if (prep) prep->Begin();
      database::InTransaction(db, {"写入数据失败", "写入数据失败", "写入数据失败"}, [&](database::Transaction& tx) {
        if (database::OrFail("写入数据失败", [&] {
              LockTree(tx, s);
              return NameTaken(tx, s, pfid, name);
            }))
          throw HttpError("文件已存在");
        const auto live = database::OrFail("写入数据失败", [&] { return LiveFolder(tx, s, pfid); });
        if (!live || live->path != parent.path) throw HttpError("写入数据失败", "the folder " + pfid + " has changed");
        if (prep) {
          // Never through a link that leads out of the tree's folder.
          if (!utils::ResolveBeneath(s.root, f.path)) throw HttpError("创建文件失败", f.path + ": escapes its root");
          // A file already lying at the name (without a row) is kept as it is.
          if (!prep->Exists(f.path)) prep->Put("new", f.path);
          database::OrFail("写入数据失败", [&] {
            InsertEntry(tx, s, f);
            prep->Record(tx);
          });
        } else if (!own_key.empty()) {
          database::OrFail("写入数据失败", [&] { InsertEntry(tx, s, f); });
        } else {
          WriteContent(s, store, f, o, tx);
        }
      });
    });
  } catch (...) {
    if (!own_key.empty()) DeleteStoredObjects(store, {own_key});
    throw;
  }
  if (prep) {
    if (auto err = prep->Finish(db)) throw HttpError("创建文件失败", *err);
  }
  if (o.notify) SendNotices(s, {{hub::kFileSyncDownload, SyncEntry(f, f.path)}});
  return f;
}

namespace {

void WriteContent(const TreeScope& s, const dc::DriveInfo& store, models::Files& f, const NewFileOptions& o,
                  database::Executor& tx) {
  if (s.OneDrive()) {
    auto client = OneDriveClient(store.ployid);
    f.object = s.ContentPath(f.path);
    drive::response::StringRSCloser body(o.content);
    try {
      client->SimpleUpload(drive::request::Context(), f.object, body, static_cast<int64_t>(o.content.size()),
                           {drive::onedrive::WithConflictBehavior("replace")});
    } catch (const std::exception& e) {
      throw HttpError("上传文件错误", e.what());
    }
  } else {
    // A tree keyed by path: the object follows the entry's path, which its row decides.
    f.object = s.ContentPath(f.path);
    o.put_object(f.object, o.content);
  }
  database::OrFail("写入数据失败", [&] { InsertEntry(tx, s, f); });
}

}  // namespace

// ---- trash

std::vector<Trashed> TrashEntries(const TreeScope& s, const std::vector<models::Files>& entries) {
  Gate("unit");
  std::optional<TreeHold> hold(std::in_place, s);
  auto& db = hold->db();
  Journal disk(s.root);
  std::vector<Trashed> out;
  std::vector<Notice> notices;
  const std::time_t now = std::time(nullptr);
  // A unit MariaDB ends for a deadlock or a lock wait runs again, on the same hold.
  database::RetryContended([&] {
    disk = Journal(s.root);
    out.clear();
    notices.clear();
    database::InTransaction(db, {}, [&](database::Transaction& tx) {
      database::OrFail("信息错误", [&] { LockTree(tx, s); });
      for (const auto& listed : entries) {
        // Read again inside the unit: trashing an earlier folder of the request re-paths its children.
        auto e = database::OrFail("信息错误", [&] { return GetEntry(tx, s, listed.file_id); });
        if (!e) continue;
        std::string name = Trash(tx, s, *e, now, disk);
        notices.push_back({hub::kFileSyncDelete, SyncEntry(listed, listed.path)});
        out.push_back({std::move(*e), std::move(name)});
      }
      database::OrFail("更新数据库失败", [&] { disk.Record(tx); });
    });
  });
  if (disk.Finish(db)) throw HttpError("删除文件失败");
  hold.reset();
  SendNotices(s, notices);
  return out;
}

// ---- permanent delete

namespace {

constexpr database::TxMessages kPurgeTx{"删除数据失败", "删除数据失败", "删除数据失败"};

// Every row of the entries' subtrees, the entries first; a failed listing stops the request
// before anything is deleted (the database's text goes to the log only).
std::vector<models::Files> Gather(database::Executor& db, const TreeScope& s, const std::vector<models::Files>& entries) {
  std::vector<models::Files> rows(entries.begin(), entries.end());
  for (const auto& e : entries) {
    if (e.type != "folder") continue;
    try {
      WalkSubtree(db, s, e.file_id, [&](const models::Files& f) { rows.push_back(f); });
    } catch (const DatabaseError& ex) {
      throw HttpError(kPurgeTx.commit, "subtree of " + e.file_id + ": " + ex.what());
    }
  }
  return rows;
}

void PurgeLocal(const TreeScope& s, const std::vector<models::Files>& entries, const PurgeOptions& o,
                const std::vector<models::Files>& listed, std::vector<Notice>& notices) {
  // A removal that could only fail (a path leading out of the tree's folder) refuses first.
  for (const auto& e : entries) {
    if (!utils::ResolveBeneath(s.root, e.path)) throw HttpError("删除文件失败", "remove " + e.path + ": escapes its root");
  }
  Journal disk(s.root);
  TreeHold hold(s);
  auto& db = hold.db();
  // A unit MariaDB ends for a deadlock or a lock wait runs again, on the same hold.
  database::RetryContended([&] {
    disk = Journal(s.root);
    database::InTransaction(db, kPurgeTx, [&](database::Transaction& tx) {
      database::OrFail("删除数据失败", [&] { LockTree(tx, s); });
      // Under the lock, the entries as they are now: one restored or purged meanwhile is no longer
      // this delete's (a purge of the trash is refused, the other request won).
      std::vector<models::Files> now;
      for (const auto& e : entries) {
        auto row = database::OrFail("删除数据失败", [&] { return GetEntry(tx, s, e.file_id); });
        if (!row || row->path != e.path) throw HttpError("删除文件失败", "entry " + e.file_id + " has changed");
        if (!o.live) RequireTrashed({*row});
        now.push_back(std::move(*row));
      }
      const auto rows = Gather(tx, s, now);
      std::vector<int64_t> ids;
      for (const auto& r : rows) {
        ids.push_back(r.id);
        if (o.live) ClearLinks(tx, s, r.file_id);
      }
      for (const auto& e : entries) disk.Remove(e.path);
      database::OrFail("删除数据失败", [&] { DeleteRows(tx, s, ids); });
      database::OrFail("删除数据失败", [&] { disk.Record(tx); });
    });
  });
  if (disk.Finish(db)) throw HttpError("删除文件失败");
  if (o.live)
    for (const auto& e : listed) notices.push_back({hub::kFileSyncDelete, SyncEntry(e, e.path)});
}

void PurgeStored(const TreeScope& s, const dc::DriveInfo& store, const std::vector<models::Files>& entries,
                 const PurgeOptions& o, const std::vector<models::Files>& listed, std::vector<Notice>& notices) {
  auto& db = database::GetDB();
  std::unique_ptr<drive::onedrive::Client> onedrive;
  if (s.OneDrive()) onedrive = OneDriveClient(store.ployid);
  const auto rows = Gather(db, s, entries);
  std::vector<int64_t> ids;
  std::map<std::string, std::string> parent;  // file_id -> p_file_id
  for (const auto& r : rows) {
    ids.push_back(r.id);
    parent[r.file_id] = r.p_file_id;
  }
  // Content first: the store says what it removed.
  std::set<std::string> refused;
  if (onedrive) {
    // A folder's item takes its content with it.
    std::vector<std::string> items;
    for (const auto& e : entries)
      if (auto at = StoredAt(s, e); !at.empty()) items.push_back(at);
    const auto result = onedrive->BatchDelete(drive::request::Context(), items);
    refused.insert(result.failed.begin(), result.failed.end());
    if (!result.ok()) DLOG_ERROR("OneDrive 批量删除失败: " + std::to_string(result.failed.size()) + " 项 " + result.error);
  } else {
    std::vector<std::string> keys;
    std::set<std::string> seen;
    for (const auto& r : rows) {
      if (r.type != "file") continue;
      const std::string key = StoredAt(s, r);
      if (key.empty() || seen.count(key) || ContentShared(db, s, r, store.ployid, ids)) continue;
      seen.insert(key);
      keys.push_back(key);
    }
    // A store whose client cannot be built refuses here, before any row goes.
    std::vector<std::string> left;
    DeleteStoredObjects(store, keys, &left);
    refused.insert(left.begin(), left.end());
  }
  // Kept: rows whose content stays, each with the folders above it; on OneDrive a refused item
  // keeps its entry and everything below it.
  std::set<std::string> kept;
  for (const auto& r : rows) {
    const std::string at = StoredAt(s, r);
    if (at.empty() || !refused.count(at)) continue;
    if (onedrive) {
      kept.insert(r.file_id);
      for (const auto& d : Gather(db, s, {r})) kept.insert(d.file_id);
    }
    kept.insert(r.file_id);
    for (auto it = parent.find(r.file_id); it != parent.end() && kept.insert(it->second).second;
         it = parent.find(it->second)) {
    }
  }
  std::vector<int64_t> gone;
  for (const auto& r : rows)
    if (!kept.count(r.file_id)) gone.push_back(r.id);
  // The rows of what the store removed; a unit MariaDB ends for a deadlock or a lock wait runs
  // again (deleting what is already gone changes nothing).
  database::RetryContended([&] {
    database::InTransaction(db, kPurgeTx, [&](database::Transaction& tx) {
      database::OrFail("删除数据失败", [&] {
        LockTree(tx, s);
        DeleteRows(tx, s, gone);
      });
      if (o.live)
        for (const auto& r : rows)
          if (!kept.count(r.file_id)) ClearLinks(tx, s, r.file_id);
    });
  });
  if (o.live)
    for (const auto& e : listed)
      if (!kept.count(e.file_id)) notices.push_back({hub::kFileSyncDelete, SyncEntry(e, e.path)});
  if (!refused.empty()) {
    SendNotices(s, notices);
    throw HttpError(o.refused, std::to_string(refused.size()) + " stored items refused");
  }
}

}  // namespace

void Purge(const TreeScope& s, const dc::DriveInfo& store, const std::vector<models::Files>& entries,
           const PurgeOptions& o) {
  if (entries.empty()) return;
  Gate("unit");
  std::vector<Notice> notices;
  if (s.Local()) {
    PurgeLocal(s, TopsOf(entries), o, entries, notices);
  } else {
    // Every chosen entry is sent to the store (a OneDrive item chosen inside a chosen folder too),
    // so that a refusal of either keeps its rows.
    PurgeStored(s, store, entries, o, entries, notices);
  }
  SendNotices(s, notices);
}

}  // namespace dravo::files::tree
