// Uploads into the caller's personal drives: folder creation, the upload start, chunk staging for
// local disk, the completion, and new empty files. The upload roads themselves live in
// files/upload (tree.h); this file adds the personal tree's checks of the request.
#include "controller/apis/files.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "controller/apis/delivery/delivery.h"
#include "controller/apis/library/library_common.h"
#include "database/database.h"
#include "database/unit.h"
#include "drive/onedrive/client.h"
#include "drive/request/context.h"
#include "drive/response/response.h"
#include "files/stores/drivecommon/drivecommon.h"
#include "files/tree/onedrive.h"
#include "files/tree/tree.h"
#include "files/tree/units.h"
#include "files/upload/chunks.h"
#include "files/upload/common.h"
#include "files/upload/multipart.h"
#include "files/upload/protocol.h"
#include "files/upload/tree.h"
#include "log/logger.h"
#include "models/helpers.h"
#include "router/context.h"
#include "router/request.h"
#include "settings/config.h"
#include "utils/paths.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::controller::apis {

namespace ft = files::tree;
using database::DatabaseError;
using nlohmann::json;
using utils::HttpError;

namespace {

using files::upload::Protocol;

using files::upload::ParentOrFail;

std::string TmpPath() { return settings::GetConfig().tmppath; }

// Creates folder `name` under `pfid` in the personal tree and answers with what the tree call
// made. The name is not checked again here: CreateFiles judges it before it comes to this point.
void CreateFolder(router::Context& c, int64_t uid, const models::Drive& drive, const std::string& name,
                  const std::string& pfid) {
  const auto s = ft::TreeScope::Personal(uid, drive);
  const auto made = ft::CreateFolder(s, files::stores::drivecommon::ToDriveInfo(drive), pfid, name);
  ft::ReplyNewFolder(c, made, pfid, name);
}

}  // namespace

namespace {

// Finds the staging area of one upload in a personal drive. `http` is the status used for
// failures, because the two chunk routes answer them differently: UploadChunkv2 passes 200 and
// PutFileChunk passes 203.
files::upload::UploadStaging ChunkDir(int64_t uid, const std::string& driveid, const std::string& pfid, const std::string& hash,
                       const std::string& namehash, int http) {
  // The values that become path elements are judged before any record is looked up.
  if (!files::upload::ValidStagingParts(pfid, hash, namehash)) throw HttpError(http, -1, "参数错误");
  const auto drive = DriveOrFail(uid, ParseId(driveid), "获取存储空间失败", http);
  return files::upload::StagingOf(files::upload::PersonalUploadTree(uid, drive), pfid, hash, namehash, http);
}

}  // namespace

// Creates a folder or starts an upload, depending on `type`. The name and the drive are judged
// before `type` is compared, so a request with both a bad name and an unknown type is answered
// about the name.
void CreateFiles(router::Context& c) {
  const int64_t uid = UserID(c);
  const json m = BindTextMap(c);
  const std::string type = Text(m, "type"), name = Text(m, "name"), driveid = Text(m, "driveid"),
                    pfid = Text(m, "p_file_id");
  if (name.empty() || driveid.empty() || pfid.empty()) throw HttpError("参数错误");
  if (!ft::AcceptableName(name)) throw HttpError("不能包含特殊字符");
  ft::CheckEntryName(name);
  const auto drive = DriveOrFail(uid, ParseId(driveid), "获取存储空间失败");
  if (type == "folder") return CreateFolder(c, uid, drive, name, pfid);
  if (type == "file") return files::upload::StartUploadInto(c, files::upload::PersonalUploadTree(uid, drive), m, name, pfid);
  throw HttpError("其他类型暂不支持");
}

// Takes one chunk sent as a form. The form has to be read first, because the fields that choose
// the staging area arrive in it together with the chunk.
void UploadChunkv2(router::Context& c) {
  const int64_t uid = UserID(c);
  files::upload::FormChunk form(c, TmpPath());
  const std::string hash = form.fields["hash"], driveid = form.fields["driveid"], pfid = form.fields["p_file_id"];
  // The chunk's own name is judged here because ChunkDir sees only the parent, the content hash
  // and the name hash.
  if (hash.empty() || driveid.empty() || !files::upload::ValidChunkName(form.name)) throw HttpError("参数错误");
  files::upload::SaveFormChunkIn(c, ChunkDir(uid, driveid, pfid, hash, utils::Md5(form.fields["filename"]), 200), form, form.name);
}

// Takes one chunk whose description is in the query string, for a personal drive or for a library.
void PutFileChunk(router::Context& c) {
  constexpr int kRaw = 203;  // raw chunk routes answer failures with 203
  const int64_t uid = UserID(c);
  const std::string hash = c.Query("hash"), filename = c.Query("filename"), pfid = c.Query("p_file_id"),
                    savename = c.Query("savename"), driveid = c.Query("driveid"), libid = c.Query("libid");
  // Library uploads name their library instead of a drive.
  if (hash.empty() || filename.empty() || pfid.empty() || savename.empty() || (driveid.empty() && libid.empty()))
    throw HttpError(kRaw, -1, "参数错误");
  if (!files::upload::ValidChunkName(savename)) throw HttpError(kRaw, -1, "参数错误");
  std::string namehash = c.Query("md5name");
  // Without `md5name` the name hash is derived from the file name, as UploadChunkv2 does it, so
  // both routes arrive at the same staging parts for the same file.
  if (namehash.empty()) namehash = utils::Md5(filename);
  // ChunkDir repeats this check, but the library branch below calls StagingOf without going
  // through ChunkDir and depends on this one.
  if (!files::upload::ValidStagingParts(pfid, hash, namehash)) throw HttpError(kRaw, -1, "参数错误");
  // A request that carries both ids goes to the library, since `libid` is looked at first.
  const auto at =
      !libid.empty() ? files::upload::StagingOf(LibraryUploadTreeOf(c, libid, LibAction::kUploadFiles), pfid, hash, namehash, kRaw)
                     : ChunkDir(uid, driveid, pfid, hash, namehash, kRaw);
  files::upload::SaveRawChunkIn(c, at, savename, "len");
}

// Reads the request body to its end, discards it and answers 201; nothing is stored.
void PutFileTest(router::Context& c) {
  std::istream& in = c.Body();
  char buf[65536];
  // The last read usually comes up short and fails, so gcount keeps the loop going for it. A body
  // of 100000 bytes gives 65536, then 34464 with the stream already failed, then 0, which ends the
  // loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
  }
  // Reaching the end of the body sets only the eof and fail bits; the bad bit marks a real read
  // error.
  if (in.bad()) throw HttpError(203, -1, "文件错误");
  c.JSON(201, {{"status", 1}});
}

// Checks a completion request and passes it on with the personal tree. All checks of the text
// fields come before the drive look-up, so a malformed request costs no query for the drive.
void ComplateUploadv2(router::Context& c) {
  const int64_t uid = UserID(c);
  const json m = BindObject(c, "参数错误");
  bool ok = true;
  // The five reads share one flag, so a single test after them covers every required field.
  const std::string hash = files::upload::RequiredText(m, "hash", &ok), filename = files::upload::RequiredText(m, "filename", &ok),
                    filesize = files::upload::RequiredText(m, "filesize", &ok), pfid = files::upload::RequiredText(m, "p_file_id", &ok),
                    driveid = files::upload::RequiredText(m, "driveid", &ok);
  if (!ok) throw HttpError("参数错误");
  if (!ft::AcceptableName(filename)) throw HttpError("不能包含特殊字符");
  ft::CheckEntryName(filename);
  // Only a negative size is refused; a result of 0 passes this check.
  if (files::upload::ParseSize(filesize) < 0) throw HttpError("参数错误");
  const auto drive = DriveOrFail(uid, ParseId(driveid), "获取存储空间失败");
  files::upload::UploadRules rules;
  // The thumbnail step is handed over as a function, so the shared completion code takes the
  // personal road's starter from here.
  rules.thumbnail = delivery::StartLocalFileThumb;
  files::upload::CompleteUploadInto(c, files::upload::PersonalUploadTree(uid, drive), m, hash, filename, filesize, pfid, rules);
}

// Makes a new empty file in a single request, without staging or a completion call. CreateFile
// does the work and calls back for the object key and for storing the object.
void AddNewFile(router::Context& c) {
  const int64_t uid = UserID(c);
  const json m = BindTextMap(c, "绑定数据失败");
  std::string name = Text(m, "name");
  const std::string pfid = Text(m, "p_file_id"), driveid = Text(m, "driveid");
  if (name.empty() || pfid.empty() || driveid.empty()) throw HttpError("参数错误");
  if (!ft::AcceptableName(name)) throw HttpError("不能包含特殊字符");
  const auto drive = DriveOrFail(uid, ParseId(driveid), "获取存储空间失败");
  const auto s = ft::TreeScope::Personal(uid, drive);
  const auto parent = ParentOrFail(s, pfid);
  const auto store = files::stores::drivecommon::ToDriveInfo(drive);
  ft::NewFileOptions o;
  o.notify = true;
  // Both callbacks capture locals by reference, so they are valid only while this handler runs and
  // must not be kept beyond the CreateFile call.
  o.put_object = [&](const std::string& key, const std::string& content) {
    Protocol([&] { files::upload::StoreEmptyObject(store, key, content); });
  };
  // The key is built from the name CreateFile passes in, not from the requested `name`, and takes
  // the time at the moment of the call.
  o.new_key = [&](const std::string& final_name) {
    return files::upload::DatedObjectKey(drive.path, final_name, false, std::time(nullptr));
  };
  const models::Files f = ft::CreateFile(s, store, parent, pfid, name, o);
  c.JSON(200, {{"status", 1}, {"fileid", f.file_id}});
}

}  // namespace dravo::controller::apis
