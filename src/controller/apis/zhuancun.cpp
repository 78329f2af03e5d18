// Saving entries that other users shared with the caller (shares addressed to users or groups)
// into a folder of one of the caller's drives, on the same storage policy only.
//
// The handler checks the request, the caller's shares and the entries they name; the save itself
// is the trees' subtree copy unit (files::tree::CopyEntries): the rows of the saved entries and of
// everything below saved folders in one transaction under the locks of the caller's and the
// sharers' trees, their content made reachable with them (on local disk copied into a scratch
// folder before the locks and moved into the tree after the commit by the unit's journal; Graph
// copies on OneDrive; on the object stores a copy names the source's object). A refused save
// writes nothing; notices go out after the commit.
#include "controller/apis/files.h"

#include <algorithm>
#include <ctime>
#include <map>

#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "controller/apis/delivery/access.h"
#include "database/database.h"
#include "database/unit.h"
#include "files/stores/drivecommon/drivecommon.h"
#include "files/stores/drivecommon/kind.h"
#include "files/tree/copy.h"
#include "files/tree/tree.h"
#include "models/helpers.h"
#include "router/context.h"

namespace dravo::controller::apis {

namespace ft = files::tree;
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

// The sharer's tree that holds `e` (on the policy of the caller's `drive`).
ft::TreeScope SourceScope(const models::Files& e, const models::Drive& drive) {
  ft::TreeScope s;
  s.owner = e.drive_id;
  s.uid = e.uid;
  s.kind = files::stores::drivecommon::ParseStoreKind(drive.type);
  s.root = drive.path + "/" + std::to_string(e.uid);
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

bool KnownKind(const std::string& kind) {
  return files::stores::drivecommon::ParseStoreKind(kind) != files::stores::drivecommon::StoreKind::Unknown;
}

}  // namespace

void FilesZhuancun(router::Context& c) {
  const SaveRequest r = Parse(c);
  const int64_t uid = UserID(c);
  const auto drive = DriveOrFail(uid, ParseId(r.driveid), "获取存储空间失败");
  std::vector<std::string> groups;
  try {
    groups = models::GetUserGroupids(database::GetDB(), std::to_string(uid));
  } catch (const std::exception& e) {
    throw HttpError("数据获取失败", e.what());
  }
  const std::vector<models::Files> entries = r.shareid.empty() ? SharedEntries(r, uid, groups, drive.ployid)
                                                                : FolderEntries(r, uid, groups, drive.ployid);
  if (r.to_file_id != "root") {
    for (const auto& e : entries) {
      if (e.p_file_id == r.to_file_id) throw HttpError("不能移动到当前文件夹");
    }
  }
  if (!KnownKind(drive.type)) throw HttpError("暂不支持的策略");
  // The sharers' entries lie on the same policy as the caller's drive: their content beneath the
  // policy's folder, in each sharer's own folder.
  std::vector<ft::CopySource> from;
  for (const auto& e : entries) from.push_back({SourceScope(e, drive), e});
  // The copy unit reads the entries again with their trees under the locks (a purge or a move of
  // a shared entry meanwhile refuses the save; an edit prepares it again), checks the room and the
  // target folder, and copies the content outside the transaction.
  ft::CopyOptions o;
  o.msgs.gone = r.shareid.empty() ? "文件错误1" : "文件错误2";
  ft::CopyEntries(ft::TreeScope::Personal(uid, drive), files::stores::drivecommon::ToDriveInfo(drive), from, r.to_file_id, o);
  c.Envelope(1, "转存文件成功");
}

}  // namespace dravo::controller::apis
