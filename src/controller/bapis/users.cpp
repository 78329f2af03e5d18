// Accounts, tokens and delegated project access managed by the partner application.
#include <ctime>

#include <nlohmann/json.hpp>

#include "controller/apis/paid/grant.h"
#include "controller/bapis/common.h"
#include "controller/bapis/partner.h"
#include "controller/user/account.h"
#include "controller/user/common.h"
#include "controller/user/password.h"
#include "controller/user/session.h"
#include "database/database.h"
#include "database/schema.h"
#include "database/unit.h"
#include "drive/jwt/jwt.h"
#include "drive/ldapservice/ldapservice.h"
#include "files/tree/tree.h"
#include "log/logger.h"
#include "models/account.h"
#include "models/helpers.h"
#include "router/context.h"
#include "settings/config.h"
#include "utils/utils.h"

namespace dravo::controller::bapis {

namespace ft = files::tree;
using utils::HttpError;

namespace {

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// The accounts the partner may act for with tokens and passwords: active ones that are not a
// super administrator (user 1 or a name of `auth_admin_user`). Throws the refusal.
void RequirePartnerAccount(int64_t uid, const char* missing) {
  std::optional<database::Row> row;
  database::OrFail(missing, [&] {
    row = database::GetDB().QueryOne("select username,status from dravo_users where id=?", uid);
  });
  if (!row) throw HttpError(missing);
  if (uid == 1 || user::IsSuperAdmin(row->Text("username"), settings::GetConfig().auth_admin_user))
    throw HttpError("您没有权限");
  if (row->Int("status") != 1) throw HttpError(missing);
}

// Issues the token (claims id, fzid and the application's key as device), keeps the partner
// device row of `uid` and answers.
void ReplyToken(router::Context& c, int64_t uid, int64_t fzid, int64_t driveid) {
  const auto& app = App(c);
  auto mw = drive::jwt::Standard("");
  auto t = mw.TokenGenerator(std::to_string(uid), std::to_string(fzid), app.keyid);
  if (!t.error.empty()) {
    DLOG_ERROR("获取Token失败: " + t.error);
    c.JSON(200, {{"code", -1}, {"message", "获取Token失败"}});
    return;
  }
  // A failure here is logged by BindDevice; the token then stays unusable until a later issue.
  user::BindDevice(uid, app.keyid, app.title, "web");
  c.JSON(200, {{"status", 1},
               {"msg", "获取成功"},
               {"data", t.token},
               {"expire", static_cast<int64_t>(drive::jwt::Clock::to_time_t(t.expire))},
               {"driveid", std::to_string(driveid)}});
}

// The live folder `fileid` (whoever owns it); HttpError "文件夹不存在" when there is none.
models::Files LiveFolderOrFail(const std::string& fileid) {
  std::optional<models::Files> folder;
  database::OrFail("文件夹不存在", [&] {
    folder = ft::FindEntry(database::GetDB(), ft::Table::Files, fileid, 0, 1, "type='folder'");
  });
  if (!folder) throw HttpError("文件夹不存在");
  return *folder;
}

}  // namespace

void GetUserInfo(router::Context& c) {
  RequireKind(c, "应用类型错误");
  std::optional<models::Users> u;
  database::OrFail("信息不存在", [&] {
    u = database::GetDB().Get<models::Users>("select id,username,nickname,email,mobile from dravo_users where id=?",
                                             Req(c).uid);
  });
  if (!u) throw HttpError("信息不存在");
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", *u}});
}

void GetUserToken(router::Context& c) {
  RequireKind(c, "应用类型错误");
  const auto& req = Req(c);
  if (req.uid <= 0) throw HttpError("参数错误");
  const auto driveid = database::OrFail("获取空间失败", [&] { return AppDriveId(req.uid, App(c).ployid); });
  if (!driveid) throw HttpError("获取空间失败");
  RequirePartnerAccount(req.uid, "用户不存在或者禁用");
  ReplyToken(c, req.uid, req.uid, *driveid);
}

void GetProjectToken(router::Context& c) {
  RequireKind(c, "应用类型错误");
  const auto& req = Req(c);
  if (req.uid < 1 || req.fileid.empty()) throw HttpError("参数错误");
  const models::Files folder = LiveFolderOrFail(req.fileid);
  RequirePartnerAccount(req.uid, "用户不存在或者禁用");
  ReplyToken(c, req.uid, folder.uid, folder.drive_id);
}

void CreateUser(router::Context& c) {
  RequireKind(c, "应用类型错误");
  const auto& app = App(c);
  const auto& req = Req(c);
  if (req.username.empty() || req.password.empty()) throw HttpError("用户名密码不能有空");
  if (!req.mobile.empty() && !utils::IsMobile(req.mobile)) throw HttpError("请输入正确的手机号码");
  database::RequireFits("dravo_users", "username", req.username, "用户名");
  database::RequireFits("dravo_users", "email", req.email, "邮箱");
  const auto cfg = settings::GetConfig();
  auto& db = database::GetDB();
  int64_t uid = 0;
  user::DefaultPolicy policy;
  // The slow hash is made before the unit, which holds the write lock on SQLite.
  const std::string stored = user::StoredPassword(user::Md5Hex(req.password));
  database::InTransaction(db, {"建立事务错误"}, [&](database::Transaction& tx) {
    // The name rule is tested inside the unit that writes the account: on SQLite it holds the
    // write lock from here, so two creations of one name cannot both pass it.
    database::OrFail("用户名已存在，请确认", [&] {
      if (user::TakenName(tx, {req.username})) throw HttpError("用户名已存在，请确认");
      if (user::TakenName(tx, {req.email})) throw HttpError("邮箱已存在，请确认");
      if (user::TakenName(tx, {req.mobile})) throw HttpError("手机号已存在，请确认");
    });
    uid = database::OrFail("添加用户失败", [&] {
      return tx.Exec("insert into dravo_users (username,email,password,regtime,status,mobile) values (?,?,?,?,?,?)",
                     req.username, req.email, stored,
                     Now(), 1, req.mobile)
          .last_insert_id;
    });
    if (uid <= 0) throw HttpError("添加用户失败", "no id for the new account");
    user::AddDefaultMembership(tx, uid);
    std::optional<database::Row> ploy;
    database::OrFail("获取存储策略失败", [&] {
      ploy = tx.QueryOne(
          "select id,title,name,endpoint,domain,oddriver,odredirect,accesskeyid,accesskeysecret,bucket,path,options "
          "from dravo_ploy where id=? and status=1",
          app.ployid);
    });
    if (!ploy) throw HttpError("获取存储策略失败");
    policy = user::AddDriveOn(tx, uid, *ploy, "api");
  });
  // The account is committed: a OneDrive failure here leaves it without its storage folder.
  user::MakeStorageFolder(c, policy, uid);
  std::optional<models::Users> u;
  database::OrFail("获取用户信息失败", [&] {
    u = db.Get<models::Users>("select id,username,nickname,email,regtime from dravo_users where id=?", uid);
  });
  if (!u) throw HttpError("获取用户信息失败");
  c.JSON(200, {{"status", 1}, {"msg", "添加成功"}, {"data", *u}});
}

void ChangePassword(router::Context& c) {
  RequireKind(c, "应用类型错误");
  const auto& req = Req(c);
  if (req.uid <= 0 || req.password.empty()) throw HttpError("参数错误");
  auto& db = database::GetDB();
  std::optional<database::Row> account;
  database::OrFail("修改密码失败", [&] { account = db.QueryOne("select username from dravo_users where id=?", req.uid); });
  if (!account) throw HttpError("修改密码失败");
  const auto cfg = settings::GetConfig();
  if (req.uid == 1 || user::IsSuperAdmin(account->Text("username"), cfg.auth_admin_user)) throw HttpError("您没有权限");
  // The directory takes the MD5 form as it would the plain password.
  // A password the partner sets ends every sign-in of the account.
  if (user::ChangeAccountPassword(cfg, {.uid = req.uid,
                                        .md5 = user::Md5Hex(req.password),
                                        .signed_in = user::SignedIn::kNobody}) == 0)
    throw HttpError("修改密码失败");
  c.Envelope(1, "修改密码成功");
}

void GetUsedCapacity(router::Context& c) {
  RequireKind(c, "应用类型错误");
  const auto& req = Req(c);
  const auto driveid = database::OrFail("获取空间失败", [&] { return AppDriveId(req.uid, App(c).ployid); });
  if (!driveid) throw HttpError("获取空间失败");
  const int64_t used =
      models::GetHasUseed(database::GetDB(), std::to_string(req.uid), std::to_string(*driveid));
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", used}});
}

void JoinProject(router::Context& c) {
  RequireKind(c, "应用类型错误");
  const auto& req = Req(c);
  if (req.uid <= 0 || req.fileid.empty()) throw HttpError("参数错误");
  // The grant words the user authorizer knows; any other word would grant every route.
  if (req.auth != "readonly" && req.auth != "nodelete" && !req.auth.empty()) throw HttpError("参数错误");
  LiveFolderOrFail(req.fileid);
  database::InTransaction(database::GetDB(), {"提交失败", "提交失败", "提交失败"}, [&](database::Transaction& tx) {
    database::OrFail("提交失败", [&] {
      // Under the user's lock, so that two joins of one pair leave one row.
      apis::paid::LockUser(tx, req.uid);
      auto rows = tx.Query("select id from dravo_auth_folder where uid=? and fileid=? order by id asc", req.uid,
                           req.fileid);
      if (rows.empty()) {
        tx.Exec("insert into dravo_auth_folder (uid,fileid,addtime,auth) values (?,?,?,?)", req.uid, req.fileid, Now(),
                req.auth);
        return;
      }
      tx.Exec("update dravo_auth_folder set auth=? where id=?", req.auth, rows.front().Int("id"));
      for (size_t i = 1; i < rows.size(); ++i) tx.Exec("delete from dravo_auth_folder where id=?", rows[i].Int("id"));
    });
  });
  c.Envelope(1, "提交成功");
}

void LeaveProject(router::Context& c) {
  RequireKind(c, "应用类型错误");
  const auto& req = Req(c);
  if (req.uid <= 0 || req.fileid.empty()) throw HttpError("参数错误");
  auto& db = database::GetDB();
  std::optional<database::Row> row;
  database::OrFail("提交失败", [&] {
    row = db.QueryOne("select id from dravo_auth_folder where uid=? and fileid=?", req.uid, req.fileid);
  });
  if (!row) throw HttpError("该用户关联项目不存在，无需解绑");
  database::OrFail("提交失败", [&] {
    db.Exec("delete from dravo_auth_folder where uid=? and fileid=?", req.uid, req.fileid);
  });
  c.Envelope(1, "提交成功");
}

}  // namespace dravo::controller::bapis
