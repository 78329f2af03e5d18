#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace dravo::settings {
struct Config;
}

// Rule checks: whether a user may use a rule (an API path without its leading "/" or a
// capability word such as "canalbum").
namespace dravo::controller::user {

// True when the user may use the rule: super administrators always; everyone else when the
// rule's text is one of GetAuthlist's. Every failure is a refusal (and is logged).
bool CheckAuth(int64_t uid, const std::string& rule);

// CheckAuth for several rules of one request: the user's row, the settings and the rules granted
// are read once, when it is made.
class Rights {
 public:
  explicit Rights(int64_t uid);
  // For a caller that has read the user's row already (and, with `cfg`, the settings).
  Rights(int64_t uid, const std::string& username);
  Rights(int64_t uid, const std::string& username, const settings::Config& cfg);
  bool Super() const { return super_; }
  bool Allows(std::string_view rule) const { return super_ || (rules_ && rules_->count(rule) > 0); }

 private:
  bool super_ = false;
  std::shared_ptr<const std::set<std::string, std::less<>>> rules_;
};

// The `backpath` texts of the rules in force for the user: the rules of the groups of the
// user's active memberships and of their ancestor groups, counting only enabled groups. nullptr
// with `err` set on a failed lookup or when no rule is granted ("授权失败").
// A granted set is remembered for a few seconds and shared by the requests that ask meanwhile;
// see ForgetRights().
std::shared_ptr<const std::set<std::string, std::less<>>> GetAuthlist(int64_t uid, std::string* err = nullptr);

// The user name of the account, nullopt when there is none; throws database::DatabaseError when
// the database cannot answer. The name decides the super administrators, and every page load
// asks: it is remembered like the rule sets, and forgotten with them.
std::optional<std::string> AccountName(int64_t uid);

// Drop the remembered rule sets and account names of one user (its memberships changed, or the
// account was removed) or of everyone (a group, its place, its rules or the rule table changed,
// or the accounts were replaced), so that the next request reads them again. Whatever changes
// them calls these right after its change is stored.
void ForgetRights(int64_t uid);
void ForgetAllRights();

// The rules of `rules` (a JSON array of rule objects with "id" and "pid") whose "pid" equals
// `pid`, in input order, each with "level" set to `level` and "children" set to the same tree one
// level down (null when empty). Reads nothing else and cannot fail.
nlohmann::json MemberRulesTree(int64_t pid, int64_t level, const nlohmann::json& rules);

}  // namespace dravo::controller::user
