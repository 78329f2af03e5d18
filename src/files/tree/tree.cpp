/*
 * Keeps the entries of a personal drive or a library as rows of one table and changes them through
 * SQL built around a TreeScope, which names the table, the owner and the content root. MoveEntry
 * and Trash pick a free name, note the disk rename in a journal that runs after the commit, update
 * the entry's row and then rewrite the paths of what lies beneath it. Each row stores its full
 * path within the tree, so a folder's change has to reach all its descendants. Notices and object
 * copies are only collected on the way, for the caller to carry out. LockTree and RequireRoom
 * belong in the caller's transaction, because a row lock ends with it.
 */
#include "files/tree/tree.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include <fcntl.h>
#include <unistd.h>

#include "database/indexes.h"
#include "database/search.h"
#include "database/unit.h"
#include "database/used.h"
#include "log/logger.h"
#include "router/context.h"
#include "utils/paging.h"
#include "utils/paths.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::files::tree {

using database::DatabaseError;
using database::Value;
using utils::HttpError;

namespace {

// The columns of a listing entry.
constexpr const char* kListColumns =
    "file_id,p_file_id,name,file_extension,addtime,updatetime,status,category,content_hash,content_hash_name,"
    "content_type,download_url,size,thumbnail,type,url,labels,path,share,favorite,special";

// The tree's table held to one of its indexes ("fileid", "name", "tree", "hash"), for the hot
// look-ups: one entry or one folder's rows are never found by reading the whole drive, whatever
// the planner's statistics say.
std::string From(database::Executor& db, const TreeScope& s, const char* index) {
  // "name" becomes idx_files_name for a drive and idx_libfiles_name for a library, so an index
  // used here has to follow that naming in both tables. The engine is passed on because the syntax
  // of an index hint differs between engines.
  return std::string(s.TableName()) +
         database::UseIndex(db.engine(), std::string(s.table == Table::Files ? "idx_files_" : "idx_libfiles_") + index);
}
// For look-ups that know no owner; the other form reads nothing of the scope but its table.
std::string From(database::Executor& db, Table table, const char* index) {
  TreeScope s;
  s.table = table;
  return From(db, s, index);
}

// Appends the owner's values to params and returns the condition they belong to. Call it when the
// values of all earlier placeholders are already in params and before those of later ones are
// added, or the values shift against their marks.
std::string Where(const TreeScope& s, std::vector<Value>& params) {
  for (auto& v : s.OwnerParams()) params.push_back(std::move(v));
  return s.OwnerWhere();
}

}  // namespace

// The owner is the drive, and the user's content lies in a folder of its own beneath the drive's
// path: path "/data" and uid 7 give the root "/data/7".
TreeScope TreeScope::Personal(int64_t uid, const models::Drive& drive) {
  TreeScope s;
  s.table = Table::Files;
  s.owner = drive.id;
  s.uid = uid;
  s.kind = files::stores::drivecommon::ParseStoreKind(drive.type);
  s.root = drive.path + "/" + std::to_string(uid);
  return s;
}

// The owner is the library alone. uid takes no part in finding its rows; it serves for the notices
// and as the uid of inserted rows.
TreeScope TreeScope::Library(int64_t uid, const models::Library& lib) {
  TreeScope s;
  s.table = Table::LibFiles;
  s.owner = lib.id;
  s.uid = uid;
  // A library without a type counts as a local one.
  s.kind = lib.type.empty() ? files::stores::drivecommon::StoreKind::Local : files::stores::drivecommon::ParseStoreKind(lib.type);
  s.root = lib.path;
  // Content lies at root + path here, so even a row with an empty object has a key, which
  // ContentShared relies on.
  s.keyed_by_path = true;
  s.ployid = lib.ployid;
  return s;
}

// The marks stand in the order in which OwnerParams gives its values; change both together.
std::string TreeScope::OwnerWhere() const { return table == Table::Files ? "uid=? and drive_id=?" : "libid=?"; }

std::vector<Value> TreeScope::OwnerParams() const {
  if (table == Table::Files) return {Value{uid}, Value{owner}};
  return {Value{owner}};
}

// Refuses what would change the meaning of a path the name is joined into: the two dot names,
// either kind of slash, and a NUL byte, at which a C string would end.
bool AcceptableName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("/\\") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The limit counts bytes, so a Chinese character in UTF-8 uses up three. "trash" is kept free
// because Trash puts its entries under "/trash" in the same tree.
void CheckEntryName(std::string_view name) {
  if (name.size() > kMaxNameBytes) throw HttpError(utils::Refusal::kTooLong, "名称过长");
  if (name == "trash") throw HttpError("名称不能为trash");
}

// "Photo.JPG" gives "jpg", "a.tar.gz" gives "gz", ".profile" gives "profile", and both "name" and
// "name." give "".
std::string ExtensionOf(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot + 1));
  // tolower is undefined for negative values other than EOF, and the bytes of UTF-8 text can be
  // negative as plain char.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Fills in what follows from the name and the parent; size, hashes and object are left to the
// caller. The name "b.txt" under a parent with path "/a" and deep 1 gives path "/a/b.txt" and deep
// 2.
models::Files NewFileRow(const std::string& id, const std::string& pfid, const Target& parent,
                         const std::string& name) {
  models::Files f;
  f.file_id = id;
  f.p_file_id = pfid;
  f.name = name;
  f.file_extension = ExtensionOf(name);
  f.addtime = f.updatetime = std::time(nullptr);
  f.status = 1;
  f.category = utils::GetCategory(f.file_extension);
  f.type = "file";
  f.path = parent.path + "/" + name;
  f.deep = parent.deep + 1;
  return f;
}

// The leading slash makes part 0 empty, so deep 1 is a top entry: "/a/b/c" with deep 2 and name
// "x" gives "/a/x/c". A deep outside the parts leaves the path as it was.
std::string RenamedPath(std::string_view path, int64_t deep, std::string_view name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    parts.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (deep >= 0 && static_cast<size_t>(deep) < parts.size()) parts[static_cast<size_t>(deep)] = std::string(name);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// Replaces the first occurrence of `from`, which for a path that begins with it is the prefix:
// "/a/b/c" with from "/a/b" and to "/x" gives "/x/c".
std::string ReplacePrefix(std::string_view path, std::string_view from, std::string_view to) {
  std::string out(path);
  // An empty string is found at position 0, so without this line `to` would be put in front of the
  // path.
  if (from.empty()) return out;
  auto at = out.find(from);
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

std::string Stamp(std::time_t now) {
  std::tm tm{};
  // localtime_r fills the struct given here, whereas localtime returns one that concurrent
  // requests would share.
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

// With stamp S the file "a.b.txt" becomes "a.b_S.txt" when inner dots are kept and "a_S.txt" when
// they are not. A folder takes the stamp at its end, dots or not.
std::string StampedName(const models::Files& e, const std::string& stamp, bool keep_inner_dots) {
  if (e.type == "folder") return e.name + "_" + stamp;
  const auto cut = keep_inner_dots ? e.name.rfind('.') : e.name.find('.');
  // Without any ".", the cross-tree rule keeps nothing of the name.
  const std::string head = cut == std::string::npos ? (keep_inner_dots ? "" : e.name) : e.name.substr(0, cut);
  return head + "_" + stamp + "." + e.file_extension;
}

// Neither status nor type is tested, so a folder blocks a file of the same name, and Trash can ask
// about its own entries with the parent "trash".
bool NameTaken(database::Executor& db, const TreeScope& s, std::string_view parent, std::string_view name) {
  std::vector<Value> params;
  std::string sql = "select id from " + From(db, s, "name") + " where " + Where(s, params) +
                    " and p_file_id=? and name=? limit 1";
  params.emplace_back(std::string(parent));
  params.emplace_back(std::string(name));
  return !db.QueryValues(sql, params).empty();
}

// Tries the plain name, then the stamped one, then a counter behind the stamp: "a.txt", "a_S.txt",
// "a_S_2.txt". The answer holds only as long as no other writer adds a row, so use it under the
// tree's lock and in the same transaction as the write.
std::string ClashFreeName(database::Executor& db, const TreeScope& s, std::string_view parent,
                          const models::Files& e, std::time_t now, bool keep_inner_dots) {
  if (!NameTaken(db, s, parent, e.name)) return e.name;
  const std::string stamp = Stamp(now);
  std::string name = StampedName(e, stamp, keep_inner_dots);
  for (int n = 2; NameTaken(db, s, parent, name); ++n)
    name = StampedName(e, stamp + "_" + std::to_string(n), keep_inner_dots);
  return name;
}

// Without a status, entries in the trash are found as well.
std::optional<models::Files> GetEntry(database::Executor& db, const TreeScope& s, std::string_view file_id,
                                      std::optional<int64_t> status) {
  std::vector<Value> params;
  std::string sql = "select * from " + From(db, s, "fileid") + " where " + Where(s, params) + " and file_id=?";
  params.emplace_back(std::string(file_id));
  if (status) {
    sql += " and status=?";
    params.emplace_back(*status);
  }
  auto rows = db.QueryValues(sql + " limit 1", params);
  if (rows.empty()) return std::nullopt;
  models::Files f;
  FromRow(rows.front(), f);
  return f;
}

// Looks in the whole table instead of one tree. With a uid of 0 or less the row may belong to
// anyone, and checking access is then up to the caller.
std::optional<models::Files> FindEntry(database::Executor& db, Table table, std::string_view file_id, int64_t uid,
                                       std::optional<int64_t> status, std::string_view where) {
  std::vector<Value> params{std::string(file_id)};
  std::string sql = "select * from " + From(db, table, "fileid") + " where file_id=?";
  if (uid > 0) {
    sql += " and uid=?";
    params.emplace_back(uid);
  }
  if (status) {
    sql += " and status=?";
    params.emplace_back(*status);
  }
  // Goes into the statement as plain text, so `where` has to be fixed SQL of the program with no
  // values from a request in it.
  if (!where.empty()) sql += " and " + std::string(where);
  auto rows = db.QueryValues(sql + " limit 1", params);
  if (rows.empty()) return std::nullopt;
  models::Files f;
  FromRow(rows.front(), f);
  return f;
}

// Rows come in the engine's order, not in that of ids, and an id without a row is simply absent.
// An id given twice yields two rows only when its copies fall into different batches. 1200 ids
// make statements of 500, 500 and 200.
std::vector<models::Files> GetEntries(database::Executor& db, const TreeScope& s,
                                      const std::vector<std::string>& ids, std::string_view where,
                                      const std::vector<Value>& where_params) {
  std::vector<models::Files> out;
  // Bounded statements for long id lists.
  for (size_t at = 0; at < ids.size(); at += 500) {
    const size_t n = std::min<size_t>(500, ids.size() - at);
    // Starts afresh for each batch, since every statement needs the owner's values and
    // where_params again.
    std::vector<Value> params;
    std::string sql = "select * from " + From(db, s, "fileid") + " where " + Where(s, params) +
                      " and file_id in (" + database::Placeholders(n) + ")";
    for (size_t i = 0; i < n; ++i) params.emplace_back(ids[at + i]);
    if (!where.empty()) {
      sql += " and " + std::string(where);
      params.insert(params.end(), where_params.begin(), where_params.end());
    }
    for (const auto& row : db.QueryValues(sql, params)) {
      models::Files f;
      FromRow(row, f);
      out.push_back(std::move(f));
    }
  }
  return out;
}

// Without a condition on status, children in the trash are returned too; RepathSubtree needs that
// to bring a restored folder's contents back.
std::vector<models::Files> Children(database::Executor& db, const TreeScope& s, const std::string& parent,
                                    std::string_view type) {
  std::vector<Value> params;
  std::string sql = "select * from " + From(db, s, "tree") + " where " + Where(s, params) + " and p_file_id=?";
  params.emplace_back(parent);
  if (!type.empty()) {
    sql += " and type=?";
    params.emplace_back(std::string(type));
  }
  std::vector<models::Files> out;
  for (const auto& row : db.QueryValues(sql, params)) {
    models::Files f;
    FromRow(row, f);
    out.push_back(std::move(f));
  }
  return out;
}

// Without a size the hash alone decides. `stored` skips rows whose object is empty, for callers
// that need the key of existing content. Which of several matches comes back is not fixed.
std::optional<models::Files> FindContent(database::Executor& db, const TreeScope& s, std::string_view hash,
                                         std::optional<int64_t> size, bool stored) {
  std::vector<Value> params;
  std::string sql = "select * from " + From(db, s, "hash") + " where " + Where(s, params) +
                    " and content_hash=? and type='file'";
  params.emplace_back(std::string(hash));
  if (size) {
    sql += " and size=?";
    params.emplace_back(*size);
  }
  if (stored) sql += " and object<>''";
  auto rows = db.QueryValues(sql + " limit 1", params);
  if (rows.empty()) return std::nullopt;
  models::Files f;
  FromRow(rows.front(), f);
  return f;
}

// A column name cannot be bound as a value, so o.by enters the SQL only when it is in kColumns or
// o.more. Any other name, or a direction besides "ascend" and "descend", leaves o.fallback in
// force. "size" with "descend" and both flags set gives " order by type desc,size desc,id desc".
std::string OrderClause(const Order& o, bool folders_first, bool id_last) {
  static const char* kColumns[] = {"name", "size", "addtime", "updatetime"};
  std::string key = o.fallback;
  const bool known = std::find_if(std::begin(kColumns), std::end(kColumns),
                                  [&](const char* c) { return o.by == c; }) != std::end(kColumns) ||
                     std::find(o.more.begin(), o.more.end(), o.by) != o.more.end();
  if (known && o.direction == "ascend") key = o.by + " asc";
  if (known && o.direction == "descend") key = o.by + " desc";
  std::string out = " order by ";
  // "folder" sorts after "file", so descending order puts the folders first.
  if (folders_first) out += "type desc,";
  out += key;
  // Rows with equal keys have no fixed order of their own; the id settles it, so that none is
  // repeated or lost between pages.
  if (id_last) out += ",id desc";
  return out;
}

// Each filter adds its text and its values in the same step, which keeps the marks and params
// aligned; a new filter has to do likewise. For the owner the first that is set counts:
// every_owner, owners_sql, owners, and else the scope itself.
std::vector<models::Files> List(database::Executor& db, const TreeScope& s, const ListQuery& q) {
  std::vector<Value> params;
  std::string sql = std::string("select ") + (s.table == Table::Files ? "drive_id,object," : "libid,") +
                    kListColumns;
  if (q.with_libname)
    sql += std::string(",(select l.name from dravo_library l where l.id=") + s.TableName() + ".libid) as libname";
  // A folder's page (and one entry) of one tree reads its index; listings across trees, the
  // trash and searches are left to the planner.
  const bool one_tree = !q.every_owner && q.owners_sql.empty() && !q.owners;
  if (one_tree && q.file_id)
    sql += " from " + From(db, s, "fileid") + " where ";
  else if (one_tree && q.parent && !q.trash_top)
    sql += " from " + From(db, s, "tree") + " where ";
  else
    sql += std::string(" from ") + s.TableName() + " where ";
  if (q.every_owner) {
    // Gives the conditions below something to follow with their "and".
    sql += "1=1";
  } else if (!q.owners_sql.empty()) {
    sql += q.owners_sql;
    for (const auto& v : q.owners_params) params.push_back(v);
  } else if (q.owners) {
    // No owner can match no row, and the "in ()" it would leave is an error in MySQL.
    if (q.owners->empty()) return {};
    sql += std::string(s.OwnerColumn()) + " in (" + database::Placeholders(q.owners->size()) + ")";
    for (int64_t o : *q.owners) params.emplace_back(o);
  } else {
    sql += Where(s, params);
  }
  if (q.status) {
    sql += " and status=?";
    params.emplace_back(*q.status);
  }
  if (q.file_id) {
    sql += " and file_id=?";
    params.emplace_back(*q.file_id);
  }
  if (q.parent) {
    sql += " and p_file_id=?";
    params.emplace_back(*q.parent);
  }
  if (!q.parents.empty()) {
    sql += " and p_file_id in (" + database::Placeholders(q.parents.size()) + ")";
    for (const auto& p : q.parents) params.emplace_back(p);
  }
  // Another value is ignored, and the listing then holds files and folders.
  if (q.type == "folder" || q.type == "file") {
    sql += " and type=?";
    params.emplace_back(q.type);
  }
  if (!q.category.empty()) {
    sql += " and category=?";
    params.emplace_back(q.category);
  }
  if (!q.keywords.empty()) {
    sql += " and " + database::LikeIgnoringCase(db.engine(), "name");
    params.emplace_back("%" + q.keywords + "%");
  }
  if (q.favorite) sql += " and favorite=1";
  if (q.shared) sql += " and share>0";
  if (q.trash_top) sql += " and p_file_id='trash' and deep=0";
  sql += OrderClause(q.order, q.folders_first, q.id_last);
  // The page goes in as values, so that every page of a folder runs the one prepared statement.
  if (q.always_paged || (q.page >= 1 && q.limit > 0)) {
    // Only always_paged can get here without a limit, and then a page has 50 rows.
    const int64_t limit = q.limit > 0 ? q.limit : 50;
    const int64_t offset = utils::PageOffset(q.page, limit);
    sql += " limit ? offset ?";
    params.emplace_back(limit);
    params.emplace_back(offset);
  }
  std::vector<models::Files> out;
  for (const auto& row : db.QueryValues(sql, params)) {
    models::Files f;
    FromRow(row, f);
    out.push_back(std::move(f));
  }
  return out;
}

// The path comes separately because a caller may hold the row as it was before a move, while the
// notice has to name the new place.
hub::FileSyncEntry SyncEntry(const models::Files& e, std::string path) {
  hub::FileSyncEntry n;
  n.type = e.type;
  n.file_id = e.file_id;
  n.name = e.name;
  n.content_hash = e.content_hash;
  n.size = e.size;
  n.path = std::move(path);
  return n;
}

// Belongs after the commit, since a notice sent earlier could announce a change that is still
// rolled back.
void SendNotices(const TreeScope& s, const std::vector<Notice>& notices) {
  const std::string uid = std::to_string(s.uid);
  for (const auto& n : notices) hub::SendFileSync(uid, s.Sync(), n.message, n.entry);
}

// Removes what refers to the entry from outside the tree. It covers this one entry; Repath1 calls
// it again for each descendant that goes to the trash.
void ClearLinks(database::Executor& db, const TreeScope& s, const std::string& file_id) {
  database::OrFail("清理分享失败", [&] {
    if (s.table == Table::Files) {
      db.Exec("delete from dravo_share where uid=? and drive_id=? and file_id=?", s.uid, s.owner, file_id);
    } else {
      db.Exec("delete from dravo_share where libid=? and file_id=?", s.owner, file_id);
    }
  });
  // The table cleared next is matched by user and entry, with no library in the condition, so a
  // library is done here.
  if (s.table != Table::Files) return;
  database::OrFail("清理图床失败",
                   [&] { db.Exec("delete from dravo_tuchuangfile where uid=? and file_id=?", s.uid, file_id); });
}

namespace {

// Works depth first: it updates a child's row, reports it to visit, and then goes into the child
// if it is a folder. The children are read in full before the first update.
void Repath1(database::Executor& db, const TreeScope& s, const std::string& parent, const Repath& r,
             std::optional<int64_t> depth, const ChildVisitor& visit, const std::string& update_msg) {
  // A listing that fails answers as a failed update; the engine's own text goes to the log only.
  std::vector<models::Files> kids;
  try {
    kids = Children(db, s, parent);
  } catch (const DatabaseError& e) {
    throw HttpError(update_msg, "children of " + parent + ": " + e.what());
  }
  // The rows are still found in s; `to` only decides which root the new keys are built from.
  const TreeScope& to = r.into ? *r.into : s;
  for (const auto& c : kids) {
    const std::string path = r.path(c.path);
    std::string sql = std::string("update ") + s.TableName() + " set path=?";
    std::vector<Value> params{Value{path}};
    // On OneDrive the object of a folder follows its path as well, while on an object store only
    // files have one.
    if (s.OneDrive() || (s.StoreKeys() && c.type == "file")) {
      sql += ",object=?";
      params.emplace_back(to.ContentPath(path));
      // The source is the key the row holds now, or root + former path when it holds none. The
      // copy is only noted here, while the row gets the new key at once, so the caller has to see
      // the copies through.
      if (s.StoreKeys() && r.copies) r.copies->push_back({c.object.empty() ? s.ContentPath(c.path) : c.object, to.ContentPath(path)});
    }
    if (r.into) {
      sql += std::string(",") + s.OwnerColumn() + "=?";
      params.emplace_back(r.into->owner);
    }
    if (depth) {
      sql += ",deep=?";
      params.emplace_back(*depth);
    }
    if (r.status) {
      sql += ",status=?";
      params.emplace_back(*r.status);
    }
    // What goes to the trash loses its share and favourite marks together with the links that
    // ClearLinks removes below.
    if (r.trash) {
      sql += ",share=0,favorite=0,updatetime=?";
      params.emplace_back(r.now);
    }
    sql += " where id=?";
    params.emplace_back(c.id);
    database::OrFail(update_msg.c_str(), [&] { db.ExecValues(sql, params); });
    if (r.trash) ClearLinks(db, s, c.file_id);
    // c is the row as read before the update; the new path is passed beside it.
    if (visit) visit(c, path);
    // The search continues under s even when the tree changes, because the grandchildren keep
    // their former owner until their own turn. Without a depth the rows keep the deep they have.
    if (c.type == "folder") Repath1(db, s, c.file_id, r, depth ? std::optional<int64_t>(*depth + 1) : std::nullopt, visit, update_msg);
  }
}

}  // namespace

// The row of `parent` is not touched and is for the caller to update; r.depth is the level of its
// direct children.
void RepathSubtree(database::Executor& db, const TreeScope& s, const std::string& parent, const Repath& r,
                   const ChildVisitor& visit, const std::string& update_msg) {
  Repath1(db, s, parent, r, r.depth, visit, update_msg);
}

// Visits a folder before its contents, but never `folder` itself. The stack of pending ids takes
// the place of recursion, so a deep tree does not use up the call stack.
void WalkSubtree(database::Executor& db, const TreeScope& s, const std::string& folder,
                 const std::function<void(const models::Files&)>& visit) {
  std::vector<std::string> pending{folder};
  while (!pending.empty()) {
    std::string parent = std::move(pending.back());
    pending.pop_back();
    for (const auto& c : Children(db, s, parent)) {
      visit(c);
      if (c.type == "folder") pending.push_back(c.file_id);
    }
  }
}

// The slash after root is tested so that "/data/7" does not match "/data/70/a", which comes back
// whole. "/data/7/a" gives "/a", and the root itself gives "".
std::string RelativeTo(const std::string& root, const std::string& path) {
  if (path == root) return "";
  if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/')
    return path.substr(root.size());
  return path;
}

// e has to be the row as it was before the move, since its path is the source for the disk, the
// copies and the descendants. All checks stand before the first update, so a refusal by them
// changes no row; a later failure needs the caller's rollback.
MoveResult MoveEntry(database::Executor& db, const TreeScope& s, const models::Files& e, const Target& t,
                     bool restore, std::time_t now, Journal& disk, std::vector<Notice>& notices,
                     const std::string& fail_msg, const MoveInto& into) {
  const TreeScope& dest = into.scope ? *into.scope : s;
  // A target scope with the same owner still counts as a move within the tree, so the ancestor
  // check below applies to it.
  const bool across = into.scope && into.scope->owner != s.owner;
  // A folder may not become its own ancestor.
  if (e.type == "folder" && !restore && !across) {
    // The added slash keeps "/ab" from passing for something inside "/a".
    if (t.id == e.file_id || t.path == e.path || t.path.rfind(e.path + "/", 0) == 0) {
      throw HttpError(utils::Refusal::kIntoItself, "移入文件夹错误");
    }
  }
  MoveResult out;
  out.name =
      database::OrFail(fail_msg.c_str(), [&] { return ClashFreeName(db, dest, t.id, e, now, into.keep_inner_dots); });
  out.path = t.path + "/" + out.name;
  const int64_t deep = t.deep + 1;
  if (s.Local()) {
    // The rename runs after the commit: it must find its content and a free place. Paths are
    // relative to the journal's folder, which holds both trees' folders.
    const std::string from_base = RelativeTo(disk.root(), s.root), to_base = RelativeTo(disk.root(), dest.root);
    const std::string from = from_base + e.path, place = to_base + out.path;
    // Exists counts the renames already noted in the journal, so a place that an earlier step of
    // the same unit fills is taken here, although the disk does not show it yet.
    if (!disk.Exists(from) || (t.id != "root" && !disk.Exists(to_base + t.path)) || disk.Exists(place)) {
      throw HttpError(fail_msg, "move " + s.ContentPath(e.path) + " -> " + dest.ContentPath(out.path) +
                                    ": missing or taken");
    }
    disk.Rename(from, place);
  }
  // A folder has no object on an object store; its files get their copies and new keys in the
  // repath below.
  const bool object = s.StoreKeys() && e.type == "file";
  if (object && into.copies) into.copies->push_back({e.object.empty() ? s.ContentPath(e.path) : e.object, dest.ContentPath(out.path)});
  database::OrFail(fail_msg.c_str(), [&] {
    std::string sql = std::string("update ") + s.TableName() + " set p_file_id=?,updatetime=?,path=?,name=?,deep=?" +
                      (restore ? ",status=1" : "");
    std::vector<Value> params{Value{t.id}, Value{static_cast<int64_t>(now)}, Value{out.path}, Value{out.name},
                              Value{deep}};
    if (across) {
      sql += std::string(",") + s.OwnerColumn() + "=?";
      params.emplace_back(dest.owner);
    }
    if (object) {
      sql += ",object=?";
      params.emplace_back(dest.ContentPath(out.path));
    }
    sql += " where id=?";
    // The row is addressed by its id, which stays the same when the entry changes its owner.
    params.emplace_back(e.id);
    db.ExecValues(sql, params);
  });
  // To syncing clients a move is a deletion at the old path and a download at the new one. The one
  // deletion covers a whole folder, while each descendant gets its own download. A restored entry
  // has no old place in the live tree to delete.
  if (!restore) notices.push_back({hub::kFileSyncDelete, SyncEntry(e, e.path)});
  models::Files moved = e;
  moved.name = out.name;
  // SendNotices takes one scope for a whole list, so arrivals in another tree need a list of their
  // own.
  std::vector<Notice>& arriving = into.target_notices ? *into.target_notices : notices;
  arriving.push_back({hub::kFileSyncDownload, SyncEntry(moved, out.path)});
  if (e.type == "folder") {
    Repath r;
    const std::string from = e.path, to = out.path;
    // Moving "/a/b" into "/x" turns the child path "/a/b/c.txt" into "/x/b/c.txt".
    r.path = [from, to](const std::string& p) { return ReplacePrefix(p, from, to); };
    // With a target of deep 1 the entry gets 2 and its children start at 3.
    r.depth = deep + 1;
    // Contents of a live folder have this status already; those of a restored one need it to leave
    // the trash.
    r.status = 1;
    if (across) r.into = &dest;
    r.copies = into.copies;
    try {
      RepathSubtree(db, s, e.file_id, r,
                    [&](const models::Files& c, const std::string& p) {
                      arriving.push_back({hub::kFileSyncDownload, SyncEntry(c, p)});
                    },
                    fail_msg);
    } catch (const HttpError& ex) {
      utils::RethrowAs(ex, fail_msg);
    }
  }
  return out;
}

// Returns the name the entry has in the trash, stamped when its own was taken. Entry paths go to
// `disk` as they stand, so the journal has to be rooted at the tree's own folder, whereas
// MoveEntry works out a base first.
std::string Trash(database::Executor& db, const TreeScope& s, const models::Files& e, std::time_t now,
                  Journal& disk) {
  const std::string name = database::OrFail("更新数据库失败", [&] { return ClashFreeName(db, s, "trash", e, now); });
  const std::string path = "/trash/" + name;
  if (s.Local()) {
    std::error_code ec;
    std::filesystem::create_directories(s.root, ec);
    // Made at once and not through the journal, so that the rename after the commit finds its
    // target folder.
    if (auto err = utils::MkdirBeneath(s.root, "trash")) throw HttpError("创建回收站失败", *err);
    // Content already gone from the disk leaves nothing to move; a trash place taken on disk
    // stops the request, so that no row claims a place its content never reached.
    if (disk.Exists(e.path)) {
      if (disk.Exists(path)) throw HttpError("删除文件失败", s.ContentPath(path) + ": taken");
      disk.Rename(e.path, path);
    } else {
      DLOG_ERROR(s.ContentPath(e.path) + " : no such file or directory");
    }
  }
  database::OrFail("更新数据库失败", [&] {
    // The entry itself moves to the top of the trash, with parent 'trash' and deep 0. The contents
    // of a folder keep their parents and their deep, so a listing with trash_top shows the folder
    // alone.
    db.Exec(std::string("update ") + s.TableName() +
                " set status=0,p_file_id='trash',deep=0,name=?,path=?,share=0,favorite=0,updatetime=? where id=?",
            name, path, static_cast<int64_t>(now), e.id);
  });
  ClearLinks(db, s, e.file_id);
  if (e.type == "folder") {
    Repath r;
    const std::string from = e.path;
    // "/docs" trashed as "/trash/docs" turns "/docs/a" into "/trash/docs/a".
    r.path = [from, path](const std::string& p) { return ReplacePrefix(p, from, path); };
    r.status = 0;
    r.trash = true;
    r.now = now;
    RepathSubtree(db, s, e.file_id, r, nullptr, "更新数据失败");
  }
  return name;
}

// Tells whether a row besides e and those in `leaving` still needs e's stored content. It looks
// for the same hash in the tree first, then for the same object key in both tables under the
// policy. One row that stays is enough for true.
bool ContentShared(database::Executor& db, const TreeScope& s, const models::Files& e, int64_t ployid,
                   const std::vector<int64_t>& leaving) {
  const std::unordered_set<int64_t> gone(leaving.begin(), leaving.end());
  try {
    std::vector<database::Row> rows;
    // At most gone.size() of the rows found can be leaving, so one more already proves that
    // another stays. With 3 leaving rows no query reads more than 5, however many duplicates there
    // are.
    const int64_t cap = static_cast<int64_t>(gone.size()) + 2;
    // In a tree keyed by path every row owns its own key: only rows naming the same stored
    // object share it, whatever their content.
    if (!e.content_hash.empty() && !s.keyed_by_path) {
      rows = db.Query(std::string("select id from ") + s.TableName() + " where " + s.OwnerColumn() +
                          "=? and content_hash=? and id<>? limit " + std::to_string(cap),
                      s.owner, e.content_hash, e.id);
      for (const auto& r : rows)
        if (!gone.count(r.Int("id"))) return true;
    }
    const std::string key = e.object.empty() && s.keyed_by_path ? s.ContentPath(e.path) : e.object;
    // Without a key there is no stored object that another row could name.
    if (key.empty()) return false;
    // Rows of the other table on the same policy may hold the object too (copies saved across).
    const bool files = s.table == Table::Files;
    // e is left out by its id in its own table only. The other table has an unrelated numbering,
    // so that query gets 0, which no generated id has.
    rows = db.Query("select f.id from dravo_files f join dravo_drive d on d.id=f.drive_id where f.object=? and "
                    "d.ployid=? and f.id<>? limit " + std::to_string(cap),
                    key, ployid, files ? e.id : int64_t{0});
    // `leaving` lists ids of the scope's own table; the same number in the other table is a
    // different row, so there any hit counts.
    for (const auto& r : rows)
      if (!files || !gone.count(r.Int("id"))) return true;
    rows = db.Query("select f.id from dravo_libfiles f join dravo_library l on l.id=f.libid where f.object=? and "
                    "l.ployid=? and f.id<>? limit " + std::to_string(cap),
                    key, ployid, files ? int64_t{0} : e.id);
    for (const auto& r : rows)
      if (files || !gone.count(r.Int("id"))) return true;
    return false;
  } catch (const DatabaseError& ex) {
    DLOG_ERROR(std::string("查询共享文件失败: ") + ex.what());
    // When the question cannot be answered the content counts as shared: an object kept too long
    // can still be removed, a deleted one is gone.
    return true;
  }
}

// Deletes by id with no condition on the owner, so the ids have to come from rows already read
// from this tree. Descendants are not followed; the caller has to list them.
void DeleteRows(database::Executor& db, const TreeScope& s, const std::vector<int64_t>& ids) {
  for (size_t at = 0; at < ids.size(); at += 500) {
    const size_t n = std::min<size_t>(500, ids.size() - at);
    std::vector<Value> params;
    for (size_t i = 0; i < n; ++i) params.emplace_back(ids[at + i]);
    db.ExecValues(std::string("delete from ") + s.TableName() + " where id in (" + database::Placeholders(n) + ")",
                  params);
  }
}

// Takes live and trashed rows alike. Only the rows go: stored content and share links are not
// touched here.
void DropTree(database::Executor& db, const TreeScope& s) {
  std::vector<Value> params;
  db.ExecValues(std::string("delete from ") + s.TableName() + " where " + Where(s, params), params);
}

// The owner's condition stays in the statement, so an id from another tree changes nothing there.
// Entries in the trash are not left out.
void SetShareFlag(database::Executor& db, const TreeScope& s, const std::vector<std::string>& ids, int64_t flag,
                  std::optional<int64_t> updatetime) {
  for (size_t at = 0; at < ids.size(); at += 500) {
    const size_t n = std::min<size_t>(500, ids.size() - at);
    // The order of params follows the statement: the new flag, the time if given, the owner's
    // values, then the ids.
    std::vector<Value> params{Value{flag}};
    std::string sql = std::string("update ") + s.TableName() + " set share=?";
    if (updatetime) {
      sql += ",updatetime=?";
      params.emplace_back(*updatetime);
    }
    sql += " where " + Where(s, params) + " and file_id in (" + database::Placeholders(n) + ")";
    for (size_t i = 0; i < n; ++i) params.emplace_back(ids[at + i]);
    db.ExecValues(sql, params);
  }
}

// With a type, the lowest id wins among rows of the same name. Without one no order is asked for,
// so any of them may come back. Status is not tested.
std::optional<models::Files> FindNamed(database::Executor& db, const TreeScope& s, std::string_view parent,
                                       std::string_view name, std::string_view type) {
  std::vector<Value> params;
  std::string sql = "select * from " + From(db, s, "name") + " where " + Where(s, params) +
                    " and p_file_id=? and name=?";
  params.emplace_back(std::string(parent));
  params.emplace_back(std::string(name));
  if (!type.empty()) {
    sql += " and type=? order by id";
    params.emplace_back(std::string(type));
  }
  sql += " limit 1";
  auto rows = db.QueryValues(sql, params);
  if (rows.empty()) return std::nullopt;
  models::Files f;
  FromRow(rows.front(), f);
  return f;
}

// The root has no row, so it is answered with a default Target and without a query. A file and a
// folder in the trash both give nothing.
std::optional<Target> LiveFolder(database::Executor& db, const TreeScope& s, const std::string& id) {
  if (id == "root") return Target{};
  auto e = GetEntry(db, s, id, 1);
  if (!e || e->type != "folder") return std::nullopt;
  return Target{e->file_id, e->deep, e->path};
}

// The root gives "", so that appending "/a" yields "/a". Any other folder needs a row.
std::string SyncRootPath(database::Executor& db, const TreeScope& s, const std::string& folderid) {
  if (folderid == "root") return "";
  auto root = database::OrFail("获取错误", [&] { return GetEntry(db, s, folderid); });
  if (!root) throw HttpError("获取错误");
  return root->path;
}

// Nothing here assumes that a live path is unique; taking the lowest id makes repeated calls agree
// on one row.
std::optional<models::Files> FindByPath(database::Executor& db, const TreeScope& s, const std::string& path) {
  std::vector<Value> params;
  std::string sql = std::string("select * from ") + s.TableName() + " where " + Where(s, params) +
                    " and path=? and status=1 order by id limit 1";
  params.emplace_back(path);
  auto rows = db.QueryValues(sql, params);
  if (rows.empty()) return std::nullopt;
  models::Files f;
  FromRow(rows.front(), f);
  return f;
}

// Splits a client's path into the folder it belongs in and its last name. With a sync folder at
// "/docs", the truepath "/a/b.txt" gives the path "/docs/a/b.txt", the name "b.txt" and the folder
// row at "/docs/a" as parent.
SyncPlace ResolveSyncPath(database::Executor& db, const TreeScope& s, const std::string& folderid,
                          const std::string& truepath) {
  SyncPlace p;
  // Joined without a separator, so truepath has to bring its own leading slash.
  p.path = SyncRootPath(db, s, folderid) + truepath;
  std::string_view rel = truepath;
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  const size_t cut = rel.rfind('/');
  p.name = std::string(cut == std::string_view::npos ? rel : rel.substr(cut + 1));
  // A truepath that is empty or made of slashes only ends here, because its name is empty.
  if (!AcceptableName(p.name)) throw HttpError("不能包含特殊字符");
  CheckEntryName(p.name);
  std::string_view full = p.path;
  while (!full.empty() && full.back() == '/') full.remove_suffix(1);
  const size_t last = full.rfind('/');
  const std::string dir = last == std::string_view::npos ? "" : std::string(full.substr(0, last));
  // An entry directly under the tree's root, such as "/b.txt", leaves dir empty; the root has no
  // row to look up, and p.parent keeps its default.
  if (dir.empty()) return p;
  auto parent = database::OrFail("获取数据失败", [&] {
    std::vector<Value> params;
    std::string sql = std::string("select file_id,deep,path from ") + s.TableName() + " where " + Where(s, params) +
                      " and path=? and status=1 and type='folder' order by id limit 1";
    params.emplace_back(dir);
    return db.QueryValues(sql, params);
  });
  // The folder has to exist already and be live; a missing one is refused, not created.
  if (parent.empty()) throw HttpError("获取数据失败");
  p.parent = Target{parent[0].Text("file_id"), parent[0].Int("deep"), parent[0].Text("path")};
  return p;
}

// Locks the one row of the drive or library, which stands for the whole tree, so units that take
// this lock first run one after another. tx has to be an open transaction, or the lock ends with
// the statement.
void LockTree(database::Executor& tx, const TreeScope& s) {
  if (tx.engine() != database::Engine::Mysql) return;
  tx.Query(std::string("select id from ") + (s.table == Table::Files ? "dravo_drive" : "dravo_library") +
               " where id=? for update",
           s.owner);
}

// Two moves in opposite directions have to lock in the same order, or each could wait for the
// other. Drives come before libraries, and within one table the smaller owner goes first: from 5
// to 9 and from 9 to 5, both lock 5 first.
void LockTrees(database::Executor& tx, const TreeScope& a, const TreeScope& b) {
  if (a.table == b.table && a.owner == b.owner) return LockTree(tx, a);
  const bool a_first = a.table != b.table ? a.table == Table::Files : a.owner < b.owner;
  LockTree(tx, a_first ? a : b);
  LockTree(tx, a_first ? b : a);
}

// Call it after the new rows are written, since used has to contain the growth already; growth is
// not added again and only appears in the message. `more` is what is still to come. With a
// capacity of 120 and 110 used, a `more` of 10 passes and 11 is refused.
void RequireRoom(database::Executor& tx, const TreeScope& s, int64_t growth, int64_t more) {
  if (s.table != Table::Files || growth <= 0) return;
  const bool mysql = tx.engine() == database::Engine::Mysql;
  // The lock makes concurrent additions to one drive check their totals in turn, so two of them
  // cannot both take the last free space.
  auto row = tx.QueryOne(std::string("select capacity,addition,used from dravo_drive where id=?") +
                             (mysql ? " for update" : ""),
                         s.owner);
  if (!row) return;
  int64_t used = row->Int("used");
  // Without kept totals the usage is summed anew from the user's files and album on this drive. No
  // status is tested, so files in the trash count too.
  if (!database::UsedTotalsKept()) {
    const auto files = tx.QueryOne("select sum(size) as n from dravo_files where uid=? and drive_id=?", s.uid, s.owner);
    const auto album =
        tx.QueryOne("select sum(resourceSize) as n from dravo_album where uid=? and drive_id=?", s.uid, s.owner);
    used = (files ? files->Int("n") : 0) + (album ? album->Int("n") : 0);
  }
  const int64_t capacity = row->Int("capacity") + row->Int("addition");
  // The lower bound of 0 stops a negative `more` from widening the capacity. Taking `more` from
  // the capacity, and not adding it to used, keeps a very large value from overflowing the sum.
  if (used > capacity - std::max<int64_t>(more, 0))
    throw HttpError(utils::Refusal::kNoRoom, "存储空间容量不足", "drive " + std::to_string(s.owner) + ": " + std::to_string(used) + " + " +
                                           std::to_string(more) + " to come > " + std::to_string(capacity) +
                                           " after " + std::to_string(growth) + " bytes");
}

// The variable is read on the first call only, so a later change has no effect until a restart.
// Unset, zero, negative or not a number, it gives 500.
std::size_t RowBatch() {
  static const std::size_t n = [] {
    const char* v = std::getenv("DRAVO_ROW_BATCH");
    const long long given = v != nullptr ? std::strtoll(v, nullptr, 10) : 0;
    return given > 0 ? static_cast<std::size_t>(given) : std::size_t{500};
  }();
  return n;
}

namespace {

// uid and owner come from the scope, not from e. The column list, the marks and the values share
// one order, so a new column has to be added to all three.
int64_t InsertRow(database::Executor& db, const TreeScope& s, const models::Files& e) {
  const std::string sql =
      std::string("insert into ") + s.TableName() + " (uid," + s.OwnerColumn() +
      ",file_id,p_file_id,name,file_extension,addtime,updatetime,status,category,content_hash,content_hash_name,"
      "content_type,size,type,labels,path,deep,object) values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
  const int64_t id = db.Exec(sql, s.uid, s.owner, e.file_id, e.p_file_id, e.name, e.file_extension, e.addtime,
                             e.updatetime, e.status, e.category, e.content_hash, e.content_hash_name, e.content_type,
                             e.size, e.type, e.labels, e.path, e.deep, e.object)
                         .last_insert_id;
  database::NoteGrowth(db, s.TableName(), id);
  return id;
}

}  // namespace

// The row is inserted first and the room checked afterwards, so a refusal has to undo the
// insertion. That is why the checked path needs a transaction, either the caller's or one opened
// here.
int64_t InsertEntry(database::Executor& db, const TreeScope& s, const models::Files& e, bool check_room) {
  // Folders, empty files and library entries take no room on a drive and need no check.
  if (!check_room || e.type != "file" || e.size <= 0 || s.table != Table::Files) return InsertRow(db, s, e);
  auto* pooled = dynamic_cast<database::DB*>(&db);
  // An executor that is not the database itself is taken for the caller's transaction, which must
  // be rolled back when RequireRoom throws.
  if (!pooled) {
    const int64_t id = InsertRow(db, s, e);
    RequireRoom(db, s, e.size);
    return id;
  }
  database::Transaction tx(*pooled);
  const int64_t id = InsertRow(tx, s, e);
  // A throw here skips the commit, and the inserted row goes with the transaction.
  RequireRoom(tx, s, e.size);
  tx.Commit();
  return id;
}

// Climbs from file_id through the parents until it meets `ancestor` or the root; an entry contains
// itself. A missing or trashed row on the way up breaks the chain and gives false.
bool Contains(database::Executor& db, Table table, std::string file_id, const std::string& ancestor) {
  if (file_id == ancestor) return true;
  const std::string sql = "select p_file_id from " + From(db, table, "fileid") + " where file_id=? and status=1";
  try {
    // The bound ends the walk even if damaged rows name each other as parents.
    for (int depth = 0; depth < 4096; ++depth) {
      auto row = db.QueryOne(sql, file_id);
      if (!row) return false;
      std::string parent = row->Text("p_file_id");
      // Tested before the ancestor, so asking with "root" as ancestor gives false for the entries
      // beneath it.
      if (parent == "root") return false;
      if (parent == ancestor) return true;
      file_id = std::move(parent);
    }
  } catch (const database::DatabaseError& e) {
    // A failed query ends as false, just like an entry that is not contained.
    DLOG_ERROR(std::string("containment walk: ") + e.what());
  }
  return false;
}

std::string NewFileId(const std::string& fail_msg) {
  utils::Error err;
  std::string id = utils::GetUUID(utils::RandInt64(1, 1020), &err);
  // An empty id is the sign of failure, and err then carries the reason into the detail.
  if (id.empty()) throw utils::HttpError(fail_msg, err.value_or(""));
  return id;
}

}  // namespace dravo::files::tree
