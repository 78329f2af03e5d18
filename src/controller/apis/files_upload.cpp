// Uploads into the caller's personal drives: folder creation and upload start (instant upload by
// content hash, then the upload core's hand-off by kind), chunk staging for local disk, the
// completion, and new empty files. The protocol itself lives in controller/apis/upload; this file adds the personal
// tree's checks, rows, replies and notices.
#include "controller/apis/files.h"

#include <ctime>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "controller/apis/delivery/delivery.h"
#include "controller/apis/filetree/onedrive.h"
#include "controller/apis/filetree/tree.h"
#include "controller/apis/upload/chunks.h"
#include "controller/apis/upload/common.h"
#include "controller/apis/upload/multipart.h"
#include "controller/apis/upload/session.h"
#include "controller/apis/upload/start.h"
#include "controller/apis/upload/state.h"
#include "controller/apis/upload_tree.h"
#include "controller/database/database.h"
#include "controller/database/unit.h"
#include "controller/driver/drivecommon/drivecommon.h"
#include "controller/util/config.h"
#include "controller/util/request.h"
#include "controller/util/util.h"
#include "drive/logger/logger.h"
#include "drive/tasks/tasks.h"
#include "drive/onedrive/client.h"
#include "drive/request/context.h"
#include "drive/response/response.h"
#include "drive/s3/escape.h"
#include "models/helpers.h"
#include "router/http/context.h"
#include "router/http/multipart.h"
#include "utils/utils.h"

namespace dravo::controller::apis {

namespace ft = filetree;
namespace up = upload;
namespace database = controller::database;
using database::DatabaseError;
using nlohmann::json;
using router::HttpError;

namespace {

// Runs `f`, turning the upload core's refusals into the envelope.
template <class F>
auto Protocol(F&& f, int http = 200) -> decltype(f()) {
  try {
    return f();
  } catch (const up::UploadError& e) {
    throw HttpError(http, -1, e.what());
  }
}

ft::Target ParentOrFail(const ft::TreeScope& s, const std::string& id, int http = 200) {
  std::optional<ft::Target> t;
  try {
    t = ft::LiveFolder(database::GetDB(), s, id);
  } catch (const DatabaseError& e) {
    throw HttpError(http, -1, "获取数据失败", e.what());
  }
  if (!t) throw HttpError(http, -1, "获取数据失败");
  return *t;
}


std::string ChildPath(const ft::Target& parent, const std::string& name) { return parent.path + "/" + name; }

std::string TmpPath() { return util::GetConfig("upload").tmppath; }

// The row of a new file under `parent`; content columns from its name.
models::Files NewFile(const std::string& id, const std::string& pfid, const ft::Target& parent,
                      const std::string& name) {
  models::Files f = ft::NewFileRow(id, pfid, parent, name);
  f.content_hash_name = "sha1";
  f.content_type = util::GetContentType(f.file_extension);
  return f;
}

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

// An overwrite in place: the entry keeps its id, name and place and takes the new content.
bool Overwrite(const ft::TreeScope& s, const models::Files& f, const char* what) {
  try {
    database::GetDB().Exec(std::string("update ") + s.TableName() +
                               " set updatetime=?,content_hash=?,size=?,labels=?,object=? where id=?",
                           f.updatetime, f.content_hash, f.size, f.labels, f.object, f.id);
    return true;
  } catch (const DatabaseError& e) {
    DLOG_ERROR(std::string(what) + ": " + e.what());
    return false;
  }
}

// The entry of `name` under `pfid` that an overwriting upload replaces. A folder of the name never
// becomes a file ("文件夹已存在"); the same content answers "文件已存在" (nullopt with the reply
// sent): only a hash over the whole file, with the same size, stands for the content.
std::optional<models::Files> OverwriteTarget(router::Context& c, const ft::TreeScope& s, const std::string& pfid,
                                             const std::string& name, const std::string& hash, std::int64_t size,
                                             bool* answered) {
  auto same = database::OrFail("获取数据失败", [&] { return ft::FindNamed(database::GetDB(), s, pfid, name); });
  *answered = false;
  if (!same) return std::nullopt;
  if (same->type == "folder") throw HttpError("文件夹已存在");
  if (same->content_hash == hash && same->size == size && up::HashCoversWholeFile(size)) {
    c.JSON(200, {{"status", 1}, {"msg", "文件已存在"}});
    *answered = true;
    return std::nullopt;
  }
  return same;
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

// Instant upload: a file of this drive with the same content. Only a hash over the whole file
// stands for the content, and only a source of the declared size.
std::optional<models::Files> SameContent(const ft::TreeScope& s, const std::string& hash, std::int64_t size) {
  if (!up::HashCoversWholeFile(size)) return std::nullopt;
  try {
    return ft::FindContent(database::GetDB(), s, hash, size);
  } catch (const DatabaseError& e) {
    DLOG_ERROR(std::string("instant upload lookup: ") + e.what());
    return std::nullopt;
  }
}

void InstantUpload(router::Context& c, const UploadTree& t, const models::Files& src, const std::string& name,
                   const std::string& pfid, const ft::Target& parent, const std::optional<models::Files>& target,
                   const UploadRules& rules) {
  const auto& s = t.s;
  if (target) {
    models::Files f = *target;
    f.updatetime = std::time(nullptr);
    f.content_hash = src.content_hash;
    f.size = src.size;
    f.labels = src.labels;
    if (s.Local()) {
      if (!up::CopyFileNoReplace(s.ContentPath(src.path), s.ContentPath(f.path), true)) throw HttpError("秒传文件失败");
    } else if (t.own_content) {
      ft::CopyStoredObjects(t.store, {{src.object, s.ContentPath(f.path)}});
      f.object = s.ContentPath(f.path);
    } else {
      f.object = src.object;
    }
    if (!Overwrite(s, f, "秒传失败")) throw HttpError("秒传失败");
    json reply = {{"status", 1}, {"msg", "秒传成功"}, {"fileid", f.file_id}, {"drivetype", up::ReplyKind(s.kind)}};
    if (rules.echo_place && !t.libid.empty()) reply.update({{"pfileid", pfid}, {"filename", name}});
    c.JSON(200, reply);
    if (rules.notify) Notify(s, f);
    return;
  }
  const std::string id = ft::NewFileId();
  models::Files f = NewFile(id, pfid, parent, name);
  f.file_extension = src.file_extension;
  f.category = src.category;
  f.content_hash = src.content_hash;
  f.content_hash_name = src.content_hash_name;
  f.content_type = src.content_type;
  f.size = src.size;
  f.labels = src.labels;
  f.type = src.type;
  if (s.Local()) {
    if (!up::CopyFileNoReplace(s.ContentPath(src.path), s.ContentPath(f.path))) throw HttpError("秒传文件失败");
  } else if (s.OneDrive()) {
    // Graph finishes the copy after the answer.
    f.object = s.ContentPath(f.path);
    try {
      ft::OneDriveClient(t.store.ployid)->CopyItem(drive::request::Context(), src.object, s.ContentPath(parent.path), name);
    } catch (const std::exception& e) {
      throw HttpError("秒传文件失败", e.what());
    }
  } else if (t.own_content) {
    // The entry owns its content at its own key: the store copies it there.
    f.object = s.ContentPath(f.path);
    ft::CopyMessages msgs;
    if (s.kind == driver::drivecommon::StoreKind::Oss) msgs.oss_obs = "妙传失败";
    ft::CopyStoredObjects(t.store, {{src.object, f.object}}, msgs);
  } else {
    f.object = src.object;
  }
  if (!Insert(s, f, "秒传失败")) throw HttpError("秒传失败");
  json reply = {{"status", 1}, {"msg", "秒传成功"}, {"fileid", id}, {"drivetype", up::ReplyKind(s.kind)}};
  if (rules.echo_place && !t.libid.empty()) reply.update({{"pfileid", pfid}, {"filename", name}});
  c.JSON(200, reply);
  if (rules.notify) Notify(s, f);
}

}  // namespace

UploadTree PersonalUploadTree(int64_t uid, const models::Drive& drive) {
  UploadTree t;
  t.s = ft::TreeScope::Personal(uid, drive);
  t.store = driver::drivecommon::ToDriveInfo(drive);
  t.userid = std::to_string(uid);
  t.driveid = std::to_string(drive.id);
  t.staging_owner = up::DriveOwner(t.userid, t.driveid);
  t.free = [uid, drive] {
    const std::int64_t used = models::GetHasUseed(database::GetDB(), std::to_string(uid), std::to_string(drive.id));
    return drive.capacity + drive.addition - used;
  };
  return t;
}

void StartUploadInto(router::Context& c, const UploadTree& t, const json& m, const std::string& name,
                     const std::string& pfid, const UploadRules& rules) {
  const auto& s = t.s;
  auto& db = database::GetDB();
  std::optional<models::Files> target;
  if (rules.overwrite) {
    bool answered = false;
    target = OverwriteTarget(c, s, pfid, name, Text(m, "filehash"), up::ParseSize(Text(m, "filesize")), &answered);
    if (answered) return;
  } else if (auto same = ft::FindNamed(db, s, pfid, name)) {
    if (t.own_content) {
      c.JSON(200, {{"status", 1}, {"msg", "文件已存在"}});
    } else {
      c.JSON(200, {{"status", 1}, {"msg", "文件已存在"}, {"fileid", same->file_id}});
    }
    return;
  }
  const std::string filesize = Text(m, "filesize");
  const std::int64_t size = up::ParseSize(filesize);
  if (size < 0) throw HttpError("参数错误");
  // An overwrite needs room for the growth only.
  if (t.free && t.free() < size - (target ? target->size : 0)) throw HttpError("存储空间容量不足");
  const auto parent = ParentOrFail(s, pfid);
  if (!up::UploadableKind(s.kind)) throw HttpError("其他类型暂不支持");
  std::unique_ptr<drive::onedrive::Client> onedrive;
  if (s.OneDrive()) onedrive = ft::OneDriveClient(t.store.ployid);
  const std::string hash = Text(m, "filehash");
  if (hash.empty()) throw HttpError("参数错误");
  // A OneDrive copy cannot land on a taken name: an overwrite goes through a session.
  if (!(target && s.OneDrive())) {
    if (auto src = SameContent(s, hash, size)) return InstantUpload(c, t, *src, name, pfid, parent, target, rules);
  }
  up::StartTarget st;
  st.state.userid = t.userid;
  st.state.driveid = t.driveid;
  st.state.libid = t.libid;
  st.state.kind = t.store.type;
  st.state.pfileid = pfid;
  st.drive = t.store;
  if (!s.Local()) st.fileid = ft::NewFileId();
  st.name = name;
  st.filesize = filesize;
  st.hash = hash;
  st.staging_owner = t.staging_owner;
  if (t.own_content && !s.Local() && !s.OneDrive()) {
    st.key = s.kind == driver::drivecommon::StoreKind::Upyun ? s.ContentPath(parent.path) + "/" + up::UpyunName(name)
                                                             : s.ContentPath(ChildPath(parent, name));
  }
  up::StartSite site;
  site.tmp_root = &TmpPath;
  if (onedrive) {
    // An overwrite replaces the item at the entry's own path; otherwise a taken name fails.
    const std::string conflict = target ? "replace" : "fail";
    site.onedrive = [&onedrive, conflict](const std::string& path) {
      return onedrive->CreateUploadSession(drive::request::Context(), path,
                                           {drive::onedrive::WithConflictBehavior(conflict)});
    };
    site.onedrive_path = s.ContentPath(ChildPath(parent, name));
    site.onedrive_session_always = target.has_value();
    site.base_url = util::SiteBase(c);
  }
  json reply = Protocol([&] { return up::StartHandOff(st, site, std::time(nullptr)); });
  if (rules.echo_place && reply.value("status", 0) == 2) reply.update({{"pfileid", pfid}, {"filename", name}});
  c.JSON(200, reply);
}

UploadStaging StagingOf(const UploadTree& t, const std::string& pfid, const std::string& hash,
                        const std::string& namehash, int http) {
  ParentOrFail(t.s, pfid, http);
  const std::string dir =
      Protocol([&] { return up::StagingDir(TmpPath(), t.staging_owner, pfid, hash, namehash); }, http);
  Protocol([&] { up::EnsureStagingDir(dir); }, http);
  const std::int64_t room = t.free ? t.free() - up::StagedBytes(dir) : std::numeric_limits<std::int64_t>::max();
  return {dir, room};
}

namespace {

UploadStaging ChunkDir(int64_t uid, const std::string& driveid, const std::string& pfid, const std::string& hash,
                       const std::string& namehash, int http) {
  // The values that become path elements are judged before any record is looked up.
  if (!up::ValidStagingParts(pfid, hash, namehash)) throw HttpError(http, -1, "参数错误");
  const auto drive = DriveOrFail(uid, ParseId(driveid), "获取存储空间失败", http);
  return StagingOf(PersonalUploadTree(uid, drive), pfid, hash, namehash, http);
}

// A whole-JSON-number of a "partlist" entry.
bool PartNumber(const json& v, int& out) {
  if (!v.is_number_integer() && !v.is_number_unsigned()) return false;
  const auto n = v.get<std::int64_t>();
  if (n < 1 || n > up::kMaxParts) return false;
  out = static_cast<int>(n);
  return true;
}

std::string TextOf(const json& m, const char* key, bool* ok) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_string() || it->get<std::string>().empty()) {
    *ok = false;
    return {};
  }
  return it->get<std::string>();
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
  if (type == "file") return StartUploadInto(c, PersonalUploadTree(uid, drive), m, name, pfid);
  throw HttpError("其他类型暂不支持");
}

void UploadChunkv2(router::Context& c) {
  const int64_t uid = UserID(c);
  FormChunk form(c, TmpPath());
  const std::string hash = form.fields["hash"], driveid = form.fields["driveid"], pfid = form.fields["p_file_id"];
  if (hash.empty() || driveid.empty() || !up::ValidChunkName(form.name)) throw HttpError("参数错误");
  const auto [dir, room] = ChunkDir(uid, driveid, pfid, hash, utils::Md5(form.fields["filename"]), 200);
  if (form.size > room) throw HttpError("存储空间容量不足");
  std::ifstream in(form.spool, std::ios::binary);
  Protocol([&] { up::SaveChunk(in, dir, form.name, up::kChunkLimit, form.size); });
  auto chunks = Protocol([&] { return up::ListChunks(dir, "文件读取错误"); });
  c.JSON(200, {{"status", 1}, {"chunkList", chunks}});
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
  const auto [dir, room] = !libid.empty()
                               ? StagingOf(LibraryUploadTreeOf(c, libid, LibAction::kUploadFiles), pfid, hash, namehash, kRaw)
                               : ChunkDir(uid, driveid, pfid, hash, namehash, kRaw);
  // The chunk must be as long as announced ("len"; else the body's own length), so a body cut
  // short by a broken connection is never kept.
  std::optional<std::int64_t> expected;
  if (auto len = c.QueryValue("len")) {
    const std::int64_t n = up::ParseSize(*len);
    expected = n < 0 ? 0 : n;
  } else if (c.ContentLength() >= 0) {
    expected = c.ContentLength();
  }
  // The upload may not hold more than the drive can take (a body of unknown length stops there).
  if (expected && *expected > room) throw HttpError(kRaw, -1, "存储空间容量不足");
  const std::int64_t limit = std::max<std::int64_t>(0, std::min(up::kChunkLimit, room));
  Protocol([&] { up::SaveChunk(c.Body(), dir, savename, limit, expected); }, kRaw);
  c.JSON(200, {{"status", 1}});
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
  const std::string hash = TextOf(m, "hash", &ok), filename = TextOf(m, "filename", &ok),
                    filesize = TextOf(m, "filesize", &ok), pfid = TextOf(m, "p_file_id", &ok),
                    driveid = TextOf(m, "driveid", &ok);
  if (!ok) throw HttpError("参数错误");
  if (!ft::AcceptableName(filename)) throw HttpError("不能包含特殊字符");
  ft::CheckEntryName(filename);
  if (up::ParseSize(filesize) < 0) throw HttpError("参数错误");
  const auto drive = DriveOrFail(uid, ParseId(driveid), "获取存储空间失败");
  CompleteUploadInto(c, PersonalUploadTree(uid, drive), m, hash, filename, filesize, pfid);
}

void CompleteUploadInto(router::Context& c, const UploadTree& t, const json& m, const std::string& hash,
                        const std::string& filename, const std::string& filesize, const std::string& pfid,
                        const UploadRules& rules) {
  const auto& s = t.s;
  const std::int64_t size = up::ParseSize(filesize);
  if (size < 0) throw HttpError("参数错误");
  const auto parent = ParentOrFail(s, pfid);
  std::optional<models::Files> target;
  if (rules.overwrite) {
    bool answered = false;
    target = OverwriteTarget(c, s, pfid, filename, hash, size, &answered);
    if (answered) return;
  }
  using driver::drivecommon::StoreKind;
  const StoreKind kind = s.kind;
  if (kind != StoreKind::Local && !driver::drivecommon::ObjectStore(kind)) throw HttpError("策略错误");
  // The size the row will carry is checked again here, whatever the start announced: on local
  // disk it is the assembled file's own (the merge refuses any other).
  if (t.free && t.free() < size - (target ? target->size : 0)) throw HttpError("存储空间容量不足");

  models::Files f;
  if (kind == StoreKind::Local) {
    const std::string tmp = TmpPath();
    const std::string dir = Protocol([&] {
      return up::StagingDir(tmp, t.staging_owner, pfid, hash, utils::Md5(filename));
    });
    const std::string folder = s.ContentPath(parent.path);
    if (!utils::PathExist(folder)) {
      if (auto err = utils::MkdirWithCreatePath(folder)) {
        throw HttpError("创建文件夹失败", *err);
      }
    }
    const std::string final_path = s.ContentPath(ChildPath(parent, filename));
    auto merged = Protocol([&] { return up::MergeChunks(dir, size, hash, final_path, target.has_value()); });
    if (target) {
      // The old content is gone with the rename: a failed row write leaves the new file in place
      // and the upload to be sent again.
      f = *target;
      f.updatetime = std::time(nullptr);
      f.content_hash = merged.sha1;
      f.size = merged.size;
      if (!Overwrite(s, f, "写入数据失败")) throw HttpError("写入数据失败");
    } else {
      std::string id;
      try {
        id = ft::NewFileId();
      } catch (const HttpError&) {
        up::UnmergeChunks(dir, final_path);
        throw;
      }
      f = NewFile(id, pfid, parent, filename);
      f.content_hash = merged.sha1;
      f.size = merged.size;
      if (!Insert(s, f, "写入数据失败")) {
        up::UnmergeChunks(dir, final_path);
        throw HttpError("写入数据失败");
      }
    }
    // The file is in place.
    up::RetireStaging(dir);
    // Pictures stored on local disk get their hash thumbnails in the background.
    if (f.category == "images") delivery::StartLocalFileThumb(final_path, f.content_hash, f.file_id);
  } else {
    bool has = true;
    const std::string fileid = TextOf(m, "fileid", &has);
    if (!has) throw HttpError("参数错误");
    std::vector<up::CompletedPart> parts;
    std::unique_ptr<up::MultipartStore> store;
    if (kind != StoreKind::Upyun) {
      auto uploadid = m.find("uploadid");
      auto list = m.find("partlist");
      if (uploadid == m.end() || uploadid->is_null() || list == m.end() || !list->is_array() ||
          list->size() > static_cast<size_t>(up::kMaxParts))
        throw HttpError("参数错误");
      for (const auto& p : *list) {
        up::CompletedPart part;
        if (!p.is_object() || !p.contains("etag") || !p["etag"].is_string() || !p.contains("part_number") ||
            !PartNumber(p["part_number"], part.part_number))
          throw HttpError("参数错误");
        part.etag = p["etag"].get<std::string>();
        parts.push_back(std::move(part));
      }
      store = Protocol([&] { return up::OpenMultipartStore(t.store); });
    }
    auto st = up::UploadState::Load(fileid);
    const bool shape = st && (kind == StoreKind::Upyun ? st->Direct() : st->Multipart());
    if (!shape || up::ReplyKind(driver::drivecommon::ParseStoreKind(st->kind)) != up::ReplyKind(kind) || !st->BelongsTo(t.userid, t.driveid, t.libid))
      throw HttpError("获取缓存数据失败");
    if (store) Protocol([&] { up::CompleteMultipart(*store, *st->mult, parts); });
    // Only the request that takes the state writes the row.
    if (!up::UploadState::Take(fileid)) throw HttpError("获取缓存数据失败");
    // An overwrite points the entry at the new object; the old one stays in the store.
    if (target) {
      f = *target;
      f.updatetime = std::time(nullptr);
    } else {
      f = NewFile(fileid, pfid, parent, filename);
    }
    f.content_hash = hash;
    f.size = size;
    f.object = store ? st->mult->key : drive::s3::PercentDecode(st->savepath);
    if (!(target ? Overwrite(s, f, "写入数据失败") : Insert(s, f, "写入数据失败"))) {
      st->Save(fileid);
      throw HttpError("写入数据失败");
    }
  }
  c.JSON(200, {{"status", 1}, {"fileid", f.file_id}});
  if (!rules.notify) return;
  auto entry = ft::SyncEntry(f, f.path);
  entry.size_text = filesize;
  ft::SendNotices(s, {{ws::kFileSyncDownload, entry}});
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
