// The sync routes of team libraries: the personal routes' twins over the library's tree, behind
// the library rights. They serve libraries on the server's disk only: a library on another kind
// keeps its content under an object-key prefix or in Graph, not in a folder these routes write.
#include "controller/apis/sync/sync.h"

#include "controller/apis/common.h"
#include "controller/apis/library/library_common.h"
#include "controller/apis/sync/internal.h"
#include "database/database.h"
#include "files/tree/tree.h"
#include "files/upload/tree.h"
#include "router/context.h"
#include "utils/error.h"
#include "settings/config.h"

namespace dravo::controller::apis::sync {

namespace ft = files::tree;
namespace lib = library;
using nlohmann::json;
using utils::HttpError;

namespace {

// The acting user with the right `action` on library `libid` (HTTP 403 "您没有权限"), and the
// library, which must be on local disk.
struct LocalLibrary {
  LibUser user;
  models::Library row;
  ft::TreeScope scope;
};
LocalLibrary LocalLibraryOrFail(const router::Context& c, int64_t libid, LibAction action) {
  LocalLibrary l;
  l.user = lib::CallerOrFail(c);
  lib::RequireRight(l.user, action, libid);
  l.row = lib::LibraryOrFail(libid);
  l.scope = lib::Scope(l.user.id, l.row);
  if (!l.scope.Local()) throw HttpError("其他类型暂不支持");
  return l;
}

}  // namespace

void CreateSyncLibFolder(router::Context& c) {
  RequireSyncRight(UserID(c));
  const auto r = BindSyncReq(c, "数据提交错误");
  if (r.libid == 0 || r.truepath.empty() || r.folderid.empty()) throw HttpError("参数错误");
  const auto l = LocalLibraryOrFail(c, r.libid, LibAction::kCreateFolder);
  const auto place = ft::ResolveSyncPath(database::GetDB(), l.scope, r.folderid, r.truepath);
  lib::EnsureRoot(l.row, "新建文件夹失败");
  MakeFolder(c, l.scope, 0, place, -1);
}

void CreateSyncLibFile(router::Context& c) {
  RequireSyncRight(UserID(c));
  const auto r = BindSyncReq(c, "数据提交错误");
  if (r.libid <= 0 || r.truepath.empty() || r.folderid.empty()) throw HttpError("参数错误");
  const auto l = LocalLibraryOrFail(c, r.libid, LibAction::kCreateFiles);
  const files::upload::UploadTree t = LibraryUploadTree(l.user.id, l.row);
  const auto place = ft::ResolveSyncPath(database::GetDB(), t.s, r.folderid, r.truepath);
  if (HasSeparator(r.filehash)) throw HttpError("参数错误");
  lib::EnsureRoot(l.row, "创建文件夹失败");
  const json m = {{"filehash", r.filehash}, {"filesize", std::to_string(r.filesize)}};
  // The library client's start tells no size: the library's own files of the hash tell it.
  files::upload::UploadRules rules = SyncRules();
  rules.size_optional = true;
  files::upload::StartUploadInto(c, t, m, place.name, place.parent.id, rules);
}

void UploadSyncLibFileChunk(router::Context& c) {
  RequireSyncRight(UserID(c));
  files::upload::FormChunk form(c, settings::GetConfig().tmppath);
  auto& f = form.fields;
  const std::string hash = f["filehash"], libid = f["libid"], pfid = f["pfileid"];
  if (hash.empty() || libid.empty() || pfid.empty()) throw HttpError("参数错误");
  if (HasSeparator(hash) || HasSeparator(pfid) || HasSeparator(f["chunkname"])) throw HttpError("参数错误");
  const auto l = LocalLibraryOrFail(c, lib::LibId(libid), LibAction::kUploadFiles);
  SaveFormChunk(c, LibraryUploadTree(l.user.id, l.row), form, f["chunkname"], pfid, hash, f["filename"]);
}

void ComplateSyncLibFileUpload(router::Context& c) {
  RequireSyncRight(UserID(c));
  const auto r = BindSyncReq(c, "参数错误");
  if (r.filehash.empty() || r.filename.empty() || r.pfileid.empty() || r.libid < 1) throw HttpError("参数错误");
  if (HasSeparator(r.filehash) || HasSeparator(r.filename) || HasSeparator(r.pfileid)) throw HttpError("参数错误");
  if (!ft::AcceptableName(r.filename)) throw HttpError("参数错误");
  const auto l = LocalLibraryOrFail(c, r.libid, LibAction::kCompleteUpload);
  ft::CheckEntryName(r.filename);
  lib::EnsureRoot(l.row, "创建文件夹失败");
  files::upload::CompleteUploadInto(c, LibraryUploadTree(l.user.id, l.row), json::object(), r.filehash, r.filename,
                     std::to_string(r.filesize), r.pfileid, SyncRules());
}

void DeleteSyncLibFiles(router::Context& c) {
  RequireSyncRight(UserID(c));
  const auto r = BindSyncReq(c, "数据提交错误");
  if (r.folderid.empty() || r.truepath.empty() || r.libid < 1) throw HttpError("参数错误");
  const auto l = LocalLibraryOrFail(c, r.libid, LibAction::kDeleteFiles);
  lib::EnsureRoot(l.row, "创建回收站失败");
  TrashByPath(l.scope, 0, r.folderid, r.truepath, false);
  c.Envelope(1, "删除成功");
}

}  // namespace dravo::controller::apis::sync
