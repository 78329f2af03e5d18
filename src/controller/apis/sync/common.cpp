// The request record of the sync routes, their right, and the folder, trash and chunk steps that
// the personal and the library routes share.
#include "controller/apis/sync/sync.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>

#include "controller/apis/sync/internal.h"
#include "controller/user/rules.h"
#include "database/database.h"
#include "database/unit.h"
#include "drive/onedrive/client.h"
#include "drive/request/context.h"
#include "files/tree/hold.h"
#include "files/tree/journal.h"
#include "files/tree/onedrive.h"
#include "files/tree/units.h"
#include "files/upload/chunks.h"
#include "files/upload/common.h"
#include "files/upload/protocol.h"
#include "files/upload/tree.h"
#include "log/logger.h"
#include "router/context.h"
#include "utils/error.h"
#include "utils/paths.h"
#include "utils/utils.h"

namespace dravo::controller::apis::sync {

namespace ft = files::tree;
using nlohmann::json;
using utils::HttpError;

namespace {

// A text, or null for the empty one; false for any other type.
bool TextField(const json& m, const char* key, std::string& out) {
  auto it = m.find(key);
  if (it == m.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A whole number, or null for 0; false for any other type (a number sent as text, a fraction).
bool IntField(const json& m, const char* key, int64_t& out) {
  auto it = m.find(key);
  if (it == m.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return true;
  }
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(v);
    return true;
  }
  // The JSON parser stores 3.0 and 1e3 as floats, so they end here although their value is whole.
  return false;
}

// Checks types only: an object without "etag" or "part_number" passes, and a fractional part
// number does too. The list is copied as a whole after its last element has passed, so a refused
// list leaves `out` untouched. An empty array is kept as an array and so stays distinct from null.
bool PartListField(const json& m, json& out) {
  auto it = m.find("partlist");
  if (it == m.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& p : *it) {
    if (!p.is_object()) return false;
    auto etag = p.find("etag");
    auto number = p.find("part_number");
    if (etag != p.end() && !etag->is_null() && !etag->is_string()) return false;
    if (number != p.end() && !number->is_null() && !number->is_number()) return false;
  }
  out = *it;
  return true;
}

using files::upload::Protocol;

}  // namespace

CommonSyncReq BindSyncReq(router::Context& c, const char* refusal) {
  const json m = BindObject(c, refusal);
  CommonSyncReq r;
  // The chain stops at the first field that does not bind. The half-filled record never leaves
  // this function, because the throw below discards it.
  const bool ok = TextField(m, "filehash", r.filehash) && IntField(m, "filesize", r.filesize) &&
                  TextField(m, "folderid", r.folderid) && TextField(m, "folderpath", r.folderpath) &&
                  IntField(m, "driveid", r.driveid) && IntField(m, "libid", r.libid) &&
                  TextField(m, "truepath", r.truepath) && TextField(m, "filetype", r.filetype) &&
                  TextField(m, "filename", r.filename) && TextField(m, "pfileid", r.pfileid) &&
                  TextField(m, "extension", r.extension) && TextField(m, "fileid", r.fileid) &&
                  TextField(m, "uploadid", r.uploadid) && PartListField(m, r.partlist);
  if (!ok) throw HttpError(400, -1, refusal, "sync request of another shape");
  return r;
}

void RequireSyncRight(int64_t uid) {
  if (!user::CheckAuth(uid, "canfilesync")) throw HttpError("您没有文件同步权限");
}

// The backslash counts as well, since Windows reads it as a path separator.
bool HasSeparator(const std::string& text) { return text.find_first_of("/\\") != std::string::npos; }

void MakeFolder(router::Context& c, const ft::TreeScope& s, int64_t ployid, const ft::SyncPlace& place,
                int taken_status) {
  files::stores::drivecommon::DriveInfo store;
  // Only the policy id is filled in, the other fields keep their defaults. The library route
  // passes 0 here, as it serves local disk only.
  store.ployid = ployid;
  ft::NewFolderOptions o;
  o.notify = false;
  const ft::NewFolder made = ft::CreateFolder(s, store, place.parent.id, place.name, o);
  // A taken name comes back as a flag and not as an exception, so each caller picks its status: 1
  // for personal drives, -1 for libraries.
  if (made.existed) return c.JSON(200, {{"status", taken_status}, {"msg", "文件夹已存在"}});
  const models::Files& f = made.row;
  c.JSON(200, {{"status", 1},
               {"msg", "添加成功"},
               {"fileid", f.file_id},
               {"data", {{"fileid", f.file_id}, {"pfileid", f.p_file_id}, {"type", "folder"}, {"name", f.name}}}});
}

void TrashByPath(const ft::TreeScope& s, int64_t ployid, const std::string& folderid, const std::string& truepath,
                 bool refuse_special) {
  auto& db = database::GetDB();
  // The two texts are joined as they are. No separator is put between them, so `truepath` must
  // bring the one that the root path does not end with.
  const std::string path = ft::SyncRootPath(db, s, folderid) + truepath;
  auto found = database::OrFail("信息错误", [&] { return ft::FindByPath(db, s, path); });
  if (!found) throw HttpError("信息错误");
  if (refuse_special && found->special > 0) throw HttpError("包含特殊文件(夹)，不可删除");
  std::unique_ptr<drive::onedrive::Client> onedrive;
  // The client is made before the tree is held and the transaction begins, so a failure here
  // leaves no row changed.
  if (s.OneDrive()) onedrive = ft::OneDriveClient(ployid);
  ft::Journal disk(s.root);
  std::vector<ft::OneDriveMove> moves;
  const std::time_t now = std::time(nullptr);
  // The disk rename follows the commit while the tree is still held.
  ft::TreeHold hold(s);
  database::InTransaction(hold.db(), {"建立事务失败"}, [&](database::Transaction& tx) {
    // Read again inside the unit, under the tree's lock: a deletion of the same path at the same
    // moment finds it gone.
    auto e = database::OrFail("信息错误", [&] {
      ft::LockTree(tx, s);
      // Looks the entry up by the id found above, not by its path, and everything below works on
      // this second reading.
      return ft::GetEntry(tx, s, found->file_id, 1);
    });
    if (!e) throw HttpError("信息错误");
    const std::string name = ft::Trash(tx, s, *e, now, disk);
    // Moves are only collected inside the transaction. They start after the commit, so a rollback
    // leaves nothing moved in OneDrive.
    if (onedrive)
      moves.push_back(
          {e->object, s.ContentPath("/trash"), name, e->id, s.table == ft::Table::LibFiles ? s.owner : 0, false});
    // Comes after Trash, which is handed the same journal, and inside the transaction: a failure
    // to record throws and takes the row changes back with it.
    database::OrFail("更新数据库失败", [&] { disk.Record(tx); });
  });
  // The rows are committed by now. An error from the disk step throws here, before any OneDrive
  // move is started.
  if (auto err = disk.Finish(hold.db())) throw HttpError("删除文件失败", *err);
  if (onedrive) ft::StartOneDriveMoves(*onedrive, std::move(moves));
}

void SaveFormChunk(router::Context& c, const files::upload::UploadTree& t, const files::upload::FormChunk& form,
                   const std::string& chunkname, const std::string& pfid, const std::string& hash,
                   const std::string& filename) {
  // The file name enters the staging place only as its MD5, so its length and characters do not
  // matter there, and chunks sent under another name go to another place.
  const std::string namehash = utils::Md5(filename);
  if (!files::upload::ValidChunkName(chunkname) || !files::upload::ValidStagingParts(pfid, hash, namehash)) throw HttpError("参数错误");
  auto [dir, room] = files::upload::StagingOf(t, pfid, hash, namehash, 200);
  // An overwrite frees the old content's room when it completes.
  if (t.free) {
    auto same = database::OrFail("获取数据失败", [&] { return ft::FindNamed(database::GetDB(), t.s, pfid, filename, "file"); });
    // With room for 10 MB and an old file of 4 MB under the same name, the staging folder may hold
    // 14 MB. Only an entry of type "file" counts, so a folder of that name adds nothing.
    if (same) room += same->size;
  }
  files::upload::SaveFormChunkIn(c, {dir, room}, form, chunkname);
}

}  // namespace dravo::controller::apis::sync
