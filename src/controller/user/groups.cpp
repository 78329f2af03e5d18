/*
 * Each handler here answers one request on the permission groups: bind the body, check it, touch
 * the database, then reply, with a failure thrown as an error that carries the reply text. Reads
 * load flat rows and nest them in memory, following pid. Writes also keep level and path in step
 * with pid, because the cycle check, the subtree move and the subtree delete match on path
 * prefixes instead of walking parents. The three writing handlers call ForgetAllRights once their
 * change is stored.
 */
#include "controller/user/groups.h"

#include <nlohmann/json.hpp>

#include <set>

#include "controller/user/admin.h"
#include "controller/user/rules.h"
#include "database/database.h"
#include "database/schema.h"
#include "database/unit.h"
#include "log/logger.h"
#include "router/common_post.h"
#include "router/context.h"

namespace dravo::controller::user {
namespace {

using utils::HttpError;

// The rule grant request: the group id as text and the rule ids as texts.
struct AccessReq {
  std::string gid;
  std::vector<std::string> rules;
};
void from_json(const nlohmann::json& j, AccessReq& r) {
  // A missing or null key keeps its empty default, while a value of another type throws. Ids must
  // be texts: ["5"] is read and [5] is refused.
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "type must be object", &j);
  if (auto it = j.find("gid"); it != j.end() && !it->is_null()) r.gid = it->get<std::string>();
  if (auto it = j.find("rules"); it != j.end() && !it->is_null()) r.rules = it->get<std::vector<std::string>>();
}

std::vector<models::AuthGroup> ReadGroups(const char* sql) {
  return database::OrFail("获取数据错误", [&] { return database::GetDB().Select<models::AuthGroup>(sql); });
}

void ReplyTree(router::Context& c, const std::vector<models::AuthGroup>& groups) {
  auto tree = MemberAuthGroupTree(0, 0, groups);
  // With no groups the data field is null, not an empty array.
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", tree.empty() ? nlohmann::json() : nlohmann::json(tree)}});
}

// Groups 1 (the default group) and 2 (the administrators) stay at the top of the tree.
bool IsBuiltIn(int64_t id) { return id == 1 || id == 2; }

}  // namespace

// Scans the whole list once for the roots and again for each node placed. The level comes from the
// recursion and replaces the stored one: with 1 under 0 and 5 under 1, the call (0, 0) gives group
// 1 level 0 and group 5 level 1.
std::vector<models::AuthGroup> MemberAuthGroupTree(int64_t pid, int64_t level,
                                                   const std::vector<models::AuthGroup>& list) {
  std::vector<models::AuthGroup> out;
  // A chain of parents can be no deeper than the list is long; deeper means a cycle.
  if (level > static_cast<int64_t>(list.size())) return out;
  for (const auto& g : list) {
    if (g.pid != pid) continue;
    models::AuthGroup node = g;
    node.level = level;
    node.children = MemberAuthGroupTree(g.id, level + 1, list);
    out.push_back(std::move(node));
  }
  return out;
}

void GetGroupList(router::Context& c) {
  ReplyTree(c, ReadGroups("select id,title,status,pid,level,path from dravo_auth_group order by id asc"));
}

// The disabled groups are filtered out before the tree is built, so an enabled group below a
// disabled one is not shown either: its parent is missing from the list.
void GetPublicGroupList(router::Context& c) {
  ReplyTree(c, ReadGroups("select id,title,status,pid,level from dravo_auth_group where status=1 order by id asc"));
}

void SaveGroup(router::Context& c) {
  auto g = admin::BindStrictAs<models::AuthGroup>(c, "绑定数据失败");
  if (g.title.empty()) throw HttpError("数据不能有空");
  database::RequireFits("dravo_auth_group", "title", g.title, "分组名称");
  auto& db = database::GetDB();
  // These defaults stand for a group without a parent: level 0 and a path of "/" plus its id.
  std::string parent_path;
  int64_t level = 0;
  if (g.pid >= 1) {
    if (g.id >= 1 && IsBuiltIn(g.id)) throw HttpError("默认组不能移动");
    std::optional<database::Row> parent;
    parent = database::OrFail("父级角色不存在", [&] {
      return db.QueryOne("select id,pid,level,path,status from dravo_auth_group where id=?", g.pid);
    });
    if (!parent) throw HttpError("父级角色不存在");
    parent_path = parent->Text("path");
    level = parent->Int("level") + 1;
  }
  admin::Acting acting = admin::ActingAdmin(db, c);
  if (!acting.super) {
    // Members of a group hold its rules and those of every group above it: a delegated
    // administrator may not shape a group into more than it holds itself.
    std::set<std::string> granted;
    // A new group is judged by its parent's rules, a group saved at the top by its own, and one
    // saved under a parent by both. An id without a row adds nothing here; the lookup inside the
    // transaction answers it.
    database::OrFail("您没有权限", [&] {
      if (g.pid >= 1) granted = admin::GroupsRuleIds(db, {g.pid});
      if (g.id >= 1) {
        if (auto row = db.QueryOne("select rules from dravo_auth_group where id=?", g.id)) {
          for (auto& r : admin::SplitRules(row->Text("rules"))) granted.insert(std::move(r));
        }
      }
    });
    acting.RequireWithin(granted);
  }
  const bool adding = g.id < 1;
  const char* unsaved = adding ? "添加失败" : "更新失败2";  // a commit or rollback that fails
  int64_t id = g.id;
  database::InTransaction(database::GetDB(), {"建立事务错误", unsaved, unsaved}, [&](database::Transaction& tx) {
    if (adding) {
      database::OrFail("添加失败", [&] {
        // The path ends in the group's own id, which exists only after the insert, so it is
        // written by a second statement in the same transaction. Under a parent with path "/1" and
        // level 0, new group 5 gets level 1 and path "/1/5".
        id = tx.Exec("insert into dravo_auth_group (title,pid,status,level,rules) values (?,?,?,?,'')", g.title,
                     std::max<int64_t>(g.pid, 0), g.status, level)
                 .last_insert_id;
        if (id <= 0) throw database::DatabaseError("no insert id");
        tx.Exec("update dravo_auth_group set path=? where id=?", parent_path + "/" + std::to_string(id), id);
      });
      // Leaves only the lambda; the rest of it is for edits.
      return;
    }
    std::optional<database::Row> cur;
    cur = database::OrFail("信息错误", [&] {
      return tx.QueryOne("select id,pid,level,path,status from dravo_auth_group where id=?", g.id);
    });
    if (!cur) throw HttpError("信息错误");
    const std::string old_path = cur->Text("path");
    const int64_t old_level = cur->Int("level");
    // The added slash keeps the match to whole ids: for a group at "/1/5", a parent at "/1/5/9" is
    // refused and one at "/1/50" is accepted. Without this check a group could become its own
    // ancestor and drop out of the tree.
    if (g.pid >= 1 && (parent_path == old_path || parent_path.rfind(old_path + "/", 0) == 0)) {
      throw HttpError("父级角色不能是子级角色");
    }
    const std::string new_path = parent_path + "/" + std::to_string(g.id);
    // A negative pid is stored as 0, the value from which the tree is built.
    const int64_t pid = std::max<int64_t>(g.pid, 0);
    database::OrFail("更新失败", [&] {
      tx.Exec("update dravo_auth_group set title=?,pid=?,status=?,level=?,path=? where id=?", g.title, pid, g.status,
              level, new_path, g.id);
    });
    // The subtree follows whenever the group's own place changed, so that every descendant's path
    // starts with its ancestor's and its level stays its depth.
    if (new_path != old_path || level != old_level) {
      // Moving "/1/5" (level 1) to "/2/7/5" (level 2) subtracts -1 from each descendant's level
      // and keeps its path from character 5 on, so "/1/5/9" becomes "/2/7/5/9". MySQL needs concat
      // because it reads || as a logical OR by default.
      const char* sql =
          tx.engine() == database::Engine::Mysql
              ? "update dravo_auth_group set level=level-?,path=concat(?,substr(path,?)) where path like ?"
              : "update dravo_auth_group set level=level-?,path=?||substr(path,?) where path like ?";
      database::OrFail("更新失败1", [&] {
        tx.Exec(sql, old_level - level, new_path, static_cast<int64_t>(old_path.size()) + 1, old_path + "/%");
      });
    }
  });
  // A group's status and place count for every member and every member of its subgroups.
  ForgetAllRights();
  c.JSON(200, {{"status", 1}, {"msg", adding ? "添加成功" : "更新成功"}, {"id", id}});
}

void DelGroup(router::Context& c) {
  auto req = admin::BindStrictAs<router::CommonPost>(c, "提交错误");
  if (req.id <= 0) throw HttpError("ID错误");
  if (IsBuiltIn(req.id)) throw HttpError("不能删除默认组");
  auto& db = database::GetDB();
  std::optional<database::Row> row;
  row = database::OrFail("ID错误", [&] { return db.QueryOne("select path from dravo_auth_group where id=?", req.id); });
  if (!row) throw HttpError("ID错误");
  database::OrFail("删除失败", [&] {
    // One statement removes the group and its descendants together. The slash before the wildcard
    // spares siblings such as "/1/50" when "/1/5" goes. SaveGroup refuses to put groups 1 and 2
    // under a parent, which keeps them out of other groups' subtrees.
    db.Exec("delete from dravo_auth_group where id=? or path like ?", req.id, row->Text("path") + "/%");
  });
  ForgetAllRights();
  c.Envelope(1, "删除成功");
}

void GetAccessList(router::Context& c) {
  auto req = admin::BindStrictAs<router::CommonPost>(c, "参数错误");
  if (req.id <= 0) throw HttpError("用户组错误");
  auto& db = database::GetDB();
  std::optional<database::Row> group;
  group = database::OrFail("获取权限错误", [&] {
    // A group whose rules are null is answered with an empty text.
    return db.QueryOne("select coalesce(rules,'') as rules from dravo_auth_group where id=?", req.id);
  });
  if (!group) throw HttpError("获取权限错误");
  nlohmann::json rules = nlohmann::json::array();
  database::OrFail("获取数据错误", [&] {
    for (auto& r : db.Select<models::AuthRule>("select id,title,pid from dravo_auth_rule where status=1 "
                                               "order by sort desc")) {
      r.key = std::to_string(r.id);
      rules.push_back(r);
    }
  });
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", MemberRulesTree(0, 0, rules)},
               {"rules", group->Text("rules")}});
}

void SetAccess(router::Context& c) {
  auto req = admin::BindStrictAs<AccessReq>(c, "绑定数据失败");
  if (req.gid.empty()) throw HttpError("用户组错误");
  auto& db = database::GetDB();
  // An unknown group and a failed lookup give the same reply.
  database::OrFail("用户组错误", [&] {
    if (!db.QueryOne("select id from dravo_auth_group where id=?", req.gid)) throw HttpError("用户组错误");
  });
  admin::ActingAdmin(db, c).RequireWithin(std::set<std::string>(req.rules.begin(), req.rules.end()));
  // The sent list replaces the earlier grants as a whole, joined in the order sent: "3" and "7"
  // are stored as "3,7", and an empty or absent list clears them.
  std::string rules;
  for (const auto& r : req.rules) {
    if (!rules.empty()) rules += ",";
    rules += r;
  }
  database::OrFail("修改权限失败", [&] { db.Exec("update dravo_auth_group set rules=? where id=?", rules, req.gid); });
  // Subgroups inherit these rules, so the change reaches beyond the group's direct members.
  ForgetAllRights();
  c.Envelope(1, "修改权限成功");
}

}  // namespace dravo::controller::user
