// Hosted uploads: the start (instant upload, or the upload core's hand-off by storage kind into
// the configuration's month folder under a stored name of its own), the chunks of local uploads
// and the completion, which writes the file row and the hosted row together.
#include "controller/apis/tuchuang/routes/tuchuang.h"

#include <unistd.h>

#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "controller/apis/delivery/delivery.h"
#include "controller/apis/tuchuang/hosting.h"
#include "controller/apis/tuchuang/routes/common.h"
#include "database/unit.h"
#include "drive/onedrive/client.h"
#include "drive/request/context.h"
#include "files/access/drive.h"
#include "files/stores/drivecommon/kind.h"
#include "files/tree/content.h"
#include "files/tree/onedrive.h"
#include "files/upload/chunks.h"
#include "files/upload/common.h"
#include "files/upload/protocol.h"
#include "files/upload/start.h"
#include "files/upload/tree.h"
#include "log/logger.h"
#include "router/context.h"
#include "router/request.h"
#include "settings/config.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::controller::apis::tuchuang {

namespace ft = files::tree;
using database::DatabaseError;
using files::stores::drivecommon::StoreKind;
using nlohmann::json;
using utils::HttpError;

namespace {

constexpr int kRaw = 203;  // the raw chunk route answers its failures with 203

using files::upload::Protocol;

// A function rather than a constant, so the setting is read at each use. Its address is also what
// the start hands to the upload core.
std::string TmpPath() { return settings::GetConfig().tmppath; }

// Looks the configuration up by user and id together, so another user's id is answered like one
// that does not exist.
models::Tuchuang TuchuangOrFail(int64_t uid, int64_t tcid) {
  auto tc = database::OrFail("图床错误", [&] { return FindTuchuang(database::GetDB(), uid, tcid); });
  if (!tc) throw HttpError("图床错误");
  return *tc;
}

// `http` is the status a missing drive is answered with; the raw chunk route passes kRaw to keep
// to its own convention.
models::Drive DriveOf(int64_t uid, const models::Tuchuang& tc, int http = 200) {
  return files::access::DriveOrFail(uid, tc.driveid, "获取存储空间失败", http);
}

bool HasSeparator(const std::string& s) { return s.find('/') != std::string::npos || s.find('\\') != std::string::npos; }

// The stored name: day, hour, minute and second (two digits each), "_", ten random letters or
// digits, "_", the name.
std::string StoredName(const std::string& name, std::time_t now) {
  // On the 5th at 14:03:09, "cat.png" becomes "05140309_", ten random characters and "_cat.png".
  // Year and month are absent because the month folder carries them. The stamp needs nine bytes
  // with its terminator, so the buffer is large enough.
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%d%H%M%S", &tm);
  return std::string(stamp) + "_" + utils::GetRandomString(10) + "_" + name;
}

// The name of "truepath": its trailing "/" removed, the part after its last "/".
std::string NameOf(std::string truepath) {
  while (!truepath.empty() && truepath.back() == '/') truepath.pop_back();
  // "/a/b/" has become "/a/b" here and gives "b"; a path without "/" is returned whole.
  auto slash = truepath.rfind('/');
  return slash == std::string::npos ? truepath : truepath.substr(slash + 1);
}

// The file row and its hosted row, in one transaction: the row-writing step of the upload roads.
// Returns the serial.
std::string WriteRows(const ft::TreeScope& s, int64_t uid, const models::Tuchuang& tc, const models::Files& f,
                      std::time_t now) {
  // Filled by the hook below, which captures it by reference and runs while RecordUpload is
  // writing the entry. It can be read only after that call.
  std::string sn;
  files::upload::UploadRules rules;
  rules.notify = false;
  // Throwing from this hook makes the upload fail inside the entry's transaction, so an entry is
  // not kept without its hosted row. The returned object is empty because InstantUpload builds its
  // own reply.
  rules.with_entry = [&](database::Transaction& tx, const models::Files& e) {
    sn = database::OrFail("添加图床失败", [&] { return InsertHostedFile(tx, uid, tc.id, e.file_id, e.name, now); });
    return json::object();
  };
  files::upload::RecordUpload(s, f, false, rules);
  return sn;
}

// Instant upload: the drive holds this content already (a hash over the whole file, the same
// size); the new entry takes it over.
void InstantUpload(router::Context& c, const files::upload::UploadTree& t, const models::Tuchuang& tc, const models::Files& src,
                   const std::string& stored, const ft::Target& month, std::time_t now) {
  const auto& s = t.s;
  const std::string id = ft::NewFileId();
  // The new entry has its own id, name and parent; what describes the content is copied from the
  // source row.
  models::Files f = files::upload::NewFile(id, month.id, month, stored);
  ft::CopyContentFields(f, src);
  std::function<void()> undo;
  if (s.Local()) {
    const std::string dst = s.ContentPath(f.path);
    // The copy refuses an existing target. Since `undo` is assigned only after success, a refused
    // copy cannot lead to the deletion of a file that this call did not make.
    if (!files::upload::CopyFileNoReplace(s.ContentPath(src.path), dst)) throw HttpError("秒传文件失败");
    undo = [dst] { ::unlink(dst.c_str()); };
  } else if (s.OneDrive()) {
    f.object = s.ContentPath(f.path);
    auto client = ft::OneDriveClient(t.store.ployid);
    try {
      // The row names the copy only once Graph has made it.
      const std::string monitor = client->CopyItem(drive::request::Context(), src.object, s.ContentPath(month.path), stored);
      // Graph copies asynchronously and hands back a monitor to poll. The request waits up to two
      // minutes for it; an empty monitor means there is nothing to wait for.
      if (!monitor.empty()) client->WaitCopy(drive::request::Context(), monitor, std::chrono::minutes(2));
    } catch (const std::exception& e) {
      throw HttpError("秒传文件失败", e.what());
    }
    // std::function needs a copyable callable, and a captured unique_ptr would make the lambda
    // move-only, hence the conversion to shared_ptr. The client has to live as long as `undo`.
    undo = [client = std::shared_ptr<drive::onedrive::Client>(std::move(client)), object = f.object] {
      client->BatchDelete(drive::request::Context(), {object});
    };
  } else {
    // Both rows name one stored object.
    f.object = src.object;
  }
  std::string sn;
  try {
    // The content is in place before the rows are written, so a failure here would leave a copy
    // that no row names.
    sn = WriteRows(s, t.s.uid, tc, f, now);
  } catch (...) {
    // `undo` is empty for the kinds where both rows share one object. Nothing may be deleted then,
    // because the source entry still uses it. The original exception is passed on afterwards.
    if (undo) undo();
    throw;
  }
  c.JSON(200, {{"status", 1},
               {"msg", "秒传成功"},
               {"fileid", id},
               {"drivetype", files::upload::ReplyKind(s.kind)},
               {"tcsn", sn},
               {"filename", stored}});
}

}  // namespace

void CreateTuchuangFile(router::Context& c) {
  const int64_t uid = router::UserID(c);
  RequireTuchuangRight(uid);
  const auto req = BindTc(c, "数据提交错误");
  if (req.tcid < 1 || req.truepath.empty() || req.folderid.empty()) throw HttpError("参数错误");
  const std::string name = NameOf(req.truepath);
  // NameOf has already cut the path at its last "/", so what this can still catch is a backslash.
  if (HasSeparator(name)) throw HttpError("不能包含特殊字符");
  if (name == "trash") throw HttpError("名称不能为trash");
  // One time serves the stored name, the month folder and the rows. Reading the clock again could
  // put a name stamped at the end of one month into the next month's folder.
  const std::time_t now = std::time(nullptr);
  const std::string stored = StoredName(name, now);
  // The stored name is checked, not the user's, because it is 20 characters longer and is the one
  // that gets written.
  ft::CheckEntryName(stored);
  const auto tc = TuchuangOrFail(uid, req.tcid);
  const auto month = createTuchuangFolder(uid, tc, now);
  if (!month) throw HttpError("创建文件夹失败");
  const auto drive = DriveOf(uid, tc);
  const files::upload::UploadTree t = files::upload::PersonalUploadTree(uid, drive);
  const auto& s = t.s;
  // Has to come before the space check: a negative size is smaller than any free space and would
  // pass it.
  if (req.filesize < 0) throw HttpError("参数错误");
  if (t.free() < req.filesize) throw HttpError(utils::Refusal::kNoRoom, "存储空间容量不足");
  if (!files::upload::UploadableKind(s.kind)) throw HttpError("其他类型暂不支持");
  std::unique_ptr<drive::onedrive::Client> onedrive;
  if (s.OneDrive()) onedrive = ft::OneDriveClient(drive.ployid);
  if (req.filehash.empty() || HasSeparator(req.filehash)) throw HttpError("参数错误");

  std::optional<models::Files> src;
  // Equal hashes stand for equal content only when the hash covers the whole file. For other sizes
  // the look-up is skipped and the file is uploaded normally.
  if (files::upload::HashCoversWholeFile(req.filesize)) {
    try {
      src = ft::FindContent(database::GetDB(), s, req.filehash, req.filesize);
    } catch (const DatabaseError& e) {
      // A failed look-up costs only the shortcut: `src` stays empty and the normal upload goes on.
      DLOG_ERROR(std::string("hosting instant upload lookup: ") + e.what());
    }
  }
  if (src) return InstantUpload(c, t, tc, *src, stored, *month, now);

  files::upload::StartTarget st;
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
  files::upload::StartSite site;
  site.tmp_root = &TmpPath;
  if (onedrive) {
    // The client is captured by reference, so the callback may be used only while this handler
    // runs, as it is in StartHandOff below. "fail" makes Graph refuse a name that is already taken
    // instead of replacing that file.
    site.onedrive = [&onedrive](const std::string& path) {
      return onedrive->CreateUploadSession(drive::request::Context(), path,
                                           {drive::onedrive::WithConflictBehavior("fail")});
    };
    site.onedrive_path = s.ContentPath(month->path + "/" + stored);
    site.base_url = router::SiteBase(c);
  }
  json reply = Protocol([&] { return files::upload::StartHandOff(st, site, now); });
  // The client needs both values for the later requests: the chunk and completion routes take the
  // month folder's id and the stored name, not the configuration's folder and the original name.
  reply["pfileid"] = month->id;
  reply["filename"] = stored;
  c.JSON(200, reply);
}

void UploadTuchuangFileChunk(router::Context& c) {
  const int64_t uid = router::UserID(c);
  RequireTuchuangRight(uid);
  // The configuration's id is itself a form field, so the form has to be read before the
  // configuration can be looked up. The user's right is checked ahead of both.
  files::upload::FormChunk form(c, TmpPath());
  const auto tc = TuchuangOrFail(uid, router::ParseId(form.fields["tcid"]));
  const std::string hash = form.fields["filehash"], filename = form.fields["filename"], pfid = form.fields["pfileid"];
  // The staging place is chosen by folder id, content hash and this name hash. Chunks of one
  // upload come together only if each request repeats the same three values.
  const std::string namehash = utils::Md5(filename);
  // These values come from the client and go into the staging location, so they are checked before
  // StagingOf receives them.
  if (hash.empty() || pfid.empty() || !files::upload::ValidChunkName(form.name) || !ft::AcceptableName(filename) ||
      !files::upload::ValidStagingParts(pfid, hash, namehash))
    throw HttpError("参数错误");
  files::upload::SaveFormChunkIn(c, files::upload::StagingOf(files::upload::PersonalUploadTree(uid, DriveOf(uid, tc)), pfid, hash, namehash, 200),
                      form, form.name);
}

void PutTuchuangFileChunk(router::Context& c) {
  const int64_t uid = router::UserID(c);
  RequireTuchuangRight(uid);
  const std::string hash = c.Query("hash"), filename = c.Query("filename"), pfid = c.Query("p_file_id"),
                    savename = c.Query("savename"), tcid = c.Query("tcid");
  if (hash.empty() || filename.empty() || pfid.empty() || savename.empty() || tcid.empty())
    throw HttpError(kRaw, -1, "参数错误");
  // The client may send the name hash itself; otherwise it is computed as in the form route.
  // Either way it passes the same check below before it is used.
  std::string namehash = c.Query("md5name");
  if (namehash.empty()) namehash = utils::Md5(filename);
  if (!files::upload::ValidChunkName(savename) || !ft::AcceptableName(filename) || !files::upload::ValidStagingParts(pfid, hash, namehash))
    throw HttpError(kRaw, -1, "参数错误");
  const auto tc = TuchuangOrFail(uid, router::ParseId(tcid));
  // kRaw is given both to the drive look-up and to the staging place, so failures there follow
  // this route's status.
  files::upload::SaveRawChunkIn(c, files::upload::StagingOf(files::upload::PersonalUploadTree(uid, DriveOf(uid, tc, kRaw)), pfid, hash, namehash, kRaw),
                     savename, "len");
}

void ComplateTuchuangFileUpload(router::Context& c) {
  const int64_t uid = router::UserID(c);
  RequireTuchuangRight(uid);
  const auto req = BindTc(c, "参数错误");
  const std::string &hash = req.filehash, &filename = req.filename, &pfid = req.pfileid;
  // The request carries no name hash, so a constant fills that argument and the check is about the
  // folder id and the content hash.
  if (hash.empty() || filename.empty() || pfid.empty() || req.filesize <= 0 || req.tcid < 1 ||
      !ft::AcceptableName(filename) || !files::upload::ValidStagingParts(pfid, hash, "x"))
    throw HttpError("参数错误");
  ft::CheckEntryName(filename);
  const auto tc = TuchuangOrFail(uid, req.tcid);
  const files::upload::UploadTree t = files::upload::PersonalUploadTree(uid, DriveOf(uid, tc));
  // A name taken by other content is overwritten in place; the entry and its hosted row are
  // written together. No notice: hosted files are not synced.
  files::upload::UploadRules rules;
  rules.overwrite = true;
  rules.notify = false;
  rules.no_parent = "参数错误";
  rules.no_kind = "策略类型暂不支持";
  rules.same_parent = true;
  rules.thumbnail = delivery::StartLocalFileThumb;
  // Writes the hosted row in the entry's own transaction and hands back the serial and the stored
  // name, the same two fields an instant upload reports. It captures locals by reference, so it
  // must not outlive the call to CompleteUploadInto.
  rules.with_entry = [&](database::Transaction& tx, const models::Files& f) {
    const std::string sn = database::OrFail(
        "添加图床失败", [&] { return InsertHostedFile(tx, uid, tc.id, f.file_id, f.name, std::time(nullptr)); });
    return json{{"tcsn", sn}, {"filename", filename}};
  };
  json m = {{"fileid", req.fileid}};
  // The optional parts are added only when the client sent them, so the upload core sees a missing
  // key rather than an empty value.
  if (!req.uploadid.empty()) m["uploadid"] = req.uploadid;
  if (!req.partlist.is_null()) m["partlist"] = req.partlist;
  files::upload::CompleteUploadInto(c, t, m, hash, filename, std::to_string(req.filesize), pfid, rules);
}

}  // namespace dravo::controller::apis::tuchuang
