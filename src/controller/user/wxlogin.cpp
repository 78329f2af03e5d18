/*
 * Carries a WeChat sign-in from the first redirect to a signed-in or bound account. The start
 * caches a pending entry and sends the browser to WeChat; the return matches that entry and the
 * trip cookie, then exchanges the code for an identity. That identity joins the account that began
 * the trip, signs in the account it is bound to, or is cached under a fresh key while the user is
 * sent to a page to name an account. The confirmation takes that key with a username and password
 * and writes the binding. Return and confirmation lock on the same unionid, so their checks and
 * writes do not interleave.
 */
#include "controller/user/wxlogin.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <optional>

#include "controller/user/common.h"
#include "controller/user/login.h"
#include "controller/user/outside.h"
#include "controller/user/rules.h"
#include "controller/user/session.h"
#include "controller/user/throttle.h"
#include "database/database.h"
#include "database/unit.h"
#include "drive/cache/cache.h"
#include "drive/jwt/jwt.h"
#include "drive/wechat/wechat.h"
#include "log/audit.h"
#include "log/logger.h"
#include "router/assets.h"
#include "router/context.h"
#include "router/ordered.h"
#include "settings/config.h"
#include "utils/utils.h"
#include "version.h"

namespace dravo::controller::user {
namespace {

using utils::HttpError;
using namespace outside;

constexpr const char* kLookup = "header:Authorization,query:token,cookie:token,param:token";
constexpr const char* kTripCookie = "wxtrip";
// Counts from the redirect to the return, so the user has one minute to approve; the cookie lasts
// 600 seconds and outlives the entry.
constexpr std::chrono::seconds kStateLifetime{60};
// The time a user has to type a username and password on the binding page.
constexpr std::chrono::seconds kIdentityLifetime{3600};

// Pending states and identities live under fixed prefixes: a key from a query names no other
// cache entry.
std::string StateKey(const std::string& check) { return "wxstate:" + check; }
std::string IdentityKey(const std::string& codekey) { return "wxbind:" + codekey; }

// The client, when `cachetype` names a store the client's tokens can live in.
std::optional<drive::wechat::Client> MakeClient(const settings::Config& cfg) {
  // The setting is compared literally, with "memery" spelled as here. Any other value gives no
  // client, and the callers answer with the cache setting error.
  if (cfg.cachetype != "memery" && cfg.cachetype != "redis") return std::nullopt;
  return drive::wechat::Client(cfg.wechatlogin.appid, cfg.wechatlogin.appsecret, cfg.wechatlogin.authhost,
                               cfg.wechatlogin.apihost);
}

int64_t ParseUid(const std::string& s) {
  try {
    return std::stoll(s);
  } catch (...) {
    return 0;
  }
}

void LoginSuccessPage(router::Context& c, const std::string& token, const std::string& expire) {
  c.HTML(200, router::RenderTemplate("loginsuccess.html", {{"token", token}, {"ex", expire}}));
}

// Road 3: the identity joins the account of the user who began the trip signed in.
void BindToAccount(router::Context& c, drive::wechat::Client& client, const drive::wechat::AccessToken& at,
                   int64_t uid) {
  auto& db = database::GetDB();
  try {
    // Any row for this user refuses the binding, even one for the same WeChat identity. The second
    // query refuses an identity held by another user; rows with uid 0 belong to nobody and do not
    // count.
    if (db.QueryOne("select id from dravo_userbind where uid=?", uid)) {
      return ErrorPage(c, "您已经绑定过微信，无需重复绑定");
    }
    if (db.QueryOne("select id from dravo_userbind where unionid=? and uid>0 and uid<>?", at.unionid, uid)) {
      return ErrorPage(c, "该微信已绑定其他账号，请确认");
    }
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("查询绑定信息失败: ") + e.what());
    return ErrorPage(c, "获取绑定信息失败");
  }
  drive::wechat::UserInfo info;
  std::string error;
  if (!client.GetUserInfo(at, info, error)) {
    DLOG_ERROR("获取微信用户信息失败: " + error);
    return ErrorPage(c, "获取微信用户信息失败");
  }
  bool open_row = false;
  try {
    // A row with this unionid and uid 0 is taken over rather than doubled by an insert. If the
    // query fails, open_row stays false and the insert is tried.
    open_row = db.QueryOne("select id from dravo_userbind where uid=0 and unionid=?", at.unionid).has_value();
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("查询绑定信息失败: ") + e.what());
  }
  if (open_row) {
    try {
      // The condition uid=0 is repeated in the update, so a row that already has an owner is not
      // reassigned.
      db.Exec("update dravo_userbind set webopenid=?,uid=? where uid=0 and unionid=?", at.openid, uid, at.unionid);
    } catch (const database::DatabaseError& e) {
      DLOG_ERROR(std::string("更新绑定信息失败: ") + e.what());
      return ErrorPage(c, "更新绑定信息失败");
    }
  } else {
    try {
      db.Exec("insert into dravo_userbind (uid,unionid,webopenid,nickname) values (?,?,?,?)", uid, at.unionid,
              at.openid, info.nickname);
    } catch (const database::DatabaseError& e) {
      DLOG_ERROR(std::string("添加绑定信息失败: ") + e.what());
      return ErrorPage(c, "添加绑定信息失败");
    }
  }
  c.Redirect(302, router::SiteBase(c) + "/setting/base");
}

}  // namespace

void WechatLogin(router::Context& c) {
  const auto cfg = settings::GetConfig();
  if (!cfg.wechatlogin.canwechatlogin) throw HttpError("系统不支持微信登录");
  auto client = MakeClient(cfg);
  if (!client) throw HttpError(drive::cache::kCacheSettingError);
  const std::string state = utils::Md5s(utils::GetRandomString(32));
  // The cache key is derived from the state and passwordkey. The state travels through WeChat and
  // the check in the return address, and the return must bring both back.
  const std::string check = utils::Md5s(state + cfg.passwordkey);
  const std::string trip = StartTrip(c, kTripCookie, 600);
  // The user who begins the trip signed in (from this site's own page) is the only one whose
  // account the returning identity may join.
  auto who = SignedInUser(c, kLookup);
  // The device texts wait here because the return takes them from this entry, not from its own
  // query.
  nlohmann::json entry = {{"state", state},
                          {"deviceid", c.Query("deviceid")},
                          {"devicearch", c.Query("devicearch")},
                          {"devicename", c.Query("devicename")},
                          {"trip", trip},
                          {"uid", who ? who->id : ""},
                          {"udevice", who ? who->device : ""}};
  drive::cache::Put(StateKey(check), entry.dump(), kStateLifetime);
  c.Redirect(302, client->AuthCodeURL(router::SiteBase(c) + "/checkwxlogin?check=" + check, state));
}

void CheckWebWxlogin(router::Context& c) {
  const std::string code = c.Query("code"), check = c.Query("check");
  if (code.empty()) return ErrorPage(c, "获取Code失败");
  if (check.empty()) return ErrorPage(c, "链接错误");
  // The checks run from cheap to costly: the cached entry, then state and cookie, and only then
  // the exchange with WeChat.
  auto pending = ReadPending(StateKey(check));
  if (!pending) {
    DLOG_ERROR("微信登录状态不存在: " + check);
    return ErrorPage(c, "链接错误");
  }
  // The state proves the return belongs to this trip, the cookie that it reached the browser
  // that began it.
  if (Text(*pending, "state") != c.Query("state") || !SameTrip(c, kTripCookie, Text(*pending, "trip"))) {
    return ErrorPage(c, "链接校验失败");
  }
  const auto cfg = settings::GetConfig();
  auto client = MakeClient(cfg);
  if (!client) return ErrorPage(c, drive::cache::kCacheSettingError);
  drive::wechat::AccessToken at;
  std::string error;
  // An exchange without a unionid counts as failed, since the lock and the binding queries below
  // are keyed by it.
  if (!client->Exchange(code, at, error) || at.unionid.empty()) {
    DLOG_ERROR("微信换取Token失败: " + (error.empty() ? std::string("unionid为空") : error));
    return ErrorPage(c, "获取Token失败");
  }
  // Removed only after a successful exchange; from here on the same check value finds no pending
  // entry.
  drive::cache::Delete(StateKey(check));
  // Held to the end of the handler, so BindToAccount also runs under it and must not take it
  // again.
  auto lock = LockIdentity("wechat:" + at.unionid);

  const std::string began_by = Text(*pending, "uid");
  // An ended session does not fail the trip; it falls through to the lookup by unionid below.
  if (!began_by.empty() && drive::jwt::TokenStillValid(began_by, Text(*pending, "udevice"))) {
    return BindToAccount(c, *client, at, ParseUid(began_by));
  }

  auto& db = database::GetDB();
  std::optional<database::Row> row;
  try {
    row = db.QueryOne("select uid,webopenid from dravo_userbind where unionid=? order by id limit 1", at.unionid);
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("查询绑定信息失败: ") + e.what());
    return ErrorPage(c, "获取绑定信息失败");
  }
  // No row and a row with uid 0 are treated alike: the identity has no account yet. Its details
  // stay in the cache, and only the random key, nickname and picture address go into the redirect.
  if (!row || row->Int("uid") < 1) {
    drive::wechat::UserInfo info;
    if (!client->GetUserInfo(at, info, error)) {
      DLOG_ERROR("获取微信用户信息失败: " + error);
      return ErrorPage(c, "获取微信用户信息失败");
    }
    const std::string key = utils::Sha1s(utils::GetRandomString(32));
    drive::cache::Put(IdentityKey(key), drive::wechat::ToJSON(info).dump(), kIdentityLifetime);
    return c.Redirect(302, router::SiteBase(c) + "/binduser?codekey=" + router::QueryEscape(key) +
                               "&leixing=wechat&nickname=" + router::QueryEscape(info.nickname) +
                               "&avatar=" + router::QueryEscape(info.headimgurl));
  }
  const int64_t uid = row->Int("uid");
  const std::string deviceid = Text(*pending, "deviceid"), devicearch = Text(*pending, "devicearch"),
                    devicename = Text(*pending, "devicename");
  // The three device texts are required only for signing in; the binding roads above have already
  // returned without needing them.
  if (deviceid.empty() || devicearch.empty() || devicename.empty()) throw HttpError("参数错误");
  try {
    auto account = db.QueryOne("select status from dravo_users where id=?", uid);
    if (!account || account->Int("status") != 1) return ErrorPage(c, "用户名不存在或禁用");
    // A row without a webopenid gets it at this sign-in; one already stored is left as it is.
    if (row->Text("webopenid").empty()) {
      db.Exec("update dravo_userbind set webopenid=? where unionid=?", at.openid, at.unionid);
    }
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("查询用户失败: ") + e.what());
    return ErrorPage(c, "用户名不存在或禁用");
  }
  std::string token, expire;
  // The token comes first, so a failure to issue it neither counts a login nor binds the device.
  if (!IssueToken(uid, deviceid, token, expire)) return ErrorPage(c, "获取Token失败");
  CountLogin(uid);
  BindDevice(uid, deviceid, devicename, devicearch);
  LoginSuccessPage(c, token, expire);
}

void ConfirmBinduser(router::Context& c) {
  nlohmann::json body = nlohmann::json::object();
  // This is a prefix test, so a header such as "application/x-www-form-urlencoded; charset=utf-8"
  // also counts as a form. Other types are read by BindTextMap.
  if (c.Header("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
    auto bytes = c.BodyBytes();
    if (!bytes) throw HttpError("参数错误");
    for (const auto& [k, v] : router::ParseQuery(*bytes)) body[k] = v;
  } else {
    body = BindTextMap(c, "参数错误", BodyFault::kBodyStatus);
  }
  const std::string username = Text(body, "username"), password = Text(body, "password"),
                    codekey = Text(body, "codekey"), deviceid = Text(body, "deviceid");
  if (username.empty() || password.empty() || codekey.empty()) throw HttpError("参数错误");
  auto pending = ReadPending(IdentityKey(codekey));
  if (!pending) throw HttpError("绑定链接失效", "微信绑定信息不存在: " + codekey);
  const auto info = drive::wechat::UserInfoFromJSON(*pending);
  if (info.unionid.empty()) throw HttpError("绑定链接失效");
  // Taken before the check for an existing binding and held through the insert; otherwise two
  // confirmations for one identity could both pass the check.
  auto lock = LockIdentity("wechat:" + info.unionid);
  const auto cfg = settings::GetConfig();
  auto& db = database::GetDB();
  if (database::OrFail("获取绑定信息失败", [&] {
        return db.QueryOne("select uid from dravo_userbind where unionid=? and uid>0", info.unionid);
      })) {
    throw HttpError("该微信已绑定过用户，请确认");
  }
  // The name may be a username or an email. Because status=1 is part of the query, a disabled
  // account gets the same answer as an unknown one.
  auto account = database::OrFail("用户名不存在或禁用", [&] {
    return db.QueryOne(
        "select id,password,twofa,twofatoken from dravo_users where status=1 and (email=? or username=?) limit 1",
        username, username);
  });
  const std::string address = c.ClientIP();
  Guess guess;
  // The address is given to the guess before the account is looked at, so a wrong name is reported
  // too; the account key is added only once an account is found.
  guess.From(address);
  if (!account) {
    guess.Wrong();
    log::CredentialFailure("signin", username, address);
    throw HttpError("用户名不存在或禁用");
  }
  const int64_t uid = account->Int("id");
  const std::string key = AccountKey(uid, account->Text("password"));
  guess.At(key, address);
  // The password comes first, as in the password sign-in.
  if (!AcceptPassword(uid, Md5Hex(password), account->Text("password"), cfg.passwordkey)) {
    guess.Wrong();
    log::CredentialFailure("signin", username, address);
    throw HttpError("密码错误");
  }
  if (account->Int("twofa") == 1) CheckAccountTwoStep(uid, guess, account->Text("twofatoken"), Text(body, "verify"), address);
  // Reached only when the password and, with twofa set to 1, the second step have passed.
  guess.Right();
  database::OrFail("添加绑定信息失败", [&] {
    db.Exec("insert into dravo_userbind (uid,unionid,webopenid,nickname) values (?,?,?,?)", uid, info.unionid,
            info.openid, info.nickname);
  });
  // Deleted only after the insert succeeded, so a mistyped password does not cost the user the
  // trip: the same codekey works again until its hour is over.
  drive::cache::Delete(IdentityKey(codekey));
  CompleteSignIn(c, uid, {deviceid, Text(body, "devicename"), Text(body, "devicearch")},
                 {.active_only = false, .missing = "获取用户信息失败", .groups = SignInEnd::Groups::kNone});
}

}  // namespace dravo::controller::user
