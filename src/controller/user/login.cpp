#include "controller/user/login.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <filesystem>
#include <mutex>

#include "controller/user/common.h"
#include "controller/user/ldaplogin.h"
#include "controller/user/rules.h"
#include "controller/user/session.h"
#include "controller/user/throttle.h"
#include "controller/user/twofa.h"
#include "database/database.h"
#include "drive/jwt/jwt.h"
#include "drive/twofa/twofa.h"
#include "log/audit.h"
#include "log/logger.h"
#include "router/context.h"
#include "router/ordered.h"
#include "settings/config.h"
#include "settings/markup.h"
#include "utils/paths.h"
#include "version.h"

namespace dravo::controller::user {
namespace {

using utils::HttpError;

std::mutex g_directory_mu;
DirectorySignIn g_directory = DirectoryLogin;


// The two-step check of an account with two-step sign-in on, against the code of the time step of
// `now`. Throws the reply.
void CheckTwoStep(int64_t now, const std::string& secret, const std::string& verify, std::string& code_out) {
  if (verify.empty()) throw HttpError(200, 2, "请输入2FA验证码");
  drive::twofa::Twofa t{secret, 30, 6};
  std::string code, err;
  if (!t.TotpAt(now, code, err)) throw HttpError("验证失败");
  if (!SafeEqual(code, verify)) throw HttpError(utils::Refusal::kWrongCode, "验证码错误");
  code_out = code;
}

// The account row of the password road (active accounts only): first match on e-mail, mobile or
// user name. A database that cannot answer fails the sign-in as the server's failure (no wrong
// name, no counted guess).
std::optional<database::Row> FindAccount(const std::string& name) {
  return database::GetDB().QueryOne(
      "select id,password,twofa,twofatoken from dravo_users where status=1 and (email=? or mobile=? or "
      "username=?) limit 1",
      name, name, name);
}

// The code of the account's two-step check against the step of `now`, without spending the step;
// a wrong code settles the guess as wrong.
void CheckAccountCode(int64_t uid, Guess& guess, const std::string& secret, const std::string& verify,
                      const std::string& address, int64_t now) {
  std::string code;
  try {
    CheckTwoStep(now, secret, verify, code);
  } catch (const HttpError& e) {
    if (e.kind == utils::Refusal::kWrongCode) {
      guess.Wrong();
      log::CredentialFailure("2fa", "uid:" + std::to_string(uid), address);
    }
    throw;
  }
}

// Spends the step of `now` for the account, refused when a sign-in spent it already.
void ClaimAccountCode(int64_t uid, Guess& guess, const std::string& address, int64_t now) {
  // A code opens one sign-in only: the second use in its time step is refused.
  if (ClaimCodeStep(uid, now)) return;
  guess.Wrong();
  log::CredentialFailure("2fa", "uid:" + std::to_string(uid), address);
  throw HttpError(utils::Refusal::kWrongCode, "验证码错误");
}

}  // namespace

void CheckAccountTwoStep(int64_t uid, Guess& guess, const std::string& secret, const std::string& verify,
                         const std::string& address) {
  // One reading of the clock for the check and the claim: the step spent is the step checked.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  CheckAccountCode(uid, guess, secret, verify, address, now);
  ClaimAccountCode(uid, guess, address, now);
}

void SetDirectorySignIn(DirectorySignIn fn) {
  std::lock_guard<std::mutex> lock(g_directory_mu);
  g_directory = std::move(fn);
}

void Checklogin(router::Context& c) {
  nlohmann::json body;
  auto text = [&](const char* k) { return Text(body, k); };
  bool ok = c.BindJSON(body) && body.is_object();
  if (ok) {
    for (const char* k : {"username", "password", "deviceid", "devicename", "devicearch", "verify", "type"}) {
      if (body.contains(k) && !body[k].is_string()) ok = false;
    }
  }
  if (!ok || text("username").empty() || text("password").empty()) {
    c.LockStatus(400);
    throw HttpError(400, -1, "登录失败");
  }
  const std::string address = c.ClientIP();
  // The guess is reserved before anything is judged, and settled once it is.
  Guess guess;
  guess.From(address);
  auto cfg = settings::GetConfig();
  std::string password = text("password");
  int64_t uid = 0;
  if (cfg.ldap.enable) {
    DirectorySignIn directory;
    {
      std::lock_guard<std::mutex> lock(g_directory_mu);
      directory = g_directory;
    }
    if (!directory) throw HttpError("LDAP服务不可用");
    DirectoryResult r;
    try {
      r = directory(c, text("username"), password, text("verify"));
    } catch (const HttpError& e) {
      if (e.kind == utils::Refusal::kWrongPassword || e.kind == utils::Refusal::kWrongCode) {
        guess.Wrong();
        log::CredentialFailure(e.kind == utils::Refusal::kWrongPassword ? "signin" : "2fa", text("username"), address);
      }
      throw;
    }
    if (r.local) {
      password = Md5Hex(password);
    } else {
      uid = r.uid;
    }
  }
  if (uid == 0) {
    auto row = FindAccount(text("username"));
    if (!row) {
      guess.Wrong();
      log::CredentialFailure("signin", text("username"), address);
      throw HttpError("用户名不存在或禁用");
    }
    uid = row->Int("id");
    const std::string key = AccountKey(uid, row->Text("password"));
    guess.At(key, address);
    // The second step comes first: a caller without the code learns nothing about the password.
    // The code's time step is spent only once the password is right too, so a mistyped password
    // does not use up its owner's code.
    const bool twofa = row->Int("twofa") == 1;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (twofa) CheckAccountCode(uid, guess, row->Text("twofatoken"), text("verify"), address, now);
    if (!AcceptPassword(uid, password, row->Text("password"), cfg.passwordkey)) {
      guess.Wrong();
      log::CredentialFailure("signin", text("username"), address);
      throw HttpError(utils::Refusal::kWrongPassword, "密码错误");
    }
    if (twofa) ClaimAccountCode(uid, guess, address, now);
  }
  guess.Right();
  CompleteSignIn(c, uid, {text("deviceid"), text("devicename"), text("devicearch")});
}

namespace {

bool Installed() { return std::filesystem::exists(utils::ExePath("conf/install.lock")); }

// The token check's answer without a session: the installation's on a site not installed yet,
// else the sign-in page's settings.
nlohmann::json NoSessionReply(router::Context& c, const settings::Config& cfg) {
  if (!Installed()) {
    return {{"status", 2},
            {"msg", "请初始化系统"},
            {"domain_title", cfg.domain.title},
            {"auth_admin_user", cfg.auth_admin_user},
            {"installleixing", "new"}};
  }
  return {{"status", -1},
          {"msg", "登录失效"},
          {"reguser", cfg.reguser.empty() ? "0" : cfg.reguser},
          {"domainurl", DomainURL(c)},
          {"domaintitle", cfg.domain.title},
          {"version", kVersion},
          {"copyright", settings::SanitizeMarkup(cfg.copyright)},
          {"domaincode", DomainCode(cfg.passwordkey)},
          {"canwechatlogin", cfg.wechatlogin.canwechatlogin},
          {"canworkwxlogin", cfg.workwx.canworkwxlogin},
          {"workwx", {{"appid", cfg.workwx.appid}, {"agentid", cfg.workwx.agentid}}},
          {"canldap", cfg.ldap.enable},
          {"ldapdefault", cfg.ldap.default_}};
}

}  // namespace

nlohmann::json SignedOutCheck(router::Context& c) { return NoSessionReply(c, settings::GetConfig()); }

void CheckToken(router::Context& c) {
  auto cfg = settings::GetConfig();
  if (!Installed()) return c.JSON(200, NoSessionReply(c, cfg));
  const std::string reguser = cfg.reguser.empty() ? "0" : cfg.reguser;
  auto mw = drive::jwt::Standard("header:Authorization,query:token,cookie:token,param:token");
  auto r = mw.RefreshToken(c);
  if (r.ok && !r.fzid.empty() && r.fzid != r.id) throw HttpError(200, 401, "请登录");
  if (!r.ok) return c.JSON(200, NoSessionReply(c, cfg));
  int64_t uid = 0;
  try {
    uid = std::stoll(r.id);
  } catch (...) {
    throw HttpError("用户不存在或者禁用");
  }
  SessionUser u;
  if (!ReadSessionUser(uid, true, u)) throw HttpError("用户不存在或者禁用");
  auto groups = GroupNames(u);
  UndoExpired(u, groups);
  nlohmann::ordered_json drives = DriveList(uid);
  const Rights rights(uid);
  bool canaria2 = rights.Allows("api/aria2/list");
  nlohmann::json notice = NewestNotice();
  bool canalbum = rights.Allows("canalbum");
  router::JSONWith(c, 200, {{"status", 1},
                            {"msg", "获取成功"},
                            {"data", SessionUserJSON(u)},
                            {"token", r.token},
                            {"expire", r.expire},
                            {"drivelist", nullptr},
                            {"domainurl", DomainURL(c)},
                            {"domaintitle", cfg.domain.title},
                            {"version", kVersion},
                            {"canaria2", canaria2},
                            {"canalbum", canalbum},
                            {"notice", notice},
                            {"reguser", reguser},
                            {"copyright", settings::SanitizeMarkup(cfg.copyright)},
                            {"domaincode", DomainCode(cfg.passwordkey)}}, "drivelist", drives);
}

void GetDomainCode(router::Context& c) {
  auto cfg = settings::GetConfig();
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"domaincode", DomainCode(cfg.passwordkey)}});
}

}  // namespace dravo::controller::user
