// Saving entries that other users shared with the caller (shares addressed to users or groups)
// into a folder of one of the caller's drives, on the same storage policy only.
//
// The whole save is one unit of work: the rows of the saved entries and of everything below saved
// folders are written in one transaction, and their content is made reachable inside it (on local
// disk files are copied into a staging folder and moved into the tree after the commit by the
// unit's journal; Graph copies on OneDrive; on the object stores a copy names the source's
// object). Any failure rolls the rows back, removes what was copied and answers the failure; a
// crash leaves no copied file without its row. Notices go out only after the commit.
#include "controller/apis/files.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "controller/apis/delivery/access.h"
#include "database/database.h"
#include "database/unit.h"
#include "drive/onedrive/client.h"
#include "files/stores/drivecommon/kind.h"
#include "files/tree/content.h"
#include "files/tree/hold.h"
#include "files/tree/onedrive.h"
#include "files/tree/tree.h"
#include "files/upload/chunks.h"
#include "log/logger.h"
#include "models/helpers.h"
#include "router/context.h"
#include "utils/paths.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::controller::apis {

namespace ft = files::tree;
using database::DatabaseError;
using database::Value;
using nlohmann::json;
using utils::HttpError;

namespace {

struct SaveRequest {
  std::vector<std::string> file_ids;
  std::string driveid, p_file_id, to_file_id, shareid;
};

// Absent, null, or its type's zero value ("", 0, false, [] and {}).
bool EmptyValue(const json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || it->is_null()) return true;
  if (it->is_string()) return it->get_ref<const std::string&>().empty();
  if (it->is_boolean()) return !it->get<bool>();
  if (it->is_number()) return it->get<double>() == 0;
  return it->empty();
}

SaveRequest Parse(router::Context& c) {
  const json body = BindObject(c);
  SaveRequest r;
  auto ids = TextList(body, "file_ids");
  r.driveid = Text(body, "driveid");
  r.p_file_id = Text(body, "p_file_id");
  if (!ids || r.driveid.empty() || r.p_file_id.empty()) throw HttpError("参数错误");
  r.file_ids = std::move(*ids);
  if (EmptyValue(body, "to_file_id")) throw HttpError("请选择转存文件夹");
  auto share = body.find("shareid");
  if (!body["to_file_id"].is_string() || share == body.end() || !share->is_string()) throw HttpError("参数错误");
  r.to_file_id = body["to_file_id"].get<std::string>();
  r.shareid = share->get<std::string>();
  return r;
}

// A share row with the storage policy of the sharer's drive.
struct SourceShare {
  models::Share share;
  int64_t ployid = 0;
};

// Internal shares addressed to the caller among the rows `where` selects (its values `params`);
// the sharer is never the caller.
std::vector<SourceShare> AddressedShares(const std::string& where, std::vector<Value> params, int64_t uid,
                                         const std::vector<std::string>& groups) {
  params.emplace_back(uid);
  const std::string sql =
      "select s.id,s.uid,s.libid,s.drive_id,s.share_id,s.file_id,s.endtime,s.groupid,s.userid,s.usegroup,"
      "s.useuser,d.ployid from dravo_share s join dravo_drive d on d.id=s.drive_id where " +
      where + " and s.uid<>? and (s.usegroup=1 or s.useuser=1) order by s.id";
  std::vector<SourceShare> out;
  for (const auto& row : database::GetDB().QueryValues(sql, params)) {
    SourceShare s;
    FromRow(row, s.share);
    s.ployid = row.Int("ployid");
    // Only the half whose flag is on counts: a stale group list left behind when the sharer
    // switched groups off admits nobody (the same test as the list of shares to me).
    if (delivery::AddressedTo(s.share, uid, groups)) out.push_back(std::move(s));
  }
  return out;
}

// The sharer's tree that holds `e`.
ft::TreeScope SourceScope(const models::Files& e) {
  ft::TreeScope s;
  s.owner = e.drive_id;
  s.uid = e.uid;
  return s;
}

// Shared-entry mode: the entries behind the caller's shares among `ids`.
std::vector<models::Files> SharedEntries(const SaveRequest& r, int64_t uid, const std::vector<std::string>& groups,
                                         int64_t ployid) {
  std::vector<SourceShare> shares;
  database::OrFail("获取分享文件失败", [&] {
    std::vector<Value> params;
    for (const auto& id : r.file_ids) params.emplace_back(id);
    shares = AddressedShares("s.file_id in (" + database::Placeholders(r.file_ids.size()) + ")", params, uid, groups);
  });
  if (shares.empty()) throw HttpError("获取分享文件失败");
  const std::time_t now = std::time(nullptr);
  for (const auto& s : shares) {
    if (models::ShareEnded(s.share, now)) throw HttpError("有分享文件已过期，请刷新页面重试");
    if (s.ployid != ployid) throw HttpError("有其他存储策略的文件，暂不支持跨策略转存");
  }
  // A share is of its sharer's entry in the sharer's drive: the live rows of each sharer's drive.
  std::map<std::pair<int64_t, int64_t>, std::vector<std::string>> by_tree;
  for (const auto& s : shares) by_tree[{s.share.uid, s.share.drive_id}].push_back(s.share.file_id);
  std::vector<models::Files> out;
  database::OrFail("文件错误1", [&] {
    for (const auto& [tree, ids] : by_tree) {
      ft::TreeScope scope;
      scope.uid = tree.first;
      scope.owner = tree.second;
      for (auto& f : ft::GetEntries(database::GetDB(), scope, ids, "status=1")) out.push_back(std::move(f));
    }
  });
  std::sort(out.begin(), out.end(), [](const models::Files& a, const models::Files& b) { return a.id < b.id; });
  if (out.empty()) throw HttpError("文件错误1");
  return out;
}

// Shared-folder mode: entries of `p_file_id` inside the folder of share `shareid`.
std::vector<models::Files> FolderEntries(const SaveRequest& r, int64_t uid, const std::vector<std::string>& groups,
                                         int64_t ployid) {
  std::vector<SourceShare> shares;
  database::OrFail("获取分享文件失败1", [&] {
    shares = AddressedShares(
        "s.share_id=? and exists (select 1 from dravo_files f where f.file_id=s.file_id and f.uid=s.uid and "
        "f.drive_id=s.drive_id)",
        {Value{r.shareid}}, uid, groups);
  });
  if (shares.empty()) throw HttpError("获取分享文件失败1");
  const SourceShare& s = shares.front();
  if (models::ShareEnded(s.share, std::time(nullptr))) throw HttpError("分享已过期");
  if (s.ployid != ployid) throw HttpError("暂不支持跨策略转存");
  if (!ft::Contains(database::GetDB(), ft::Table::Files, r.p_file_id, s.share.file_id))
    throw HttpError("获取分享文件失败2");
  std::vector<models::Files> out;
  database::OrFail("文件错误2", [&] {
    ft::TreeScope scope;
    scope.uid = s.share.uid;
    scope.owner = s.share.drive_id;
    out = ft::GetEntries(database::GetDB(), scope, r.file_ids, "status=1 and p_file_id=?", {Value{r.p_file_id}});
    std::sort(out.begin(), out.end(), [](const models::Files& a, const models::Files& b) { return a.id < b.id; });
  });
  if (out.empty()) throw HttpError("文件错误2");
  return out;
}

// The bytes of every file below `folder`, at any depth.
int64_t getfoldersize(database::Executor& db, const models::Files& folder) {
  int64_t total = 0;
  ft::WalkSubtree(db, SourceScope(folder), folder.file_id, [&](const models::Files& c) {
    if (c.type == "file") total += c.size;
  });
  return total;
}


bool KnownKind(const std::string& kind) {
  return files::stores::drivecommon::ParseStoreKind(kind) != files::stores::drivecommon::StoreKind::Unknown;
}

// The parent location of an item path ("/p/1/a/b" -> "/p/1/a") and its last element.
std::string ParentOf(const std::string& p) { return p.substr(0, p.rfind('/')); }
std::string LastOf(const std::string& p) { return p.substr(p.rfind('/') + 1); }

// One save: the caller's tree, the open transaction and what the save did so far.
class Saver {
 public:
  // On local disk `staging` (beneath the policy's folder `moves.root()`) receives the copies and
  // `moves` takes the renames into the tree.
  Saver(const ft::TreeScope& target, database::Transaction& tx, drive::onedrive::Client* onedrive,
        ft::Staging* staging, ft::Journal* moves)
      : s_(target), tx_(tx), onedrive_(onedrive), staging_(staging), moves_(moves), now_(std::time(nullptr)) {}

  // Saves one top-level entry into `to` and everything below it.
  void SaveTop(const models::Files& e, const ft::Target& to) {
    std::string name = e.name;
    try {
      name = ft::ClashFreeName(tx_, s_, to.id, e, now_);
    } catch (const DatabaseError& ex) {
      DLOG_ERROR(std::string("转存文件失败1: ") + ex.what());
    }
    if (s_.Local()) {
      // The copy lands in the staging folder at its tree path, then moves in as one rename;
      // nothing in its way on disk is ever replaced.
      const std::string user = std::to_string(s_.uid);
      const std::string at = to.path + "/" + name;
      if (auto err = utils::MkdirBeneath(moves_->root(), staging_->rel() + to.path)) {
        throw HttpError("转存文件失败1", *err);
      }
      // The target folder is the one read under the lock; its own unit made it on disk.
      if (!moves_->Exists(user + (to.path.empty() ? std::string() : to.path))) {
        throw HttpError("转存文件失败1", s_.ContentPath(to.path) + ": no such folder");
      }
      if (moves_->Exists(user + at)) {
        throw HttpError("转存文件失败3", s_.ContentPath(at) + " 已存在");
      }
      moves_->Rename(staging_->rel() + at, user + at);
    }
    const models::Files copy = Copy(e, to, name);
    if (e.type != "folder") return;
    // Parents are visited before their children: each child finds its new parent here.
    std::map<std::string, ft::Target> made{{e.file_id, {copy.file_id, copy.deep, copy.path}}};
    database::OrFail("转存文件失败1", [&] {
      ft::WalkSubtree(tx_, SourceScope(e), e.file_id, [&](const models::Files& child) {
        const auto parent = made.find(child.p_file_id);
        if (parent == made.end()) return;
        const models::Files c = Copy(child, parent->second, child.name);
        if (c.type == "folder") made[child.file_id] = {c.file_id, c.deep, c.path};
      });
    });
  }

  // The save committed: its notices go out.
  void Committed() { ft::SendNotices(s_, notices_); }

 private:
  // Writes the copy of `e` under `parent` named `name` and makes its content reachable.
  models::Files Copy(const models::Files& e, const ft::Target& parent, const std::string& name) {
    ft::CheckEntryName(name);
    models::Files c = ft::NewFileRow(ft::NewFileId(), parent.id, parent, name);
    ft::CopyContentFields(c, e);
    c.object = e.object;
    if (s_.Local()) {
      LocalContent(e, c);
    } else if (s_.OneDrive()) {
      OneDriveContent(e, c);
    }
    database::OrFail("转存文件失败1", [&] { ft::InsertEntry(tx_, s_, c); });
    notices_.push_back({hub::kFileSyncDownload, ft::SyncEntry(c, c.path)});
    return c;
  }

  void LocalContent(const models::Files& e, const models::Files& c) {
    const std::string at = staging_->rel() + c.path;
    if (c.type == "folder") {
      if (auto err = utils::MkdirBeneath(moves_->root(), at)) {
        throw HttpError("转存文件失败1", *err);
      }
      return;
    }
    const std::string from_root = SourceRoot(e);
    const auto from = utils::ResolveBeneath(from_root, e.path);
    const auto to = utils::ResolveBeneath(moves_->root(), at);
    if (!from || !to || !files::upload::CopyFileNoReplace(from->string(), to->string())) {
      throw HttpError("转存文件失败3", e.path + " -> " + c.path);
    }
  }

  // Where the sharer's content lies on disk: the path of the storage policy of the source's
  // drive, "/" and the sharer's id.
  std::string SourceRoot(const models::Files& e) {
    auto known = roots_.find(e.drive_id);
    if (known != roots_.end()) return known->second + "/" + std::to_string(e.uid);
    std::optional<database::Row> row;
    database::OrFail("转存文件失败2", [&] {
      row = tx_.QueryOne("select p.path from dravo_drive d join dravo_ploy p on p.id=d.ployid where d.id=?",
                         e.drive_id);
    });
    if (!row) throw HttpError("转存文件失败2");
    roots_[e.drive_id] = row->Text("path");
    return roots_[e.drive_id] + "/" + std::to_string(e.uid);
  }

  // Folders are made in OneDrive so that the files copied below them have their parent; a folder
  // row names no item. A file row names its copy's location.
  void OneDriveContent(const models::Files& e, models::Files& c) {
    const std::string at = s_.ContentPath(c.path);
    try {
      if (c.type == "folder") {
        c.object.clear();
        onedrive_->CreateFolder(ctx_, ParentOf(at), LastOf(at));
      } else {
        c.object = at;
        // Graph finishes the copy after the answer.
        onedrive_->CopyItem(ctx_, e.object, ParentOf(at), c.name);
      }
    } catch (const std::exception& ex) {
      throw HttpError("转存文件失败3", ex.what());
    }
  }

  const ft::TreeScope& s_;
  database::Transaction& tx_;
  drive::onedrive::Client* onedrive_;
  ft::Staging* staging_;
  ft::Journal* moves_;
  std::time_t now_;
  std::vector<ft::Notice> notices_;
  std::map<int64_t, std::string> roots_;
  drive::request::Context ctx_;
};

}  // namespace

void FilesZhuancun(router::Context& c) {
  const SaveRequest r = Parse(c);
  const int64_t uid = UserID(c);
  const auto drive = std::make_optional(DriveOrFail(uid, ParseId(r.driveid), "获取存储空间失败"));
  std::vector<std::string> groups;
  try {
    groups = models::GetUserGroupids(database::GetDB(), std::to_string(uid));
  } catch (const std::exception& e) {
    throw HttpError("数据获取失败", e.what());
  }
  const std::vector<models::Files> entries = r.shareid.empty() ? SharedEntries(r, uid, groups, drive->ployid)
                                                                : FolderEntries(r, uid, groups, drive->ployid);
  if (r.to_file_id != "root") {
    for (const auto& e : entries) {
      if (e.p_file_id == r.to_file_id) throw HttpError("不能移动到当前文件夹");
    }
  }
  const ft::TreeScope s = ft::TreeScope::Personal(uid, *drive);
  // Space that cannot be counted is not granted.
  database::OrFail("存储空间容量不足", [&] {
    auto& db = database::GetDB();
    int64_t needed = 0;
    for (const auto& e : entries) needed += e.type == "file" ? e.size : getfoldersize(db, e);
    const int64_t used = models::GetHasUseed(db, std::to_string(uid), std::to_string(drive->id));
    if (drive->capacity + drive->addition < used + needed) throw HttpError(utils::Refusal::kNoRoom, "存储空间容量不足");
  });
  std::optional<ft::Target> target;
  database::OrFail("移入文件夹错误", [&] { target = ft::LiveFolder(database::GetDB(), s, r.to_file_id); });
  if (!target) throw HttpError(utils::Refusal::kIntoItself, "移入文件夹错误");
  std::unique_ptr<drive::onedrive::Client> onedrive;
  if (s.OneDrive()) {
    onedrive = ft::OneDriveClient(drive->ployid);
    // A refresh writes the policy row: done before the transaction holds the database's write
    // lock. A credential that cannot be had fails the first copy.
    try {
      onedrive->UpdateCredential(drive::request::Context());
    } catch (const std::exception& e) {
      DLOG_ERROR(std::string("OneDrive 凭据获取失败: ") + e.what());
    }
  }
  if (!KnownKind(drive->type)) throw HttpError("暂不支持的策略");
  std::optional<ft::Staging> staging;
  ft::Journal moves(drive->path);
  if (s.Local()) {
    // The caller's own folder of the policy is made by the first save into it.
    std::error_code ec;
    std::filesystem::create_directories(s.root, ec);
    staging.emplace(drive->path);
    if (auto err = staging->Open(database::GetDB())) {
      throw HttpError("转存文件失败1", *err);
    }
  }
  std::optional<Saver> saver;
  // The caller's drive and the sharers' drives are held through the moves into place: a rename,
  // move or delete of the target folder, or a purge of a shared entry, comes wholly before or
  // after the save.
  ft::Gate("unit");
  std::vector<ft::TreeScope> trees{s};
  for (const auto& e : entries) trees.push_back(SourceScope(e));
  // The database's locks in the hold's order too.
  std::sort(trees.begin(), trees.end(),
            [](const ft::TreeScope& a, const ft::TreeScope& b) { return a.owner < b.owner; });
  ft::TreeHold hold(trees);
  database::InTransaction(hold.db(), {"建立事务失败"}, [&](database::Transaction& tx) {
    // The clash-free names and the quota's charge are decided under the drive's lock; the target
    // folder and the shared entries are read again under the locks of their trees.
    database::OrFail("转存文件失败1", [&] {
      for (const auto& t : trees) ft::LockTree(tx, t);
      target = ft::LiveFolder(tx, s, r.to_file_id);
    });
    if (!target) throw HttpError(utils::Refusal::kIntoItself, "移入文件夹错误");
    std::vector<models::Files> now;
    database::OrFail("文件错误1", [&] {
      for (const auto& e : entries) {
        auto row = ft::GetEntry(tx, SourceScope(e), e.file_id, 1);
        if (!row || row->path != e.path) throw HttpError("文件错误1", "entry " + e.file_id + " has changed");
        now.push_back(std::move(*row));
      }
    });
    saver.emplace(s, tx, onedrive.get(), staging ? &*staging : nullptr, &moves);
    for (const auto& e : now) saver->SaveTop(e, *target);
    if (staging) {
      staging->Adopt(tx, moves);
      database::OrFail("转存文件失败1", [&] { moves.Record(tx); });
    }
  });
  if (staging) {
    staging->Committed();
    if (moves.Finish(hold.db())) throw HttpError("转存文件失败3");
  }
  saver->Committed();
  c.Envelope(1, "转存文件成功");
}

}  // namespace dravo::controller::apis
