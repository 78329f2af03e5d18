/*
 * Opens accounts and resets forgotten passwords, both proved by a code sent to an e-mail address.
 * SendEmailCode comes first and mails the code; Register or ResetPassword then checks it against
 * the same address and removes it once the work is done. Register creates the user, membership and
 * default drive in one transaction, makes the storage folder afterwards and ends by signing the
 * new user in. ResetPassword instead leaves the user to sign in with the new password.
 */
#include "controller/user/register.h"

#include <nlohmann/json.hpp>

#include <ctime>

#include "controller/user/account.h"
#include "controller/user/common.h"
#include "controller/user/directory.h"
#include "controller/user/emailcode.h"
#include "controller/user/password.h"
#include "controller/user/rules.h"
#include "controller/user/session.h"
#include "database/database.h"
#include "database/schema.h"
#include "database/unit.h"
#include "drive/mail/mail.h"
#include "log/logger.h"
#include "router/context.h"
#include "router/ordered.h"
#include "settings/config.h"
#include "utils/util.h"
#include "version.h"

namespace dravo::controller::user {
namespace {

using utils::HttpError;

// An empty setting counts as closed, so registration has to be switched on. It is asked both when
// the code is sent and in Register, as the setting may change in between.
bool RegistrationClosed(const settings::Config& cfg) { return cfg.reguser.empty() || cfg.reguser == "0"; }

}  // namespace

void SendEmailCode(router::Context& c) {
  nlohmann::json body;
  body = BindTextMap(c, "参数错误", BodyFault::kBodyStatus);
  const std::string email = Text(body, "email");
  const std::string kind = Text(body, "leixing");
  if (!utils::IsEmail(email)) throw HttpError("请输入正确的Email地址");
  auto cfg = settings::GetConfig();
  std::string subject;
  if (kind == "reg") {
    if (RegistrationClosed(cfg)) throw HttpError("系统禁止注册，请联系管理员");
    bool taken = true;
    try {
      taken = database::GetDB().QueryOne("select id from dravo_users where email=?", email).has_value();
    } catch (const database::DatabaseError& e) {
      // A failed look-up cannot show the address is free.
      DLOG_ERROR(std::string("查询用户失败: ") + e.what());
    }
    if (taken) throw HttpError("用户已经存在,请登录");
    subject = "邮箱验证";
  } else if (kind == "forget") {
    // Starts at the refusing answer, like `taken` above but with the opposite value: a failed
    // look-up reads as "not found", and no code is sent.
    bool found = false;
    try {
      found = database::GetDB().QueryOne("select id from dravo_users where email=?", email).has_value();
    } catch (const database::DatabaseError& e) {
      DLOG_ERROR(std::string("查询用户失败: ") + e.what());
    }
    if (!found) throw HttpError("注册邮箱不存在");
    subject = "找回密码";
  } else if (kind == "bangding") {
    subject = "用户绑定邮箱验证";
  } else {
    throw HttpError("请选择验证码类型");
  }
  emailcode::Send(email, kind, subject);
  c.Envelope(1, "验证码发送成功，有效期10分钟");
}

void Register(router::Context& c) {
  auto cfg = settings::GetConfig();
  if (RegistrationClosed(cfg)) throw utils::HttpError("系统禁止注册，请联系管理员");
  nlohmann::json body;
  body = BindTextMap(c, "参数错误", BodyFault::kBodyStatus);
  const std::string username = Text(body, "username"), email = Text(body, "email"),
                    password = Text(body, "password"), code = Text(body, "code"),
                    deviceid = Text(body, "deviceid");
  if (username.empty() || email.empty() || password.empty() || code.empty()) throw HttpError("信息不能有空");
  if (password != Text(body, "repassword")) throw HttpError("两次密码输入不一致");
  database::RequireFits("dravo_users", "username", username, "用户名");
  database::RequireFits("dravo_users", "email", email, "邮箱");
  // Checked before the look-up for taken names and before the slow hash, so a request with a wrong
  // code costs neither.
  if (!emailcode::Check(email, code)) throw HttpError("验证码错误");
  auto& db = database::GetDB();
  // Sign-in matches a name against user names, e-mails and mobile numbers alike: a new name or
  // address equal to any of another account's would lock that account out of its own. Without an
  // answer the name may be taken: refuse rather than make a second account.
  if (database::OrFail("用户名或者邮箱已存在，请确认", [&] { return TakenName(db, {username, email}); }))
    throw HttpError("用户名或者邮箱已存在，请确认");
  int64_t uid = 0;
  // Declared outside the transaction because the lambda fills it and MakeStorageFolder needs it
  // afterwards.
  DefaultPolicy policy;
  // The slow hash is made before the unit, which holds the write lock on SQLite.
  const std::string stored = StoredPassword(password);
  // The user, the membership and the drive stand or fall together: an account without a drive
  // could not store anything. The insert has to come first, as the other two need its new id.
  database::InTransaction(db, {"建立事务错误"}, [&](database::Transaction& tx) {
    uid = database::OrFail("添加用户失败", [&] {
      return tx.Exec("insert into dravo_users (username,email,password,regtime,status) values (?,?,?,?,?)",
                     username, email, stored,
                     static_cast<int64_t>(std::time(nullptr)), 1)
                 .last_insert_id;
    });
    AddDefaultMembership(tx, uid);
    policy = AddDefaultDrive(tx, uid);
  });
  // Reached only after the transaction, so a registration that failed can be repeated with the
  // same code.
  emailcode::Remove(email);
  // The folder is made after the transaction because a rollback cannot undo a change on disk: a
  // failed registration leaves no folder behind.
  MakeStorageFolder(c, policy, uid);

  CompleteSignIn(c, uid, {deviceid, Text(body, "devicename"), Text(body, "devicearch")},
                 {.active_only = false, .missing = "获取用户信息失败", .groups = SignInEnd::Groups::kNames, .album = false});
}

// Needs no session: the mailed code stands in for the old password, and the account is found by
// the address the code was checked against.
void ResetPassword(router::Context& c) {
  nlohmann::json body;
  body = BindTextMap(c, "参数错误", BodyFault::kBodyStatus);
  const std::string email = Text(body, "email"), password = Text(body, "password"), code = Text(body, "code");
  if (email.empty() || password.empty() || code.empty()) throw HttpError("信息不能有空");
  if (password != Text(body, "repassword")) throw HttpError("两次密码输入不一致");
  if (!emailcode::Check(email, code)) throw HttpError("验证码错误");
  auto cfg = settings::GetConfig();
  auto& db = database::GetDB();
  int64_t uid = 0;
  // Only an active account matches, so a reset does not reopen a disabled one. An unknown address
  // and a disabled account get the same answer.
  database::OrFail("用户不存在或禁用", [&] {
    auto row = db.QueryOne("select id from dravo_users where email=? and status=1", email);
    if (!row) throw HttpError("用户不存在或禁用");
    uid = row->Int("id");
  });
  // Whoever held the old password is signed out.
  ChangeAccountPassword(cfg, {.uid = uid, .md5 = password, .signed_in = SignedIn::kNobody, .failed = "重置密码失败"});
  // Removed last, so that a password change that throws leaves the code usable for another try.
  emailcode::Remove(email);
  c.Envelope(1, "重置密码成功，请登录");
}

}  // namespace dravo::controller::user
