#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "database/database.h"
#include "router/bind.h"
#include "router/context.h"

// Helpers shared by the administration handlers (users, groups, policies, drives).
namespace dravo::controller::user::admin {

// The JSON request of the administration lists. Texts stay texts and integers integers: a value
// of another JSON type fails the binding.
struct UserReq {
  std::string driveid, keywords, status, leixing, uid, groupid, order_by, order_direction;
  int64_t page = 0, limit = 0, zhuangtai = 0;
};
void from_json(const nlohmann::json& j, UserReq& r);

// Binds the body leniently as UserReq; a body that does not bind answers `refusal` (HTTP 200).
UserReq BindUserReq(router::Context& c, const char* refusal = "数据获取失败");

// Strict binding into a record with the handler's own refusal text (HTTP 400, 413 when too large).
template <class T>
T BindStrictAs(router::Context& c, const char* refusal) {
  try {
    return router::BindStrict<T>(c);
  } catch (const utils::HttpError& e) {
    throw utils::HttpError(e.http, -1, refusal);
  }
}

// Bytes of `n` units: "GB" shifts by 30 bits, "TB" by 40, anything else ("MB", "", "KB") by 20.
// nullopt when the result does not fit in 64 bits.
std::optional<int64_t> UnitBytes(int64_t n, const std::string& unit);

// The super administrators: user 1 and the names of `auth_admin_user`. They pass every rule.
bool IsSuperUser(database::Executor& db, int64_t uid);

// The acting administrator of a request and the rule ids it holds through its groups. A super
// administrator may grant anything; a delegated one only the rules it holds itself.
struct Acting {
  int64_t id = 0;
  bool super = false;
  std::set<std::string> rules;  // rule ids (decimal texts) in force for a delegated administrator
  // Throws HttpError "您没有权限" when a delegated administrator would hand out a rule it does not
  // hold.
  void RequireWithin(const std::set<std::string>& granted) const;
  // Throws HttpError "您没有权限" unless the administrator may act on account `uid`: a delegated
  // one reaches no super administrator and only accounts whose groups' rules (with their
  // ancestors, of every membership) are all among its own. Throws DatabaseError.
  void RequireReach(database::Executor& db, int64_t uid) const;
};
Acting ActingAdmin(database::Executor& db, router::Context& c);

// The rule ids (decimal texts) that membership in `groupids` gives: the rules of those groups
// and of every ancestor along their paths, whatever their status (a disabled group can be
// enabled later). Missing groups give nothing.
std::set<std::string> GroupsRuleIds(database::Executor& db, const std::vector<int64_t>& groupids);

// The rule ids of a group's `rules` text ("3,1,2"), empty parts dropped.
std::vector<std::string> SplitRules(const std::string& rules);

// The folder of a user's files on a local policy: the policy path joined with the user id.
std::filesystem::path UserFolder(const std::string& ploypath, int64_t uid);
// Removes a user's local folder, or with `backup` renames it in place to the local time
// "YYYY-MM-DD-HH-MM-SS-<uid>". A missing folder is no failure. Returns the failure's text.
std::optional<std::string> DropUserFolder(const std::string& ploypath, int64_t uid, bool backup);

// `s` without blanks (space, tab, CR, LF) at both ends.
std::string Trim(const std::string& s);

// "%" + s + "%" for a bound `like` parameter.
std::string Contains(const std::string& s);

// The "order by" clause of a list: `column` with "asc" or "desc" when `direction` is "ascend" or
// "descend" and `column` is one of `allowed`, otherwise `fallback`. The column text put into the
// SQL is always the allow-list's own (prefixed with `prefix`), never the request's.
std::string OrderBy(const std::string& column, const std::string& direction, const std::vector<std::string>& allowed,
                    const std::string& fallback, const std::string& prefix = "");
// The same without " order by ": "name asc".
std::string OrderKey(const std::string& column, const std::string& direction, const std::vector<std::string>& allowed,
                     const std::string& fallback, const std::string& prefix = "");


}  // namespace dravo::controller::user::admin
