// Uploads finished by the storage side: the OneDrive upload-session finish and the OSS callback.
// Neither route has a user token; the upload state (OneDrive) or the store's signature (OSS)
// stands for the caller, and every row is written for the user the state or entry names.
#include "controller/apis/upload/routes/routes.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "controller/apis/library/library_common.h"
#include "controller/apis/tuchuang/hosting.h"
#include "database/database.h"
#include "database/unit.h"
#include "drive/cache/cache.h"
#include "drive/s3/transport.h"
#include "files/stores/drivecommon/kind.h"
#include "files/tree/tree.h"
#include "files/upload/common.h"
#include "files/upload/osscallback.h"
#include "files/upload/state.h"
#include "files/upload/tree.h"
#include "log/logger.h"
#include "router/context.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::controller::apis::upload {

namespace ft = files::tree;
using database::DatabaseError;
using nlohmann::json;
using utils::HttpError;

namespace {

// The drive a personal session fills: the state fixes it, of its user, on OneDrive.
ft::TreeScope DriveOfState(const files::upload::UploadState& st, int64_t uid, const std::string& driveid) {
  const auto drive = DriveOrFail(uid, ParseId(driveid), "获取存储空间失败");
  if (files::stores::drivecommon::ParseStoreKind(drive.type) != files::stores::drivecommon::StoreKind::OneDrive || st.driveid != driveid)
    throw HttpError("获取存储空间失败");
  return ft::TreeScope::Personal(uid, drive);
}

// The library a library session fills, as the state recorded it at the start (whose rights
// check it stands for), still on OneDrive with its policy.
ft::TreeScope LibraryOfState(const files::upload::UploadState& st, int64_t uid) {
  const auto lib = library::LibraryOrFail(library::LibId(st.libid));
  if (files::stores::drivecommon::ParseStoreKind(lib.type) != files::stores::drivecommon::StoreKind::OneDrive)
    throw HttpError("资料库错误");
  library::StoreOrFail(lib);
  return library::Scope(uid, lib);
}

// Fetches OSS's public key, with a time limit.
std::optional<std::string> FetchKey(const std::string& url) {
  drive::s3::StoreRequest req;
  req.url = url;
  req.timeout_seconds = 10;
  try {
    auto r = drive::s3::Perform(req);
    if (r.status == 200 && !r.body.empty()) return r.body;
    DLOG_ERROR("OSS public key " + url + ": HTTP " + std::to_string(r.status));
  } catch (const std::exception& e) {
    DLOG_ERROR("OSS public key " + url + ": " + e.what());
  }
  return std::nullopt;
}

}  // namespace

void OneDriveFinishCallback(router::Context& c) {
  const json m = BindTextMap(c, "解析返回callback数据失败");
  const std::string fileid = c.Param("fileid");
  auto st = files::upload::UploadState::Load(fileid);
  if (!st || !st->Direct() || files::stores::drivecommon::ParseStoreKind(st->kind) != files::stores::drivecommon::StoreKind::OneDrive) throw HttpError(400, -1, "获取缓存数据失败");
  const std::string hash = Text(m, "hash"), driveid = Text(m, "driveid"), uploadtype = Text(m, "uploadtype");
  if (hash.empty() || st->pfileid.empty() || driveid.empty() || st->filename.empty() || st->filesize.empty())
    throw HttpError("参数错误");
  const int64_t uid = ParseId(st->userid);
  const auto s = st->libid.empty() ? DriveOfState(*st, uid, driveid) : LibraryOfState(*st, uid);
  auto& db = database::GetDB();
  std::optional<ft::Target> parent;
  database::OrFail("获取数据失败", [&] { parent = ft::LiveFolder(db, s, st->pfileid); });
  if (!parent) throw HttpError("获取数据失败");
  ft::CheckEntryName(st->filename);
  const std::int64_t size = std::max<std::int64_t>(0, std::atoll(st->filesize.c_str()));
  models::Files f = ft::NewFileRow(fileid, st->pfileid, *parent, st->filename);
  // A hosted upload names one of the user's configurations; it is checked before anything is
  // written, and the file row and its hosted row are written together or not at all.
  std::optional<models::Tuchuang> tc;
  if (uploadtype == "tuchuang") {
    tc = database::OrFail("添加图床失败", [&] { return tuchuang::FindTuchuang(db, uid, ParseId(Text(m, "tcid"))); });
    if (!tc) throw HttpError("图床错误");
  }
  const auto same = database::OrFail("写入数据失败", [&] { return ft::FindNamed(db, s, st->pfileid, st->filename); });
  // A folder of the name never becomes a file; a sampled hash is no proof of the same content.
  if (same && same->type == "folder") throw HttpError("文件夹已存在");
  if (same && same->content_hash == hash && same->size == size && files::upload::HashCoversWholeFile(size)) {
    c.JSON(200, {{"status", 1}, {"msg", "文件已存在"}});
    return;
  }
  // Only the request that takes the state writes.
  if (!files::upload::UploadState::Take(fileid)) throw HttpError(400, -1, "获取缓存数据失败");
  if (same) {
    // An overwrite keeps the entry's id, name, type and place.
    f = *same;
    f.updatetime = std::time(nullptr);
  } else {
    f.content_hash_name = "sha1";
    f.content_type = Text(m, "filetype");
  }
  f.content_hash = hash;
  f.size = size;
  f.object = st->savepath;
  files::upload::UploadRules rules;
  rules.notify = uploadtype != "sync";
  std::string sn;
  if (tc) {
    rules.with_entry = [&](database::Transaction& tx, const models::Files& e) {
      sn = database::OrFail("添加图床失败", [&] {
        return tuchuang::InsertHostedFile(tx, uid, tc->id, e.file_id, st->filename, std::time(nullptr));
      });
      return json::object();
    };
  }
  try {
    files::upload::RecordUpload(s, f, same.has_value(), rules);
  } catch (...) {
    // Nothing was written: the finish can be sent again.
    st->Save(fileid);
    throw;
  }
  files::upload::NotifyUploaded(s, f, rules, st->filesize);
  c.JSON(200, {{"status", 1}, {"fileid", f.file_id}, {"tcsn", sn}, {"filename", st->filename}});
}

void AliossCallback(router::Context& c) {
  auto body = c.BodyBytes(1 << 16);
  files::upload::OssCallbackRequest req{c.Header("authorization"), c.Header("x-oss-pub-key-url"), c.Path(), c.RawQuery(),
                         body ? std::string(*body) : std::string()};
  if (!body || !files::upload::VerifyOssCallback(req, "", &FetchKey)) throw HttpError(400, -1, "签名验证失败");
  json b = json::parse(req.body, nullptr, false);
  if (!b.is_object()) throw HttpError(400, -1, "解析返回callback数据失败");
  // The entry is used once: a callback sent again finds nothing.
  const std::string key = "callback_" + c.Param("cachekey");
  auto raw = drive::cache::Find(key);
  if (!raw || !drive::cache::Spend(key)) throw HttpError(400, -1, "获取缓存数据失败");
  json entry = json::parse(*raw, nullptr, false);
  if (!entry.is_object()) throw HttpError(400, -1, "获取缓存数据失败");
  const int64_t uid = ParseId(Text(entry, "uid"));
  const auto drive = std::make_optional(DriveOrFail(uid, ParseId(Text(entry, "driveid")), "获取存储空间失败", 400));
  utils::Error err;
  const std::string id = utils::GetUUID(utils::RandInt64(1, 1020), &err);
  if (id.empty()) throw HttpError(400, -1, "获取fileid失败");
  const auto s = ft::TreeScope::Personal(uid, *drive);
  auto parent = database::OrFail(400, -1, "添加文件信息失败",
                                 [&] { return ft::LiveFolder(database::GetDB(), s, Text(entry, "pfileid")); });
  auto pathname = b.find("pathname");
  auto size = b.find("size");
  auto mime = b.find("mimeType");
  if (!parent || pathname == b.end() || !pathname->is_string() || size == b.end() || !size->is_number() ||
      mime == b.end() || !mime->is_string())
    throw HttpError(400, -1, "添加文件信息失败");
  ft::CheckEntryName(Text(entry, "filename"));
  models::Files f = ft::NewFileRow(id, Text(entry, "pfileid"), *parent, Text(entry, "filename"));
  f.content_type = mime->get<std::string>();
  f.size = size->get<std::int64_t>();
  f.object = pathname->get<std::string>();
  // The store's own record of an object: no notice.
  files::upload::UploadRules rules;
  rules.notify = false;
  try {
    files::upload::RecordUpload(s, f, false, rules, "添加文件信息失败");
  } catch (const HttpError& e) {
    // Every refusal of this route is an HTTP 400.
    throw HttpError(400, -1, e.msg, e.detail);
  }
  c.JSON(200, {{"status", 1}, {"msg", "上传成功"}, {"fileid", id}});
}

}  // namespace dravo::controller::apis::upload
