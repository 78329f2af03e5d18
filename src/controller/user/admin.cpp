/*
 * Decides what an administrator may see and touch, and holds the small text, SQL and folder
 * helpers the administration handlers share. ActingAdmin loads the caller once, either as super or
 * with the rule ids from GroupsRuleIds. RequireWithin and RequireReach then compare that set with
 * the rules being handed out or held by the target account. Both sides go through GroupsRuleIds,
 * so ancestors are counted the same way for each. The lookups keep no state between calls, so a
 * loaded Acting does not follow later changes to groups.
 */
#include "controller/user/admin.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <system_error>

#include "controller/user/common.h"
#include "database/unit.h"
#include "log/logger.h"
#include "models/helpers.h"
#include "settings/config.h"
#include "utils/paths.h"
#include "utils/util.h"

namespace dravo::controller::user::admin {

namespace {

// An absent or null key leaves `out` at its default; a text where a number is expected, or the
// reverse, makes get<T> throw and so fails the binding.
template <class T>
void Take(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->get<T>();
}

}  // namespace

void from_json(const nlohmann::json& j, UserReq& r) {
  // find() on a JSON array or number just returns end(), so without this check such a body would
  // bind as a request with every field at its default.
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "type must be object", &j);
  Take(j, "driveid", r.driveid);
  Take(j, "keywords", r.keywords);
  Take(j, "status", r.status);
  Take(j, "leixing", r.leixing);
  Take(j, "uid", r.uid);
  Take(j, "groupid", r.groupid);
  Take(j, "order_by", r.order_by);
  Take(j, "order_direction", r.order_direction);
  Take(j, "page", r.page);
  Take(j, "limit", r.limit);
  Take(j, "zhuangtai", r.zhuangtai);
}

UserReq BindUserReq(router::Context& c, const char* refusal) {
  std::string why;
  auto req = router::BindLenient<UserReq>(c, &why);
  if (!req) {
    throw utils::HttpError(refusal, why);
  }
  return *req;
}

// The range is checked before multiplying, because signed overflow is undefined. For "TB" the
// limit is INT64_MAX >> 40 = 8388607, so 8388607 passes and 8388608 gives nullopt. Units match by
// exact case: "gb" counts as MB.
std::optional<int64_t> UnitBytes(int64_t n, const std::string& unit) {
  int shift = unit == "GB" ? 30 : unit == "TB" ? 40 : 20;
  const int64_t limit = INT64_MAX >> shift;
  if (n > limit || n < -limit) return std::nullopt;
  // Multiplication keeps a negative `n` well defined, which a left shift does not in older C++
  // standards.
  return n * (int64_t{1} << shift);
}

bool IsSuperUser(database::Executor& db, int64_t uid) {
  if (uid == 1) return true;
  auto row = db.QueryOne("select username from dravo_users where id=?", uid);
  // An id without a row is not super.
  return row && IsSuperAdmin(row->Text("username"), settings::FreshConfig()->auth_admin_user);
}

// Stops at the first rule not held: with {"1","2"} in force, granting {"2","3"} throws on "3". An
// empty set passes.
void Acting::RequireWithin(const std::set<std::string>& granted) const {
  if (super) return;
  for (const auto& r : granted) {
    if (!r.empty() && !rules.count(r)) throw utils::HttpError("您没有权限");
  }
}

void Acting::RequireReach(database::Executor& db, int64_t uid) const {
  if (super) return;
  // This must come before the rule comparison: a super administrator's power does not come from
  // groups, so its group rules could be few or none and would pass.
  if (IsSuperUser(db, uid)) throw utils::HttpError("您没有权限");
  std::vector<int64_t> groups;
  // No status filter here, unlike in ActingAdmin: a disabled membership of the target still
  // counts, since it can be enabled again.
  for (const auto& row : db.Query("select groupid from dravo_auth_user where uid=?", uid)) groups.push_back(row.Int("groupid"));
  RequireWithin(GroupsRuleIds(db, groups));
}

Acting ActingAdmin(database::Executor& db, router::Context& c) {
  Acting a;
  a.id = UserID(c);
  database::OrFail("您没有权限", [&] {
    a.super = IsSuperUser(db, a.id);
    if (!a.super) {
      std::vector<int64_t> groups;
      // Only what is in force for the administrator counts: active memberships of enabled groups.
      for (const auto& row : db.Query("select g.id from dravo_auth_user u join dravo_auth_group g on g.id=u.groupid "
                                      "where u.uid=? and u.status=1 and g.status=1",
                                      a.id)) {
        groups.push_back(row.Int("id"));
      }
      a.rules = GroupsRuleIds(db, groups);
    }
  });
  return a;
}

// Works in two passes: first the ids of the groups and their ancestors are gathered in a set, then
// one query reads the rules of them all. Shared ancestors are therefore read once.
std::set<std::string> GroupsRuleIds(database::Executor& db, const std::vector<int64_t>& groupids) {
  std::set<int64_t> ids;
  for (int64_t g : groupids) {
    auto row = db.QueryOne("select path from dravo_auth_group where id=?", g);
    if (!row) continue;
    std::vector<std::string> parts;
    try {
      parts = models::ParsePath(row->Text("path"));
    } catch (const std::invalid_argument&) {
      // With an unreadable path the ancestors are unknown, but the group's own rules still count.
      ids.insert(g);
      continue;
    }
    for (const auto& p : parts) {
      try {
        ids.insert(std::stoll(p));
      } catch (...) {
      }
    }
    ids.insert(g);
  }
  std::set<std::string> out;
  // An empty id list would produce "in ()", which MySQL rejects.
  if (ids.empty()) return out;
  std::vector<database::Value> params(ids.begin(), ids.end());
  for (const auto& row : db.QueryValues("select rules from dravo_auth_group where id in (" +
                                            database::Placeholders(params.size()) + ")",
                                        params)) {
    for (auto& r : SplitRules(row.Text("rules"))) out.insert(std::move(r));
  }
  return out;
}

std::vector<std::string> SplitRules(const std::string& rules) {
  std::vector<std::string> out;
  size_t start = 0;
  // `<=` admits start == size, where substr is still valid: "3," yields "3", then an empty part
  // that is dropped, and the loop ends. Blanks are not trimmed.
  while (start <= rules.size()) {
    size_t comma = rules.find(',', start);
    std::string r = rules.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!r.empty()) out.push_back(std::move(r));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::filesystem::path UserFolder(const std::string& ploypath, int64_t uid) {
  return utils::ProgramPath(ploypath) / std::to_string(uid);
}

std::optional<std::string> DropUserFolder(const std::string& ploypath, int64_t uid, bool backup) {
  namespace fs = std::filesystem;
  const fs::path folder = UserFolder(ploypath, uid);
  std::error_code ec;
  if (backup) {
    if (!fs::exists(folder, ec)) return std::nullopt;
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H-%M-%S", &tm);
    // The new name stays under the same parent, so the files are renamed and not copied.
    fs::rename(folder, folder.parent_path() / (std::string(stamp) + "-" + std::to_string(uid)), ec);
  } else {
    // remove_all reports no error for a missing folder.
    fs::remove_all(folder, ec);
  }
  if (ec) return ec.message();
  return std::nullopt;
}

std::string Trim(const std::string& s) {
  const char* blanks = " \t\r\n";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// An empty `s` gives "%%", which matches every non-null text.
std::string Contains(const std::string& s) { return "%" + s + "%"; }

// Column "name", direction "descend" and prefix "u." give "u.name desc". The fallback is returned
// without the prefix, so it must carry any table alias itself.
std::string OrderKey(const std::string& column, const std::string& direction, const std::vector<std::string>& allowed,
                     const std::string& fallback, const std::string& prefix) {
  if (direction == "ascend" || direction == "descend") {
    for (const auto& a : allowed) {
      if (a == column) return prefix + a + (direction == "ascend" ? " asc" : " desc");
    }
  }
  return fallback;
}

// The fallback must not be empty, or the clause would end after "order by".
std::string OrderBy(const std::string& column, const std::string& direction, const std::vector<std::string>& allowed,
                    const std::string& fallback, const std::string& prefix) {
  return " order by " + OrderKey(column, direction, allowed, fallback, prefix);
}

}  // namespace dravo::controller::user::admin
