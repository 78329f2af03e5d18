// Uploads into the caller's personal drives: folder creation, the upload start, chunk staging for
// local disk, the completion, and new empty files. The upload roads themselves live in
// controller/apis/upload (tree.h); this file adds the personal tree's checks of the request.
#include "controller/apis/files.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "controller/apis/filetree/onedrive.h"
#include "controller/apis/filetree/tree.h"
#include "controller/apis/library/library_common.h"
#include "controller/apis/upload/chunks.h"
#include "controller/apis/upload/common.h"
#include "controller/apis/upload/multipart.h"
#include "controller/apis/upload/protocol.h"
#include "controller/apis/upload/tree.h"
#include "controller/database/database.h"
#include "controller/database/unit.h"
#include "controller/driver/drivecommon/drivecommon.h"
#include "controller/util/config.h"
#include "controller/util/paths.h"
#include "controller/util/request.h"
#include "controller/util/util.h"
#include "drive/logger/logger.h"
#include "drive/onedrive/client.h"
#include "drive/request/context.h"
#include "drive/response/response.h"
#include "models/helpers.h"
#include "router/http/context.h"
#include "utils/utils.h"

namespace dravo::controller::apis {

namespace ft = filetree;
namespace up = upload;
namespace database = controller::database;
using database::DatabaseError;
using nlohmann::json;
using router::HttpError;

namespace {

using up::Protocol;

using up::NewFile;
using up::ParentOrFail;

std::string ChildPath(const ft::Target& parent, const std::string& name) { return parent.path + "/" + name; }

std::string TmpPath() { return util::GetConfig("upload").tmppath; }

bool Insert(const ft::TreeScope& s, const models::Files& f, const char* what) {
  try {
    ft::InsertEntry(database::GetDB(), s, f);
    return true;
  } catch (const DatabaseError& e) {
    DLOG_ERROR(std::string(what) + ": " + e.what());
    return false;
  }
}

void Notify(const ft::TreeScope& s, const models::Files& f) {
  ft::SendNotices(s, {{ws::kFileSyncDownload, ft::SyncEntry(f, f.path)}});
}

// The OneDrive client of a drive: "获取策略错误" or "无法初始化 OneDrive 客户端" when none.
std::unique_ptr<drive::onedrive::Client> OneDriveClient(const models::Drive& d) { return ft::OneDriveClient(d.ployid); }

void CreateFolder(router::Context& c, int64_t uid, const models::Drive& drive, const std::string& name,
                  const std::string& pfid) {
  const auto s = ft::TreeScope::Personal(uid, drive);
  auto& db = database::GetDB();
  if (auto same = ft::FindNamed(db, s, pfid, name)) {
    c.JSON(200, {{"status", 1}, {"msg", "文件夹已存在"}, {"fileid", same->file_id}});
    return;
  }
  const auto parent = ParentOrFail(s, pfid);
  std::string object;
  if (s.OneDrive()) {
    auto client = OneDriveClient(drive);
    try {
      client->CreateFolder(drive::request::Context(), s.ContentPath(parent.path), name);
    } catch (const std::exception& e) {
      DLOG_ERROR(std::string("OneDrive folder: ") + e.what());
      throw HttpError(e.what());
    }
    object = s.ContentPath(ChildPath(parent, name));
  } else if (s.Local()) {
    const std::string dir = s.ContentPath(ChildPath(parent, name));
    if (!utils::PathExist(dir)) {
      if (auto err = utils::MkdirWithCreatePath(dir)) {
        throw HttpError("新建文件夹失败", *err);
      }
    }
  }
  models::Files f;
  f.file_id = ft::NewFileId();
  f.p_file_id = pfid;
  f.name = name;
  f.addtime = f.updatetime = std::time(nullptr);
  f.status = 1;
  f.type = "folder";
  f.path = ChildPath(parent, name);
  f.deep = parent.deep + 1;
  f.object = object;
  // The database's own text stays in the log.
  if (!Insert(s, f, "添加失败")) throw HttpError("添加失败");
  c.JSON(200, {{"status", 1},
               {"msg", "添加成功"},
               {"fileid", f.file_id},
               {"data", {{"fileid", f.file_id}, {"pfileid", pfid}, {"type", "folder"}, {"name", name}}}});
  Notify(s, f);
}

}  // namespace

namespace {

up::UploadStaging ChunkDir(int64_t uid, const std::string& driveid, const std::string& pfid, const std::string& hash,
                       const std::string& namehash, int http) {
  // The values that become path elements are judged before any record is looked up.
  if (!up::ValidStagingParts(pfid, hash, namehash)) throw HttpError(http, -1, "参数错误");
  const auto drive = DriveOrFail(uid, ParseId(driveid), "获取存储空间失败", http);
  return up::StagingOf(up::PersonalUploadTree(uid, drive), pfid, hash, namehash, http);
}

}  // namespace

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
  if (type == "file") return up::StartUploadInto(c, up::PersonalUploadTree(uid, drive), m, name, pfid);
  throw HttpError("其他类型暂不支持");
}

void UploadChunkv2(router::Context& c) {
  const int64_t uid = UserID(c);
  up::FormChunk form(c, TmpPath());
  const std::string hash = form.fields["hash"], driveid = form.fields["driveid"], pfid = form.fields["p_file_id"];
  if (hash.empty() || driveid.empty() || !up::ValidChunkName(form.name)) throw HttpError("参数错误");
  up::SaveFormChunkIn(c, ChunkDir(uid, driveid, pfid, hash, utils::Md5(form.fields["filename"]), 200), form, form.name);
}

void PutFileChunk(router::Context& c) {
  constexpr int kRaw = 203;  // raw chunk routes answer failures with 203
  const int64_t uid = UserID(c);
  const std::string hash = c.Query("hash"), filename = c.Query("filename"), pfid = c.Query("p_file_id"),
                    savename = c.Query("savename"), driveid = c.Query("driveid"), libid = c.Query("libid");
  // Library uploads name their library instead of a drive.
  if (hash.empty() || filename.empty() || pfid.empty() || savename.empty() || (driveid.empty() && libid.empty()))
    throw HttpError(kRaw, -1, "参数错误");
  if (!up::ValidChunkName(savename)) throw HttpError(kRaw, -1, "参数错误");
  std::string namehash = c.Query("md5name");
  if (namehash.empty()) namehash = utils::Md5(filename);
  if (!up::ValidStagingParts(pfid, hash, namehash)) throw HttpError(kRaw, -1, "参数错误");
  const auto at =
      !libid.empty() ? up::StagingOf(LibraryUploadTreeOf(c, libid, LibAction::kUploadFiles), pfid, hash, namehash, kRaw)
                     : ChunkDir(uid, driveid, pfid, hash, namehash, kRaw);
  up::SaveRawChunkIn(c, at, savename, "len");
}

void PutFileTest(router::Context& c) {
  std::istream& in = c.Body();
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
  }
  if (in.bad()) throw HttpError(203, -1, "文件错误");
  c.JSON(201, {{"status", 1}});
}

void ComplateUploadv2(router::Context& c) {
  const int64_t uid = UserID(c);
  const json m = BindObject(c, "参数错误");
  bool ok = true;
  const std::string hash = up::RequiredText(m, "hash", &ok), filename = up::RequiredText(m, "filename", &ok),
                    filesize = up::RequiredText(m, "filesize", &ok), pfid = up::RequiredText(m, "p_file_id", &ok),
                    driveid = up::RequiredText(m, "driveid", &ok);
  if (!ok) throw HttpError("参数错误");
  if (!ft::AcceptableName(filename)) throw HttpError("不能包含特殊字符");
  ft::CheckEntryName(filename);
  if (up::ParseSize(filesize) < 0) throw HttpError("参数错误");
  const auto drive = DriveOrFail(uid, ParseId(driveid), "获取存储空间失败");
  up::CompleteUploadInto(c, up::PersonalUploadTree(uid, drive), m, hash, filename, filesize, pfid);
}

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
  if (name.find('.') == std::string::npos) name += ".md";
  ft::CheckEntryName(name);
  if (ft::NameTaken(database::GetDB(), s, pfid, name)) throw HttpError("文件已存在");
  models::Files f = NewFile(ft::NewFileId(), pfid, parent, name);
  if (s.Local()) {
    const std::string p = s.ContentPath(f.path);
    if (!utils::PathExist(drive.path)) {
      if (auto err = utils::MkdirWithCreatePath(drive.path)) {
        throw HttpError("创建文件夹失败", *err);
      }
    }
    if (!utils::PathExist(p)) {
      if (auto err = utils::WriteFileWithCreatePath(p, "")) {
        throw HttpError("创建文件失败", *err);
      }
    }
  } else if (s.OneDrive()) {
    auto client = OneDriveClient(drive);
    f.object = s.ContentPath(f.path);
    drive::response::StringRSCloser empty("");
    try {
      client->SimpleUpload(drive::request::Context(), f.object, empty, 0,
                           {drive::onedrive::WithConflictBehavior("replace")});
    } catch (const std::exception& e) {
      throw HttpError("上传文件错误", e.what());
    }
  } else if (driver::drivecommon::ObjectStore(s.kind)) {
    f.object = up::DatedObjectKey(drive.path, name, false, std::time(nullptr));
    Protocol([&] { up::StoreEmptyObject(driver::drivecommon::ToDriveInfo(drive), f.object); });
  } else {
    throw HttpError("策略错误");
  }
  if (!Insert(s, f, "写入数据失败")) throw HttpError("写入数据失败");
  c.JSON(200, {{"status", 1}, {"fileid", f.file_id}});
  Notify(s, f);
}

}  // namespace dravo::controller::apis
