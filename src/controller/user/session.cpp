/*
 * Carries a sign-in from a known user id to the finished session reply. CompleteSignIn drives the
 * steps: it reads the account into a SessionUser, which the group and grant steps then fill
 * further, and collects drives, rights and notice before it issues the token and binds the device.
 * The order matters, because undoing ended grants changes both the drive list and the rights read
 * after it. Some failures end the sign-in with an HttpError, while lesser ones, such as an
 * unreadable notice, are logged and passed over.
 */
#include "controller/user/session.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <iomanip>
#include <sstream>

#include "controller/install/installid.h"
#include "controller/user/common.h"
#include "controller/user/devices.h"
#include "controller/user/rules.h"
#include "database/database.h"
#include "database/unit.h"
#include "drive/jwt/jwt.h"
#include "log/logger.h"
#include "models/helpers.h"
#include "models/ordered.h"
#include "models/storage.h"
#include "router/context.h"
#include "router/ordered.h"
#include "settings/config.h"
#include "version.h"

namespace dravo::controller::user {
namespace {

using utils::HttpError;

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// RFC 3339 with up to nine fractional digits (trailing zeros dropped) and the local offset.
std::string JsonTime(std::chrono::system_clock::time_point tp) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(tp);
  // The part of the time below one whole second, between 0 and 999999999 for times after 1970.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(tp - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos > 0) {
    char frac[24];
    // Padding to nine digits keeps the value right once trailing zeros go: 5000000 ns becomes
    // "005000000" and then ".005", where unpadded digits would read ".5".
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char zone[32];
  // The sign is printed apart and the digits come from the absolute value, so an offset of -12600
  // seconds gives 3 hours and 1800 / 60 = 30 minutes, "-03:30".
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                (std::labs(off) % 3600) / 60);
  return out + zone;
}

}  // namespace

nlohmann::json SessionUserJSON(const SessionUser& u) {
  nlohmann::json j = {
      {"id", u.id},         {"groupname", u.groupname}, {"username", u.username},
      {"nickname", u.nickname}, {"email", u.email},     {"mobile", ""},
      {"avatar", u.avatar}, {"regtime", u.regtime},     {"lastlogintime", u.lastlogintime},
      {"localcapacity", 0}, {"capacity", 0},            {"login", 0},
      {"status", 0},        {"isvip", u.isvip},         {"expire", u.expire},
      {"amount", "0"},
  };
  // These two keys are left out when unset, unlike the ones above, which are sent even when zero
  // or empty.
  if (!u.workwxuserid.empty()) j["workwxuserid"] = u.workwxuserid;
  if (u.twofa != 0) j["twofa"] = u.twofa;
  return j;
}

bool ReadSessionUser(int64_t uid, bool active_only, SessionUser& u) {
  const char* sql = active_only
                        ? "select id,username,nickname,workwxuserid,email,regtime,lastlogintime,twofa,"
                          "avatar from dravo_users where id=? and status=1"
                        : "select id,username,nickname,workwxuserid,email,regtime,lastlogintime,twofa,"
                          "avatar from dravo_users where id=?";
  // A database that cannot answer is the server's failure, never "no such user".
  auto row = database::GetDB().QueryOne(sql, uid);
  // `u` is left untouched when no row matches.
  if (!row) return false;
  u.id = row->Int("id");
  u.username = row->Text("username");
  u.nickname = row->Text("nickname");
  u.workwxuserid = row->Text("workwxuserid");
  u.email = row->Text("email");
  u.regtime = row->Int("regtime");
  u.lastlogintime = row->Int("lastlogintime");
  u.twofa = row->Int("twofa");
  u.avatar = row->Text("avatar");
  return true;
}

std::vector<int64_t> GroupNames(SessionUser& u) {
  std::vector<int64_t> ids;
  auto& db = database::GetDB();
  try {
    // The ids arrive as text. One that is not a number makes stoll throw, which ends in the same
    // refusal as a failed lookup.
    for (const auto& id : models::GetUserGroupids(db, std::to_string(u.id))) ids.push_back(std::stoll(id));
  } catch (const std::exception& e) {
    throw HttpError("用户不存在或者禁用", std::string("获取用户组失败: ") + e.what());
  }
  u.groupname.clear();
  // An empty list would produce "in ()", so it returns early with an empty groupname.
  if (ids.empty()) return ids;
  database::OrFail("获取失败", [&] {
    std::vector<database::Value> params(ids.begin(), ids.end());
    auto rows = db.QueryValues(
        "select title from dravo_auth_group where id in (" + database::Placeholders(params.size()) + ")", params);
    for (const auto& r : rows) {
      if (!u.groupname.empty()) u.groupname += ";";
      u.groupname += r.Text("title");
    }
  });
  return ids;
}

// Works through the user's open grants in id order. A grant still running only marks the record.
// An ended one is closed in its own transaction, so a failure at a later row leaves the earlier
// ones undone for good.
void UndoExpired(SessionUser& u, const std::vector<int64_t>& groupids) {
  auto& db = database::GetDB();
  std::vector<database::Row> rows;
  try {
    rows = db.Query(
        "select id,driveid,groupid,capacity,endtime,leixing from dravo_expired where uid=? and status=0 "
        "order by id asc",
        u.id);
  } catch (const database::DatabaseError& e) {
    // An unreadable table does not stop the sign-in: nothing is undone now, and the rows keep
    // status 0 for the next attempt.
    DLOG_ERROR(std::string("读取过期表失败: ") + e.what());
    return;
  }
  auto in_groups = [&](int64_t gid) {
    for (auto g : groupids) {
      if (g == gid) return true;
    }
    return false;
  };
  const int64_t now = Now();
  for (const auto& r : rows) {
    const int64_t gid = r.Int("groupid");
    // Only rows with leixing 2 whose group is in the list touch a membership. Other ended rows
    // just give back their capacity.
    const bool membership = r.Int("leixing") == 2 && in_groups(gid);
    // A grant ending in this very second still runs: with now at 1000, endtime 1000 is kept and
    // 999 is undone.
    if (r.Int("endtime") >= now) {
      if (membership) {
        u.isvip = true;
        u.expire = r.Int("endtime");
      }
      continue;
    }
    database::InTransaction(db, {"创建事务失败"}, [&](database::Transaction& tx) {
      // Names the statement under way, so that the one catch below can answer with the message of
      // the step that failed.
      const char* step = "更新过期表失败";
      try {
        // Claim the row first: a request that finds it already moved leaves it alone, so each
        // grant is undone at most once even when sign-ins of one person run side by side.
        auto claimed = tx.Exec("update dravo_expired set status=1 where id=? and status=0", r.Int("id"));
        if (claimed.affected == 0) return false;
        if (membership) {
          step = "更新用户组失败";
          tx.Exec("delete from dravo_auth_user where uid=? and groupid=?", u.id, gid);
          u.isvip = false;
        }
        step = "更新容量失败";
        // Subtracts in the database rather than writing back a value read earlier, so parallel
        // changes to the drive are not lost: an addition of 500 with a grant of 200 becomes 300.
        tx.Exec("update dravo_drive set addition=addition-? where id=?", r.Int("capacity"), r.Int("driveid"));
      } catch (const database::DatabaseError& e) {
        throw HttpError(step, e.what());
      }
      return true;
    });
    // Runs after the transaction, since a request asking before the deletion is stored could
    // remember the old rules again. CompleteSignIn builds its Rights later and so sees the
    // membership gone.
    if (membership) ForgetRights(u.id);
  }
}

nlohmann::ordered_json DriveList(int64_t uid, std::optional<int64_t> only) {
  // Whole Drive records: the columns below filled, every other key zero or empty (secrets too).
  const std::string sql =
      "select d.id,d.name,d.capacity,d.addtime,d.addition,d.used,d.def,d.type,d.ployid,p.alc "
      "from dravo_drive d left join dravo_ploy p on p.id=d.ployid where d.uid=?" +
      std::string(only ? " and d.id=?" : "") + " order by d.def desc";
  // Each drive's keys in the record's order.
  return nlohmann::ordered_json(database::OrFail("获取存储空间失败", [&] {
    // The second placeholder is in the statement only when `only` is set, so the arguments follow
    // the same condition.
    if (only) return database::GetDB().Select<models::Drive>(sql, uid, *only);
    return database::GetDB().Select<models::Drive>(sql, uid);
  }));
}

// A failed read gives null just like having no notice, so a notice cannot block a sign-in.
nlohmann::json NewestNotice() {
  try {
    auto row = database::GetDB().QueryOne(
        "select id,title,content,addtime from dravo_notice where status=1 order by id desc limit 1");
    if (!row) return nullptr;
    std::string content = row->Text("content");
    std::string html = "<p>";
    for (char ch : content) {
      // Each line break closes one paragraph and opens the next: "a\nb" becomes
      // "<p>a</p><p>b</p>".
      if (ch == '\n') {
        html += "</p><p>";
      } else {
        html += ch;
      }
    }
    html += "</p>";
    return {{"id", row->Int("id")}, {"title", row->Text("title")}, {"content", html},
            {"addtime", row->Int("addtime")}, {"status", 0}};
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("获取公告失败: ") + e.what());
    return nullptr;
  }
}

// A device is known by user and device id together. The name and arch given are stored only when
// the row is first made; a later sign-in changes nothing but lasttime.
bool BindDevice(int64_t uid, const std::string& deviceid, const std::string& name, const std::string& arch) {
  try {
    auto& db = database::GetDB();
    auto row = db.QueryOne("select id from dravo_device where uid=? and deviceid=?", uid, deviceid);
    if (row) {
      // A known device signs in without its time being written (a full disk refuses the write).
      try {
        db.Exec("update dravo_device set lasttime=? where id=?", Now(), row->Int("id"));
      } catch (const database::DatabaseError& e) {
        DLOG_ERROR(std::string("更新设备时间失败: ") + e.what());
      }
    } else {
      db.Exec("insert into dravo_device (uid,name,deviceid,addtime,leixing,arch,lasttime) values (?,?,?,?,?,?,?)",
              uid, name, deviceid, Now(), DeviceKind(arch), arch, Now());
    }
    // Dropped after the write, so that a list read again contains the new row or time.
    ForgetDeviceList(uid);
    return true;
  } catch (const database::DatabaseError& e) {
    // An unavailable database or a full disk is told as such (503 / 507 "存储空间不足").
    if (utils::ServerFailure(e)) throw;
    DLOG_ERROR(std::string("绑定设备失败: ") + e.what());
    return false;
  }
}

void CountLogin(int64_t uid) {
  try {
    // The increment happens inside the statement, so two sign-ins at once are both counted.
    database::GetDB().Exec("update dravo_users set lastlogintime=?,login=login+1 where id=?", Now(), uid);
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("更新登录信息失败: ") + e.what());
  }
}

std::string DomainURL(const router::Context& c) {
  std::string scheme = "http";
  if (c.HasHeader("X-Forwarded-Proto")) {
    scheme = c.Header("X-Forwarded-Proto");
  }
  return scheme + "://" + c.Host();
}

// `token` and `expire` are set only on success.
bool IssueToken(int64_t uid, const std::string& device, std::string& token, std::string& expire) {
  auto mw = drive::jwt::Standard("");
  auto t = mw.TokenGenerator(std::to_string(uid), "", device);
  if (!t.error.empty()) {
    DLOG_ERROR("获取Token失败: " + t.error);
    return false;
  }
  token = t.token;
  expire = JsonTime(t.expire);
  return true;
}

}  // namespace dravo::controller::user

namespace dravo::controller::user {

std::string DomainCode(const std::string& passwordkey) {
  return Md5Hex(passwordkey + install::InstallationId());
}

void CompleteSignIn(router::Context& c, int64_t uid, const SignInDevice& device, const SignInEnd& end) {
  SessionUser u;
  // The refusal covers only an absent or inactive account; a database error passes through as
  // itself.
  if (!ReadSessionUser(uid, end.active_only, u)) throw HttpError(end.missing);
  if (end.groups != SignInEnd::Groups::kNone) {
    auto groups = GroupNames(u);
    if (end.groups == SignInEnd::Groups::kNamesAndGrants) UndoExpired(u, groups);
  }
  // Read after UndoExpired, so the reply shows the drives without capacity that has just been
  // taken back.
  nlohmann::ordered_json drives = DriveList(uid);
  // `u` was read before this, so the reply carries the time of the previous sign-in, not of this
  // one.
  CountLogin(uid);
  // One object serves both rights asked below, so they rest on the same set of rules.
  const Rights rights(uid);
  const bool canaria2 = rights.Allows("api/aria2/list");
  nlohmann::json notice = NewestNotice();
  std::string token, expire;
  if (!IssueToken(uid, device.id, token, expire)) {
    c.JSON(200, {{"code", -1}, {"message", "获取Token失败"}});
    return;
  }
  // A client that sends no device id gets its token without a device row. The check sits before
  // the reply, so a token whose device could not be bound is not sent.
  if (!device.id.empty() && !BindDevice(uid, device.id, device.name, device.arch)) throw HttpError("设备绑定失败");
  nlohmann::json reply = {{"status", 1},
                          {"msg", "获取成功"},
                          {"data", SessionUserJSON(u)},
                          {"token", token},
                          {"expire", expire},
                          {"drivelist", nullptr},
                          {"domainurl", DomainURL(c)},
                          {"domaintitle", settings::GetConfig().domain.title},
                          {"version", kVersion},
                          {"canaria2", canaria2},
                          {"notice", notice}};
  if (end.album) reply["canalbum"] = rights.Allows("canalbum");
  // The drives are passed apart from `reply`, where null holds their place: nlohmann::json sorts
  // keys by name, and storing them there would lose the record's key order.
  router::JSONWith(c, 200, reply, "drivelist", drives);
}

}  // namespace dravo::controller::user
