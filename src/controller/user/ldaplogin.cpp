#include "controller/user/ldaplogin.h"

#include <ctime>
#include <optional>

#include "controller/user/account.h"
#include "controller/user/common.h"
#include "controller/user/password.h"
#include "controller/user/throttle.h"
#include "database/database.h"
#include "database/schema.h"
#include "database/unit.h"
#include "utils/password.h"
#include "drive/ldapservice/ldapservice.h"
#include "log/logger.h"
#include "router/context.h"
#include "settings/config.h"
#include "utils/util.h"

namespace dravo::controller::user {
namespace {

using utils::HttpError;
namespace ldap = drive::ldapservice;

std::optional<database::Row> QueryOrFail(const char* msg, const std::function<std::optional<database::Row>()>& q) {
  return database::OrFail(msg, q);
}

// True when the local account that the sent name finds has no link to the directory: such an
// account may sign in with its local password while the directory cannot be reached.
bool LocalOnlyAccount(const std::string& name) {
  try {
    auto& db = database::GetDB();
    auto row = db.QueryOne(
        "select id from dravo_users where status=1 and (email=? or mobile=? or username=?) limit 1", name, name,
        name);
    if (!row) return false;
    return !db.QueryOne("select id from dravo_user_ldap where uid=?", row->Int("id"));
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("查询用户失败: ") + e.what());
    return false;
  }
}

// The local account that the sent name finds when it is linked to a directory entry.
std::optional<int64_t> LinkedAccount(const std::string& name) {
  auto& db = database::GetDB();
  auto row = QueryOrFail("登录失败", [&] {
    return db.QueryOne("select id from dravo_users where status=1 and (email=? or mobile=? or username=?) limit 1",
                       name, name, name);
  });
  if (!row) return std::nullopt;
  if (!QueryOrFail("登录失败", [&] { return db.QueryOne("select id from dravo_user_ldap where uid=?", row->Int("id")); }))
    return std::nullopt;
  return row->Int("id");
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// The account that signs in for a known directory account: the local password follows the
// directory's, and the link row is written when there is none yet.
int64_t SignInExisting(const settings::Config& cfg, const database::Row& account, bool linked, const ldap::Entry& entry,
                       const std::string& name, const std::string& email, const std::string& password,
                       const std::string& verify, const std::string& address) {
  const int64_t uid = account.Int("id");
  if (account.Int("twofa") == 1) {
    Guess guess;
    guess.At(AccountKey(uid, account.Text("password")), address);
    CheckAccountTwoStep(uid, guess, account.Text("twofatoken"), verify, address);
    guess.Right();
  }
  auto& db = database::GetDB();
  if (!linked) {
    database::OrFail("登录失败", [&] {
      db.Exec("insert into dravo_user_ldap (uid,uname,email,dn,addtime) values (?,?,?,?,?)", uid, name, email,
              entry.dn, Now());
    });
  }
  // The local password follows the directory's; one changed there ends the sign-ins made with
  // the old one, and one kept in an older form is written again in the current one.
  const auto match = utils::CheckPassword(Md5Hex(password), account.Text("password"), cfg.passwordkey);
  if (match != utils::PasswordMatch::kRight) {
    ChangeAccountPassword(cfg, {.uid = uid,
                                .md5 = Md5Hex(password),
                                .directory = false,
                                .signed_in = match == utils::PasswordMatch::kWrong ? SignedIn::kNobody
                                                                                   : SignedIn::kEveryone,
                                .failed = "更新信息失败"});
  }
  return uid;
}

int64_t MakeAccount(router::Context& c, const settings::Config& cfg, const ldap::Entry& entry, const std::string& name,
                    const std::string& email, const std::string& mobile, const std::string& password) {
  if (utils::IsEmail(name) || utils::IsMobileStrict(name)) throw HttpError("用户名错误");
  const std::string username = CheckUsername(name);
  database::RequireFits("dravo_users", "username", username, "用户名");
  database::RequireFits("dravo_users", "email", email, "邮箱");
  auto& db = database::GetDB();
  int64_t uid = 0;
  DefaultPolicy policy;
  // The slow hash is made before the unit, which holds the write lock on SQLite.
  const std::string stored = StoredPassword(Md5Hex(password));
  database::InTransaction(db, {"建立事务错误"}, [&](database::Transaction& tx) {
    uid = database::OrFail("添加用户失败", [&] {
      return tx
          .Exec("insert into dravo_users (username,email,mobile,password,regtime,status) values (?,?,?,?,?,?)",
                username, email, mobile, stored, Now(), 1)
          .last_insert_id;
    });
    AddDefaultMembership(tx, uid);
    policy = AddDefaultDrive(tx, uid);
  });
  MakeStorageFolder(c, policy, uid);
  database::OrFail("绑定数据失败", [&] {
    db.Exec("insert into dravo_user_ldap (uid,uname,email,dn,addtime) values (?,?,?,?,?)", uid, username, email,
            entry.dn, Now());
  });
  return uid;
}

}  // namespace

DirectoryResult DirectoryLogin(router::Context& c, const std::string& username, const std::string& password,
                               const std::string& verify) {
  const auto cfg = settings::GetConfig();
  std::string error;
  auto server = ldap::NewServer(cfg.ldap, error);
  if (!server) {
    if (LocalOnlyAccount(username)) {
      DLOG_WARNING("LDAP不可用，本地账号以本地密码登录: " + error);
      return {true, 0};
    }
    throw HttpError(error);
  }
  auto r = server->Login(username, password);
  // Code 1: the entry is there and the password is wrong.
  if (r.code == 1) throw HttpError(utils::Refusal::kWrongPassword, r.error);
  if (!r.entry) {
    // The directory does not hold the name. Only an account without a link to an entry goes on
    // with its local password: a linked one was removed from the directory, and the password
    // its last directory sign-in left locally must not open it.
    if (auto uid = LinkedAccount(username)) {
      // Its tokens, issued while the entry existed, end here too.
      SignOutUser(*uid);
      throw HttpError("用户名不存在或禁用");
    }
    return {true, 0};
  }
  const ldap::Entry& entry = *r.entry;
  const std::string name = entry.First(cfg.ldap.attributes.unamekey);
  if (name.empty()) throw HttpError("获取用户名失败");
  const std::string email = entry.First(cfg.ldap.attributes.emailkey);
  if (email.empty()) throw HttpError("获取Email失败");
  const std::string mobile = entry.First(cfg.ldap.attributes.mobilekey);
  const std::string address = c.ClientIP();

  auto lock = LockIdentity("ldap:" + entry.dn);
  auto& db = database::GetDB();
  // An account is taken over through its link row, whose DN names the entry.
  auto link = QueryOrFail("登录失败", [&] { return db.QueryOne("select uid from dravo_user_ldap where dn=?", entry.dn); });
  if (link) {
    auto account = QueryOrFail("登录失败", [&] {
      return db.QueryOne("select id,username,password,status,twofa,twofatoken from dravo_users where id=?", link->Int("uid"));
    });
    if (account) {
      if (account->Int("status") != 1) throw HttpError("用户名不存在或禁用");
      return {false, SignInExisting(cfg, *account, true, entry, name, email, password, verify, address)};
    }
  }
  auto account = QueryOrFail("登录失败", [&] {
    return db.QueryOne("select id,username,password,status,twofa,twofatoken from dravo_users where email=? limit 1", email);
  });
  if (!account) return {false, MakeAccount(c, cfg, entry, name, email, mobile, password)};
  if (account->Int("status") != 1) throw HttpError("用户名不存在或禁用");
  // An account linked to another entry is not handed to this one because the addresses match.
  if (QueryOrFail("登录失败", [&] {
        return db.QueryOne("select id from dravo_user_ldap where uid=?", account->Int("id"));
      })) {
    throw HttpError("登录失败", "LDAP条目与账号的绑定不一致: " + entry.dn);
  }
  // A super administrator is never handed to the directory: the sign-in goes on locally.
  if (IsSuperAdmin(account->Text("username"), cfg.auth_admin_user)) return {true, 0};
  return {false, SignInExisting(cfg, *account, false, entry, name, email, password, verify, address)};
}

std::string DirectoryChangePassword(const std::string& dn, const std::string& md5_password) {
  std::string error;
  auto server = ldap::NewServer(error);
  if (!server) return error;
  return server->Changepassword(dn, md5_password, "md5");
}

void DirectoryChangeEmail(const std::string& dn, const std::string& email) {
  std::string error;
  auto server = ldap::NewServer(error);
  if (!server) throw HttpError(error);
  error = server->ChangeEmail(dn, email);
  if (!error.empty()) throw HttpError(error);
}

}  // namespace dravo::controller::user
