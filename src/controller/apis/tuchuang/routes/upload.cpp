// Hosted uploads: the start (instant upload, or the upload core's hand-off by storage kind into
// the configuration's month folder under a stored name of its own), the chunks of local uploads
// and the completion, which writes the file row and the hosted row together.
#include "controller/apis/tuchuang/routes/tuchuang.h"

#include <unistd.h>

#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "controller/access/drive.h"
#include "controller/apis/common.h"
#include "controller/apis/delivery/delivery.h"
#include "controller/apis/filetree/onedrive.h"
#include "controller/apis/tuchuang/hosting.h"
#include "controller/apis/tuchuang/routes/common.h"
#include "controller/apis/upload/chunks.h"
#include "controller/apis/upload/common.h"
#include "controller/apis/upload/multipart.h"
#include "controller/apis/upload/start.h"
#include "controller/apis/upload/state.h"
#include "controller/apis/upload_tree.h"
#include "controller/database/unit.h"
#include "controller/driver/drivecommon/kind.h"
#include "controller/util/config.h"
#include "controller/util/request.h"
#include "controller/util/util.h"
#include "drive/logger/logger.h"
#include "drive/onedrive/client.h"
#include "drive/request/context.h"
#include "drive/s3/escape.h"
#include "drive/tasks/tasks.h"
#include "router/http/context.h"
#include "utils/utils.h"

namespace dravo::controller::apis::tuchuang {

namespace ft = filetree;
namespace up = upload;
using database::DatabaseError;
using driver::drivecommon::StoreKind;
using nlohmann::json;
using router::HttpError;

namespace {

constexpr int kRaw = 203;  // the raw chunk route answers its failures with 203

template <class F>
auto Protocol(F&& f, int http = 200) -> decltype(f()) {
  try {
    return f();
  } catch (const up::UploadError& e) {
    throw HttpError(http, -1, e.what());
  }
}

std::string TmpPath() { return util::GetConfig("tuchuang").tmppath; }

models::Tuchuang TuchuangOrFail(int64_t uid, int64_t tcid) {
  auto tc = database::OrFail("图床错误", [&] { return FindTuchuang(database::GetDB(), uid, tcid); });
  if (!tc) throw HttpError("图床错误");
  return *tc;
}

models::Drive DriveOf(int64_t uid, const models::Tuchuang& tc, int http = 200) {
  return access::DriveOrFail(uid, tc.driveid, "获取存储空间失败", http);
}

bool HasSeparator(const std::string& s) { return s.find('/') != std::string::npos || s.find('\\') != std::string::npos; }

// The stored name: day, hour, minute and second (two digits each), "_", ten random letters or
// digits, "_", the name.
std::string StoredName(const std::string& name, std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%d%H%M%S", &tm);
  return std::string(stamp) + "_" + utils::GetRandomString(10) + "_" + name;
}

// The name of "truepath": its trailing "/" removed, the part after its last "/".
std::string NameOf(std::string truepath) {
  while (!truepath.empty() && truepath.back() == '/') truepath.pop_back();
  auto slash = truepath.rfind('/');
  return slash == std::string::npos ? truepath : truepath.substr(slash + 1);
}

models::Files NewFile(const std::string& id, const std::string& pfid, const ft::Target& parent,
                      const std::string& name) {
  models::Files f = ft::NewFileRow(id, pfid, parent, name);
  f.content_hash_name = "sha1";
  f.content_type = util::GetContentType(f.file_extension);
  return f;
}

// The file row (inserted, or `same` updated in place with the new content) and its hosted row,
// in one transaction. Returns the serial; `f` ends as the row that holds the file.
std::string WriteRows(const ft::TreeScope& s, int64_t uid, const models::Tuchuang& tc, models::Files& f,
                      const std::optional<models::Files>& same, std::time_t now) {
  std::string sn;
  database::InTransaction(database::GetDB(), {"写入数据失败", "写入数据失败", "写入数据失败"},
                          [&](database::Transaction& tx) {
    database::OrFail("写入数据失败", [&] {
      if (same) {
        tx.Exec("update dravo_files set updatetime=?,content_hash=?,size=?,object=? where id=?",
                static_cast<int64_t>(now), f.content_hash, f.size, s.Local() ? same->object : f.object, same->id);
        models::Files kept = *same;
        kept.content_hash = f.content_hash;
        kept.size = f.size;
        if (!s.Local()) kept.object = f.object;
        f = kept;
      } else {
        ft::InsertEntry(tx, s, f);
      }
    });
    sn = database::OrFail("添加图床失败", [&] { return InsertHostedFile(tx, uid, tc.id, f.file_id, f.name, now); });
  });
  return sn;
}

// Instant upload: the drive holds this content already (a hash over the whole file, the same
// size); the new entry takes it over.
void InstantUpload(router::Context& c, const UploadTree& t, const models::Tuchuang& tc, const models::Files& src,
                   const std::string& stored, const ft::Target& month, std::time_t now) {
  const auto& s = t.s;
  const std::string id = ft::NewFileId();
  models::Files f = NewFile(id, month.id, month, stored);
  f.file_extension = src.file_extension;
  f.category = src.category;
  f.content_hash = src.content_hash;
  f.content_hash_name = src.content_hash_name;
  f.content_type = src.content_type;
  f.size = src.size;
  f.labels = src.labels;
  f.type = src.type;
  std::function<void()> undo;
  if (s.Local()) {
    const std::string dst = s.ContentPath(f.path);
    if (!up::CopyFileNoReplace(s.ContentPath(src.path), dst)) throw HttpError("秒传文件失败");
    undo = [dst] { ::unlink(dst.c_str()); };
  } else if (s.OneDrive()) {
    f.object = s.ContentPath(f.path);
    auto client = ft::OneDriveClient(t.store.ployid);
    try {
      // The row names the copy only once Graph has made it.
      const std::string monitor = client->CopyItem(drive::request::Context(), src.object, s.ContentPath(month.path), stored);
      if (!monitor.empty()) client->WaitCopy(drive::request::Context(), monitor, std::chrono::minutes(2));
    } catch (const std::exception& e) {
      throw HttpError("秒传文件失败", e.what());
    }
    undo = [client = std::shared_ptr<drive::onedrive::Client>(std::move(client)), object = f.object] {
      client->BatchDelete(drive::request::Context(), {object});
    };
  } else {
    // Both rows name one stored object.
    f.object = src.object;
  }
  std::string sn;
  try {
    sn = WriteRows(s, t.s.uid, tc, f, std::nullopt, now);
  } catch (...) {
    if (undo) undo();
    throw;
  }
  c.JSON(200, {{"status", 1},
               {"msg", "秒传成功"},
               {"fileid", id},
               {"drivetype", up::ReplyKind(s.kind)},
               {"tcsn", sn},
               {"filename", stored}});
}

bool PartNumber(const json& v, int& out) {
  if (!v.is_number_integer() && !v.is_number_unsigned()) return false;
  const auto n = v.get<std::int64_t>();
  if (n < 1 || n > up::kMaxParts) return false;
  out = static_cast<int>(n);
  return true;
}

std::vector<up::CompletedPart> PartsOrFail(const CommonTcReq& req) {
  if (req.uploadid.empty() || !req.partlist.is_array() || req.partlist.size() > static_cast<size_t>(up::kMaxParts))
    throw HttpError("参数错误");
  std::vector<up::CompletedPart> parts;
  for (const auto& p : req.partlist) {
    up::CompletedPart part;
    if (!p.is_object() || !p.contains("etag") || !p["etag"].is_string() || !p.contains("part_number") ||
        !PartNumber(p["part_number"], part.part_number))
      throw HttpError("参数错误");
    part.etag = p["etag"].get<std::string>();
    parts.push_back(std::move(part));
  }
  return parts;
}

bool ThumbExtension(const std::string& ext) {
  for (const char* e : {"gif", "png", "jpeg", "bmp", "webp", "jpg"})
    if (ext == e) return true;
  return false;
}

}  // namespace

void CreateTuchuangFile(router::Context& c) {
  const int64_t uid = util::UserID(c);
  RequireTuchuangRight(uid);
  const auto req = BindTc(c, "数据提交错误");
  if (req.tcid < 1 || req.truepath.empty() || req.folderid.empty()) throw HttpError("参数错误");
  const std::string name = NameOf(req.truepath);
  if (HasSeparator(name)) throw HttpError("不能包含特殊字符");
  if (name == "trash") throw HttpError("名称不能为trash");
  const std::time_t now = std::time(nullptr);
  const std::string stored = StoredName(name, now);
  ft::CheckEntryName(stored);
  const auto tc = TuchuangOrFail(uid, req.tcid);
  const auto month = createTuchuangFolder(uid, tc, now);
  if (!month) throw HttpError("创建文件夹失败");
  const auto drive = DriveOf(uid, tc);
  const UploadTree t = PersonalUploadTree(uid, drive);
  const auto& s = t.s;
  if (req.filesize < 0) throw HttpError("参数错误");
  if (t.free() < req.filesize) throw HttpError("存储空间容量不足");
  if (!up::UploadableKind(s.kind)) throw HttpError("其他类型暂不支持");
  std::unique_ptr<drive::onedrive::Client> onedrive;
  if (s.OneDrive()) onedrive = ft::OneDriveClient(drive.ployid);
  if (req.filehash.empty() || HasSeparator(req.filehash)) throw HttpError("参数错误");

  std::optional<models::Files> src;
  if (up::HashCoversWholeFile(req.filesize)) {
    try {
      src = ft::FindContent(database::GetDB(), s, req.filehash, req.filesize);
    } catch (const DatabaseError& e) {
      DLOG_ERROR(std::string("hosting instant upload lookup: ") + e.what());
    }
  }
  if (src) return InstantUpload(c, t, tc, *src, stored, *month, now);

  up::StartTarget st;
  st.state.userid = t.userid;
  st.state.driveid = t.driveid;
  st.state.kind = t.store.type;
  st.state.pfileid = month->id;
  st.drive = t.store;
  if (!s.Local()) st.fileid = ft::NewFileId();
  st.name = stored;
  st.filesize = std::to_string(req.filesize);
  st.hash = req.filehash;
  st.staging_owner = t.staging_owner;
  up::StartSite site;
  site.tmp_root = &TmpPath;
  if (onedrive) {
    site.onedrive = [&onedrive](const std::string& path) {
      return onedrive->CreateUploadSession(drive::request::Context(), path,
                                           {drive::onedrive::WithConflictBehavior("fail")});
    };
    site.onedrive_path = s.ContentPath(month->path + "/" + stored);
    site.base_url = util::SiteBase(c);
  }
  json reply = Protocol([&] { return up::StartHandOff(st, site, now); });
  reply["pfileid"] = month->id;
  reply["filename"] = stored;
  c.JSON(200, reply);
}

void UploadTuchuangFileChunk(router::Context& c) {
  const int64_t uid = util::UserID(c);
  RequireTuchuangRight(uid);
  FormChunk form(c, TmpPath());
  const auto tc = TuchuangOrFail(uid, util::ParseId(form.fields["tcid"]));
  const std::string hash = form.fields["filehash"], filename = form.fields["filename"], pfid = form.fields["pfileid"];
  const std::string namehash = utils::Md5(filename);
  if (hash.empty() || pfid.empty() || !up::ValidChunkName(form.name) || !ft::AcceptableName(filename) ||
      !up::ValidStagingParts(pfid, hash, namehash))
    throw HttpError("参数错误");
  const auto [dir, room] = StagingOf(PersonalUploadTree(uid, DriveOf(uid, tc)), pfid, hash, namehash, 200);
  if (form.size > room) throw HttpError("存储空间容量不足");
  std::ifstream in(form.spool, std::ios::binary);
  Protocol([&] { up::SaveChunk(in, dir, form.name, up::kChunkLimit, form.size); });
  auto chunks = Protocol([&] { return up::ListChunks(dir, "文件读取错误"); });
  c.JSON(200, {{"status", 1}, {"chunkList", chunks}});
}

void PutTuchuangFileChunk(router::Context& c) {
  const int64_t uid = util::UserID(c);
  RequireTuchuangRight(uid);
  const std::string hash = c.Query("hash"), filename = c.Query("filename"), pfid = c.Query("p_file_id"),
                    savename = c.Query("savename"), tcid = c.Query("tcid");
  if (hash.empty() || filename.empty() || pfid.empty() || savename.empty() || tcid.empty())
    throw HttpError(kRaw, -1, "参数错误");
  std::string namehash = c.Query("md5name");
  if (namehash.empty()) namehash = utils::Md5(filename);
  if (!up::ValidChunkName(savename) || !ft::AcceptableName(filename) || !up::ValidStagingParts(pfid, hash, namehash))
    throw HttpError(kRaw, -1, "参数错误");
  const auto tc = TuchuangOrFail(uid, util::ParseId(tcid));
  const auto [dir, room] = StagingOf(PersonalUploadTree(uid, DriveOf(uid, tc, kRaw)), pfid, hash, namehash, kRaw);
  // The chunk must be as long as announced ("len"; else the body's own length), checked before
  // the reply, so a body cut short is never kept.
  std::optional<std::int64_t> expected;
  if (auto len = c.QueryValue("len")) {
    const std::int64_t n = up::ParseSize(*len);
    expected = n < 0 ? 0 : n;
  } else if (c.ContentLength() >= 0) {
    expected = c.ContentLength();
  }
  if (expected && *expected > room) throw HttpError(kRaw, -1, "存储空间容量不足");
  const std::int64_t limit = std::max<std::int64_t>(0, std::min(up::kChunkLimit, room));
  Protocol([&] { up::SaveChunk(c.Body(), dir, savename, limit, expected); }, kRaw);
  c.JSON(200, {{"status", 1}});
}

void ComplateTuchuangFileUpload(router::Context& c) {
  const int64_t uid = util::UserID(c);
  RequireTuchuangRight(uid);
  const auto req = BindTc(c, "参数错误");
  const std::string &hash = req.filehash, &filename = req.filename, &pfid = req.pfileid;
  if (hash.empty() || filename.empty() || pfid.empty() || req.filesize <= 0 || req.tcid < 1 ||
      !ft::AcceptableName(filename) || !up::ValidStagingParts(pfid, hash, "x"))
    throw HttpError("参数错误");
  ft::CheckEntryName(filename);
  const auto tc = TuchuangOrFail(uid, req.tcid);
  const auto drive = DriveOf(uid, tc);
  const UploadTree t = PersonalUploadTree(uid, drive);
  const auto& s = t.s;
  auto& db = database::GetDB();
  // The parent is a live folder of the configuration's drive: no row lands below a folder that
  // does not exist.
  const auto parent = database::OrFail("参数错误", [&] { return ft::LiveFolder(db, s, pfid); });
  if (!parent) throw HttpError("参数错误");
  auto same = database::OrFail("写入数据失败", [&] { return ft::FindNamed(db, s, pfid, filename); });
  if (same && same->type == "folder") throw HttpError("文件夹已存在");
  if (same && same->content_hash == hash) {
    c.JSON(200, {{"status", 1}, {"msg", "文件已存在"}});
    return;
  }
  const StoreKind kind = s.kind;
  if (kind != StoreKind::Local && !driver::drivecommon::ObjectStore(kind)) throw HttpError("策略类型暂不支持");
  const std::time_t now = std::time(nullptr);
  std::string sn;
  models::Files f;
  if (kind == StoreKind::Local) {
    const std::string dir = Protocol([&] {
      return up::StagingDir(TmpPath(), t.staging_owner, pfid, hash, utils::Md5(filename));
    });
    const std::string folder = s.ContentPath(parent->path);
    if (!utils::PathExist(folder)) {
      if (auto err = utils::MkdirWithCreatePath(folder)) throw HttpError("创建文件夹失败", *err);
    }
    const std::string final_path = s.ContentPath(parent->path + "/" + filename);
    // An overwrite renames the complete file over the old one in one step.
    auto merged = Protocol([&] { return up::MergeChunks(dir, req.filesize, hash, final_path, same.has_value()); });
    f = NewFile(same ? same->file_id : std::string(), pfid, *parent, filename);
    f.content_hash = merged.sha1;
    f.size = merged.size;
    try {
      if (!same) f.file_id = ft::NewFileId();
      sn = WriteRows(s, uid, tc, f, same, now);
    } catch (...) {
      if (!same) up::UnmergeChunks(dir, final_path);
      throw;
    }
    drive::tasks::Background().Submit("staging removal",
                                      [dir](const drive::tasks::StopToken&) { up::RemoveStaging(dir); });
    if (ThumbExtension(ft::ExtensionOf(filename))) delivery::StartLocalFileThumb(final_path, f.content_hash, f.file_id);
  } else {
    if (req.fileid.empty()) throw HttpError("参数错误");
    std::vector<up::CompletedPart> parts;
    std::unique_ptr<up::MultipartStore> store;
    if (kind != StoreKind::Upyun) {
      parts = PartsOrFail(req);
      store = Protocol([&] { return up::OpenMultipartStore(t.store); });
    }
    // The state is the caller's, for this drive and kind, and for this parent folder.
    auto st = up::UploadState::Load(req.fileid);
    const bool shape = st && (kind == StoreKind::Upyun ? st->Direct() : st->Multipart());
    if (!shape || up::ReplyKind(driver::drivecommon::ParseStoreKind(st->kind)) != up::ReplyKind(kind) ||
        !st->BelongsTo(t.userid, t.driveid) || st->pfileid != pfid)
      throw HttpError("获取缓存数据失败");
    if (store) Protocol([&] { up::CompleteMultipart(*store, *st->mult, parts); });
    if (!up::UploadState::Take(req.fileid)) throw HttpError("获取缓存数据失败");
    f = NewFile(req.fileid, pfid, *parent, filename);
    f.content_hash = hash;
    f.size = req.filesize;
    f.object = store ? st->mult->key : drive::s3::PercentDecode(st->savepath);
    try {
      sn = WriteRows(s, uid, tc, f, same, now);
    } catch (...) {
      st->Save(req.fileid);
      throw;
    }
  }
  c.JSON(200, {{"status", 1}, {"fileid", f.file_id}, {"tcsn", sn}, {"filename", filename}});
}

}  // namespace dravo::controller::apis::tuchuang
