#pragma once

#include <functional>
#include <string>
#include <vector>

#include "database/unit.h"
#include "files/stores/drivecommon/drivecommon.h"
#include "files/tree/tree.h"

// Whole units of work on a tree, the same for personal drives and team libraries: each runs its
// transaction, its journaled disk steps, its store requests, its notices and its OneDrive tasks.
// A unit that MariaDB ends for a deadlock or a lock wait runs its transaction again, whole, a
// bounded number of times (database::RetryContended), on the hold it keeps.
// The handlers check the request and choose the entries; what differs between the trees travels
// in the TreeScope and in the options below.
namespace dravo::router {
class Context;
}

namespace dravo::files::tree {

// Where content lies: the stored location of a file row. Its `object` when set; on trees keyed by
// path root + path; else "" (nothing stored under a key of its own).
std::string StoredAt(const TreeScope& s, const models::Files& e);

struct RenameOptions {
  // A "rename" notice for every descendant of a renamed folder too (library sync clients follow
  // each entry), not only for the entry.
  bool notify_descendants = false;
};
// Renames the live entry `e` to `name` (checked by the caller: acceptable, free in its folder)
// in one transaction: its row, the paths of its subtree, on local trees the journaled disk
// rename, on keyed object stores the copies of the objects to their new keys before the commit
// (the old keys are deleted after it). Then the notices and, on OneDrive, the item's rename.
// `store` is the tree's storage (its `ployid` for OneDrive, the whole policy for keyed stores).
// HttpError "建立事务失败", "重命名失败", "子文件路径修改失败", "重命名文件失败" or the store's.
void Rename(const TreeScope& s, const files::stores::drivecommon::DriveInfo& store, const models::Files& e,
            const std::string& name, const RenameOptions& o = {});

// One entry put into the trash: its row as it was read inside the unit, and its trash name.
struct Trashed {
  models::Files entry;
  std::string name;
};
// Puts `entries` (with their subtrees) into the trash in one transaction (Trash) that records the
// disk renames of local trees; they run after the commit. An entry gone by then (below a folder
// trashed earlier in the request) is passed over. A "delete" notice for each entry as listed.
// HttpError "建立事务失败", "信息错误", "更新数据库失败", "删除文件失败" or Trash's.
std::vector<Trashed> TrashEntries(const TreeScope& s, const std::vector<models::Files>& entries);

struct MoveOptions {
  // Entries come back out of the trash: each must still lie at its top (status 0, parent
  // "trash") and becomes live; no "delete" notice is sent for its old place.
  bool restore = false;
  // The tree of the target folder (another library on the same storage); null: the entries' own.
  const TreeScope* into = nullptr;
  // The folder the disk journal of a local tree works in: one that holds both trees' folders.
  // Empty: the tree's own folder.
  std::string journal_root;
  // The clash rename keeps every "."-separated part of a file's name but the last.
  bool keep_inner_dots = false;
  // What a failed object copy answers on keyed store trees.
  CopyMessages copy = {};
  // The name the entry takes in the target (a WebDAV MOVE names it); empty: its own. A taken name
  // still gets the clash rename.
  std::string name;
  // On OneDrive the item's move runs before the call returns instead of on a task of its own: a
  // WebDAV client sends its next request on the moved item as soon as it has the answer.
  bool onedrive_now = false;
};
// Moves `entries` (with their subtrees) into the folder `t`, one transaction each, in order: the
// entry is read again inside its unit (an earlier one of the request may have moved it; gone, it
// answers "移动失败"), MoveEntry rewrites the rows, a local tree records its disk rename, a keyed
// store tree copies the objects to their new keys before the commit (the old keys are deleted
// after it). Then the notices ("delete" to the entry's tree, "download" to the target's) and, on
// OneDrive, the item's move. The first failure stops the request and leaves the entries before
// it moved: HttpError "移动失败", or "移入文件夹错误" for a folder moved into itself. `store` is the
// tree's storage (its `ployid` for OneDrive, the whole policy for keyed stores).
void MoveEntries(const TreeScope& s, const files::stores::drivecommon::DriveInfo& store,
                 const std::vector<models::Files>& entries, const Target& t, const MoveOptions& o = {});

struct NewFolderOptions {
  // Only a live folder of the name stands for the folder asked for; any other entry of the name
  // answers "已存在该名称". Else any row of the name does, whatever its type or status.
  bool live_folder_only = false;
  // A "download" notice for the new folder (sync clients make their own folders unannounced).
  bool notify = true;
  // The "special" mark of the row (partner applications' folders), written with it.
  int64_t special = 0;
};
// A folder asked for by name: the new row, or the entry of the name already there.
struct NewFolder {
  models::Files row;
  bool existed = false;
};
// Makes the folder `name` (checked by the caller) under the live folder `pfid` ("root" for the
// top; else "获取数据失败"): on local trees beneath the tree's folder (made first when missing)
// and never through a link that leads out of it ("新建文件夹失败"); on OneDrive trees not keyed by
// path as an item, whose path the row keeps (the client's text on failure); elsewhere as its row
// only. Then the row ("添加失败") and a "download" notice unless `o.notify` is off. `store` gives the
// OneDrive policy.
NewFolder CreateFolder(const TreeScope& s, const files::stores::drivecommon::DriveInfo& store, const std::string& pfid,
                       const std::string& name, const NewFolderOptions& o = {});
// The reply to the request that asked for the folder: "文件夹已存在" with the id of the entry there,
// else "添加成功" with the new folder's entry under `pfid`.
void ReplyNewFolder(router::Context& c, const NewFolder& made, const std::string& pfid, const std::string& name);

struct NewFileOptions {
  // What the new file holds (its hash and size follow; no hash for an empty file).
  std::string content;
  // A "download" notice for the new entry.
  bool notify = false;
  // Puts the content under `key` on the tree's object store (the upload core's writer); throws
  // HttpError with the store's text.
  std::function<void(const std::string& key, const std::string& content)> put_object;
  // The key of a new object called `name` on trees not keyed by path.
  std::function<std::string(const std::string& name)> new_key;
};
// Adds the file `name` (checked by the caller: acceptable) under `parent` (id `pfid`): a name
// without "." takes ".md" and then passes CheckEntryName. The content is prepared before the tree
// is held, by kind: on local disk in a scratch folder on the tree's file system (the tree's folder
// made first, "创建文件夹失败"; "创建文件失败"), moved into place after the commit while the tree is
// held (a file already lying at the place without a row is kept as it is; a place beyond a link
// leading out of the tree's folder answers "创建文件失败"); on the object stores under a key of its
// own (`new_key`), removed again when the row is refused. Then, under the tree's lock, a name
// taken under `pfid` answers "文件已存在" and the row is written ("写入数据失败"; the quota's charge
// with it); on OneDrive the item at root + path (replacing one there, "上传文件错误") and on trees
// keyed by path the object at root + path are written in that transaction. Any other kind answers
// "策略错误". A unit MariaDB ends for a deadlock or a lock wait runs again. `store` gives the
// OneDrive policy (and the store of an object to remove). Returns the row.
models::Files CreateFile(const TreeScope& s, const files::stores::drivecommon::DriveInfo& store, const Target& parent,
                         const std::string& pfid, std::string name, const NewFileOptions& o);

// Re-paths the subtree of the renamed folder `folder` inside `tx`: path element `deep` of every
// descendant becomes `name`; on keyed store trees each file's object goes to its new key (the
// copies to make are added to `copies`); with `notices` one "rename" notice per descendant is
// added. Throws HttpError "子文件路径修改失败".
void RepathRenamed(database::Executor& tx, const TreeScope& s, const std::string& folder, const std::string& name,
                   int64_t deep, std::vector<ObjectCopy>& copies, std::vector<Notice>* notices);

struct PurgeOptions {
  // The entries are live (a store library deletes at once): their share links go with the rows
  // and a "delete" notice is sent for each entry as listed whose row went.
  bool live = false;
  // The answer when the store refused some content (its rows stay).
  const char* refused = "删除文件失败";
};
// Deletes `entries` with everything below them (an entry below another of them goes with it), rows and content.
// On local disk the rows go in one transaction that records the removals, which run after the
// commit (and again at the next start). On the stores the content goes first and then, in one
// transaction, the rows of what the store removed: a stored object or OneDrive item the store
// refuses to delete keeps its row and the rows of the folders above it (a refused OneDrive item
// its whole subtree too), and the request answers `refused`. Content another row still names
// (ContentShared) is not sent to the store. Rows of a crash between the two steps are deleted by
// a second request (deleting what is already gone succeeds).
void Purge(const TreeScope& s, const files::stores::drivecommon::DriveInfo& store, const std::vector<models::Files>& entries,
           const PurgeOptions& o = {});

// Every chosen entry of a permanent delete is in the trash (its parent is the trash or its status
// 0) and has a path; else nothing is deleted and the last failing check answers (rows in order,
// the path check after the trash check): HttpError "文件不在回收站中" or "文件路径错误".
void RequireTrashed(const std::vector<models::Files>& entries);

// The entries of `entries` that lie below no other folder of the list (a chosen entry goes with
// its chosen folder). Entries of different trees never contain each other.
std::vector<models::Files> TopsOf(const std::vector<models::Files>& entries);

}  // namespace dravo::files::tree
