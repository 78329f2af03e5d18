// The sync routes of personal drives: folders, upload start, form chunks, completion and
// deletion, each resolved by path in the drive's tree and handed to the upload roads and the tree
// core.
#include "controller/apis/sync/sync.h"

#include "controller/apis/common.h"
#include "controller/apis/sync/internal.h"
#include "database/database.h"
#include "files/stores/drivecommon/kind.h"
#include "files/tree/tree.h"
#include "files/upload/tree.h"
#include "router/context.h"
#include "utils/error.h"
#include "settings/config.h"

namespace dravo::controller::apis::sync {

namespace ft = files::tree;
using nlohmann::json;
using utils::HttpError;

// The right is asked before the body is read. The path is then split into an existing parent and a
// new name, which MakeFolder needs separately.
void CreateSyncFolder(router::Context& c) {
  const int64_t uid = UserID(c);
  RequireSyncRight(uid);
  const auto r = BindSyncReq(c, "数据提交错误");
  if (r.driveid == 0 || r.truepath.empty() || r.folderid.empty()) throw HttpError("参数错误");
  const auto drive = DriveOrFail(uid, r.driveid, "获取存储空间失败");
  const auto s = ft::TreeScope::Personal(uid, drive);
  const auto place = ft::ResolveSyncPath(database::GetDB(), s, r.folderid, r.truepath);
  // Status 1 for a taken name makes a repeated request look like a success to the client. Only the
  // message and the absent id tell the two answers apart.
  MakeFolder(c, s, drive.ployid, place, 1);
}

void CreateSyncFile(router::Context& c) {
  const int64_t uid = UserID(c);
  RequireSyncRight(uid);
  const auto r = BindSyncReq(c, "数据提交错误");
  if (r.driveid == 0 || r.truepath.empty() || r.folderid.empty()) throw HttpError("参数错误");
  const auto drive = DriveOrFail(uid, r.driveid, "获取存储空间失败");
  const files::upload::UploadTree t = files::upload::PersonalUploadTree(uid, drive);
  const auto place = ft::ResolveSyncPath(database::GetDB(), t.s, r.folderid, r.truepath);
  // The upload start takes the size as text, so 1048576 goes on as "1048576" and an absent size as
  // "0".
  const json m = {{"filehash", r.filehash}, {"filesize", std::to_string(r.filesize)}};
  // Name and parent come from the resolved path. The body's own `filename` and `pfileid` are not
  // used at this step.
  files::upload::StartUploadInto(c, t, m, place.name, place.parent.id, SyncRules());
}

void UploadSyncFileChunk(router::Context& c) {
  const int64_t uid = UserID(c);
  RequireSyncRight(uid);
  // Built only after the right is checked, and it must outlive SaveFormChunk, which stores the
  // chunk from it.
  files::upload::FormChunk form(c, settings::GetConfig().tmppath);
  auto& f = form.fields;
  const std::string hash = f["filehash"], driveid = f["driveid"], pfid = f["pfileid"];
  if (hash.empty() || driveid.empty()) throw HttpError("参数错误");
  if (HasSeparator(hash) || HasSeparator(pfid) || HasSeparator(f["chunkname"])) throw HttpError("参数错误");
  // Form fields are texts, so the drive id is parsed here, while the JSON routes receive it as a
  // number.
  const auto drive = DriveOrFail(uid, ParseId(driveid), "获取存储空间失败");
  SaveFormChunk(c, files::upload::PersonalUploadTree(uid, drive), form, f["chunkname"], pfid, hash, f["filename"]);
}

void ComplateSyncFileUpload(router::Context& c) {
  const int64_t uid = UserID(c);
  RequireSyncRight(uid);
  const auto r = BindSyncReq(c, "参数错误");
  // An absent size binds as 0 and is refused together with a real 0, so an empty file cannot be
  // completed on this route.
  if (r.filehash.empty() || r.filename.empty() || r.pfileid.empty() || r.filesize == 0 || r.driveid < 1)
    throw HttpError("参数错误");
  // The client sends these three texts back itself, so they are checked again here and not taken
  // over from the start.
  if (HasSeparator(r.filehash) || HasSeparator(r.filename) || HasSeparator(r.pfileid)) throw HttpError("参数错误");
  if (!ft::AcceptableName(r.filename)) throw HttpError("参数错误");
  ft::CheckEntryName(r.filename);
  const auto drive = DriveOrFail(uid, r.driveid, "获取存储空间失败");
  const files::upload::UploadTree t = files::upload::PersonalUploadTree(uid, drive);
  // OneDrive uploads end at the finish callback or the proxied upload.
  if (!t.s.Local() && !files::stores::drivecommon::ObjectStore(t.s.kind)) throw HttpError("策略类型暂不支持");
  // `fileid` is passed on even when empty, but the two store-upload keys are added only if the
  // client sent them, so the completion can tell absent from given.
  json m = {{"fileid", r.fileid}};
  if (!r.uploadid.empty()) m["uploadid"] = r.uploadid;
  if (!r.partlist.is_null()) m["partlist"] = r.partlist;
  files::upload::CompleteUploadInto(c, t, m, r.filehash, r.filename, std::to_string(r.filesize), r.pfileid, SyncRules());
}

void DeleteSyncFiles(router::Context& c) {
  const int64_t uid = UserID(c);
  RequireSyncRight(uid);
  const auto r = BindSyncReq(c, "数据提交错误");
  if (r.folderid.empty() || r.truepath.empty() || r.driveid < 1) throw HttpError("参数错误");
  const auto drive = DriveOrFail(uid, r.driveid, "获取存储空间失败");
  // The last argument refuses entries marked special; the library route passes false and lets them
  // go.
  TrashByPath(ft::TreeScope::Personal(uid, drive), drive.ployid, r.folderid, r.truepath, true);
  // Reached only if TrashByPath did not throw. On OneDrive the background moves may still be
  // running when this answer goes out.
  c.Envelope(1, "删除成功");
}

}  // namespace dravo::controller::apis::sync
