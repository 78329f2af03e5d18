/*
 * Decides whether a user may perform an action, given by its text name, in a library. HasLibAuth
 * loads the user's name and groups, getlibauth looks for a reason to admit in the order super
 * administrator, owner, first matching grant, and LevelAdmits translates that grant's level.
 * Failed queries end in a refusal.
 */
#include "controller/apis/libauth.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

#include "controller/database/database.h"
#include "controller/user/common.h"
#include "controller/util/config.h"
#include "drive/logger/logger.h"
#include "models/helpers.h"

namespace dravo::controller::apis {

namespace {

// What a grant of level 3 (download) and 2 (read and write) admits; level 1 admits these and
// the library's own management, level 4 only "getlibinfo".
constexpr std::array<std::string_view, 11> kReadWrite = {
    "createfolder", "filerename",     "deletefiles", "movefiles",    "restorefiles", "createfiles",
    "uploadfiles",  "complateupload", "getlibinfo",  "savefileedit", "downloadfile"};
// Only level 1 admits these, so a new management action belongs here and not in kReadWrite, which
// level 2 admits too.
constexpr std::array<std::string_view, 6> kManage = {"getlibauthlist", "addlibraryauth", "dellibraryauth",
                                                     "updatelibrary",  "saomiaolibrary", "deletelibrary"};

bool In(const auto& list, std::string_view action) {
  return std::find(list.begin(), list.end(), action) != list.end();
}

}  // namespace

// An action name found in no list is refused at every level.
bool LevelAdmits(int64_t level, const std::string& action) {
  switch (level) {
    case 1: return In(kManage, action) || In(kReadWrite, action);
    case 2: return In(kReadWrite, action);
    case 3: return action == "getlibinfo" || action == "downloadfile";
    case 4: return action == "getlibinfo";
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
    // The catch is wider than DatabaseError, so any standard exception from the group look-up also
    // yields nullopt.
    DLOG_ERROR(std::string("获取用户信息失败: ") + e.what());
    return std::nullopt;
  }
}

std::optional<LibUser> getusernadgroupids(const std::string& uid) {
  return getusernadgroupids(database::GetDB(), uid);
}

bool getlibauth(database::Executor& db, const std::string& username, const std::string& action, int64_t uid,
                int64_t libid, const std::vector<std::string>& groupids) {
  if (!username.empty() && user::IsSuperAdmin(username, util::FreshConfig()->auth_admin_user)) return true;
  try {
    auto lib = db.QueryOne("select uid from dravo_library where id=?", libid);
    if (!lib) return false;
    // The owner is recognised before the grants are read, so a low grant cannot reduce the owner's
    // rights.
    if (lib->Int("uid") == uid) return true;
    // Personal grants first, then the groups' grants; the first one decides.
    std::vector<database::Value> params{libid, uid};
    // The test for uid<>0 keeps a caller with uid 0 from matching rows whose uid is 0.
    std::string sql =
        "select auth from dravo_auth_lib where libid=? and ((uid=? and uid<>0)";
    if (!groupids.empty()) {
      sql += " or (groupid<>0 and groupid in (" + database::Placeholders(groupids.size()) + "))";
      // Text without a leading number becomes 0, which the groupid<>0 test keeps from matching.
      for (const auto& g : groupids) params.emplace_back(static_cast<int64_t>(std::strtoll(g.c_str(), nullptr, 10)));
    }
    // The values must follow the order of the question marks: for groups 5 and 8 they are libid,
    // uid, 5, 8, uid. Sorting comes before the level is judged, so a personal grant of level 4
    // with id 20 beats a group grant of level 1 with id 3, and "uploadfiles" is refused.
    sql += ") order by case when uid=? and uid<>0 then 0 else 1 end, id limit 1";
    params.emplace_back(uid);
    auto rows = db.QueryValues(sql, params);
    return !rows.empty() && LevelAdmits(rows.front().Int("auth"), action);
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("获取资料库权限失败: ") + e.what());
    return false;
  }
}

bool getlibauth(const std::string& username, const std::string& action, int64_t uid, int64_t libid,
                const std::vector<std::string>& groupids) {
  return getlibauth(database::GetDB(), username, action, uid, libid, groupids);
}

bool HasLibAuth(int64_t uid, int64_t libid, const std::string& action) {
  const auto u = getusernadgroupids(std::to_string(uid));
  return u && getlibauth(u->username, action, u->id, libid, u->groupids);
}

}  // namespace dravo::controller::apis
