/*
 * Helpers for the account handlers: row ids, password checks, device kinds, super administrators,
 * sign-out and identity locks. AcceptPassword and SignOutUser write to the database and log a
 * failed write instead of passing it on. The mutexes of LockIdentity are the only state kept here.
 */
#include "controller/user/common.h"

#include <nlohmann/json.hpp>

#include "controller/user/devices.h"
#include "database/database.h"
#include "drive/jwt/jwt.h"
#include "hub/hub.h"
#include "log/logger.h"
#include "router/context.h"
#include "utils/password.h"
#include "utils/utils.h"

namespace dravo::controller::user {

void from_json(const nlohmann::json& j, IdReq& r) {
  using nlohmann::json;
  if (!j.is_object()) throw json::type_error::create(302, "type must be object", &j);
  auto it = j.find("id");
  if (it == j.end() || it->is_null()) return;
  if (it->is_string()) {
    r.id = it->get<std::string>();
  } else if (it->is_number_integer()) {
    // The number 12 and the text "12" both end as "12"; 1.5 is refused. Text is taken as sent,
    // digits or not.
    r.id = it->dump();
  } else {
    throw json::type_error::create(302, "field id must be a number or a string", &j);
  }
}


std::string Md5Hex(const std::string& s) { return utils::Md5s(s); }
std::string Sha1Hex(const std::string& s) { return utils::Sha1s(s); }

std::string StoredPassword(const std::string& sent) { return utils::HashPassword(sent); }

bool AcceptPassword(int64_t uid, const std::string& sent, const std::string& stored, const std::string& passwordkey) {
  const auto match = utils::CheckPassword(sent, stored, passwordkey);
  if (match == utils::PasswordMatch::kWrong) return false;
  if (match == utils::PasswordMatch::kRightRehash) {
    try {
      // Matching the old hash as well keeps this from overwriting a password that was changed
      // after the check.
      database::GetDB().Exec("update dravo_users set password=? where id=? and password=?", StoredPassword(sent), uid,
                             stored);
    } catch (const std::exception& e) {
      DLOG_ERROR(std::string("更新密码存储形式失败: ") + e.what());
    }
  }
  return true;
}

bool SafeEqual(const std::string& a, const std::string& b) { return drive::jwt::ConstantTimeEqual(a, b); }

std::string DeviceKind(const std::string& arch) {
  // The words are compared exactly, case included; an unlisted one such as "linux" counts as web.
  if (arch == "ios" || arch == "android" || arch == "iPhone") return "mobile";
  if (arch == "windows" || arch == "macos" || arch == "win32" || arch == "darwin") return "desktop";
  return "web";
}

bool IsSuperAdmin(const std::string& username, const std::string& auth_admin_user) {
  size_t start = 0;
  for (;;) {
    size_t comma = auth_admin_user.find(',', start);
    // Names are not trimmed: "root, bob" holds "root" and " bob", so the user bob does not match.
    std::string name = auth_admin_user.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (name == username) return true;
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

void SignOutUser(int64_t uid, const std::string& keep_device) {
  try {
    if (keep_device.empty()) {
      database::GetDB().Exec("delete from dravo_device where uid=?", uid);
    } else {
      database::GetDB().Exec("delete from dravo_device where uid=? and deviceid<>?", uid, keep_device);
    }
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("删除设备失败: ") + e.what());
  }
  // The caches are dropped after the delete; dropped before it, they could be filled again from
  // the old rows.
  drive::jwt::ForgetCheckedTokens(uid);
  ForgetDeviceList(uid);
  hub::CloseUserClients(std::to_string(uid), keep_device);
}

std::unique_lock<std::mutex> LockIdentity(const std::string& identity) {
  static std::mutex stripes[64];
  // Different identities may share one of the 64 mutexes and wait for each other. A thread holding
  // one of these locks must not take a second, as both may be the same mutex.
  return std::unique_lock<std::mutex>(stripes[std::hash<std::string>{}(identity) % 64]);
}

}  // namespace dravo::controller::user
