#include "controller/user/rules.h"

#include <nlohmann/json.hpp>

#include <sstream>
#include <vector>

#include "controller/user/common.h"
#include "database/database.h"
#include "drive/jwt/recent.h"
#include "log/logger.h"
#include "utils/error.h"
#include "settings/config.h"

namespace dravo::controller::user {
namespace {

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep)) out.push_back(part);
  return out;
}

// Recent rule sets by user, kept like the token check's answers: every page load and every
// guarded request asks, and on a large site the three statements behind one answer are most of a
// request's work. Only sets that were granted are kept, so that a failure is logged each time.
using RuleSet = std::set<std::string, std::less<>>;

drive::jwt::RecentAnswers<std::shared_ptr<const RuleSet>>& RuleSets() {
  static drive::jwt::RecentAnswers<std::shared_ptr<const RuleSet>> sets(drive::jwt::kCheckLifetime);
  return sets;
}

// Names of the accounts that exist, by id.
drive::jwt::RecentAnswers<std::string>& Names() {
  static drive::jwt::RecentAnswers<std::string> names(drive::jwt::kCheckLifetime);
  return names;
}

}  // namespace

void ForgetRights(int64_t uid) {
  RuleSets().Forget(uid);
  Names().Forget(uid);
}

void ForgetAllRights() {
  RuleSets().ForgetAll();
  Names().ForgetAll();
}

std::optional<std::string> AccountName(int64_t uid) {
  auto& names = Names();
  const std::string key = std::to_string(uid);
  if (auto known = names.Find(key)) return known;
  const std::uint64_t generation = names.generation();
  auto row = database::GetDB().QueryOne("select username from dravo_users where id=?", uid);
  if (!row) return std::nullopt;
  std::string name = row->Text("username");
  names.Remember(key, uid, name, generation);
  return name;
}

std::shared_ptr<const RuleSet> GetAuthlist(int64_t uid, std::string* err) {
  auto& sets = RuleSets();
  const std::string key = std::to_string(uid);
  if (auto known = sets.Find(key)) return *known;
  const std::uint64_t generation = sets.generation();
  auto fail = [&](const std::string& e) -> std::shared_ptr<const RuleSet> {
    DLOG_ERROR(e);
    if (err) *err = e;
    return nullptr;
  };
  try {
    auto& db = database::GetDB();
    // Groups of active memberships that are themselves enabled.
    auto groups = db.Query(
        "select g.path from dravo_auth_user u join dravo_auth_group g on g.id=u.groupid "
        "where u.uid=? and u.status=1 and g.status=1",
        uid);
    std::set<int64_t> ids;
    for (const auto& row : groups) {
      std::string path = row.Text("path");
      if (!path.empty() && path[0] == '/') path.erase(0, 1);
      if (path.empty()) return fail("empty path");
      for (const auto& part : Split(path, '/')) {
        try {
          ids.insert(std::stoll(part));
        } catch (...) {
          return fail("invalid group path " + row.Text("path"));
        }
      }
    }
    std::set<std::string> rule_ids;
    if (!ids.empty()) {
      std::vector<database::Value> params(ids.begin(), ids.end());
      // Ancestors count only while enabled.
      auto rows = db.QueryValues("select rules from dravo_auth_group where status=1 and id in (" +
                                     database::Placeholders(params.size()) + ")",
                                 params);
      for (const auto& row : rows) {
        for (const auto& r : Split(row.Text("rules"), ',')) {
          if (!r.empty()) rule_ids.insert(r);
        }
      }
    }
    if (rule_ids.empty()) return fail("授权失败");
    std::vector<database::Value> params;
    for (const auto& r : rule_ids) params.emplace_back(r);
    auto rules = db.QueryValues("select backpath from dravo_auth_rule where status=1 and id in (" +
                                    database::Placeholders(params.size()) + ")",
                                params);
    auto out = std::make_shared<RuleSet>();
    for (const auto& row : rules) out->insert(row.Text("backpath"));
    std::shared_ptr<const RuleSet> shared = std::move(out);
    sets.Remember(key, uid, shared, generation);
    return shared;
  } catch (const database::DatabaseError& e) {
    // A database that cannot answer is the server's failure, not a missing right.
    if (utils::ServerFailure(e)) throw;
    return fail(e.what());
  }
}

Rights::Rights(int64_t uid) {
  if (uid <= 0) return;
  std::string username;
  try {
    auto name = AccountName(uid);
    if (!name) {
      DLOG_ERROR("权限检查: 用户不存在 " + std::to_string(uid));
      return;
    }
    username = std::move(*name);
  } catch (const database::DatabaseError& e) {
    if (utils::ServerFailure(e)) throw;
    DLOG_ERROR(std::string("权限检查: ") + e.what());
    return;
  }
  *this = Rights(uid, username);
}

// Rights count at once: a super administrator removed from the settings loses the guard with
// the next request. The stat-checked copy keeps that cheap on every administration request.
Rights::Rights(int64_t uid, const std::string& username) : Rights(uid, username, *settings::FreshConfig()) {}

Rights::Rights(int64_t uid, const std::string& username, const settings::Config& cfg) {
  if (uid <= 0) return;
  super_ = IsSuperAdmin(username, cfg.auth_admin_user);
  if (!super_) rules_ = GetAuthlist(uid);
}

bool CheckAuth(int64_t uid, const std::string& rule) { return Rights(uid).Allows(rule); }

nlohmann::json MemberRulesTree(int64_t pid, int64_t level, const nlohmann::json& rules) {
  nlohmann::json out = nlohmann::json::array();
  // A chain of parents can be no deeper than the list is long; deeper means a cycle.
  if (level > static_cast<int64_t>(rules.size())) return out;
  for (const auto& r : rules) {
    if (r.value("pid", int64_t{0}) != pid) continue;
    nlohmann::json node = r;
    node["level"] = level;
    nlohmann::json children = MemberRulesTree(r.value("id", int64_t{0}), level + 1, rules);
    node["children"] = children.empty() ? nlohmann::json(nullptr) : children;
    out.push_back(std::move(node));
  }
  return out;
}

}  // namespace dravo::controller::user
