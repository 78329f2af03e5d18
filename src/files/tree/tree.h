#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"
#include "files/stores/drivecommon/kind.h"
#include "files/stores/stores/batches.h"
#include "files/tree/journal.h"
#include "files/tree/store.h"
#include "hub/filesync.h"
#include "models/share.h"
#include "models/storage.h"

// The file-tree operations shared by every tree of entries (personal drives, team libraries):
// the path and depth rules, listings with allow-listed sort columns and paging, name clashes,
// subtree re-pathing, trash state, subtree walks and batched store deletes. What differs between
// the trees travels in a TreeScope value. Every function runs on the caller's Executor (the pooled
// handle or its Transaction) and throws utils::HttpError with the message to answer; a database
// failure travels as its detail.
namespace dravo::files::tree {


// The table of a tree; each maps to one fixed table name.
enum class Table { Files, LibFiles };

// One tree as the operations see it.
struct TreeScope {
  Table table = Table::Files;
  int64_t owner = 0;  // the drive id (Files) or the library id (LibFiles)
  int64_t uid = 0;    // the acting user; personal rows are also filtered by it
  files::stores::drivecommon::StoreKind kind = files::stores::drivecommon::StoreKind::Unknown;
  // Where entry paths are appended to find the content: on local disk the folder of the tree
  // (policy path + "/" + user id, or the library's folder); on OneDrive the item path prefix.
  std::string root;
  // Content lies at root + entry path on every kind (libraries): objects of the object stores
  // follow their entry's path on rename and move (copied to the new key, the old key deleted
  // after the commit). Personal objects keep the key they were uploaded under.
  bool keyed_by_path = false;
  // The storage policy (object stores and OneDrive).
  int64_t ployid = 0;

  // A personal drive of `uid` (the drive record joined with its policy).
  static TreeScope Personal(int64_t uid, const models::Drive& drive);
  // Library `lib` as `uid` acts in it: its own kind (an empty kind counts as local disk; local
  // libraries keep their content in their folder `path`), content keyed by path, owner the
  // library, notices to the "library" sync folders of `lib.id`.
  static TreeScope Library(int64_t uid, const models::Library& lib);

  const char* TableName() const { return table == Table::Files ? "dravo_files" : "dravo_libfiles"; }
  const char* OwnerColumn() const { return table == Table::Files ? "drive_id" : "libid"; }
  // The condition on the rows of this tree ("uid=? and drive_id=?" or "libid=?") and its values.
  std::string OwnerWhere() const;
  std::vector<database::Value> OwnerParams() const;
  hub::SyncScope Sync() const {
    return table == Table::Files ? hub::SyncScope::Drive(owner) : hub::SyncScope::Library(owner);
  }
  bool Local() const { return kind == files::stores::drivecommon::StoreKind::Local; }
  bool OneDrive() const { return kind == files::stores::drivecommon::StoreKind::OneDrive; }
  // Objects that follow their paths: a keyed tree on an object store.
  bool StoreKeys() const { return keyed_by_path && files::stores::drivecommon::ObjectStore(kind); }
  // The location of content at an entry path ("/a/b.txt"): root + path.
  std::string ContentPath(std::string_view path) const { return root + std::string(path); }
};

// ---- the tree's lock

// Orders the unit of work of `tx` (a write transaction) against every other change of the same
// tree: taken first, before the unit reads what it checks (a free name, the parent chain of a
// move, the room left), and held to its commit, so that what was checked is still so when the
// unit writes. MySQL locks the drive's or library's own row (SELECT ... FOR UPDATE); on SQLite
// the write transaction holds the database's write lock from its start already. A name stays
// unique among a folder's entries by this locked check rather than by a unique key: trash rows
// and the rows of installed sites may share names, and a key could not be built on them.
void LockTree(database::Executor& tx, const TreeScope& s);
// Both trees in one order (a move between libraries), so that two such moves never wait for
// each other in turn.
void LockTrees(database::Executor& tx, const TreeScope& a, const TreeScope& b);

// The quota of a personal drive, checked in the transaction `tx` of a write that has just added
// `growth` bytes to the tree (the used total is charged by the same statements): refuses with
// HttpError "存储空间容量不足" when the drive now holds more than its capacity and addition, so
// that the transaction rolls back. The check and the charge are one step: on MySQL the charge
// locks the drive's row (and the check reads it under that lock), on SQLite the transaction holds
// the write lock. Nothing to check for libraries or for `growth` <= 0. A job that charges its
// content in several transactions passes the bytes its later ones will add as `more`: the drive
// must have room for them too, so that a job that cannot finish stops before it starts filling.
void RequireRoom(database::Executor& tx, const TreeScope& s, int64_t growth, int64_t more = 0);
// The rows a long job (an unzip) writes in one transaction: between its transactions other
// writers find the database free (SQLite's write lock is the whole file's, and a writer waits
// only so long for it). 500, or the environment variable DRAVO_ROW_BATCH when it is a number
// above 0 (tests use small batches).
std::size_t RowBatch();

// ---- tree rules

// Names a client may give: not empty, no "/" or "\", and neither "." nor "..".
bool AcceptableName(std::string_view name);
// The name rule of every road that creates or renames an entry (checked before any content is
// written): a name longer than the disks take (kMaxNameBytes bytes of UTF-8) is refused with
// HttpError "名称过长"; "trash" (exactly) is the trash folder's and is refused with HttpError
// "名称不能为trash". The folder walk, which indexes what is already on disk, passes over
// folders of that name only.
inline constexpr std::size_t kMaxNameBytes = 255;
void CheckEntryName(std::string_view name);
// The extension a file takes from its name: after the last ".", lower-cased; "" without one.
std::string ExtensionOf(std::string_view name);
// `path` split at "/" with element `deep` (the empty first element is 0) replaced by `name`.
std::string RenamedPath(std::string_view path, int64_t deep, std::string_view name);
// `path` with the first occurrence of `from` replaced by `to`.
std::string ReplacePrefix(std::string_view path, std::string_view from, std::string_view to);
// The local time as YYYYMMDD_HHMMSS.
std::string Stamp(std::time_t now);
// The timestamp rename: a file keeps the part of its name before the first "." (with
// `keep_inner_dots` every "."-separated part but the last), then "_", the stamp, "." and its
// stored extension; a folder gets "_" and the stamp appended.
std::string StampedName(const models::Files& e, const std::string& stamp, bool keep_inner_dots = false);

// True when any row of the tree under `parent` is called `name` (whatever its type and status).
bool NameTaken(database::Executor& db, const TreeScope& s, std::string_view parent, std::string_view name);
// The name `e` takes in `parent`: its own when free, else the timestamp rename. When that is taken
// too (two entries of one request stamped in the same second), "_2", "_3", ... follow the stamp.
std::string ClashFreeName(database::Executor& db, const TreeScope& s, std::string_view parent,
                          const models::Files& e, std::time_t now, bool keep_inner_dots = false);

// ---- reads

// One row of the tree by file id (any status unless `status` is given), every column.
std::optional<models::Files> GetEntry(database::Executor& db, const TreeScope& s, std::string_view file_id,
                                      std::optional<int64_t> status = std::nullopt);
// The row with file id `file_id` in any tree of `table`, whoever owns it, every column: for the
// roads that know a file only by its id (signed links, share entries, the administrators' browser)
// and find its drive or library from the row. With `uid` > 0 only that user's rows; with `status`
// only rows of that status; `where` adds a condition without values ("type='file'").
std::optional<models::Files> FindEntry(database::Executor& db, Table table, std::string_view file_id,
                                       int64_t uid = 0, std::optional<int64_t> status = std::nullopt,
                                       std::string_view where = {});
// The rows of the tree whose file id is in `ids`, in the order the database returns them, with
// the extra condition `where` (may be empty) with its values `where_params`.
std::vector<models::Files> GetEntries(database::Executor& db, const TreeScope& s,
                                      const std::vector<std::string>& ids, std::string_view where = {},
                                      const std::vector<database::Value>& where_params = {});

// The direct children of `parent` in the tree (any status), every column; only those of `type`
// ("folder" or "file") when given.
std::vector<models::Files> Children(database::Executor& db, const TreeScope& s, const std::string& parent,
                                    std::string_view type = {});
// A file of the tree whose content has hash `hash` (and `size` bytes when given), every column:
// the content an instant upload or a save can take over instead of storing it again. With
// `stored` only a row that names a stored object counts.
std::optional<models::Files> FindContent(database::Executor& db, const TreeScope& s, std::string_view hash,
                                         std::optional<int64_t> size = std::nullopt, bool stored = false);

// The sort of a listing as the request gives it.
struct Order {
  std::string by;         // "name", "size", "addtime" or "updatetime"; others sort by `fallback`
  std::string direction;  // "ascend" or "descend"; others sort by `fallback`
  // Further columns a listing allows ("file_extension", "category", "id"), and its default.
  std::vector<std::string> more;
  std::string fallback = "updatetime desc";
};
// " order by ..." from the allow-list; folders first when asked, row id descending at the end
// when asked.
std::string OrderClause(const Order& o, bool folders_first, bool id_last);

// What a listing selects.
struct ListQuery {
  std::optional<std::string> parent;  // p_file_id
  std::optional<std::string> file_id;  // one entry
  std::optional<int64_t> status = 1;
  std::string type;      // "folder" or "file" keeps that type; "" keeps both
  std::string category;  // keeps one category
  std::string keywords;  // keeps names LIKE %keywords%
  bool favorite = false;   // favourites only
  bool shared = false;     // entries with a share only
  bool trash_top = false;  // top-level trash entries only
  std::vector<std::string> parents;  // p_file_id among these (when not empty)
  // Rows of several trees of the scope's table: the owner column among these, in place of the
  // scope's own owner condition (favourites and trash across the libraries a user may read).
  std::optional<std::vector<int64_t>> owners;
  // Rows of every tree of the scope's table, whoever owns them (the administrators' all-files
  // browser); the scope's owner and user are not looked at.
  bool every_owner = false;
  // A condition on the owner column with its values, in place of the scope's own (the libraries
  // a user may read, as one condition, so that paging counts only the rows kept).
  std::string owners_sql;
  std::vector<database::Value> owners_params;
  // Adds `libname`, the name of the entry's library (library rows).
  bool with_libname = false;
  Order order;
  bool folders_first = true;
  bool id_last = false;
  int64_t page = 0, limit = 0;
  // Paged always (a limit of 0 or less means 50), or only with page >= 1 and limit > 0.
  bool always_paged = false;
};
// The listing columns of an entry (no row id, owner or depth): personal rows carry drive_id and
// object, library rows libid.
std::vector<models::Files> List(database::Executor& db, const TreeScope& s, const ListQuery& q);

// ---- changes

// A notice to send once the change is committed.
struct Notice {
  std::string message;  // hub::kFileSyncDownload, ...
  hub::FileSyncEntry entry;
};
hub::FileSyncEntry SyncEntry(const models::Files& e, std::string path);
// Sends the notices of a committed change through the process's hub.
void SendNotices(const TreeScope& s, const std::vector<Notice>& notices);

// How a subtree walk rewrites the rows below a folder.
struct Repath {
  std::function<std::string(const std::string&)> path;  // the child's new path from its old one
  std::optional<int64_t> depth;   // the depth of the direct children; +1 per level below
  std::optional<int64_t> status;  // a status to set
  bool trash = false;             // share 0, favorite 0, updatetime now, links removed
  int64_t now = 0;
  // The rows move into this tree (another library): its owner, its content paths.
  const TreeScope* into = nullptr;
  // Keyed store trees: each file's object goes to the new key; the copies to make are added here.
  std::vector<ObjectCopy>* copies = nullptr;
};
// Called for every rewritten descendant with its row before and its new path.
using ChildVisitor = std::function<void(const models::Files& child, const std::string& new_path)>;
// Rewrites every descendant of `parent` (depth first). On OneDrive trees the `object` of each
// follows its new path, and so does a file's on keyed store trees (the copy is added to
// `r.copies`). A failing update throws HttpError `update_msg`.
void RepathSubtree(database::Executor& db, const TreeScope& s, const std::string& parent, const Repath& r,
                   const ChildVisitor& visit, const std::string& update_msg);

// Removes the rows other features keep about an entry (share links, hosted images).
void ClearLinks(database::Executor& db, const TreeScope& s, const std::string& file_id);

// Every descendant of `folder` (id, type, file_id, object, content_hash, drive_id/libid), parents
// before their children.
void WalkSubtree(database::Executor& db, const TreeScope& s, const std::string& folder,
                 const std::function<void(const models::Files&)>& visit);

// Target folder of a move: "root" stands for depth 0 and the empty path.
struct Target {
  std::string id = "root";
  int64_t deep = 0;
  std::string path;
};

// The row of a new live file `name` with id `id` under `parent` (id `pfid`): name, extension,
// category, times, path and depth filled in; content columns are the caller's.
models::Files NewFileRow(const std::string& id, const std::string& pfid, const Target& parent,
                         const std::string& name);

// What a move leaves to do after the commit.
struct MoveResult {
  std::string name;  // the entry's name in the target
  std::string path;  // its new path
};
// Where a move goes beyond the entry's own tree.
struct MoveInto {
  // The tree of the target folder (another library on the same storage); null: the entry's own.
  const TreeScope* scope = nullptr;
  // The clash rename keeps every "."-separated part of a file's name but the last.
  bool keep_inner_dots = false;
  // Keyed store trees: the object copies the move needs, to make before the commit (the old keys
  // are deleted after it).
  std::vector<ObjectCopy>* copies = nullptr;
  // Notices about the new place go to the target tree's sync folders; the caller sends these.
  std::vector<Notice>* target_notices = nullptr;
};
// Moves one entry (and its subtree) into `t` inside the caller's transaction: clash-free name,
// row and subtree rewrite, notices collected ("delete" with the old place unless `restore`,
// "download" for the entry and each descendant). On local trees the disk rename is added to
// `disk` (whose root is the tree's folder, or a folder above both trees' folders), to run after
// the commit; content that is missing, or a place taken on disk, fails first. A folder may not
// move into itself or below itself. Throws HttpError `fail_msg`.
MoveResult MoveEntry(database::Executor& db, const TreeScope& s, const models::Files& e, const Target& t,
                     bool restore, std::time_t now, Journal& disk, std::vector<Notice>& notices,
                     const std::string& fail_msg, const MoveInto& into = {});
// `path` relative to the folder `root` ("" for the folder itself); `path` must lie beneath it.
std::string RelativeTo(const std::string& root, const std::string& path);

// Puts one entry (and its subtree) into the trash inside the caller's transaction and returns
// its trash name. On local trees the disk rename is added to `disk` (root: the tree's folder);
// content already missing is logged and left; a trash place taken on disk fails with
// "删除文件失败".
std::string Trash(database::Executor& db, const TreeScope& s, const models::Files& e, std::time_t now,
                  Journal& disk);

// True when another row still names the stored content of `e`: a row of the same tree with its
// content hash (not on trees keyed by path, where every row owns its key), or any row of a drive
// or library on the storage policy `ployid` with its object key. Rows of the scope's table whose ids are in `leaving` (deleted by the same request) do not
// count. A failed lookup counts as shared, so content is never removed while it may be in use.
bool ContentShared(database::Executor& db, const TreeScope& s, const models::Files& e, int64_t ployid,
                   const std::vector<int64_t>& leaving);

// The store clients' batching, for the tree's own bounded work.
using files::stores::stores::InBatches;

// Deletes rows by id in statements of at most 500 ids.
void DeleteRows(database::Executor& db, const TreeScope& s, const std::vector<int64_t>& ids);
// Removes every row of the tree (its drive or library goes); content is the caller's.
void DropTree(database::Executor& db, const TreeScope& s);

// Sets the share flag of the tree's entries whose file ids are in `ids` to `flag` (with
// `updatetime` too when given), in statements of at most 500 ids.
void SetShareFlag(database::Executor& db, const TreeScope& s, const std::vector<std::string>& ids, int64_t flag,
                  std::optional<int64_t> updatetime = std::nullopt);

// ---- containment

// Is `file_id` the entry `ancestor` or below it in `table`? Every entry on the way up must be
// live, so a trashed entry or one below a trashed folder is outside; the ancestor itself is only
// compared. The walk is bounded, so a damaged tree with a cycle cannot hold the request. A failed
// read counts as outside (logged).
bool Contains(database::Executor& db, Table table, std::string file_id, const std::string& ancestor);

// ---- new entries

// The row of the tree under `parent` called `name` (whatever its status), if any. With a `type`
// ("file" or "folder") only rows of that type count, and the first by row id is taken.
std::optional<models::Files> FindNamed(database::Executor& db, const TreeScope& s, std::string_view parent,
                                       std::string_view name, std::string_view type = {});
// The folder new entries go into: "root" is the top (depth 0, empty path); any other id must name
// a live folder of the tree. nullopt when it does not.
std::optional<Target> LiveFolder(database::Executor& db, const TreeScope& s, const std::string& id);
// An entry as sync clients name it: a sync root (a file id of the tree, "root" for the top) and a
// path below it beginning with "/" ("/docs/a.txt").
struct SyncPlace {
  std::string name;  // the path's last part, trailing "/" cut
  std::string path;  // the index path: the root's path followed directly by the path, as given
  Target parent;     // the live folder that holds it
};
// The root's index path: "" for "root", else the path of the tree's entry `folderid` (of any type
// or status). HttpError "获取错误" when the tree holds no such entry.
std::string SyncRootPath(database::Executor& db, const TreeScope& s, const std::string& folderid);
// Resolves `truepath` below the root `folderid`: the root (SyncRootPath), the name rules
// (AcceptableName: "不能包含特殊字符"; CheckEntryName), then the parent, the live folder of the
// tree at the index path less its last part. Missing folders are never made: HttpError
// "获取数据失败" when there is none.
SyncPlace ResolveSyncPath(database::Executor& db, const TreeScope& s, const std::string& folderid,
                          const std::string& truepath);
// The live entry of the tree at exactly the index path `path`, every column.
std::optional<models::Files> FindByPath(database::Executor& db, const TreeScope& s, const std::string& path);
// Inserts a new entry of the tree: `e` with the scope's user and owner; path and depth as given.
// Returns the row id. Database failures throw DatabaseError. A file with content is charged to
// the drive's quota in the same step (RequireRoom: HttpError "存储空间容量不足"); given the
// pooled handle, the insert and the check run in a transaction of their own. `check_room` off
// records content that is already in place whatever the quota (the folder walk, a node's report).
int64_t InsertEntry(database::Executor& db, const TreeScope& s, const models::Files& e, bool check_room = true);
// A new `file_id` (node number drawn from 1 to 1019). A failure is logged and throws HttpError
// `fail_msg`.
std::string NewFileId(const std::string& fail_msg = "生成fileID错误");

}  // namespace dravo::files::tree
