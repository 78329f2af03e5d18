/*
 * Database lookups and small rules shared by the rest of the program: access rights and group
 * membership, language model settings, storage use, password digests and share expiry. Most
 * functions take the executor from the caller and report a missing required row by throwing
 * DatabaseError with kNoRows. Group ids travel as text, taken from slash-separated paths and bound
 * as query values. The share functions read no clock: the caller passes the time in seconds.
 */
#include "models/helpers.h"

#include <algorithm>
#include <ctime>
#include <iostream>
#include <set>

#include <nlohmann/json.hpp>

#include "database/used.h"
#include "log/logger.h"
#include "settings/config.h"
#include "utils/password.h"
#include "utils/utils.h"

namespace dravo::models {

namespace db = database;

namespace {

// Drops empty pieces: "3,,7," gives "3" and "7". The <= lets start reach the end of the text after
// a trailing separator, where the last, empty piece is dropped and the loop ends.
std::vector<std::string> SplitNonEmpty(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find(sep, start);
    const auto part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!part.empty()) out.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::vector<db::Value> AsValues(const std::vector<std::string>& texts) {
  return std::vector<db::Value>(texts.begin(), texts.end());
}

}  // namespace

// Removes one leading slash, so "/1/4" and "1/4" both give "1" and "4". Unlike SplitNonEmpty it
// keeps empty pieces, so "1/" gives "1" and "". Both "" and "/" throw.
std::vector<std::string> ParsePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) throw std::invalid_argument("empty path");
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = path.find('/', start);
    parts.emplace_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// Goes from the user's groups to the ids on their paths, then to those groups' rules, then to the
// rule rows. A group with an empty path makes ParsePath throw, which fails the whole call.
// Exceptions are logged and rethrown with their type intact.
std::vector<AuthRule> AuthList(db::Executor& ex, int64_t uid) {
  try {
    std::vector<std::string> groups;
    for (const auto& m : ex.Query("select groupid from dravo_auth_user where uid=?", uid)) {
      for (const auto& g : ex.Query("SELECT path FROM dravo_auth_group WHERE id=?", m.Int("groupid"))) {
        for (auto& id : ParsePath(g.Text("path"))) groups.push_back(std::move(id));
      }
    }
    std::vector<std::string> rule_ids;
    std::set<std::string> seen;
    if (!groups.empty()) {
      const auto rows = ex.QueryValues(
          "select rules from dravo_auth_group where id in (" + db::Placeholders(groups.size()) + ")", AsValues(groups));
      for (const auto& row : rows) {
        // A rule granted by several groups is bound once: "3,5" and "5,8" give 3, 5, 8. insert
        // copies the id, so moving it afterwards is fine.
        for (auto& id : SplitNonEmpty(row.Text("rules"), ','))
          if (seen.insert(id).second) rule_ids.push_back(std::move(id));
      }
    }
    // Having no rule ids is an error, which also keeps the next query from getting an empty IN
    // list. Ids whose rules all have another status than 1 give an empty result instead.
    if (rule_ids.empty()) throw std::runtime_error("授权失败");
    std::vector<AuthRule> out;
    for (const auto& row : ex.QueryValues("SELECT id,pid,title,backpath,frontpath,sort,status,icon FROM dravo_auth_rule "
                                          "WHERE id in (" + db::Placeholders(rule_ids.size()) +
                                              ") AND status=1 ORDER BY sort DESC, id ASC",
                                          AsValues(rule_ids))) {
      AuthRule r;
      FromRow(row, r);
      out.push_back(std::move(r));
    }
    return out;
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("获取权限失败: ") + e.what());
    throw;
  }
}

// Returns the user's own groups first, then the groups below them, without duplicates. No active
// membership gives an empty list, but a membership that points to a missing group throws.
std::vector<std::string> GetUserGroupids(db::Executor& ex, std::string_view uid) {
  const std::vector<db::Row> members = ex.Query("select groupid from dravo_auth_user where uid=? and status=1", uid);
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](std::string id) {
    if (seen.insert(id).second) out.push_back(std::move(id));
  };
  for (const auto& m : members) add(m.Text("groupid"));
  for (const auto& m : members) {
    auto group = ex.QueryOne("SELECT id,level,path,pid FROM dravo_auth_group WHERE id=?", m.Int("groupid"));
    if (!group) throw db::DatabaseError(kNoRows);
    // The added slash keeps siblings out: path "1/2" gives "1/2/", which matches "1/2/7" but
    // neither "1/20" nor "1/2" itself.
    const std::string prefix = group->Text("path") + "/";
    for (const auto& child : ex.Query("select id from dravo_auth_group where substr(path,1,?)=?",
                                      static_cast<int64_t>(prefix.size()), prefix))
      add(child.Text("id"));
  }
  return out;
}

LLmModels GetDefModel(db::Executor& ex, std::string_view label) {
  if (label.empty()) label = "defaultmodel";
  auto set = ex.QueryOne("select value,options from dravo_llm_set where label=?", label);
  if (!set) throw db::DatabaseError(kNoRows);
  auto model = ex.Get<LLmModels>("select * from dravo_llm_models where id=?", set->Text("value"));
  if (!model) throw db::DatabaseError(kNoRows);
  const db::Value& options = (*set)["options"];
  if (db::IsNull(options)) throw db::DatabaseError("sql: options is NULL");
  // The options stored with the label replace the model's own, so one model can serve several
  // labels with different options.
  model->options = db::AsText(options);
  return *model;
}

LLmModels GetModelInfo(db::Executor& ex, int64_t id) {
  auto model = ex.Get<LLmModels>("select * from dravo_llm_models where id=?", id);
  if (!model) throw db::DatabaseError(kNoRows);
  return *model;
}

LLmAssistant GetAssistantInfo(db::Executor& ex, int64_t id) {
  auto a = ex.Get<LLmAssistant>("select * from dravo_llm_assistant where id=?", id);
  if (!a) throw db::DatabaseError(kNoRows);
  return *a;
}

// Writes two columns only; changes to other members of ploy are not saved.
void SaveAndClearCache(db::Executor& ex, const Ploy& ploy) {
  ex.Exec("update dravo_ploy set accesskeyid=?,oddriver=? where id=?", ploy.accesskeyid, ploy.oddriver, ploy.id);
}

int64_t GetHasUseed(db::Executor& ex, std::string_view uid, std::string_view driveid) {
  // The drive row's total is the same sums, kept by the database on every write of the rows.
  if (db::UsedTotalsKept()) {
    if (auto row = ex.QueryOne("select used from dravo_drive where id=? and uid=?", driveid, uid)) return row->Int("used");
  }
  // Reached when the totals aren't kept, or when no drive row matches both id and uid. Files and
  // album are counted separately and added.
  const auto files = ex.QueryOne("select sum(size) as n from dravo_files where uid=? and drive_id=?", uid, driveid);
  const auto album =
      ex.QueryOne("select sum(resourceSize) as n from dravo_album where uid=? and drive_id=?", uid, driveid);
  return (files ? files->Int("n") : 0) + (album ? album->Int("n") : 0);
}

// The digest depends on passwordkey as well as the password, so a new key changes the result for
// the same password.
std::string PasswordHash(std::string_view password, std::string_view passwordkey) {
  return utils::KeyedPasswordDigest(utils::Md5s(password), passwordkey);
}

std::string ResetAdminPassword(db::Executor& ex, std::string_view passwordkey) {
  // Checked before anything is written, so a missing key leaves the old password in force.
  if (passwordkey.empty()) throw std::invalid_argument("配置文件缺少 passwordkey");
  const std::string password = utils::GetRandomString(8);
  ex.Exec("update dravo_users set password=? where id=1", utils::HashPassword(utils::Md5s(password)));
  // Every sign-in made with the old password ends: a token is good only while its device row is.
  ex.Exec("delete from dravo_device where uid=1");
  // The caller must pass this on: the database has only the digest.
  return password;
}

// Console form of the reset. It catches only DatabaseError, so other exceptions reach the caller.
void ResetAdminPassword() {
  const auto cfg = settings::GetConfig();
  if (cfg.passwordkey.empty()) {
    std::cerr << utils::LocalTimestamp() << " 配置文件缺少 passwordkey" << std::endl;
    return;
  }
  try {
    const std::string password = ResetAdminPassword(db::GetDB(), cfg.passwordkey);
    std::cout << "重置密码成功： " << password << std::endl;
  } catch (const db::DatabaseError& e) {
    DLOG_ERROR(std::string("重置admin账号密码失败: ") + e.what());
    std::cerr << utils::LocalTimestamp() << " 重置admin账号密码失败" << std::endl;
  }
}

// An endtime of 0 means no end. The comparison is strict, so a share is no longer live in the
// second it ends.
bool ShareLive(const Share& s, int64_t now) { return s.endtime == 0 || s.endtime > now; }

// The SQL form of ShareLive; keep the two in step. The caller binds the current time to the one
// placeholder, and the brackets keep the "or" together when more conditions follow.
std::string ShareLiveSql(std::string_view alias) {
  const std::string col = alias.empty() ? std::string("endtime") : std::string(alias) + ".endtime";
  return "(" + col + "=0 or " + col + ">?)";
}

// True one second after ShareLive turns false. With endtime 100 a share is live at 99, neither
// live nor ended at 100, and ended at 101.
bool ShareEnded(const Share& s, int64_t now) { return !ShareLive(s, now - 1); }

// Seven days from 1000 gives 1000 + 604800 = 605800. Zero or negative days give 0, which ShareLive
// takes as no end.
int64_t ShareEndtime(int64_t days, int64_t now) { return days > 0 ? now + days * 86400 : 0; }

}  // namespace dravo::models
