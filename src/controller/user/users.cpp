/*
 * Manages accounts for administrators, and serves the user's own password change and a public user
 * picker. AddUser checks what the acting administrator may do, then goes to EditUser or CreateUser
 * depending on the id; both write the account and its group memberships in one transaction. Rights
 * and sessions are dropped only after the database change they follow from, while DelUser ends the
 * sessions first and then removes the drives one by one before the account. The list handlers
 * build SQL text and parameter lists side by side, so the order of conditions and of values has to
 * stay the same.
 */
#include "controller/user/users.h"

#include <nlohmann/json.hpp>

#include <ctime>

#include "controller/user/admin.h"
#include "controller/user/common.h"
#include "controller/user/directory.h"
#include "controller/user/ldaplogin.h"
#include "controller/user/password.h"
#include "controller/user/rules.h"
#include "database/database.h"
#include "database/schema.h"
#include "database/search.h"
#include "database/unit.h"
#include "files/stores/drivecommon/kind.h"
#include "files/tree/tree.h"
#include "log/logger.h"
#include "models/account.h"
#include "models/helpers.h"
#include "router/common_post.h"
#include "router/context.h"
#include "settings/config.h"
#include "utils/paging.h"
#include "utils/password.h"

namespace dravo::controller::user {
namespace {

using utils::HttpError;

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Keeps the order of the input, because InsertMemberships makes the first entry the default group.
// stoll alone would read "12abc" as 12; comparing the characters used (2) with the length (5)
// refuses it, and empty or overflowing text throws by itself.
std::vector<int64_t> GroupIds(const std::vector<std::string>& texts) {
  std::vector<int64_t> out;
  for (const auto& t : texts) {
    try {
      size_t used = 0;
      int64_t v = std::stoll(t, &used);
      if (used != t.size()) throw std::invalid_argument(t);
      out.push_back(v);
    } catch (const std::exception&) {
      throw HttpError("添加失败");
    }
  }
  return out;
}

// Memberships in the order given: the first is the default group.
void InsertMemberships(database::Executor& tx, int64_t uid, const std::vector<int64_t>& groups) {
  // With groups {7, 3} the row of 7 gets def 1 and the row of 3 gets def 0. The executor is the
  // caller's transaction, so a failed insert also undoes the account change made before it.
  bool first = true;
  for (int64_t g : groups) {
    database::OrFail("添加失败", [&] {
      tx.Exec("insert into dravo_auth_user (uid,groupid,status,def) values (?,?,1,?)", uid, g, first ? 1 : 0);
    });
    first = false;
  }
}

// Ends every session of an account that is no longer enabled.
void SignOutIfDisabled(int64_t uid, int64_t status) {
  if (status != 1) SignOutUser(uid);
}

// Account, memberships and default drive belong to one transaction: a storage policy found missing
// near the end takes the already inserted account row back with it.
void CreateUser(router::Context& c, const models::Users& u, const std::vector<int64_t>& groups) {
  // The slow hash is made before the unit, which holds the write lock on SQLite.
  const std::string stored = u.password.empty() ? std::string() : StoredPassword(Md5Hex(u.password));
  database::InTransaction(database::GetDB(), {"建立事务错误"}, [&](database::Transaction& tx) {
    // An empty password arrives here with an empty hash and is refused before any row is written.
    if (u.capacity == 0 || u.username.empty() || u.password.empty() || u.email.empty() || groups.empty() ||
        u.ployid == 0) {
      throw HttpError("数据不能有空");
    }
    // The drive stores its capacity in bytes; a number and unit that give no byte count are
    // refused like an empty field.
    auto bytes = admin::UnitBytes(u.capacity, u.unit);
    if (!bytes) throw HttpError("数据不能有空");
    database::RequireFits("dravo_users", "username", u.username, "用户名");
    database::RequireFits("dravo_users", "email", u.email, "邮箱");
    database::OrFail("添加用户失败", [&] {
      if (tx.QueryOne("select id from dravo_users where username=? or email=?", u.username, u.email)) {
        throw HttpError("用户名或者邮箱已存在，请确认");
      }
    });
    const auto cfg = settings::GetConfig();
    int64_t uid = 0;
    uid = database::OrFail("添加用户失败", [&] {
      return tx.Exec("insert into dravo_users (username,email,password,regtime,status) values (?,?,?,?,?)", u.username,
                     u.email, stored, Now(), u.status)
                 .last_insert_id;
    });
    if (uid <= 0) throw HttpError("添加用户失败");
    InsertMemberships(tx, uid, groups);
    std::optional<database::Row> ploy;
    ploy = database::OrFail("获取存储策略失败", [&] {
      // Only a policy with status 1 can carry a new drive; any other is reported like a missing
      // one.
      return tx.QueryOne("select id,title,name,path from dravo_ploy where id=? and status=1", u.ployid);
    });
    if (!ploy) throw HttpError("获取存储策略失败");
    database::OrFail("添加默认空间失败", [&] {
      // The policy's name becomes the drive's type, which DelUser later parses to find the drives
      // with a local folder.
      tx.Exec("insert into dravo_drive (uid,ployid,name,type,addby,capacity,addtime) values (?,?,?,?,?,?,?)", uid,
              ploy->Int("id"), "默认空间", ploy->Text("name"), "admin", *bytes, Now());
    });
  });
  c.Envelope(1, "添加用户成功");
}

// Changes email, password, status and groups; the username, capacity and policy in the request are
// not used. An empty password means that the present one stays.
void EditUser(router::Context& c, const models::Users& u, const std::vector<int64_t>& groups) {
  if (u.email.empty() || groups.empty()) throw HttpError("请输入必填项");
  database::RequireFits("dravo_users", "email", u.email, "邮箱");
  auto& db = database::GetDB();
  std::optional<database::Row> user;
  database::OrFail("获取用户信息失败", [&] {
    user = db.QueryOne("select id,password,username,email from dravo_users where id=?", u.id);
    // Thrown as a database error so that an unknown id is reported in the same way as a failed
    // query.
    if (!user) throw database::DatabaseError(models::kNoRows);
    // The account's own row is excluded, otherwise saving without a new address would clash with
    // itself.
    if (db.QueryOne("select id from dravo_users where email=? and id<>?", u.email, u.id)) {
      throw HttpError("邮箱已存在，请确认");
    }
  });
  const auto cfg = settings::GetConfig();
  const bool email_changed = u.email != user->Text("email");
  // The directory matters only when the password or the address changes; a new status or group
  // list stays local.
  if ((!u.password.empty() || email_changed) && cfg.ldap.enable) {
    std::optional<database::Row> link;
    link = database::OrFail("获取用户信息失败", [&] {
      return db.QueryOne("select id,dn from dravo_user_ldap where uid=?", u.id);
    });
    // An account without a link row is purely local and skips the directory. For a linked one the
    // directory goes first, so an exception from it leaves the local tables unchanged.
    if (link) {
      if (!cfg.ldap.changepassword) throw HttpError("LDAP不支持修改信息");
      // The directory takes the password's MD5 form, as the browser's own changes send it.
      if (!u.password.empty()) ChangeDirectoryPassword(cfg, u.id, Md5Hex(u.password));
      if (email_changed) DirectoryChangeEmail(link->Text("dn"), u.email);
    }
  }
  // The update below always writes the password column, so the stored hash is carried over when no
  // new password is given. A new hash is made here, outside the transaction, because it is slow.
  const std::string password =
      u.password.empty() ? user->Text("password") : StoredPassword(Md5Hex(u.password));
  database::InTransaction(database::GetDB(), {"建立事务错误"}, [&](database::Transaction& tx) {
    database::OrFail("编辑用户信息失败", [&] {
      tx.Exec("update dravo_users set email=?,password=?,status=? where id=?", u.email, password, u.status, u.id);
      // The link row keeps its own copy of the address, so both change together; for an account
      // without a link this touches no row.
      if (email_changed) tx.Exec("update dravo_user_ldap set email=? where uid=?", u.email, u.id);
    });
    // Memberships are replaced as a whole, which also resets their status and default flag. Delete
    // and inserts share the transaction, so no other request sees the committed account without
    // groups.
    database::OrFail("更新失败", [&] { tx.Exec("delete from dravo_auth_user where uid=?", u.id); });
    InsertMemberships(tx, u.id, groups);
  });
  // Has to follow the commit: rights dropped earlier could be read again from the old memberships.
  ForgetRights(u.id);
  SignOutIfDisabled(u.id, u.status);
  // A password set by an administrator ends every sign-in of the account.
  if (!u.password.empty()) EndSignIns(u.id, SignedIn::kNobody);
  c.Envelope(1, "编辑用户成功");
}

}  // namespace

void GetUserList(router::Context& c) {
  auto req = admin::BindUserReq(c);
  auto& db = database::GetDB();
  std::string where;
  std::vector<database::Value> params;
  // The first condition opens with "where" and later ones with "and". Each condition with
  // placeholders must add its values to `params` in the same order.
  auto add = [&](const std::string& cond) { where += (where.empty() ? " where " : " and ") + cond; };
  if (!req.groupid.empty()) {
    std::vector<database::Value> groups;
    database::OrFail("获取用户组信息失败", [&] {
      auto g = db.QueryOne("select id,level,path,pid from dravo_auth_group where id=?", req.groupid);
      if (!g) throw database::DatabaseError(models::kNoRows);
      groups.emplace_back(g->Int("id"));
      // The slash before the wildcard keeps siblings out: for the path "0/3" the pattern "0/3/%"
      // finds "0/3/8" but not "0/31". The group itself does not match and is added separately
      // above.
      for (const auto& row : db.Query("select id from dravo_auth_group where path like ?", g->Text("path") + "/%")) {
        groups.emplace_back(row.Int("id"));
      }
    });
    // The list holds at least the chosen group, so the "in" clause is never empty. Using a
    // subquery instead of a join lists a user in two matching groups once.
    add("id in (select uid from dravo_auth_user where status=1 and groupid in (" +
        database::Placeholders(groups.size()) + "))");
    params.insert(params.end(), groups.begin(), groups.end());
  }
  const std::string kw = admin::Trim(req.keywords);
  if (!kw.empty()) {
    const auto engine = database::GetDB().engine();
    // Two patterns, hence the keyword is added twice below. The brackets keep the "or" from
    // loosening the group condition.
    add("(" + database::LikeIgnoringCase(engine, "username") + " or " + database::LikeIgnoringCase(engine, "email") + ")");
    params.emplace_back(admin::Contains(kw));
    params.emplace_back(admin::Contains(kw));
  }
  // A copy for the page query, which needs limit and offset as well; the count at the end uses
  // `params` without them and so covers all matching users.
  std::vector<database::Value> page = params;
  std::string limit = " limit 50";
  // Without a usable page and limit the list stops at 50 rows, while the total still counts every
  // match.
  if (req.page >= 1 && req.limit >= 1) {
    limit = " limit ? offset ?";
    page.emplace_back(req.limit);
    page.emplace_back(utils::PageOffset(req.page, req.limit));
  }
  // A column name cannot be bound as a parameter, so the sortable columns are listed here and
  // passed along with the default order.
  const std::string order = admin::OrderBy(req.order_by, req.order_direction,
                                           {"id", "username", "email", "regtime", "lastlogintime", "login", "status"},
                                           "id desc");
  std::vector<models::Users> list;
  database::OrFail("获取数据错误", [&] {
    // These rows become the JSON reply, so a column added to the select may reach the client.
    for (const auto& row : db.QueryValues(
             "select id,username,email,regtime,lastlogintime,login,status,avatar from dravo_users" + where + order + limit,
             page)) {
      models::Users u;
      models::FromRow(row, u);
      list.push_back(std::move(u));
    }
  });
  const int64_t now = Now();
  for (auto& u : list) {
    try {
      // Each sum has its own coalesce: a user without drives gives 0, and additions that are all
      // null do not turn the whole sum into null. Capacity 10 with addition 5 gives 15.
      auto cap = db.QueryOne("select coalesce(sum(capacity),0)+coalesce(sum(addition),0) as total from dravo_drive "
                             "where uid=?",
                             u.id);
      if (cap) u.localcapacity = cap->Int("total");
    } catch (const database::DatabaseError& e) {
      DLOG_ERROR(std::string("获取用户容量失败: ") + e.what());
    }
    std::vector<database::Value> gids;
    database::OrFail("获取失败", [&] {
      for (const auto& row : db.Query("select groupid from dravo_auth_user where uid=?", u.id)) {
        // The ids are kept twice: as text for the reply and as numbers for the queries that
        // follow.
        u.groupids.push_back(row.Text("groupid"));
        gids.emplace_back(row.Int("groupid"));
      }
      if (!gids.empty()) {
        std::string names;
        // The titles come in the order the database returns them, which need not be that of
        // `groupids`.
        for (const auto& row : db.QueryValues(
                 "select title from dravo_auth_group where id in (" + database::Placeholders(gids.size()) + ")", gids)) {
          if (!names.empty()) names += ";";
          names += row.Text("title");
        }
        u.groupname = names;
      }
    });
    // Without groups the query below would have an empty "in" list; such a user simply keeps the
    // default membership fields.
    if (gids.empty()) continue;
    try {
      // The values follow the placeholders: the user, the present time, then the groups. A grant
      // ending exactly at `now` no longer counts.
      std::vector<database::Value> p = {u.id, now};
      p.insert(p.end(), gids.begin(), gids.end());
      // The grant that runs longest decides the shown end.
      auto vip = db.QueryValues("select endtime from dravo_expired where uid=? and status=0 and leixing=2 and "
                                "endtime>? and groupid in (" +
                                    database::Placeholders(gids.size()) + ") order by endtime desc limit 1",
                                p);
      if (!vip.empty()) {
        u.isvip = true;
        u.expire = vip.front().Int("endtime");
      }
    } catch (const database::DatabaseError& e) {
      DLOG_ERROR(std::string("获取会员信息失败: ") + e.what());
    }
  }
  int64_t total = 0;
  database::OrFail("提交失败", [&] {
    // Uses the same condition and values as the page query, so total and list describe the same
    // selection.
    auto row = db.QueryValues("select count(*) as n from dravo_users" + where, params);
    if (!row.empty()) total = row.front().Int("n");
  });
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", list}, {"total", total}});
}

void AddUser(router::Context& c) {
  auto u = admin::BindStrictAs<models::Users>(c, "绑定数据失败");
  const std::vector<int64_t> groups = GroupIds(u.groupids);
  auto& db = database::GetDB();
  admin::Acting acting = admin::ActingAdmin(db, c);
  if (!acting.super) {
    // A delegated administrator neither touches an account beyond its own rules (a super
    // administrator among them) nor hands out rights it does not hold itself.
    database::OrFail("您没有权限", [&] {
      // Applies to edits only, as a new account has no rights to compare yet. The groups about to
      // be granted are checked in both cases.
      if (u.id > 0) acting.RequireReach(db, u.id);
      acting.RequireWithin(admin::GroupsRuleIds(db, groups));
    });
  }
  // A positive id selects the edit; anything else, a negative id included, creates a new account.
  if (u.id > 0) return EditUser(c, u, groups);
  CreateUser(c, u, groups);
}

void DelUser(router::Context& c) {
  auto req = admin::BindStrictAs<router::CommonPost>(c, "参数错误");
  if (req.id < 1) throw HttpError("用户ID错误");
  // Refused before the acting administrator is even looked up, so no administrator can remove this
  // account here.
  if (req.id == 1) throw HttpError("用户ID为1的用户不可删除");
  auto& db = database::GetDB();
  admin::Acting acting = admin::ActingAdmin(db, c);
  std::vector<database::Row> drives;
  database::OrFail("获取用户数据错误", [&] {
    if (!db.QueryOne("select id from dravo_users where id=?", req.id)) throw database::DatabaseError(models::kNoRows);
  });
  database::OrFail("获取用户数据错误", [&] { acting.RequireReach(db, req.id); });
  // Read before anything is removed: the loop below works from this list, not from the table it is
  // emptying.
  drives = database::OrFail("获取存储空间失败", [&] {
    return db.Query("select id,type,ployid from dravo_drive where uid=?", req.id);
  });
  // The account is going: none of its tokens may be used from here on.
  SignOutUser(req.id);
  for (const auto& d : drives) {
    // Each drive has its own transaction. If the third of four fails, the first two are gone for
    // good, but the account row remains, so a repeated request finds the remaining drives and
    // carries on.
    database::InTransaction(database::GetDB(), {"创建事务失败"}, [&](database::Transaction& tx) {
      // Only local storage with a policy has a folder to drop; for other drives just the database
      // rows are removed here.
      if (files::stores::drivecommon::ParseStoreKind(d.Text("type")) == files::stores::drivecommon::StoreKind::Local &&
          d.Int("ployid") > 0) {
        std::optional<database::Row> ploy;
        ploy = database::OrFail("获取存储策略失败", [&] {
          return tx.QueryOne("select path from dravo_ploy where id=?", d.Int("ployid"));
        });
        if (!ploy) throw HttpError("获取存储策略失败");
        // Comes before the rows are deleted: if the folder cannot be dropped, the exception keeps
        // this drive's rows, and the request can be repeated. The folder change itself is not
        // undone by a rollback.
        if (auto err = admin::DropUserFolder(ploy->Text("path"), req.id, req.backup)) {
          throw HttpError("删除文件夹失败", *err);
        }
      }
      const int64_t driveid = d.Int("id");
      database::OrFail("删除文件数据库失败", [&] {
        // The scope names both drive and user, so only the entries of this drive are dropped.
        files::tree::TreeScope tree;
        tree.owner = driveid;
        tree.uid = req.id;
        files::tree::DropTree(tx, tree);
      });
      database::OrFail("删除分享数据库失败", [&] {
        tx.Exec("delete from dravo_share where drive_id=? and uid=?", driveid, req.id);
      });
      database::OrFail("删除存储空间失败", [&] { tx.Exec("delete from dravo_drive where id=? and uid=?", driveid, req.id); });
    });
  }
  // Last on purpose: the existence check at the top needs this row if a failed deletion is to be
  // repeated.
  database::OrFail("删除用户失败", [&] { db.Exec("delete from dravo_users where id=?", req.id); });
  ForgetRights(req.id);
  c.Envelope(1, "删除用户成功");
}

void ChangePassword(router::Context& c) {
  nlohmann::json body;
  body = BindTextMap(c, "数据提交错误", BodyFault::kBodyStatus);
  // A setting of 0 turns this way of changing the password off for everyone, before any field is
  // looked at.
  if (settings::FreshConfig()->changepasstype == 0) throw HttpError("不支持修改方式");
  // The new password is handed on below as `.md5` without hashing here, so the client has to send
  // that form already. CreateUser and EditUser differ: they apply Md5Hex themselves.
  const std::string old = Text(body, "oldpassword"), password = Text(body, "password");
  const std::string repeat = Text(body, "repassword");
  if (old.empty() || password.empty() || repeat.empty()) throw HttpError("信息不能有空");
  if (password != repeat) throw HttpError("两次密码输入不一致");
  auto& db = database::GetDB();
  const int64_t uid = UserID(c);
  std::optional<database::Row> user;
  user = database::OrFail("用户不存在", [&] {
    return db.QueryOne("select id,username,password from dravo_users where id=?", uid);
  });
  if (!user) throw HttpError("用户不存在");
  const std::string key = settings::GetConfig().passwordkey;
  // Being signed in is not enough: the present password must match as well. It is checked against
  // the stored value together with the site's key.
  if (utils::CheckPassword(old, user->Text("password"), key) == utils::PasswordMatch::kWrong) {
    throw HttpError("原密码不正确");
  }
  // Every other device signs in again with the new password; this one stays signed in.
  ChangeAccountPassword(settings::GetConfig(), {.uid = uid,
                                                       .md5 = password,
                                                       .directory = false,
                                                       .signed_in = SignedIn::kThisDevice,
                                                       .device = c.GetString("device")});
  c.Envelope(1, "修改密码成功");
}

void GetPublicUserList(router::Context& c) {
  auto req = admin::BindStrictAs<router::CommonPost>(c, "参数错误");
  const std::string kw = admin::Trim(req.keywords);
  std::string sql = "select id,username,nickname,avatar from dravo_users where status=1";
  std::vector<database::Value> params;
  // Without a keyword the first 50 enabled users by name are returned.
  if (!kw.empty()) {
    // Addresses are not shown, so they are only matched whole: a picker must not spell them out.
    sql += " and (" + database::LikeIgnoringCase(database::GetDB().engine(), "username") + " or nickname like ? or email=?)";
    // One value for each placeholder, in their order: "ann" finds the username "joanna" through
    // its pattern, but an address only when it equals the keyword.
    params = {admin::Contains(kw), admin::Contains(kw), kw};
  }
  sql += " order by username asc limit 50";
  std::vector<models::Users> list;
  database::OrFail("获取失败", [&] {
    for (const auto& row : database::GetDB().QueryValues(sql, params)) {
      models::Users u;
      models::FromRow(row, u);
      list.push_back(std::move(u));
    }
  });
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", list}});
}

}  // namespace dravo::controller::user
