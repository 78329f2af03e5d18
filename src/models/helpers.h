#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"
#include "models/account.h"
#include "models/llm.h"
#include "models/share.h"
#include "models/storage.h"

// Lookups over the shared records that many subsystems call. Each takes the Executor to run on:
// pass database::GetDB(), or the caller's Transaction to read inside its unit of work. Failures
// throw: database::DatabaseError with the engine's text for a failing statement,
// and the errors named below.
namespace dravo::models {

// A share is live while its `endtime` is 0 or later than `now` (Unix seconds). ShareLiveSql is
// the same test of a row, with its one value `now` to bind; `alias` qualifies the column
// ("s" -> "(s.endtime=0 or s.endtime>?)").
bool ShareLive(const Share& s, int64_t now);
std::string ShareLiveSql(std::string_view alias = "");
// The share's end lies before `now`. The routes that refuse an expired share they already hold
// use this test, so at its last second (endtime == now) such a share is neither live nor ended.
bool ShareEnded(const Share& s, int64_t now);
// The `endtime` of a share valid for `days` days from `now`; 0 (no end) for 0 days or fewer.
int64_t ShareEndtime(int64_t days, int64_t now);

// The text of a statement that found no row where one was needed.
inline constexpr const char* kNoRows = "sql: no rows in result set";

// "/1/5" -> {"1", "5"}: one leading "/" removed, the rest split at "/". Throws
// std::invalid_argument "empty path" when nothing is left.
std::vector<std::string> ParsePath(std::string_view path);

// The rules in force (status 1) for a user through every group of its memberships (whatever
// their status) and the ancestors of those groups, each once, by sort descending then id.
// Throws std::runtime_error "授权失败" when the groups grant no rule ids, and the errors of
// ParsePath and the statements (each logged at error level).
std::vector<AuthRule> AuthList(database::Executor& db, int64_t uid);

// The ids of the groups of the user's active memberships followed by every group below them,
// without repetitions. Throws on a failing statement or a membership whose group is missing.
std::vector<std::string> GetUserGroupids(database::Executor& db, std::string_view uid);

// The model chosen under a label of dravo_llm_set ("" means "defaultmodel"), with `options`
// set to that row's options text. Throws DatabaseError kNoRows when the label, or the model it
// names (value "0" names none), does not exist, and when the options are NULL.
LLmModels GetDefModel(database::Executor& db, std::string_view label);
LLmModels GetModelInfo(database::Executor& db, int64_t id);
LLmAssistant GetAssistantInfo(database::Executor& db, int64_t id);

// Writes a storage policy's credential columns back (accesskeyid: a OneDrive refresh token,
// oddriver: its drive address). No policy is cached, so nothing else is cleared.
void SaveAndClearCache(database::Executor& db, const Ploy& ploy);

// Bytes used in a drive by a user: every entry of dravo_files (trash and folders included) plus
// the album items stored there. A failing statement throws, so that a capacity check refuses
// instead of passing on a count of zero.
int64_t GetHasUseed(database::Executor& db, std::string_view uid, std::string_view driveid);

// Stored password form: SHA-1 hex of (MD5 hex of the password, then the password key).
std::string PasswordHash(std::string_view password, std::string_view passwordkey);

// Gives the account with id 1 a new random 8-character password (letters and digits), ends its
// sign-ins (its device rows go) and returns the password. Throws std::invalid_argument when passwordkey is empty, and DatabaseError.
std::string ResetAdminPassword(database::Executor& db, std::string_view passwordkey);

// The `resetpass` command on the open process-wide handle: prints "重置密码成功：" and the new
// password on standard output, or, on the error stream after the local date and time,
// "配置文件缺少 passwordkey" or "重置admin账号密码失败" (the latter also logged).
void ResetAdminPassword();

}  // namespace dravo::models
