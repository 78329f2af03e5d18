/*
 * Answers library rights in two forms: getlibauth judges one action in one library, and
 * ReadableLibraries expresses the right to read as an SQL condition over many. Both rest on the
 * same order of super administrator, owner, first personal grant and first group grant, so a
 * change to that order has to be made in both. The user's groups are loaded once into LibUser and
 * feed either form. LevelAdmits gives a grant's level its meaning for single checks, while the SQL
 * carries the range 1 to 4 itself.
 */
#include "controller/apis/library/libauth.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "controller/user/common.h"
#include "log/logger.h"
#include "models/helpers.h"
#include "settings/config.h"

namespace dravo::controller::apis {

namespace {

using A = LibAction;

// What a grant of level 2 (read and write) admits; level 1 admits these and the library's own
// management, level 3 downloads and views, level 4 only views.
constexpr std::array<LibAction, 11> kReadWrite = {A::kCreateFolder, A::kRename,      A::kDeleteFiles,
                                                  A::kMove,         A::kRestore,     A::kCreateFiles,
                                                  A::kUploadFiles,  A::kCompleteUpload, A::kInfo,
                                                  A::kSaveEdit,     A::kDownload};
// Level 1 alone admits these. An action placed in neither list, such as kTransfer, is refused at
// every level and passes only through the checks that come before the grants.
constexpr std::array<LibAction, 6> kManage = {A::kAuthList, A::kAddAuth, A::kDelAuth,
                                              A::kUpdate,   A::kScan,    A::kDelete};

bool In(const auto& list, LibAction action) { return std::find(list.begin(), list.end(), action) != list.end(); }

// Converts group ids from text to the integers bound in the statements. Text without a leading
// number becomes 0, which matches no grant because the statements also demand groupid<>0.
std::vector<database::Value> GroupValues(const std::vector<std::string>& groupids) {
  std::vector<database::Value> out;
  for (const auto& g : groupids) out.emplace_back(static_cast<int64_t>(std::strtoll(g.c_str(), nullptr, 10)));
  return out;
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// newly added action. The empty name after it serves values outside the enumeration.
std::string_view LibActionName(LibAction a) {
  switch (a) {
    case A::kAuthList: return "getlibauthlist";
    case A::kAddAuth: return "addlibraryauth";
    case A::kDelAuth: return "dellibraryauth";
    case A::kUpdate: return "updatelibrary";
    case A::kScan: return "saomiaolibrary";
    case A::kDelete: return "deletelibrary";
    case A::kCreateFolder: return "createfolder";
    case A::kRename: return "filerename";
    case A::kDeleteFiles: return "deletefiles";
    case A::kMove: return "movefiles";
    case A::kRestore: return "restorefiles";
    case A::kCreateFiles: return "createfiles";
    case A::kUploadFiles: return "uploadfiles";
    case A::kCompleteUpload: return "complateupload";
    case A::kInfo: return "getlibinfo";
    case A::kSaveEdit: return "savefileedit";
    case A::kDownload: return "downloadfile";
    case A::kTransfer: return "zhuanranglib";
  }
  return "";
}

bool LevelAdmits(int64_t level, LibAction action) {
  switch (level) {
    case 1: return In(kManage, action) || In(kReadWrite, action);
    case 2: return In(kReadWrite, action);
    case 3: return action == A::kInfo || action == A::kDownload;
    case 4: return action == A::kInfo;
    default: return false;
  }
}

std::optional<LibUser> getusernadgroupids(database::Executor& db, const std::string& uid) {
  try {
    auto row = db.QueryOne("select id,username from dravo_users where id=?", uid);
    if (!row) {
      DLOG_ERROR("获取用户信息失败: no user " + uid);
      return std::nullopt;
    }
    LibUser u;
    u.id = row->Int("id");
    u.username = row->Text("username");
    u.groupids = models::GetUserGroupids(db, uid);
    return u;
  } catch (const std::exception& e) {
    // Any standard exception ends here, including one from the group look-up, so callers see
    // nullopt and never a half-filled user.
    DLOG_ERROR(std::string("获取用户信息失败: ") + e.what());
    return std::nullopt;
  }
}

std::optional<LibUser> getusernadgroupids(const std::string& uid) {
  return getusernadgroupids(database::GetDB(), uid);
}

bool IsLibSuperAdmin(const std::string& username) {
  // An empty name is turned away before the configuration is read.
  return !username.empty() && user::IsSuperAdmin(username, settings::FreshConfig()->auth_admin_user);
}

bool getlibauth(database::Executor& db, const std::string& username, LibAction action, int64_t uid, int64_t libid,
                const std::vector<std::string>& groupids) {
  if (IsLibSuperAdmin(username)) return true;
  try {
    auto lib = db.QueryOne("select uid from dravo_library where id=?", libid);
    if (!lib) return false;
    // Ownership is tested before the grants, so a grant row for the owner cannot lower the owner's
    // rights.
    if (lib->Int("uid") == uid) return true;
    // Personal grants first, then the groups' grants; the first one decides.
    std::vector<database::Value> params{libid, uid};
    std::string sql = "select auth from dravo_auth_lib where libid=? and ((uid=? and uid<>0)";
    if (!groupids.empty()) {
      sql += " or (groupid<>0 and groupid in (" + database::Placeholders(groupids.size()) + "))";
      for (auto& g : GroupValues(groupids)) params.push_back(std::move(g));
    }
    // The sort puts personal grants first and `limit 1` keeps a single row, so levels are never
    // combined. With a personal grant of level 3 and a group grant of level 2, kDownload passes
    // and kUploadFiles is refused. The uid is bound a second time because the sort has a question
    // mark of its own.
    sql += ") order by case when uid=? and uid<>0 then 0 else 1 end, id limit 1";
    params.emplace_back(uid);
    auto rows = db.QueryValues(sql, params);
    return !rows.empty() && LevelAdmits(rows.front().Int("auth"), action);
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("获取资料库权限失败: ") + e.what());
    return false;
  }
}

bool getlibauth(const std::string& username, LibAction action, int64_t uid, int64_t libid,
                const std::vector<std::string>& groupids) {
  return getlibauth(database::GetDB(), username, action, uid, libid, groupids);
}

bool HasLibAuth(int64_t uid, int64_t libid, LibAction action) {
  const auto u = getusernadgroupids(std::to_string(uid));
  return u && getlibauth(*u, action, libid);
}

// Builds the condition from up to three alternatives joined by "or", and appends the values in the
// order in which their question marks appear in the text. `column` goes into the SQL as it stands,
// so it must be a column name from the caller's code and not request data.
LibCondition ReadableLibraries(const LibUser& u, std::string_view column) {
  const std::string col(column);
  LibCondition c;
  if (IsLibSuperAdmin(u.username)) {
    // This form binds no values, so `params` stays empty.
    c.sql = col + ">0";
    return c;
  }
  // Owned; or the first personal grant has a level; or, with no personal grant, the first grant
  // of the user's groups has one. The same order as getlibauth.
  c.sql = col + " in (select id from dravo_library where uid=?) or " + col +
          " in (select p.libid from dravo_auth_lib p join dravo_library l on l.id=p.libid where p.uid=? and p.uid<>0 "
          "and p.auth between 1 and 4 and p.id=(select min(x.id) from dravo_auth_lib x where x.libid=p.libid and "
          "x.uid=p.uid))";
  c.params = {u.id, u.id};
  if (!u.groupids.empty()) {
    const std::string in = "(" + database::Placeholders(u.groupids.size()) + ")";
    // The "not exists" part lets a personal grant of whatever level shut out the group grants, as
    // the sort in getlibauth does.
    c.sql += " or " + col +
             " in (select g.libid from dravo_auth_lib g join dravo_library l on l.id=g.libid where g.groupid<>0 and "
             "g.groupid in " + in + " and g.auth between 1 and 4 and not exists (select 1 from dravo_auth_lib x "
             "where x.libid=g.libid and x.uid=? and x.uid<>0) and g.id=(select min(y.id) from dravo_auth_lib y "
             "where y.libid=g.libid and y.groupid<>0 and y.groupid in " + in + "))";
    // The group list occurs twice around the uid. For user 7 with groups 5 and 8 the complete
    // order is 7, 7, 5, 8, 7, 5, 8. Each pass moves its values out, hence the second GroupValues
    // call.
    for (auto& g : GroupValues(u.groupids)) c.params.push_back(std::move(g));
    c.params.emplace_back(u.id);
    for (auto& g : GroupValues(u.groupids)) c.params.push_back(std::move(g));
  }
  // Without the outer parentheses an "and" in the caller's statement would bind to only one of the
  // alternatives.
  c.sql = "(" + c.sql + ")";
  return c;
}

}  // namespace dravo::controller::apis
