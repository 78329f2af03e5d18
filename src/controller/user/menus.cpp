/*
 * Answers JSON requests about what an account may see: its menu, its dashboard figures, its
 * feature flags, and which outside sign-in ways are on. The first three take the account id from
 * UserID, while the last reads settings alone. A failed database read ends the request through
 * database::OrFail, except for the dashboard's file counts and drive list, which are logged and
 * keep what they hold. The flags reply is built as text by ObjectText, so its callers must supply
 * keys in sorted order themselves.
 */
#include "controller/user/menus.h"

#include <nlohmann/json.hpp>

#include "controller/user/common.h"
#include "controller/user/rules.h"
#include "database/database.h"
#include "database/unit.h"
#include "log/logger.h"
#include "models/ordered.h"
#include "models/storage.h"
#include "router/bind.h"
#include "router/common_post.h"
#include "router/context.h"
#include "router/ordered.h"
#include "settings/config.h"

namespace dravo::controller::user {
namespace {

// GetThirdLoginAuth sends this without looking up an account, so a field added here also reaches
// signed-out browsers.
nlohmann::json Workwx(const settings::Config& cfg) {
  return {{"appid", cfg.workwx.appid}, {"agentid", cfg.workwx.agentid}};
}

// A JSON object's text written member by member, the caller giving the keys in the order the
// JSON document would (sorted). Texts are written as the document writes them.
class ObjectText {
 public:
  // Opens the outer object; Finish() closes it, so each Open() needs its own Close() first.
  ObjectText() { out_.push_back('{'); }
  ObjectText& Bool(std::string_view key, bool v) {
    Key(key);
    out_.append(v ? "true" : "false");
    return *this;
  }
  ObjectText& Int(std::string_view key, int64_t v) {
    Key(key);
    out_.append(std::to_string(v));
    return *this;
  }
  ObjectText& Text(std::string_view key, std::string_view v) {
    Key(key);
    // dump() adds the quotes and escapes; the replace handler puts U+FFFD for invalid UTF-8, where
    // the default one would throw.
    out_.append(nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return *this;
  }
  // A member whose value is an object, filled until Close().
  ObjectText& Open(std::string_view key) {
    Key(key);
    out_.push_back('{');
    // The nested object starts without a comma: Open("data") then Bool("a", true) gives
    // "data":{"a":true.
    first_ = true;
    return *this;
  }
  ObjectText& Close() {
    out_.push_back('}');
    // The enclosing object now holds at least the member just closed, so its next key needs a
    // comma. That is why one flag serves all depths.
    first_ = false;
    return *this;
  }
  // Appends the last brace, so call it once; the returned reference lives only as long as this
  // object.
  const std::string& Finish() { return Close().out_; }

 private:
  void Key(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    // Keys are not escaped, so they must be plain names without quotes, backslashes or control
    // characters.
    out_.append(key);
    out_.append("\":");
  }
  std::string out_;
  bool first_ = true;
};

}  // namespace

void GetSideList(router::Context& c) {
  const int64_t uid = UserID(c);
  auto& db = database::GetDB();
  std::string username;
  database::OrFail("获取用户信息失败", [&] {
    auto row = db.QueryOne("select username from dravo_users where id=?", uid);
    if (!row) throw utils::HttpError("获取用户信息失败");
    username = row->Text("username");
  });
  nlohmann::json rules = nlohmann::json::array();
  database::OrFail("获取列表失败", [&] {
    // Higher sort values come first and ties go to the lower id: (sort 5, id 9) precedes (sort 3,
    // id 1). The filter below keeps this order.
    for (const auto& r : db.Query(
             "select id,pid,title,backpath,frontpath,status,sort,isshow,icon from dravo_auth_rule "
             "where status=1 and isshow=1 order by sort desc, id asc")) {
      rules.push_back({{"id", r.Int("id")},
                       {"pid", r.Int("pid")},
                       {"title", r.Text("title")},
                       {"backpath", r.Text("backpath")},
                       {"frontpath", r.Text("frontpath")},
                       {"status", r.Int("status")},
                       {"sort", r.Int("sort")},
                       {"isshow", r.Int("isshow")},
                       {"icon", r.Text("icon")},
                       {"onselect", false},
                       {"children", nullptr},
                       {"key", ""},
                       {"level", 0}});
    }
  });
  if (IsSuperAdmin(username, settings::GetConfig().auth_admin_user)) {
    return c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", MemberRulesTree(0, 0, rules)}});
  }
  // An account with no grants at all gets an error, while one whose grants match no menu row still
  // gets status 1.
  auto granted = GetAuthlist(uid);
  if (!granted || granted->empty()) throw utils::HttpError("获取列表失败");
  nlohmann::json kept = nlohmann::json::array();
  for (const auto& r : rules) {
    // Rows are matched one by one on backpath, so a parent row is kept only if it is granted
    // itself, not because a child is.
    if (granted->count(r["backpath"].get<std::string>())) kept.push_back(r);
  }
  c.JSON(200, {{"status", 1}, {"data", MemberRulesTree(0, 0, kept)}});
}

void GetDashBoard(router::Context& c) {
  const std::string driveid = router::BindStrict<router::CommonPost>(c).driveid;
  if (driveid.empty()) throw utils::HttpError("存储空间错误");
  const int64_t uid = UserID(c);
  auto& db = database::GetDB();
  // Categories without files are reported as 0, and these keys also serve as the list of
  // categories the loop below accepts.
  nlohmann::json counts = {{"allfile", 0}, {"images", 0}, {"video", 0}, {"audio", 0}, {"doc", 0}, {"others", 0}};
  try {
    auto row = db.QueryOne(
        "select count(*) as n from dravo_files where uid=? and drive_id=? and status=1 and type='file'", uid,
        driveid);
    if (row) counts["allfile"] = row->Int("n");
    for (const auto& r : db.Query(
             "select category,count(*) as n from dravo_files where uid=? and drive_id=? and status=1 and "
             "type='file' group by category",
             uid, driveid)) {
      std::string cat = r.Text("category");
      // An unlisted category counts only towards the total: 10 files, 4 of them images and 6 of an
      // unlisted category, give allfile 10 and images 4. Excluding "allfile" keeps a category of
      // that name from overwriting the total.
      if (counts.contains(cat) && cat != "allfile") counts[cat] = r.Int("n");
    }
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("统计文件失败: ") + e.what());
  }
  // ordered_json keeps members in insertion order where nlohmann::json sorts them, so the list is
  // handed to JSONWith apart from the body, which holds null under "drivelist".
  nlohmann::ordered_json drives = nlohmann::ordered_json::array();
  try {
    drives = db.Select<models::Drive>(
        "select id,name,capacity,addtime,def from dravo_drive where uid=? order by def desc", uid);
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("获取存储空间失败: ") + e.what());
  }
  const auto user = database::OrFail("获取用户信息失败", [&] {
    return db.QueryOne("select username,workwxuserid,bankname,account from dravo_users where id=?", uid);
  });
  if (!user) throw utils::HttpError("获取用户信息失败");
  auto cfg = settings::GetConfig();
  nlohmann::json bank = nlohmann::json::object();
  // With fee sharing off, bankfields is still sent, as an empty object.
  if (cfg.fee_sharing) bank = {{"bankname", user->Text("bankname")}, {"account", user->Text("account")}};
  router::JSONWith(c, 200, {{"status", 1},
                            {"msg", "获取成功"},
                            {"data", counts},
                            {"drivelist", nullptr},
                            {"isadmin", IsSuperAdmin(user->Text("username"), cfg.auth_admin_user)},
                            {"canworkwxlogin", cfg.workwx.canworkwxlogin},
                            {"workwx", Workwx(cfg)},
                            {"workwxbind", !user->Text("workwxuserid").empty()},
                            {"bankfields", bank}}, "drivelist", drives);
}

void GetFrontAuth(router::Context& c) {
  const int64_t uid = UserID(c);
  // One settings snapshot serves the rights and the flags, so they cannot disagree within a reply.
  const auto cfg = settings::FreshConfig();
  std::string username;
  bool chathasnew = false;
  // The account and, where chat is on, whether a message waits for it: one statement, since
  // every page load asks; without chat the remembered name of the account.
  database::OrFail("数据获取失败", [&] {
    if (!cfg->chat.enable) {
      auto name = AccountName(uid);
      if (!name) throw utils::HttpError("数据获取失败");
      username = std::move(*name);
      return;
    }
    auto row = database::GetDB().QueryOne(
        "select username,exists(select 1 from dravo_chat_message where touid=dravo_users.id and "
        "hasread=0) as chatnew from dravo_users where id=?",
        uid);
    if (!row) throw utils::HttpError("数据获取失败");
    username = row->Text("username");
    chathasnew = row->Int("chatnew") != 0;
  });
  const Rights rights(uid, username, *cfg);
  auto check = [&](const char* rule) { return rights.Allows(rule); };
  // Written straight as the JSON document of these values is written (keys in sorted order):
  // every page load asks.
  ObjectText out;
  // ObjectText does not sort, so a new flag must be placed by hand; at this level the order is
  // chathasnew, data, isadmin, msg, status.
  out.Bool("chathasnew", chathasnew).Open("data");
  out.Bool("canalbum", check("canalbum"))
      .Bool("canaria2", check("api/aria2/list"))
      .Bool("canbuyrongliang", cfg->canbuyrongliang)
      .Bool("canbuyvip", cfg->canbuyvip)
      .Bool("canchat", cfg->chat.enable)
      .Bool("candocs", check("api/set/docs"))
      .Bool("canllm", check("canchatgpt"))
      .Bool("cantuchuang", check("cantuchuang"))
      .Int("changepasstype", cfg->changepasstype);
  // Only canlibrary and cansave depend on the account here; the other flags are fixed at false.
  out.Open("libraryauth")
      .Bool("cancreatefolder", false)
      .Bool("candelete", false)
      .Bool("candeletefile", false)
      .Bool("candownloadfile", false)
      .Bool("canlibrary", check("api/library/list"))
      .Bool("canpreviewfile", false)
      .Bool("canrenamefile", false)
      .Bool("cansaomiao", false)
      .Bool("cansave", check("api/library/save"))
      .Bool("cantrash", false)
      .Bool("canuploadfile", false)
      .Close();
  out.Open("shareauth")
      .Bool("canfeesharing", cfg->fee_sharing && check("canfeesharing"))
      .Bool("canlocalshare", check("canlocalshare"))
      .Bool("canpublic", check("canpublic"))
      .Bool("canshare", check("canshare"))
      .Close();
  // This Close() ends "data"; the members after it belong to the outer object.
  out.Bool("transvideo", check("videotranscode") && cfg->thumb.ffmpeg.transcode).Close();
  out.Bool("isadmin", rights.Super()).Text("msg", "获取成功").Int("status", 1);
  c.Data(200, "application/json; charset=utf-8", out.Finish());
}

void GetThirdLoginAuth(router::Context& c) {
  auto cfg = settings::GetConfig();
  c.JSON(200, {{"status", 1},
               {"msg", "获取成功"},
               {"canwechatlogin", cfg.wechatlogin.canwechatlogin},
               {"canworkwxlogin", cfg.workwx.canworkwxlogin},
               {"workwx", Workwx(cfg)},
               {"canldap", cfg.ldap.enable},
               {"ldapdefault", cfg.ldap.default_}});
}

}  // namespace dravo::controller::user
