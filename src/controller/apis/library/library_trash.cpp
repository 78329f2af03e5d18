// Deletion of library entries: into the trash on local libraries (files::tree::TrashEntries); on
// every other kind at once, content and rows (files::tree::Purge). Restore, permanent deletion, the
// emptying of the trash and favourites.
#include "controller/apis/library/library.h"

#include <ctime>
#include <map>

#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "controller/apis/library/library_common.h"
#include "database/unit.h"
#include "files/tree/tree.h"
#include "files/tree/units.h"
#include "router/context.h"

namespace dravo::controller::apis {

using utils::HttpError;
namespace lib = library;
namespace ft = files::tree;
namespace dc = files::stores::drivecommon;
using database::DatabaseError;

namespace {

// Rows of the library table, whatever library, by file id with an extra condition.
std::vector<models::Files> AnyLibrary(const std::vector<std::string>& ids, const std::string& where, const char* msg) {
  // The extra condition is appended to the SQL as it stands, so it must be fixed text of this
  // program that starts with " and", or empty. Ids without a row simply drop out. The query tests
  // no rights, so each caller has to check those of every library found.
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

// The tree's storage: the policy of a store library (read, "获取策略失败" when missing); a local
// library needs none.
dc::DriveInfo StoreOf(const models::Library& l) {
  // The user id does not matter here, since the scope is only asked whether it is local.
  if (!lib::Scope(0, l).Local()) return lib::StoreOrFail(l, "获取策略失败");
  dc::DriveInfo local;
  local.type = "local";
  local.path = l.path;
  return local;
}

// Permanent deletion of trashed entries, library by library: the rows of each entry's subtree
// and its content beneath its library's folder.
void Purge(int64_t uid, const std::vector<models::Files>& entries) {
  // Keeps the libraries in the order they first appear, which the map, sorted by id, would lose.
  // Entries of libraries 9, 4, 9 are purged as two entries of 9, then one of 4.
  std::vector<int64_t> order;
  std::map<int64_t, std::vector<models::Files>> by_library;
  // An entry below another listed one is left to that one's subtree, so it is not purged twice.
  for (const auto& e : ft::TopsOf(entries)) {
    if (!by_library.count(e.libid)) order.push_back(e.libid);
    by_library[e.libid].push_back(e);
  }
  // Each library has its own purge: if a later one fails, the earlier ones stay deleted.
  for (int64_t id : order) {
    const models::Library l = lib::LibraryOrFail(id);
    ft::Purge(lib::Scope(uid, l), StoreOf(l), by_library[id]);
  }
}

}  // namespace

// Deletes live entries of one library, checking the right on it first. The kind of storage then
// decides between the trash and immediate deletion.
void LibraryDeleteFiles(router::Context& c) {
  const auto body = BindObject(c);
  const auto ids = TextList(body, "fileids");
  if (!ids) throw HttpError("参数错误");
  const LibUser u = lib::CallerOrFail(c);
  const int64_t libid = lib::LibId(Text(body, "libid"));
  lib::RequireRight(u, LibAction::kDeleteFiles, libid);
  const models::Library l = lib::LibraryOrFail(libid);
  const ft::TreeScope s = lib::Scope(u.id, l);
  auto& db = database::GetDB();
  auto entries = database::OrFail("信息错误", [&] { return ft::GetEntries(db, s, *ids); });
  // The entries never passed through the trash, hence the live option for the purge.
  if (!s.Local()) {
    // No trash on the stores: content and rows go at once.
    ft::Purge(s, StoreOf(l), entries, {.live = true, .refused = "删除失败"});
    return c.Envelope(1, "删除成功");
  }
  // The library's folder has to be there before content can be moved into its trash.
  lib::EnsureRoot(l, "创建回收站失败");
  ft::TrashEntries(s, entries);
  c.Envelope(1, "删除成功");
}

// Brings trashed entries, possibly of several libraries, back into one live folder of a local
// library. The caller needs the restore right on the destination and on every library the entries
// come from.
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
  // Only the tops of the trash can be restored; what lies below them is not picked on its own.
  auto entries = AnyLibrary(*ids, " and status=0 and p_file_id='trash' and deep=0", "文件错误");
  if (entries.empty()) throw HttpError("文件错误");
  for (int64_t id : lib::LibrariesOf(entries)) lib::RequireRight(u, LibAction::kRestore, id);
  if (to == "trash") throw HttpError("不能移动到当前文件夹");
  auto target = database::OrFail("目标文件夹错误", [&] { return ft::LiveFolder(database::GetDB(), ds, to); });
  if (!target) throw HttpError("目标文件夹错误");
  lib::EnsureRoot(dest, "移动失败");
  // Entries go one at a time because each may belong to another library, with its own scope and
  // journal folder. If one fails, those before it stay restored.
  for (const auto& listed : entries) {
    const models::Library own = lib::LibraryOrFail(listed.libid, "移动失败");
    const ft::TreeScope s = lib::Scope(u.id, own);
    // Trashed entries lie only in local libraries.
    if (!s.Local()) throw HttpError("移动失败", "library " + std::to_string(own.id) + " keeps no trash");
    ft::MoveOptions o;
    o.restore = true;
    // Only a pointer is kept, so the destination scope must outlive the move.
    o.into = &ds;
    o.journal_root = lib::CommonFolder(own.path, dest.path);
    ft::MoveEntries(s, StoreOf(own), {listed}, *target, o);
  }
  c.Envelope(1, "移动成功");
}

// The ids are looked up in any state. Rights on all libraries are checked first, then
// RequireTrashed refuses live entries, and only after both does the purge begin.
void LibraryTrueDeleteFiles(router::Context& c) {
  const auto body = BindObject(c);
  const auto ids = TextList(body, "fileids");
  if (!ids) throw HttpError("参数错误");
  const LibUser u = lib::CallerOrFail(c);
  auto entries = AnyLibrary(*ids, "", "信息错误");
  for (int64_t id : lib::LibrariesOf(entries)) lib::RequireRight(u, LibAction::kDeleteFiles, id);
  ft::RequireTrashed(entries);
  Purge(u.id, entries);
  c.Envelope(1, "删除成功");
}

void LibraryClearTrash(router::Context& c) {
  // The bound body is not used: a libid in it does not narrow what is emptied.
  BindTextMap(c);
  const LibUser u = lib::CallerOrFail(c);
  // Reads the tops of every library's trash. The path conditions keep out rows whose path is empty
  // or "/", which would stand for the library's whole folder.
  auto tops = database::OrFail("信息错误", [&] {
    return database::GetDB().Select<models::Files>(
        "select * from dravo_libfiles where p_file_id='trash' and status=0 and path<>'' and path<>'/'");
  });
  // Remembers the answer for each library, so 500 entries from 3 libraries ask for the right 3
  // times. Entries of a library without the right stay in the trash, and no error is raised.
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

// Marking a favourite asks for the rename right on every library involved.
void LibrarySetFavorite(router::Context& c) {
  const auto f = BindFavorite(c);
  const LibUser u = lib::CallerOrFail(c);
  for (int64_t id : lib::LibrariesOf(AnyLibrary(f.ids, "", "设置状态失败")))
    lib::RequireRight(u, LibAction::kRename, id);
  // No owner is passed, since the entries may lie in several libraries; the loop above has already
  // checked the rights.
  MarkFavorites(c, "dravo_libfiles", std::nullopt, f);
}

}  // namespace dravo::controller::apis
