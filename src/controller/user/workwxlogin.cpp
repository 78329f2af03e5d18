/*
 * Signs people in by the member identity that work-WeChat returns, or joins that identity to an
 * account already signed in. The jump stores a pending entry under a random state and answers the
 * authorize URL. The browser's return finds that entry, checks the trip cookie, trades the code
 * for a member id and then either binds or signs in. The desktop return trades its code and goes
 * directly to the same sign-in, which finds or makes the account and issues a token. Binding and
 * sign-in take the same lock per member id.
 */
#include "controller/user/workwxlogin.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <optional>

#include "controller/user/account.h"
#include "controller/user/common.h"
#include "controller/user/outside.h"
#include "controller/user/session.h"
#include "database/database.h"
#include "database/unit.h"
#include "drive/cache/cache.h"
#include "drive/jwt/jwt.h"
#include "drive/workwx/workwx.h"
#include "log/logger.h"
#include "router/assets.h"
#include "router/context.h"
#include "settings/config.h"
#include "utils/utils.h"

namespace dravo::controller::user {
namespace {

using utils::HttpError;
using namespace outside;

constexpr const char* kLookup = "header:Authorization,query:token,cookie:token,param:token";
constexpr const char* kTripCookie = "workwxtrip";
// The trip cookie is given the same 600 seconds, so the cached entry and the cookie run out
// together.
constexpr std::chrono::seconds kStateLifetime{600};

std::string StateKey(const std::string& state) { return "workwxstate:" + state; }

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Leading digits are enough, so "12ab" gives 12; empty, non-numeric or too large text gives 0
// instead of an exception.
int64_t ParseUid(const std::string& s) {
  try {
    return std::stoll(s);
  } catch (...) {
    return 0;
  }
}

// The two roads differ in their page and in a few answers.
struct Road {
  const char* page;
  bool desktop;
};
constexpr Road kBrowser{"checkworkwxlogin.html", false};
constexpr Road kDesktop{"checkappworkwxlogin.html", true};

// A failure is still answered with HTTP 200; the outcome is carried in "status" and "msg".
void Page(router::Context& c, const Road& road, const std::string& msg) {
  c.HTML(200, router::RenderTemplate(road.page, {{"status", "error"}, {"msg", msg}}));
}

struct Device {
  std::string id, arch, name;
};

// "device": unpadded Base64 (URL-safe or standard alphabet) of a JSON object of texts.
std::optional<Device> DecodeDevice(std::string text) {
  if (text.empty()) return std::nullopt;
  // Both alphabets are folded into the URL-safe one before decoding: "a+b/" becomes "a-b_".
  for (char& ch : text) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  auto bytes = drive::jwt::Base64UrlDecode(text);
  if (!bytes) return std::nullopt;
  // With exceptions switched off, broken JSON comes back as a discarded value, which is_object()
  // refuses just like an array or a number.
  auto j = nlohmann::json::parse(*bytes, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  for (const auto& [k, v] : j.items()) {
    // One value that is not a text refuses the whole device: {"deviceid":7} gives nothing.
    if (!v.is_string()) return std::nullopt;
  }
  return Device{Text(j, "deviceid"), Text(j, "devicearch"), Text(j, "devicename")};
}

// Makes the account of a member signing in for the first time; its id, or 0 when a page was
// answered.
int64_t MakeAccount(router::Context& c, const Road& road, drive::workwx::Client& client, const std::string& userid) {
  drive::workwx::Member m;
  std::string error;
  // The details are fetched before the transaction opens, so a failure here leaves no account row
  // behind.
  if (!client.MemberDetails(userid, m, error)) {
    DLOG_ERROR("获取企业用户详细信息失败: " + error);
    Page(c, road, "获取企业用户详细信息失败");
    return 0;
  }
  const auto cfg = settings::GetConfig();
  const std::string username = CheckUsername(m.name);
  // Nobody knows this password: the account signs in by work-WeChat until one is set.
  const std::string password = StoredPassword(utils::Md5s(utils::GetRandomString(32)));
  auto& db = database::GetDB();
  int64_t uid = 0;
  DefaultPolicy policy;
  bool membership_failed = false;  // a desktop sign-in answers that failure itself
  try {
    database::InTransaction(db, {"建立事务错误"}, [&](database::Transaction& tx) {
      membership_failed = false;
      uid = database::OrFail("注册账号失败", [&] {
        return tx
            .Exec("insert into dravo_users (workwxuserid,username,email,password,regtime,status) values "
                  "(?,?,?,?,?,?)",
                  userid, username, m.email, password, Now(), 1)
            .last_insert_id;
      });
      // The failure is flagged before it is rethrown because the outer handler sees only an
      // HttpError. With the flag set, the desktop road passes the error on to its caller, while
      // the browser road shows a page.
      try {
        AddDefaultMembership(tx, uid);
      } catch (const HttpError&) {
        membership_failed = true;
        throw HttpError(road.desktop ? "添加用户失败" : "注册账号失败");
      }
      policy = AddDefaultDrive(tx, uid);
    });
  } catch (const HttpError& e) {
    if (road.desktop && membership_failed) throw;
    Page(c, road, e.msg);
    return 0;
  }
  try {
    // The folder needs the new id and the policy that the transaction produced. An unavailable
    // store, or any refusal on the desktop road, becomes a page; other refusals on the browser
    // road travel on as HttpError.
    MakeStorageFolder(c, policy, uid);
  } catch (const HttpError& e) {
    if (e.kind == utils::Refusal::kStoreUnavailable || road.desktop) {
      Page(c, road, e.msg);
      return 0;
    }
    throw;
  }
  return uid;
}

// The sign-in road shared by the browser and the desktop client.
void SignIn(router::Context& c, const Road& road, drive::workwx::Client& client, const std::string& userid,
            const Device& device) {
  // Held over both lookup and creation: without it, two simultaneous first sign-ins of one member
  // could both find no row and insert two accounts.
  auto lock = LockIdentity("workwx:" + userid);
  auto& db = database::GetDB();
  std::optional<database::Row> row;
  try {
    row = db.QueryOne("select id,status from dravo_users where workwxuserid=? order by id limit 1", userid);
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("查询用户失败: ") + e.what());
    return Page(c, road, "用户信息错误");
  }
  int64_t uid = 0;
  if (row) {
    if (row->Int("status") != 1) return Page(c, road, "用户名不存在或禁用");
    uid = row->Int("id");
    CountLogin(uid);
  } else {
    uid = MakeAccount(c, road, client, userid);
    // MakeAccount has already answered its page, so nothing more may be written here.
    if (uid == 0) return;
  }
  // The account is settled now, so issuing the token need not keep other requests for this
  // identity waiting.
  lock.unlock();
  auto mw = drive::jwt::Standard(kLookup);
  auto t = mw.TokenGenerator(std::to_string(uid), std::to_string(uid), device.id);
  if (!t.error.empty()) {
    DLOG_ERROR("获取Token失败: " + t.error);
    return Page(c, road, "获取Token失败");
  }
  if (!device.id.empty()) BindDevice(uid, device.id, device.name, device.arch);
  const std::string ex = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.expire.time_since_epoch()).count());
  // The success text is named "msg" on the desktop page and "message" on the browser page, so the
  // two keys cannot be merged without changing a template.
  c.HTML(200, router::RenderTemplate(road.page, {{"status", "success"},
                                                  {"token", t.token},
                                                  {"expire", ex},
                                                  {road.desktop ? "msg" : "message", "登录成功"}}));
}

// Binding road: the member's identity joins the account of the user who began the trip.
void Bind(router::Context& c, int64_t uid, const std::string& userid) {
  auto lock = LockIdentity("workwx:" + userid);
  auto& db = database::GetDB();
  const Road& road = kBrowser;
  try {
    // The id<>? condition leaves out the user's own account, so repeating the same binding is no
    // conflict.
    if (db.QueryOne("select id from dravo_users where workwxuserid=? and id<>?", userid, uid)) {
      return Page(c, road, "该企业微信已绑定其他账号");
    }
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("查询用户失败: ") + e.what());
    return Page(c, road, "用户信息错误");
  }
  std::optional<database::Row> account;
  try {
    account = db.QueryOne("select id,workwxuserid from dravo_users where id=?", uid);
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("查询用户失败: ") + e.what());
  }
  // A failed query above leaves the account empty, so it ends in the same page as a missing user.
  if (!account) return Page(c, road, "用户信息错误");
  // An identity the account already carries needs no write and still leads to the settings page; a
  // different one is replaced.
  if (account->Text("workwxuserid") != userid) {
    try {
      db.Exec("update dravo_users set workwxuserid=? where id=?", userid, uid);
    } catch (const database::DatabaseError& e) {
      DLOG_ERROR(std::string("绑定企业微信失败: ") + e.what());
      return Page(c, road, "绑定失败");
    }
  }
  c.Redirect(302, router::SiteBase(c) + "/setting/base");
}

}  // namespace

void WorkWxJump(router::Context& c) {
  const auto cfg = settings::GetConfig();
  nlohmann::json body = nlohmann::json::object();
  if (c.ContentLength() != 0) body = BindTextMap(c, "参数错误", BodyFault::kBodyStatus);
  const std::string state = utils::Md5s(utils::GetRandomString(32));
  const std::string trip = StartTrip(c, kTripCookie, static_cast<int>(kStateLifetime.count()));
  // With nobody signed in, uid and udevice stay empty and the return takes the sign-in road.
  // Otherwise the pair lets the return check that the session still holds.
  auto who = SignedInUser(c, kLookup);
  nlohmann::json entry = {{"trip", trip},
                          {"uid", who ? who->id : ""},
                          {"udevice", who ? who->device : ""},
                          {"device",
                           {{"deviceid", Text(body, "deviceid")},
                            {"devicearch", Text(body, "devicearch")},
                            {"devicename", Text(body, "devicename")}}}};
  drive::cache::Put(StateKey(state), entry.dump(), kStateLifetime);
  c.JSON(200, {{"status", 1},
               {"data", drive::workwx::Instance()->AuthorizeURL(router::SiteBase(c) + "/checkworkwxlogin",
                                                               cfg.workwx.agentid, state)}});
}

void CheckWorkWxlogin(router::Context& c) {
  const Road& road = kBrowser;
  // The return must belong to a trip this browser began.
  const std::string state = c.Query("state");
  std::optional<nlohmann::json> pending;
  if (!state.empty()) pending = ReadPending(StateKey(state));
  if (!pending) return Page(c, road, "链接错误");
  if (!SameTrip(c, kTripCookie, Text(*pending, "trip"))) return Page(c, road, "链接校验失败");
  auto client = drive::workwx::Instance();
  std::string userid, error;
  if (!client->UserIdByCode(c.Query("code"), userid, error)) {
    DLOG_ERROR("获取企业微信用户失败: " + error);
    return Page(c, road, "获取用户错误" + error);
  }
  if (userid.empty()) return Page(c, road, "获取用户userid失败");
  // The entry goes once the member is known, so a later return with this state finds nothing. A
  // failure before this point leaves it until it expires.
  drive::cache::Delete(StateKey(state));
  const std::string began_by = Text(*pending, "uid");
  // If the session that began the trip has ended meanwhile, the return continues as an ordinary
  // sign-in instead of a binding.
  if (!began_by.empty() && drive::jwt::TokenStillValid(began_by, Text(*pending, "udevice"))) {
    return Bind(c, ParseUid(began_by), userid);
  }
  std::optional<Device> device;
  // A device in the query wins over the one stored at the jump. If it cannot be decoded there is
  // no fallback, and the request ends as a parameter error; so does a stored device without an id.
  if (!c.Query("device").empty()) {
    device = DecodeDevice(c.Query("device"));
  } else if (pending->contains("device") && (*pending)["device"].is_object()) {
    const auto& d = (*pending)["device"];
    if (!Text(d, "deviceid").empty()) device = Device{Text(d, "deviceid"), Text(d, "devicearch"), Text(d, "devicename")};
  }
  if (!device) throw HttpError("参数错误");
  SignIn(c, road, *client, userid, *device);
}

void CheckAppWorkWxlogin(router::Context& c) {
  const Road& road = kDesktop;
  auto client = drive::workwx::Instance();
  std::string userid, error;
  if (!client->UserIdByCode(c.Query("code"), userid, error)) {
    DLOG_ERROR("获取企业微信用户失败: " + error);
    return Page(c, road, "获取用户错误");
  }
  if (userid.empty()) return Page(c, road, "获取用户userid失败");
  // An empty deviceid does not stop this road: SignIn still issues the token and only skips
  // BindDevice.
  SignIn(c, road, *client, userid, Device{c.Query("deviceid"), c.Query("devicearch"), c.Query("devicename")});
}

}  // namespace dravo::controller::user
