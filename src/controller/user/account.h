#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dravo::database {
class Executor;
class Row;
}
namespace dravo::router {
class Context;
}

// The new-account steps shared by every road that makes an account (registration, directory and
// work-WeChat sign-in): the membership of group 1 and the default drive on the default storage
// policy inside the caller's transaction, then the user's folder on a OneDrive policy.
namespace dravo::controller::user {

// The default policy chosen for a new account.
struct DefaultPolicy {
  int64_t id = 0;
  std::string kind;  // the policy's `name`: "local", "onedrive", ...
  std::string endpoint, domain, oddriver, odredirect, accesskeyid, accesskeysecret, bucket, path;
};

// The bytes of a policy's "capacity" in its "unit": GB 2^30, TB 2^40, anything else 2^20; a
// capacity that is not a decimal integer counts 0.
int64_t CapacityBytes(const std::string& capacity, const std::string& unit);

// The bytes the `options` of a policy (its JSON text) give a new drive: "capacity", a decimal
// text, in "unit" (CapacityBytes, an empty unit counting MB); options that are no JSON object 0.
int64_t OptionsCapacity(const std::string& options);

// Inserts the membership of group 1 for `uid`. Throws utils::HttpError("添加用户失败").
void AddDefaultMembership(database::Executor& tx, int64_t uid);

// Inserts the default drive "默认空间" of the new account `uid` on `policy` (a dravo_ploy row with
// the columns of DefaultPolicy and `options`), its capacity from the policy's options
// (OptionsCapacity); `addby` names the road that made the account ("user", "api"). Returns the
// policy. Throws utils::HttpError("添加默认空间失败").
DefaultPolicy AddDriveOn(database::Executor& tx, int64_t uid, const database::Row& policy, const char* addby);

// Chooses the default policy (the last active policy whose options hold "def" 1) and inserts
// the user's default drive on it (AddDriveOn, made by "user"). Throws utils::HttpError with
// "获取存储策略失败", "系统没有设置默认存储策略，请联系管理员确认" or "添加默认空间失败".
DefaultPolicy AddDefaultDrive(database::Executor& tx, int64_t uid);

// After the commit: on a OneDrive policy, makes the user's folder (named by the id) under the
// policy's path. Throws utils::HttpError("无法初始化 OneDrive 客户端") or the client's error.
void MakeStorageFolder(router::Context& c, const DefaultPolicy& policy, int64_t uid);

// The name rule of new accounts: sign-in matches a name against user names, e-mails and mobile
// numbers alike, so none of a new account's `names` (its user name, e-mail, mobile; empty ones
// are skipped) may equal another account's user name, e-mail or mobile. Returns the first of
// `names` that is taken, nullopt when all are free. Throws database::DatabaseError.
std::optional<std::string> TakenName(database::Executor& db, const std::vector<std::string>& names);

// A user name no account has yet, made from `name` for the accounts the server makes by itself:
// "User-" + Unix seconds for an empty name; while the candidate is taken, "-" and four random
// digits are appended to it. A failed look-up counts as free.
std::string CheckUsername(const std::string& name);

}  // namespace dravo::controller::user
