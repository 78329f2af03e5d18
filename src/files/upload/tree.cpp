// The upload roads of every tree: the start (the taken name, instant upload by content hash,
// then the upload core's hand-off by kind), chunk staging for local disk, and the completion
// with the row-writing step every road ends in. The protocol itself (state, chunks, stores) lives
// beside this file; the callers add their tree's checks, rights and replies.
#include "files/upload/tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/database.h"
#include "database/unit.h"
#include "drive/onedrive/client.h"
#include "drive/request/context.h"
#include "drive/s3/escape.h"
#include "files/stores/drivecommon/drivecommon.h"
#include "files/tree/content.h"
#include "files/tree/hold.h"
#include "files/tree/onedrive.h"
#include "files/tree/tree.h"
#include "files/upload/chunks.h"
#include "files/upload/common.h"
#include "files/upload/multipart.h"
#include "files/upload/protocol.h"
#include "files/upload/session.h"
#include "files/upload/start.h"
#include "files/upload/state.h"
#include "log/logger.h"
#include "models/helpers.h"
#include "router/context.h"
#include "router/multipart.h"
#include "router/request.h"
#include "settings/config.h"
#include "utils/paths.h"
#include "utils/unique_fd.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::files::upload {

namespace ft = files::tree;
using database::DatabaseError;
using nlohmann::json;
using utils::HttpError;
using router::Text;

ft::Target ParentOrFail(const ft::TreeScope& s, const std::string& id, int http, const char* refusal) {
  auto t = database::OrFail(http, -1, refusal, [&] { return ft::LiveFolder(database::GetDB(), s, id); });
  if (!t) throw HttpError(http, -1, refusal);
  return *t;
}

models::Files NewFile(const std::string& id, const std::string& pfid, const ft::Target& parent,
                      const std::string& name) {
  models::Files f = ft::NewFileRow(id, pfid, parent, name);
  f.content_hash_name = "sha1";
  f.content_type = utils::GetContentType(f.file_extension);
  return f;
}

namespace {

std::string ChildPath(const ft::Target& parent, const std::string& name) { return parent.path + "/" + name; }

std::string TmpPath() { return settings::GetConfig().tmppath; }

// The entry of `name` under `pfid` that an overwriting upload replaces. A folder of the name never
// becomes a file ("文件夹已存在"); the same content answers "文件已存在" (nullopt with the reply
// sent): only a hash over the whole file, with the same size (the entry's own when none is told),
// stands for the content.
std::optional<models::Files> OverwriteTarget(router::Context& c, const ft::TreeScope& s, const std::string& pfid,
                                             const std::string& name, const std::string& hash,
                                             std::optional<std::int64_t> told, bool* answered) {
  auto same = database::OrFail("获取数据失败", [&] { return ft::FindNamed(database::GetDB(), s, pfid, name); });
  *answered = false;
  if (!same) return std::nullopt;
  if (same->type == "folder") throw HttpError("文件夹已存在");
  const std::int64_t size = told.value_or(same->size);
  if (same->content_hash == hash && same->size == size && HashCoversWholeFile(size)) {
    c.JSON(200, {{"status", 1}, {"msg", "文件已存在"}});
    *answered = true;
    return std::nullopt;
  }
  return same;
}

// Where a local upload's disk steps work: `root`, a folder above the tree's (its scratch folder
// ".staging" stays out of the tree), and the target folder relative to it.
struct Place {
  std::string root, folder;
};
// Where the local tree of `t` takes files: its folder seen from the folder its scratch folders lie
// in (made when missing; every folder below it is made by its own unit).
Place TreePlace(const UploadTree& t);
// The one step that puts a file prepared before the lock in its place: `prepare` writes it at
// the path it is given, in a scratch folder on the destination's file system; `rows` writes the
// rows under the tree's lock and answers the file's place; `undo` (may be empty) takes the
// prepared file back when the unit is refused, else it goes with the scratch folder.
Merged PutIntoPlace(const ft::TreeScope& s, const Place& at, const std::function<Merged(const std::string&)>& prepare,
                    const std::function<std::string(database::Transaction&, const Merged&)>& rows,
                    const std::function<void(const std::string&)>& undo);
// The rows of a local file `f` (its content fields set) under the lock of the tree: the folder
// `pfid` read again (it may have been renamed, moved or deleted since the request began: gone,
// HttpError `rules.no_parent`), the name still free (else `taken`), or the entry `target`
// replaced still there (else `taken`); `f` takes its place and id. The reply's extra fields.
json LocalRows(database::Transaction& tx, const ft::TreeScope& s, models::Files& f,
               std::optional<models::Files>& target, const std::string& pfid, const std::string& name,
               const UploadRules& rules, const char* taken);

// An instant upload on local disk: the source is copied into a scratch folder on the tree's file
// system before the lock, and moved into place with its rows (PutIntoPlace); a refused upload
// (the name taken meanwhile, no room) leaves nothing. A file left at the name without its row
// gives way; one that another upload of the name has just recorded does not.
void InstantLocal(router::Context& c, const UploadTree& t, const models::Files& src, const std::string& name,
                  const std::string& pfid, const ft::Target& parent, std::optional<models::Files> target,
                  const UploadRules& rules) {
  const auto& s = t.s;
  ft::CheckPathLength(s, ChildPath(parent, name));
  models::Files f = target ? *target : NewFile(std::string(), pfid, parent, name);
  f.updatetime = std::time(nullptr);
  if (target) {
    // The entry keeps its name and kind; only the content is the source's.
    f.content_hash = src.content_hash;
    f.size = src.size;
    f.labels = src.labels;
  } else {
    ft::CopyContentFields(f, src);
  }
  json extra;
  ft::Gate("unit");
  PutIntoPlace(
      s, TreePlace(t),
      [&](const std::string& staged) {
        if (!CopyFileNoReplace(s.ContentPath(src.path), staged)) throw HttpError("秒传文件失败", src.path);
        return Merged{src.size, src.content_hash};
      },
      [&](database::Transaction& tx, const Merged&) {
        extra = LocalRows(tx, s, f, target, pfid, name, rules, "秒传文件失败");
        return f.path;
      },
      nullptr);
  json reply = {{"status", 1}, {"msg", "秒传成功"}, {"fileid", f.file_id}, {"drivetype", ReplyKind(s.kind)}};
  if (rules.echo_place && !t.libid.empty()) reply.update({{"pfileid", pfid}, {"filename", name}});
  reply.update(extra);
  c.JSON(200, reply);
  NotifyUploaded(s, f, rules);
}

// Instant upload: a file of this drive with the same content. Only a hash over the whole file
// stands for the content, and only a source of the declared size (of its own size when none is
// told).
std::optional<models::Files> SameContent(const ft::TreeScope& s, const std::string& hash,
                                         std::optional<std::int64_t> size) {
  if (size && !HashCoversWholeFile(*size)) return std::nullopt;
  try {
    auto src = ft::FindContent(database::GetDB(), s, hash, size);
    if (src && !HashCoversWholeFile(src->size)) return std::nullopt;
    return src;
  } catch (const DatabaseError& e) {
    DLOG_ERROR(std::string("instant upload lookup: ") + e.what());
    return std::nullopt;
  }
}

void InstantUpload(router::Context& c, const UploadTree& t, const models::Files& src, const std::string& name,
                   const std::string& pfid, const ft::Target& parent, const std::optional<models::Files>& target,
                   const UploadRules& rules) {
  const auto& s = t.s;
  if (s.Local()) return InstantLocal(c, t, src, name, pfid, parent, target, rules);
  if (target) {
    models::Files f = *target;
    f.updatetime = std::time(nullptr);
    f.content_hash = src.content_hash;
    f.size = src.size;
    f.labels = src.labels;
    if (t.own_content) {
      ft::CopyStoredObjects(t.store, {{src.object, s.ContentPath(f.path)}});
      f.object = s.ContentPath(f.path);
    } else {
      f.object = src.object;
    }
    const json extra = RecordUpload(s, f, true, rules, "秒传失败");
    json reply = {{"status", 1}, {"msg", "秒传成功"}, {"fileid", f.file_id}, {"drivetype", ReplyKind(s.kind)}};
    if (rules.echo_place && !t.libid.empty()) reply.update({{"pfileid", pfid}, {"filename", name}});
    reply.update(extra);
    c.JSON(200, reply);
    NotifyUploaded(s, f, rules);
    return;
  }
  const std::string id = ft::NewFileId();
  models::Files f = NewFile(id, pfid, parent, name);
  ft::CopyContentFields(f, src);
  if (s.OneDrive()) {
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
    if (s.kind == files::stores::drivecommon::StoreKind::Oss) msgs.oss_obs = "妙传失败";
    ft::CopyStoredObjects(t.store, {{src.object, f.object}}, msgs);
  } else {
    f.object = src.object;
  }
  const json extra = RecordUpload(s, f, false, rules, "秒传失败");
  json reply = {{"status", 1}, {"msg", "秒传成功"}, {"fileid", id}, {"drivetype", ReplyKind(s.kind)}};
  if (rules.echo_place && !t.libid.empty()) reply.update({{"pfileid", pfid}, {"filename", name}});
  reply.update(extra);
  c.JSON(200, reply);
  NotifyUploaded(s, f, rules);
}

}  // namespace

UploadTree PersonalUploadTree(int64_t uid, const models::Drive& drive) {
  UploadTree t;
  t.s = ft::TreeScope::Personal(uid, drive);
  t.store = files::stores::drivecommon::ToDriveInfo(drive);
  t.userid = std::to_string(uid);
  t.driveid = std::to_string(drive.id);
  t.staging_owner = DriveOwner(t.userid, t.driveid);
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
  std::string filesize = Text(m, "filesize");
  std::optional<std::int64_t> told = ParseSize(filesize);
  if (rules.size_optional && *told <= 0) {
    told = std::nullopt;
    filesize = "0";
  }
  std::optional<models::Files> target;
  if (rules.overwrite) {
    bool answered = false;
    target = OverwriteTarget(c, s, pfid, name, Text(m, "filehash"), told, &answered);
    if (answered) return;
  } else if (auto same = ft::FindNamed(db, s, pfid, name)) {
    if (t.own_content) {
      c.JSON(200, {{"status", 1}, {"msg", "文件已存在"}});
    } else {
      c.JSON(200, {{"status", 1}, {"msg", "文件已存在"}, {"fileid", same->file_id}});
    }
    return;
  }
  const std::int64_t size = told.value_or(0);
  if (size < 0) throw HttpError("参数错误");
  // An overwrite needs room for the growth only.
  if (t.free && t.free() < size - (target ? target->size : 0)) throw HttpError(utils::Refusal::kNoRoom, "存储空间容量不足");
  const auto parent = ParentOrFail(s, pfid);
  if (!UploadableKind(s.kind)) throw HttpError("其他类型暂不支持");
  std::unique_ptr<drive::onedrive::Client> onedrive;
  if (s.OneDrive()) onedrive = ft::OneDriveClient(t.store.ployid);
  const std::string hash = Text(m, "filehash");
  if (hash.empty()) throw HttpError("参数错误");
  // A OneDrive copy cannot land on a taken name: an overwrite goes through a session.
  if (!(target && s.OneDrive())) {
    if (auto src = SameContent(s, hash, told)) return InstantUpload(c, t, *src, name, pfid, parent, target, rules);
  }
  StartTarget st;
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
    st.key = s.kind == files::stores::drivecommon::StoreKind::Upyun ? s.ContentPath(parent.path) + "/" + UpyunName(name)
                                                             : s.ContentPath(ChildPath(parent, name));
  }
  StartSite site;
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
    site.base_url = router::SiteBase(c);
  }
  json reply = Protocol([&] { return StartHandOff(st, site, std::time(nullptr)); });
  if (rules.echo_place && reply.value("status", 0) == 2) reply.update({{"pfileid", pfid}, {"filename", name}});
  c.JSON(200, reply);
}

UploadStaging StagingOf(const UploadTree& t, const std::string& pfid, const std::string& hash,
                        const std::string& namehash, int http) {
  ParentOrFail(t.s, pfid, http);
  const std::string dir =
      Protocol([&] { return StagingDir(TmpPath(), t.staging_owner, pfid, hash, namehash); }, http);
  Protocol([&] { EnsureStagingDir(dir); }, http);
  const std::int64_t room = t.free ? t.free() - StagedBytes(dir) : std::numeric_limits<std::int64_t>::max();
  return {dir, room};
}

void SaveFormChunkIn(router::Context& c, const UploadStaging& at, const FormChunk& form, const std::string& name) {
  if (form.size > at.room) throw HttpError(utils::Refusal::kNoRoom, "存储空间容量不足");
  std::ifstream in(form.spool, std::ios::binary);
  Protocol([&] { SaveChunk(in, at.dir, name, kChunkLimit, form.size); });
  auto chunks = Protocol([&] { return ListChunks(at.dir, "文件读取错误"); });
  c.JSON(200, {{"status", 1}, {"chunkList", chunks}});
}

namespace {

// The length a raw chunk announces: the query value `key` as a size (text that is no size counts
// as 0), else the body's Content-Length; nullopt when the request tells neither. A chunk of
// another length is not kept, so a body cut short by a broken connection never is.
std::optional<std::int64_t> AnnouncedLength(const router::Context& c, const char* key) {
  if (auto v = c.QueryValue(key)) {
    const std::int64_t n = ParseSize(*v);
    return n < 0 ? 0 : n;
  }
  if (c.ContentLength() >= 0) return c.ContentLength();
  return std::nullopt;
}

}  // namespace

void SaveRawChunkIn(router::Context& c, const UploadStaging& at, const std::string& name, const char* len_key) {
  constexpr int kRaw = 203;
  const auto expected = AnnouncedLength(c, len_key);
  // The upload may not hold more than the drive can take (a body of unknown length stops there).
  if (expected && *expected > at.room) throw HttpError(kRaw, -1, utils::Refusal::kNoRoom, "存储空间容量不足");
  const std::int64_t limit = std::max<std::int64_t>(0, std::min(kChunkLimit, at.room));
  Protocol([&] { SaveChunk(c.Body(), at.dir, name, limit, expected); }, kRaw);
  c.JSON(200, {{"status", 1}});
}

namespace {

// A whole-JSON-number of a "partlist" entry.
bool PartNumber(const json& v, int& out) {
  if (!v.is_number_integer() && !v.is_number_unsigned()) return false;
  const auto n = v.get<std::int64_t>();
  if (n < 1 || n > kMaxParts) return false;
  out = static_cast<int>(n);
  return true;
}

}  // namespace

std::string RequiredText(const json& m, const char* key, bool* ok) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_string() || it->get<std::string>().empty()) {
    *ok = false;
    return {};
  }
  return it->get<std::string>();
}

FormChunk::FormChunk(router::Context& c, const std::string& tmp) {
  utils::MkdirWithCreatePath(tmp);
  spool = tmp + "/.chunk-" + utils::GetRandomString(16);
  bool has_file = false, too_large = false;
  std::string err;
  const bool ok = router::ReadMultipart(
      c,
      [&](const router::FormPart& part, std::istream& in) {
        if (part.name == "file" && !part.filename.empty() && !has_file) {
          has_file = true;
          name = part.filename;
          std::ofstream out(spool, std::ios::binary);
          std::vector<char> buf(1 << 20);
          while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
            size += in.gcount();
            if (size > kChunkLimit) {
              too_large = true;
              return;
            }
            out.write(buf.data(), in.gcount());
          }
          if (!out) too_large = true;
        } else if (part.filename.empty()) {
          std::string v;
          char buf[4096];
          while ((in.read(buf, sizeof buf) || in.gcount() > 0) && v.size() < 65536) v.append(buf, in.gcount());
          fields[part.name] = v;
        }
      },
      &err);
  if (!ok || !has_file || too_large) {
    std::remove(spool.c_str());
    throw HttpError("文件错误", err);
  }
}

FormChunk::~FormChunk() { std::remove(spool.c_str()); }

namespace {

constexpr database::TxMessages kWriteTx{
    .begin = "写入数据失败", .commit = "写入数据失败", .rollback = "写入数据失败"};
// The end of a journal record after its steps ran: a power cut that loses it leaves the steps
// recorded, and the next start runs them again (each can), so its commit does not wait for the disk.
constexpr database::TxMessages kJournalEndTx{.begin = "写入数据失败",
                                             .commit = "写入数据失败",
                                             .rollback = "写入数据失败",
                                             .mode = database::TxMode::Replayable};

// Pictures stored on local disk that get their hash thumbnails.
bool ThumbedImage(const models::Files& f) {
  if (f.category != "images") return false;
  for (const char* e : {"gif", "png", "jpeg", "bmp", "webp", "jpg"})
    if (f.file_extension == e) return true;
  return false;
}

// True when a folder lies at `rel` beneath `root`.
bool FolderBeneath(const std::string& root, const std::string& rel) {
  return static_cast<bool>(utils::UniqueFd(utils::OpenBeneath(root, rel, O_PATH | O_DIRECTORY | O_NOFOLLOW)));
}

// `folder` (on disk) as seen from `outer`, a folder above it; from `inner` (the tree's own folder,
// also above it) when `outer` lies on another file system, where no rename reaches `folder`.
Place PlaceOf(std::string outer, const std::string& inner, const std::string& folder) {
  while (outer.size() > 1 && outer.back() == '/') outer.pop_back();
  struct stat a {}, b {};
  const bool usable = folder.size() > outer.size() && folder.compare(0, outer.size(), outer) == 0 &&
                      folder[outer.size()] == '/' && ::stat(outer.c_str(), &a) == 0 &&
                      ::stat(folder.c_str(), &b) == 0 && a.st_dev == b.st_dev;
  const std::string root = usable ? outer : inner;
  return {root, ft::RelativeTo(root, folder)};
}

Place TreePlace(const UploadTree& t) {
  const auto& s = t.s;
  std::string lib = s.root;
  while (lib.size() > 1 && lib.back() == '/') lib.pop_back();
  if (!utils::PathExist(lib)) {
    if (auto err = utils::MkdirWithCreatePath(lib)) throw HttpError("创建文件夹失败", *err);
  }
  // Personal trees lie in their policy's folder, libraries in a folder of their own.
  const std::string outer =
      s.table == ft::Table::Files ? t.store.path : std::filesystem::path(lib).parent_path().string();
  return PlaceOf(outer, lib, lib);
}

json LocalRows(database::Transaction& tx, const ft::TreeScope& s, models::Files& f,
               std::optional<models::Files>& target, const std::string& pfid, const std::string& name,
               const UploadRules& rules, const char* taken) {
  // Another write of this name may have committed meanwhile: its file stays. The tree's lock
  // orders the writes of one name.
  database::OrFail("写入数据失败", [&] { ft::LockTree(tx, s); });
  const auto now = database::OrFail("写入数据失败", [&] { return ft::LiveFolder(tx, s, pfid); });
  if (!now) throw HttpError(rules.no_parent, "the folder " + pfid + " is gone");
  if (target) {
    const auto still = database::OrFail("写入数据失败", [&] { return ft::GetEntry(tx, s, target->file_id, 1); });
    if (!still || still->p_file_id != pfid) throw HttpError(taken, "entry " + target->file_id + " has moved");
    target = *still;
    f.path = still->path;
  } else {
    // The name still free is checked by the row-writing step, under the same lock.
    models::Files row = NewFile(ft::NewFileId(), pfid, *now, name);
    ft::CopyContentFields(row, f);
    row.content_hash = f.content_hash;
    row.size = f.size;
    row.labels = f.labels;
    f = std::move(row);
  }
  return WriteUploadRows(tx, s, f, target.has_value(), rules, "写入数据失败", taken);
}

// The end of every local upload (PutIntoPlace with the merge). The chunks of `dir` are merged into
// a scratch folder beneath `at.root`, whose removal is committed first; `rows` writes the rows in
// one transaction with the moves (the tree's journal) that put the file in its place, after moving
// aside whatever lies there (the content the entry had, or a file left without a row by a crash),
// and the moves follow the commit. A crash before the commit leaves the state before the upload
// (the next start removes the scratch folder), one after it the state after, which the next start
// finishes. A refusal on the way brings the merged file back into the staging folder, so that the
// completion can be sent again. `rows` returns the place the file takes below `at.folder`
// ("/a/b.txt"), read under the lock of the tree `s`, which is held until the moves are done: a
// folder renamed, moved or deleted at the same moment is either seen by the rows or waits for the
// file to be in place.
Merged MergeIntoPlace(const ft::TreeScope& s, const std::string& dir, std::int64_t size, const std::string& hash,
                      const Place& at, const std::function<std::string(database::Transaction&, const Merged&)>& rows) {
  return PutIntoPlace(
      s, at, [&](const std::string& staged) { return Protocol([&] { return MergeChunks(dir, size, hash, staged); }); },
      rows, [&](const std::string& staged) { UnmergeChunks(dir, staged); });
}

Merged PutIntoPlace(const ft::TreeScope& s, const Place& at, const std::function<Merged(const std::string&)>& prepare,
                    const std::function<std::string(database::Transaction&, const Merged&)>& rows,
                    const std::function<void(const std::string&)>& undo) {
  ft::Staging scratch(at.root, {"upload", "replaced"});
  if (auto err = scratch.Open(database::GetDB())) throw HttpError("创建文件失败", *err);
  const std::string staged = scratch.Entry("upload");
  const Merged merged = prepare(at.root + "/" + staged);
  ft::CrashPoint("upload.merged");
  ft::TreeHold hold(s);
  auto& db = hold.db();
  // Two units, run in this order: the old content goes aside, then the new one takes its place.
  // Each step can run again after a crash: a step never meets the result of the one after it.
  ft::Journal aside(at.root), moves(at.root);
  try {
    // A unit MariaDB ends for a deadlock or a lock wait runs again, on the same hold.
    database::RetryContended([&] {
      aside = ft::Journal(at.root);
      moves = ft::Journal(at.root);
      database::InTransaction(db, kWriteTx, [&](database::Transaction& tx) {
        const auto to = utils::CleanRelative(at.folder + "/" + rows(tx, merged));
        const std::string into = to ? to->substr(0, to->rfind('/') == std::string::npos ? 0 : to->rfind('/')) : "";
        if (!to || to->empty() || FolderBeneath(at.root, *to) || !FolderBeneath(at.root, into.empty() ? "." : into))
          throw HttpError("创建文件失败", "no file can take " + at.folder + " in " + at.root);
        if (moves.Exists(*to)) aside.Rename(*to, scratch.Entry("replaced"));
        moves.Rename(staged, *to);
        scratch.Adopt(tx, moves);
        database::OrFail("写入数据失败", [&] {
          aside.Record(tx);
          moves.Record(tx);
        });
      });
    });
  } catch (...) {
    if (undo) undo(at.root + "/" + staged);
    throw;
  }
  scratch.Committed();
  // The disk steps, then the end of their record in one commit that does not wait for the disk
  // (kJournalEndTx). A step that fails keeps its record and the ones after it for the next start;
  // so does a commit that fails or is lost, and the steps, which may run again, are then run again
  // there.
  utils::Error failed;
  try {
    database::InTransaction(db, kJournalEndTx, [&](database::Transaction& tx) {
      if (!aside.empty()) failed = aside.Finish(tx);
      if (!failed) failed = moves.Finish(tx);
    });
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("删除磁盘操作记录失败: ") + e.what());
  }
  if (failed) throw HttpError("创建文件失败", *failed);
  return merged;
}

// An upload kept beside the tree (albums): merged, its rows written and moved into place as
// above; answers the id the rows chose.
void CompleteBeside(router::Context& c, const UploadTree& t, const UploadRules::Beside& b, const std::string& hash,
                    const std::string& filename, const std::string& pfid, std::int64_t size) {
  const std::string dir = Protocol([&] {
    return StagingDir(TmpPath(), t.staging_owner, pfid, hash, utils::Md5(filename));
  });
  std::string id;
  // The caller's rows are charged to the drive's quota in the same step (under the drive's lock).
  MergeIntoPlace(t.s, dir, size, "", PlaceOf(b.root, b.root, b.root + "/" + b.folder),
                 [&](database::Transaction& tx, const Merged& merged) {
                   database::OrFail("写入数据失败", [&] { ft::LockTree(tx, t.s); });
                   std::string name = b.rows(tx, merged, id);
                   database::OrFail("写入数据失败", [&] { ft::RequireRoom(tx, t.s, merged.size); });
                   return "/" + name;
                 });
  RetireStaging(dir);
  c.JSON(200, {{"status", 1}, {"fileid", id}});
}

}  // namespace

void CompleteUploadInto(router::Context& c, const UploadTree& t, const json& m, const std::string& hash,
                        const std::string& filename, const std::string& filesize, const std::string& pfid,
                        const UploadRules& rules) {
  const auto& s = t.s;
  const std::int64_t size = ParseSize(filesize);
  if (size < 0) throw HttpError("参数错误");
  if (rules.beside) return CompleteBeside(c, t, *rules.beside, hash, filename, pfid, size);
  const auto parent = ParentOrFail(s, pfid, 200, rules.no_parent);
  std::optional<models::Files> target;
  if (rules.overwrite) {
    bool answered = false;
    target = OverwriteTarget(c, s, pfid, filename, hash, size, &answered);
    if (answered) return;
  }
  using files::stores::drivecommon::StoreKind;
  const StoreKind kind = s.kind;
  if (kind != StoreKind::Local && !files::stores::drivecommon::ObjectStore(kind)) throw HttpError(rules.no_kind);
  // The size the row will carry is checked again here, whatever the start announced: on local
  // disk it is the assembled file's own (the merge refuses any other). A browser's Upyun upload
  // is stored already: its room is decided with its row, whose refusal removes the object.
  if (kind != StoreKind::Upyun && t.free && t.free() < size - (target ? target->size : 0))
    throw HttpError(utils::Refusal::kNoRoom, "存储空间容量不足");
  ft::Gate("unit");

  // The entry (an overwrite keeps its id and place and takes the new content) and the rows that
  // go with it, written by the step every road ends in.
  models::Files f;
  json extra = json::object();
  auto entry_for = [&](const std::string& id) {
    if (target) {
      models::Files e = *target;
      e.updatetime = std::time(nullptr);
      return e;
    }
    return NewFile(id, pfid, parent, filename);
  };

  if (kind == StoreKind::Local) {
    const std::string dir = Protocol([&] {
      return StagingDir(TmpPath(), t.staging_owner, pfid, hash, utils::Md5(filename));
    });
    ft::CheckPathLength(s, ChildPath(parent, filename));
    MergeIntoPlace(s, dir, size, hash, TreePlace(t), [&](database::Transaction& tx, const Merged& merged) {
      f = entry_for(std::string());
      f.content_hash = merged.sha1;
      f.size = merged.size;
      extra = LocalRows(tx, s, f, target, pfid, filename, rules, "创建文件失败");
      return f.path;
    });
    RetireStaging(dir);
    if (rules.thumbnail && ThumbedImage(f)) rules.thumbnail(s.ContentPath(f.path), f.content_hash, f.file_id);
  } else {
    bool has = true;
    const std::string fileid = RequiredText(m, "fileid", &has);
    if (!has) throw HttpError("参数错误");
    std::vector<CompletedPart> parts;
    std::unique_ptr<MultipartStore> store;
    if (kind != StoreKind::Upyun) {
      auto uploadid = m.find("uploadid");
      auto list = m.find("partlist");
      if (uploadid == m.end() || uploadid->is_null() || list == m.end() || !list->is_array() ||
          list->size() > static_cast<size_t>(kMaxParts))
        throw HttpError("参数错误");
      for (const auto& p : *list) {
        CompletedPart part;
        if (!p.is_object() || !p.contains("etag") || !p["etag"].is_string() || !p.contains("part_number") ||
            !PartNumber(p["part_number"], part.part_number))
          throw HttpError("参数错误");
        part.etag = p["etag"].get<std::string>();
        parts.push_back(std::move(part));
      }
      store = Protocol([&] { return OpenMultipartStore(t.store); });
    }
    auto st = UploadState::Load(fileid);
    const bool shape = st && (kind == StoreKind::Upyun ? st->Direct() : st->Multipart());
    if (!shape || ReplyKind(files::stores::drivecommon::ParseStoreKind(st->kind)) != ReplyKind(kind) ||
        !st->BelongsTo(t.userid, t.driveid, t.libid) || (rules.same_parent && st->pfileid != pfid))
      throw HttpError("获取缓存数据失败");
    // The multipart kinds join the parts; a browser's Upyun upload is stored already.
    const std::string key = store ? st->mult->key : drive::s3::PercentDecode(st->savepath);
    if (store) Protocol([&] { CompleteMultipart(*store, *st->mult, parts); });
    // The row carries what the store holds, whatever the start declared: an object larger than
    // the declaration (parts sent to the presigned addresses, the file a browser sends to Upyun
    // are not bounded) is removed.
    std::optional<std::int64_t> held;
    try {
      held = store ? store->StoredSize(key) : StoredSize(t.store, key);
    } catch (const std::exception& e) {
      throw HttpError("保存数据失败", e.what());
    }
    if (!held) throw HttpError("保存数据失败", key + ": not in the store");
    if (*held > size) {
      // A key of its own goes; a tree's path key may be an entry's content already.
      if (!s.keyed_by_path) ft::DeleteStoredObjects(t.store, {key});
      UploadState::Take(fileid);
      throw HttpError("保存数据失败", key + ": " + std::to_string(*held) + " bytes stored, " + std::to_string(size) +
                                        " declared");
    }
    const std::int64_t stored = *held;
    // Only the request that takes the state writes the row.
    if (!UploadState::Take(fileid)) throw HttpError("获取缓存数据失败");
    // An overwrite points the entry at the new object; the old one stays in the store.
    f = entry_for(fileid);
    f.content_hash = hash;
    f.size = stored;
    f.object = key;
    try {
      extra = RecordUpload(s, f, target.has_value(), rules);
    } catch (const HttpError& e) {
      // A new object the quota has no room for goes; else the completion can be sent again.
      if (e.kind == utils::Refusal::kNoRoom && !s.keyed_by_path) {
        ft::DeleteStoredObjects(t.store, {f.object});
      } else {
        st->Save(fileid);
      }
      throw;
    } catch (...) {
      st->Save(fileid);
      throw;
    }
  }
  json reply = {{"status", 1}, {"fileid", f.file_id}};
  reply.update(extra);
  c.JSON(200, reply);
  NotifyUploaded(s, f, rules, filesize);
}

json WriteUploadRows(database::Transaction& tx, const ft::TreeScope& s, const models::Files& f, bool replaces,
                     const UploadRules& rules, const char* refusal, const char* taken) {
  // Under the tree's lock: the name is still free (or the entry replaced still there) and the
  // quota takes the growth, in the step that writes the row.
  database::OrFail(refusal, [&] {
    ft::LockTree(tx, s);
    if (replaces) {
      const auto before = tx.QueryOne(std::string("select size from ") + s.TableName() + " where id=?", f.id);
      if (!before) throw HttpError(refusal, "entry " + f.file_id + " is gone");
      tx.Exec(std::string("update ") + s.TableName() +
                  " set updatetime=?,content_hash=?,size=?,labels=?,object=? where id=?",
              f.updatetime, f.content_hash, f.size, f.labels, f.object, f.id);
      ft::RequireRoom(tx, s, f.size - before->Int("size"));
    } else {
      if (ft::NameTaken(tx, s, f.p_file_id, f.name))
        throw HttpError(taken, "the name " + f.name + " was taken meanwhile");
      ft::InsertEntry(tx, s, f);
    }
  });
  return rules.with_entry ? rules.with_entry(tx, f) : json::object();
}

json RecordUpload(const ft::TreeScope& s, const models::Files& f, bool replaces, const UploadRules& rules,
                  const char* refusal) {
  json extra;
  const database::TxMessages m{.begin = refusal, .commit = refusal, .rollback = refusal};
  database::InTransaction(database::GetDB(), m, [&](database::Transaction& tx) {
    extra = WriteUploadRows(tx, s, f, replaces, rules, refusal);
  });
  return extra;
}

void NotifyUploaded(const ft::TreeScope& s, const models::Files& f, const UploadRules& rules,
                    const std::optional<std::string>& size_text) {
  if (!rules.notify) return;
  auto entry = ft::SyncEntry(f, f.path);
  entry.size_text = size_text;
  ft::SendNotices(s, {{hub::kFileSyncDownload, entry}});
}

}  // namespace dravo::files::upload
