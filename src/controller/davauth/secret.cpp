#include "controller/davauth/secret.h"

#include "drive/jwt/jwt.h"
#include "log/logger.h"
#include "models/helpers.h"
#include "settings/config.h"

namespace dravo::controller::davauth {

namespace {

constexpr std::string_view kSealed = "sha1:";

bool IsSealed(std::string_view stored) { return stored.substr(0, kSealed.size()) == kSealed; }

std::string Seal(std::string_view password, const std::string& passwordkey) {
  return std::string(kSealed) + models::PasswordHash(password, passwordkey);
}

}  // namespace

std::string SealWebdavPassword(std::string_view password) {
  return Seal(password, util::FreshConfig()->passwordkey);
}

bool WebdavPasswordMatches(std::string_view stored, std::string_view password) {
  if (stored.empty()) return false;
  if (IsSealed(stored)) return drive::jwt::ConstantTimeEqual(stored, SealWebdavPassword(password));
  return drive::jwt::ConstantTimeEqual(stored, password);
}

void SealStoredWebdavPasswords(database::Executor& db) {
  try {
    const std::string key = util::FreshConfig()->passwordkey;
    for (auto& row : db.Query("select id,password from dravo_webdav where password<>'' and password not like 'sha1:%'")) {
      db.Exec("update dravo_webdav set password=? where id=? and password=?", Seal(row.Text("password"), key),
              row.Int("id"), row.Text("password"));
    }
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("webdav: 密码加密保存失败: ") + e.what());
  }
}

}  // namespace dravo::controller::davauth
