/*
 * Passes a password change on to the LDAP directory for linked accounts, through a function that
 * can be replaced at run time. Refusals and directory errors leave as HttpError.
 */
#include "controller/user/directory.h"

#include <mutex>

#include "controller/user/ldaplogin.h"
#include "database/database.h"
#include "log/logger.h"
#include "router/context.h"
#include "settings/config.h"

namespace dravo::controller::user {
namespace {

// Guards g_change, since assigning a std::function while another thread copies it is a data race.
std::mutex g_mu;
DirectoryPasswordChange g_change = DirectoryChangePassword;

}  // namespace

void SetDirectoryPasswordChange(DirectoryPasswordChange fn) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_change = std::move(fn);
}

void ChangeDirectoryPassword(const settings::Config& cfg, int64_t uid, const std::string& password) {
  if (!cfg.ldap.enable) return;
  std::optional<database::Row> link;
  try {
    link = database::GetDB().QueryOne("select id,dn from dravo_user_ldap where uid=?", uid);
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("查询LDAP用户失败: ") + e.what());
    return;
  }
  if (!link) return;
  if (!cfg.ldap.changepassword) throw utils::HttpError("LDAP不支持修改密码");
  DirectoryPasswordChange change;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // Copied under the lock and called outside it, so a slow directory does not hold up other
    // callers.
    change = g_change;
  }
  if (!change) throw utils::HttpError("LDAP服务不可用");
  std::string err = change(link->Text("dn"), password);
  if (!err.empty()) throw utils::HttpError(err);
}

}  // namespace dravo::controller::user
