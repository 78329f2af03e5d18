// Moves of library entries into a folder of the same library or, on the same storage, of another
// one. Content follows on every kind: a journaled disk move, a OneDrive move after the commit, or
// object copies to the new keys before the commit and the old keys' delete after it.
#include "controller/apis/library/library.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "controller/apis/library/library_common.h"
#include "database/unit.h"
#include "files/tree/onedrive.h"
#include "files/tree/store.h"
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

// What a failed object copy of a move answers, by kind.
constexpr ft::CopyMessages kMoveCopy{"复制object失败", "移动失败", "修改失败"};

void Move(router::Context& c, bool between) {
  const auto body = BindObject(c);
  const auto ids = TextList(body, "file_ids");
  const std::string libid = Text(body, "libid");
  const std::string tolibid = between ? Text(body, "tolibid") : libid;
  if (!ids || libid.empty() || tolibid.empty()) throw HttpError("参数错误");
  const LibUser u = lib::CallerOrFail(c);
  lib::RequireRight(u, LibAction::kMove, lib::LibId(libid));
  if (between) lib::RequireRight(u, LibAction::kCreateFolder, lib::LibId(tolibid), "没有目标资料库权限");
  const std::string to = Text(body, "to_file_id");
  if (to.empty()) throw HttpError("请选择移入文件夹");
  const models::Library src = lib::LibraryOrFail(lib::LibId(libid));
  const models::Library dst = between ? lib::LibraryOrFail(lib::LibId(tolibid)) : src;
  const ft::TreeScope s = lib::Scope(u.id, src), ds = lib::Scope(u.id, dst);
  const bool same = src.id == dst.id;
  // Content moves only within one storage: local disk, or one policy.
  if (!same && (s.Local() ? !ds.Local() : src.ployid != dst.ployid)) throw HttpError("不可夸资料库移动");
  // Content follows the entries: the policy is read for keyed stores, only its id is needed else.
  dc::DriveInfo store;
  store.type = src.type;
  store.ployid = src.ployid;
  if (s.StoreKeys()) store = lib::StoreOrFail(src);
  auto& db = database::GetDB();
  auto entries = database::OrFail("文件错误", [&] { return ft::GetEntries(db, s, *ids, "status=1"); });
  if (entries.empty()) throw HttpError("文件错误");
  for (const auto& e : entries)
    if (same && e.p_file_id == to) throw HttpError("不能移动到当前文件夹");
  auto target = database::OrFail("移入文件夹错误", [&] { return ft::LiveFolder(db, ds, to); });
  if (!target) throw HttpError(utils::Refusal::kIntoItself, "移入文件夹错误");
  // No folder moves into itself or below itself.
  for (const auto& e : entries)
    if (same && e.type == "folder" && (target->id == e.file_id || target->path.rfind(e.path + "/", 0) == 0))
      throw HttpError(utils::Refusal::kIntoItself, "移入文件夹错误");
  ft::MoveOptions o;
  o.into = &ds;
  if (s.Local()) o.journal_root = lib::CommonFolder(src.path, dst.path);
  o.keep_inner_dots = between;
  o.copy = kMoveCopy;
  ft::MoveEntries(s, store, entries, *target, o);
  c.Envelope(1, "移动成功");
}

}  // namespace

void LibraryFilesMoveTo(router::Context& c) { Move(c, false); }

void LibraryFilesMoveToNew(router::Context& c) { Move(c, true); }

}  // namespace dravo::controller::apis
