// Shares of personal and library entries. A share row is made by the first
// share of an entry by a user and re-saved by every later one: the row, its share id and its counters
// stay, every setting is replaced and a link with passcode gets a new passcode.
// Share ids and passcodes come from the secure random source. Each creation or
// removal runs in one transaction with the entries' `share` column. Library
// entries are shared by link only, by members holding the library right.
#include "controller/apis/shares.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "controller/apis/library/libauth.h"
#include "controller/user/rules.h"
#include "database/database.h"
#include "database/unit.h"
#include "files/tree/tree.h"
#include "log/logger.h"
#include "models/helpers.h"
#include "router/bind.h"
#include "router/common_post.h"
#include "router/context.h"
#include "router/request.h"
#include "settings/config.h"
#include "utils/paging.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::controller::apis {

using database::DatabaseError;
using nlohmann::json;
using utils::HttpError;

namespace {

// The body of the share dialog, sent back whole; keys creation does not read
// travel unused.
struct ShareFields {
  // The share row to re-save, or 0 for a new one. SaveSingle replaces it with the id of the saved
  // row before the reply is built, and SaveBatch never reads it.
  int64_t id = 0;
  std::string amount;
  // Of these, creation reads only canpreview. The right-like flags grant nothing when a client
  // sends them as true, because CheckRequest and RequireShareRight ask user::CheckAuth about the
  // same names.
  bool canfeesharing = false, canlocalshare = false, canpreview = false, canpublic = false, canshare = false;
  // Stored as sent. The direct link counts against it only when it is above 0, so 0 or a negative
  // value means no limit.
  int64_t downlimit = 0;
  std::string driveid;
  std::vector<std::string> fileids;
  std::string filetype;
  std::vector<std::string> groupid;
  bool hasshare = false;
  // The link type: 0 is no link, 1 a link with passcode, 2 a link without one, 3 a direct link
  // under /p/. With 0 the share must address users or groups, or CheckRequest refuses it.
  int64_t linkshare = 0;
  bool paydownload = false, show = false, usegroup = false;
  std::vector<std::string> userid;
  bool useuser = false;
  // The chosen validity, stored as sent so that the dialog can show it again. The moment of expiry
  // is derived from it by models::ShareEndtime, and an endtime in the body is not used for saving.
  int64_t youxiaoqi = 0;
  // A passcode in the body is never saved: SaveSingle overwrites it with the one it has just
  // drawn, or with "" for the other link types.
  std::string url, passcode, libid, category, name;
  int64_t sharetime = 0, endtime = 0;
  std::string shareid, size;
  json groups = json::array(), users = json::array();
};

// A key of the wrong JSON type throws json::type_error; null counts as absent.
void from_json(const json& j, ShareFields& r) {
  if (!j.is_object()) throw json::type_error::create(302, "body is not a JSON object", &j);
  // Copies one optional key into its field, and leaves the field's default when the key is absent
  // or null. The predicate runs before get_to because the library would cut a number such as 1.5
  // down to 1 for an integer field, where is_number_integer refuses it.
  auto get = [&](const char* key, auto& out, bool (json::*is)() const noexcept) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!((*it).*is)()) throw json::type_error::create(302, std::string(key) + " has the wrong type", &*it);
    it->get_to(out);
  };
  // The same for lists of text. A null in place of the list counts as absent, but a null inside
  // the list is refused like every other element that is not a string.
  auto texts = [&](const char* key, std::vector<std::string>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_array()) throw json::type_error::create(302, std::string(key) + " is not a list", &*it);
    for (const auto& v : *it) {
      if (!v.is_string()) throw json::type_error::create(302, std::string(key) + " holds a non-text", &v);
      out.push_back(v.get<std::string>());
    }
  };
  get("id", r.id, &json::is_number_integer);
  get("amount", r.amount, &json::is_string);
  get("canfeesharing", r.canfeesharing, &json::is_boolean);
  get("canlocalshare", r.canlocalshare, &json::is_boolean);
  get("canpreview", r.canpreview, &json::is_boolean);
  get("canpublic", r.canpublic, &json::is_boolean);
  get("canshare", r.canshare, &json::is_boolean);
  get("downlimit", r.downlimit, &json::is_number_integer);
  get("driveid", r.driveid, &json::is_string);
  texts("fileids", r.fileids);
  get("filetype", r.filetype, &json::is_string);
  texts("groupid", r.groupid);
  get("hasshare", r.hasshare, &json::is_boolean);
  get("linkshare", r.linkshare, &json::is_number_integer);
  get("paydownload", r.paydownload, &json::is_boolean);
  get("show", r.show, &json::is_boolean);
  get("usegroup", r.usegroup, &json::is_boolean);
  texts("userid", r.userid);
  get("useuser", r.useuser, &json::is_boolean);
  get("youxiaoqi", r.youxiaoqi, &json::is_number_integer);
  get("url", r.url, &json::is_string);
  get("passcode", r.passcode, &json::is_string);
  get("libid", r.libid, &json::is_string);
  get("category", r.category, &json::is_string);
  get("name", r.name, &json::is_string);
  get("sharetime", r.sharetime, &json::is_number_integer);
  get("endtime", r.endtime, &json::is_number_integer);
  get("shareid", r.shareid, &json::is_string);
  get("size", r.size, &json::is_string);
}

// The keys match those from_json reads, so a reply can be posted again as a request. The groups
// and users lists go out only, since from_json does not read them.
json ToJson(const ShareFields& r) {
  json j = {{"id", r.id},
            {"amount", r.amount},
            {"canfeesharing", r.canfeesharing},
            {"canlocalshare", r.canlocalshare},
            {"canpreview", r.canpreview},
            {"canpublic", r.canpublic},
            {"canshare", r.canshare},
            {"downlimit", r.downlimit},
            {"fileids", r.fileids},
            {"filetype", r.filetype},
            {"groupid", r.groupid},
            {"hasshare", r.hasshare},
            {"linkshare", r.linkshare},
            {"paydownload", r.paydownload},
            {"show", r.show},
            {"usegroup", r.usegroup},
            {"userid", r.userid},
            {"useuser", r.useuser},
            {"youxiaoqi", r.youxiaoqi},
            {"url", r.url},
            {"passcode", r.passcode},
            {"libid", r.libid},
            {"category", r.category},
            {"name", r.name},
            {"sharetime", r.sharetime},
            {"endtime", r.endtime},
            {"shareid", r.shareid},
            {"size", r.size},
            {"groups", r.groups},
            {"users", r.users}};
  // Left out rather than sent as "". SettingsRecord does not fill it, so the settings replies
  // carry no driveid key.
  if (!r.driveid.empty()) j["driveid"] = r.driveid;
  return j;
}

// Reads the request body through from_json above. A body that does not parse or has a key of the
// wrong type ends in a 400, with the reason collected in `why` passed along as the error's detail.
ShareFields BindShareFields(router::Context& c) {
  std::string why;
  auto req = router::BindLenient<ShareFields>(c, &why);
  if (!req) {
    throw HttpError(400, -1, "数据提交错误", why);
  }
  // The record lives inside `req`, which a plain return would copy with all its lists; the move
  // hands them over.
  return std::move(*req);
}

// The link path of a share; "" for an internal share without link.
std::string LinkPath(int64_t linkshare, const std::string& share_id, const std::string& name) {
  // Types 1 and 2 share one address form, and the page behind it tells them apart by the stored
  // row. Only the direct link ends in the entry's name, as in /p/<share id>/report.pdf.
  if (linkshare == 1 || linkshare == 2) return "/s/" + share_id;
  if (linkshare == 3) return "/p/" + share_id + "/" + name;
  return "";
}

// The link as the batch operations answer it: a passcode link carries its
// passcode.
std::string BatchLink(int64_t linkshare, const std::string& share_id, const std::string& name,
                      const std::string& passcode) {
  std::string p = LinkPath(linkshare, share_id, name);
  // Type 1 always yields a path without a query, so the passcode can start one with "?". The
  // result looks like /s/<share id>?pwd=<passcode>.
  if (linkshare == 1) p += "?pwd=" + passcode;
  return p;
}

// The stored form of the addressee lists: {"3", "8"} becomes "3,8" and an empty list becomes "".
// Nothing is escaped, so Split gives the same list back only while no element contains a comma.
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out;
}

// The reverse of Join, except for the empty text: "" comes back as a list holding one empty
// string, not as an empty list. GetFileShare and ShareRowJson therefore test for an empty column
// before they call it. A trailing comma likewise adds an empty last element.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    // On the last element `comma` is npos, and npos minus `start` is still a huge count, which
    // substr cuts at the end of the text.
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// {"id", <label>} per row of `table` whose id is one of `ids` (bound as
// parameters); [] when there are none or the look-up fails.
json Named(const std::vector<std::string>& ids, const char* table, const char* label) {
  // `table` and `label` are pasted into the statement, so they must stay names fixed in the code,
  // as in Groups and Users below; only the ids may come from outside. Ids without a row are simply
  // missing from the result, and its order is the database's, not that of `ids`.
  json out = json::array();
  if (ids.empty()) return out;
  std::vector<database::Value> params;
  for (const auto& id : ids) params.emplace_back(id);
  try {
    const auto rows = database::GetDB().QueryValues(std::string("select id,") + label + " from " + table +
                                                        " where id in (" + database::Placeholders(ids.size()) + ")",
                                                    params);
    for (const auto& r : rows) out.push_back({{"id", r.Text("id")}, {label, r.Text(label)}});
  } catch (const DatabaseError& e) {
    // Only logged, because SetShare asks for the names after its transaction is done. Throwing
    // here would report a failure for a share that has been saved.
    DLOG_ERROR(std::string("获取分享对象失败: ") + e.what());
  }
  return out;
}
json Groups(const std::vector<std::string>& ids) { return Named(ids, "dravo_auth_group", "title"); }
json Users(const std::vector<std::string>& ids) { return Named(ids, "dravo_users", "username"); }

// A share id of n characters that no row has yet; a failing look-up takes the
// drawn one.
std::string NewShareId(database::Executor& db, int n) {
  // Draws until the look-up finds no row with the id. The id is not reserved by this, so the
  // caller has to insert it right afterwards, as SaveRow does in the same transaction.
  while (true) {
    std::string id = utils::GetRandomString(n);
    try {
      if (!db.QueryOne("select id from dravo_share where share_id=?", id)) return id;
    } catch (const DatabaseError& e) {
      DLOG_ERROR(std::string("检查分享ID失败: ") + e.what());
      return id;
    }
  }
}

// The settings common to every entry of one request, checked before anything is
// written.
struct Settings {
  int64_t paydownload = 0;
  // Stays 0 for a free share, even when the body names an amount.
  double amount = 0;
  int64_t endtime = 0;
};

// Library entries are shared by link only: the addressees are not read for them.
Settings CheckRequest(int64_t uid, const ShareFields& r, bool library = false) {
  // For library entries both flags count as false whatever the body says. The checks below then
  // neither ask for addressees nor need the right to share internally.
  const bool useuser = !library && r.useuser, usegroup = !library && r.usegroup;
  if (r.fileids.empty() || (usegroup && r.groupid.empty()) || (useuser && r.userid.empty()) ||
      (r.paydownload && r.amount.empty()))
    throw HttpError("参数错误");
  // A library request has both flags off at this point, so one without a link type always ends
  // here.
  if (r.linkshare == 0 && !useuser && !usegroup) throw HttpError("没有选择分享类型");
  Settings s;
  if (r.paydownload) {
    if (!settings::GetConfig().fee_sharing) throw HttpError("系统没开启付费下载");
    if (!user::CheckAuth(uid, "canfeesharing")) throw HttpError("您没有权限创建付费分享");
    // The whole text must be a price above zero. "9.90" gives 9.9; "12abc" leaves `end` on the "a"
    // and is refused; "inf", "nan" and an overflowing "1e999" fail isfinite; "0" and "-3" fail the
    // last test.
    char* end = nullptr;
    const double price = std::strtod(r.amount.c_str(), &end);
    if (end == r.amount.c_str() || *end != '\0' || !std::isfinite(price) || !(price > 0))
      throw HttpError("付费金额错误");
    s.paydownload = 1;
    s.amount = price;
  }
  if (r.linkshare == 3 && !user::CheckAuth(uid, "canpublic")) throw HttpError("您没有权限创建直链分享");
  if ((useuser || usegroup) && !user::CheckAuth(uid, "canlocalshare")) throw HttpError("您没有权限创建内部分享");
  // Computed once per request, so every entry of a batch expires at the same moment.
  s.endtime = models::ShareEndtime(r.youxiaoqi, std::time(nullptr));
  return s;
}

// Writes the caller's row of one entry inside `tx`: a re-save of `id` when it
// is 1 or more (the caller's row of the entry wins over it), else a new row.
// Answers the row's share id.
std::string SaveRow(database::Transaction& tx, int64_t uid, const models::Files& e, int64_t id, const ShareFields& r,
                    const Settings& s, const std::string& passcode, int64_t now, int64_t* row_id) {
  // One user has one row per entry. Finding it here is what lets a new request for an already
  // shared entry keep the share id, and so the links already given out. It also serves the batch
  // calls, which pass 0 as the id.
  if (auto own = tx.QueryOne("select id from dravo_share where file_id=? and uid=?", e.file_id, uid))
    id = own->Int("id");
  // Library entries are shared by link only: their rows address nobody.
  const bool library = e.libid > 0;
  // These four values replace the request's own in both statements below. A library share is
  // stored with empty lists and false flags even if the body carried addressees.
  const std::string userid = library ? "" : Join(r.userid), groupid = library ? "" : Join(r.groupid);
  const bool useuser = !library && r.useuser, usegroup = !library && r.usegroup;
  if (id < 1) {
    // Drawn through the transaction itself, so the check and the insert see the same state of the
    // table.
    const std::string share_id = NewShareId(tx, 10);
    database::ExecResult res;
    database::OrFail("添加分享失败", [&] {
      // The 18 placeholders follow the column list one by one, so a new column has to be added in
      // all three places. The counters are not listed and start at the table's defaults. A library
      // row gets drive 0 and a personal row library 0, and other statements tell the two kinds
      // apart by that.
      res = tx.Exec(
          "insert into dravo_share "
          "(uid,libid,drive_id,file_id,share_id,sharetime,endtime,"
          "youxiaoqi,linkshare,passcode,"
          "useuser,usegroup,userid,groupid,paydownload,amount,"
          "downlimit,canpreview) "
          "values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
          uid, library ? e.libid : 0, library ? 0 : e.drive_id, e.file_id, share_id, now, s.endtime, r.youxiaoqi,
          r.linkshare, passcode, useuser, usegroup, userid, groupid, s.paydownload, s.amount, r.downlimit,
          r.canpreview);
    });
    if (res.last_insert_id < 1) throw HttpError("添加分享失败");
    *row_id = res.last_insert_id;
    return share_id;
  }
  // Reads the share id to hand back and checks ownership at the same time. An id taken from the
  // request that belongs to another user finds no row, and the save stops before the update.
  std::optional<database::Row> row;
  database::OrFail("获取信息失败",
                   [&] { row = tx.QueryOne("select share_id from dravo_share where id=? and uid=?", id, uid); });
  if (!row) throw HttpError("获取信息失败");
  database::OrFail("修改分享失败", [&] {
    // The share id and the counters are left out on purpose of this list of columns, since links
    // and downloads already made must stay counted. A share with limit 5 that has had 5 downloads
    // stays used up when saved with 5 again; saved with 8 it allows 3 more.
    tx.Exec(
        "update dravo_share set "
        "sharetime=?,endtime=?,youxiaoqi=?,linkshare=?,passcode=?,useuser=?"
        ",usegroup=?,"
        "userid=?,groupid=?,paydownload=?,amount=?,downlimit=?,canpreview=?"
        " where id=? and uid=?",
        now, s.endtime, r.youxiaoqi, r.linkshare, passcode, useuser, usegroup, userid, groupid, s.paydownload,
        s.amount, r.downlimit, r.canpreview, id, uid);
  });
  *row_id = id;
  return row->Text("share_id");
}

// Five random characters for a passcode link and "" for the rest. Saving such a share as another
// type therefore also wipes its old passcode.
std::string NewPasscode(int64_t linkshare) { return linkshare == 1 ? utils::RandString(5) : ""; }

// The gate of every handler here that a user calls. It comes before the body is read, so a user
// without the right learns nothing about the request's content.
void RequireShareRight(int64_t uid) {
  if (!user::CheckAuth(uid, "canshare")) throw HttpError("您没有权限");
}

// Binds `ids` after `head` as one "in (...)" list.
std::vector<database::Value> WithIds(std::vector<database::Value> head, const std::vector<std::string>& ids) {
  // The parameters are matched by position. The statement must therefore have its "in (...)" list
  // last, after the placeholders of `head`, and the list must have exactly as many placeholders as
  // there are ids.
  for (const auto& id : ids) head.emplace_back(id);
  return head;
}

std::string AmountText(double amount) {
  char buf[64];
  // Fifteen significant digits hide the binary rounding of a double: 9.9 prints as "9.9", 10 as
  // "10" and 0 as "0".
  std::snprintf(buf, sizeof buf, "%.15g", amount);
  return buf;
}

std::string TypeFilter(const std::string& type) { return ShareKindFilter(type); }

}  // namespace

// Returns a condition to append after an existing "where", so the statement must name dravo_share
// as `s`. The text of `type` itself never enters the SQL, and an unknown or empty type returns "",
// which lists all kinds.
std::string ShareKindFilter(const std::string& type) {
  if (type == "passcode") return " and s.linkshare=1";
  if (type == "normal") return " and s.linkshare=2";
  if (type == "public") return " and s.linkshare=3";
  if (type == "group") return " and s.usegroup=1";
  if (type == "user") return " and s.useuser=1";
  return "";
}

namespace {

json ListRows(const std::vector<database::Row>& rows) {
  json data = json::array();
  // The addressees are looked up row by row, which costs one query for each row's groups and one
  // for its users where those are stored. The length of a page bounds that cost.
  for (const auto& r : rows) data.push_back(ShareRowJson(r, Addressees::kLookup));
  return data;
}

// The dialog record of a stored share, from the row of the settings read (the share's columns
// and the entry's as `fname`, `fsize`, `ftype`, `fcategory`); the addressees are the caller's
// to fill.
ShareFields SettingsRecord(const router::Context& c, const database::Row& row) {
  // Fields not set below keep their defaults, among them driveid, libid and the lists of
  // addressees. The handlers add what their kind of share needs.
  ShareFields r;
  r.id = row.Int("id");
  r.amount = AmountText(row.Double("amount"));
  r.canpreview = row.Int("canpreview") == 1;
  r.paydownload = row.Int("paydownload") == 1;
  r.useuser = row.Int("useuser") == 1;
  r.usegroup = row.Int("usegroup") == 1;
  r.downlimit = row.Int("downlimit");
  r.youxiaoqi = row.Int("youxiaoqi");
  r.linkshare = row.Int("linkshare");
  r.sharetime = row.Int("sharetime");
  r.endtime = row.Int("endtime");
  r.passcode = row.Text("passcode");
  r.shareid = row.Text("share_id");
  r.fileids = {row.Text("file_id")};
  r.filetype = row.Text("ftype");
  r.name = row.Text("fname");
  r.category = row.Text("fcategory");
  // Text, because the dialog's `size` key is a string in both directions.
  r.size = std::to_string(row.Int("fsize"));
  r.hasshare = true;
  const std::string path = LinkPath(r.linkshare, r.shareid, r.name);
  // An internal share has no path. Its url stays empty instead of showing the bare site address.
  if (!path.empty()) r.url = router::SiteBase(c) + path;
  return r;
}

// The rows of one tree (drive `owner` of `uid`, or library `owner`) as the tree operations see them.
files::tree::TreeScope RowScope(files::tree::Table table, int64_t uid, int64_t owner) {
  // All three ids are plain integers, so swapped arguments would still compile. DriveScope and
  // LibraryScope exist to fix the table together with the meaning of `owner`.
  files::tree::TreeScope t;
  t.table = table;
  t.owner = owner;
  t.uid = uid;
  return t;
}
files::tree::TreeScope DriveScope(int64_t uid, int64_t driveid) { return RowScope(files::tree::Table::Files, uid, driveid); }
files::tree::TreeScope LibraryScope(int64_t uid, int64_t libid) { return RowScope(files::tree::Table::LibFiles, uid, libid); }

// Saves the share of one entry (a new row, or the row `r.id` again) and marks the entry's row in
// its tree `tree` as shared, in one transaction; then fills in the saved row's id, passcode and
// link for the reply.
void SaveSingle(const router::Context& c, int64_t uid, const models::Files& entry, ShareFields& r, const Settings& s,
                const files::tree::TreeScope& tree) {
  const std::string passcode = NewPasscode(r.linkshare);
  int64_t row_id = 0;
  std::string share_id;
  // The row and the entry's flag are written together. If setting the flag throws, the share row
  // must not stay behind alone, which is why both calls use `tx` and not the shared connection.
  database::InTransaction(database::GetDB(), {"创建事务失败"}, [&](database::Transaction& tx) {
    share_id = database::OrFail(
        "添加分享失败", [&] { return SaveRow(tx, uid, entry, r.id, r, s, passcode, std::time(nullptr), &row_id); });
    database::OrFail("更新文件状态失败", [&] {
      // The flag takes the link type itself, not just a yes or no.
      files::tree::SetShareFlag(tx, tree, {entry.file_id}, r.linkshare);
    });
  });

  // `r` is changed only after the transaction has ended. SaveRow still needed the id from the
  // request, and a failed save must not leave a record that describes a share which was not
  // stored.
  r.id = row_id;
  r.passcode = passcode;
  const std::string path = LinkPath(r.linkshare, share_id, entry.name);
  if (!path.empty()) r.url = router::SiteBase(c) + path;
}

// One share row per entry of a batch share (the phone application's dialog), inside `tx`; the
// links, one per line (an entry without a link leaves its line empty).
std::string SaveBatch(const router::Context& c, database::Transaction& tx, int64_t uid,
                      const std::vector<models::Files>& entries, const ShareFields& r, const Settings& s) {
  // One time for the whole batch, so its rows carry the same sharetime and sort together in the
  // lists.
  const int64_t now = std::time(nullptr);
  std::string lines;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // This can strike after earlier entries have been written. The throw leaves the transaction's
    // body, so a batch with one folder among its files creates no direct links at all.
    if (e.type == "folder" && r.linkshare == 3) throw HttpError("文件夹不可创建直链分享");
    // Each entry gets its own passcode, and knowing one link of the batch does not open the
    // others.
    const std::string passcode = NewPasscode(r.linkshare);
    int64_t row_id = 0;
    // The id from the request is not passed on, since a single row id cannot stand for several
    // entries. With 0, SaveRow re-saves the user's existing row of each entry or inserts a new
    // one.
    const std::string share_id =
        database::OrFail("添加分享失败", [&] { return SaveRow(tx, uid, e, 0, r, s, passcode, now, &row_id); });
    const std::string link = BatchLink(r.linkshare, share_id, e.name, passcode);
    // The separator is added for every entry but the first, even when there is no link. Three
    // internal shares give two line breaks and nothing else, so line n always belongs to entry n
    // of `entries`.
    if (i) lines += "\n";
    if (!link.empty()) lines += router::SiteBase(c) + link;
  }
  return lines;
}

}  // namespace

void SetShare(router::Context& c) {
  const int64_t uid = UserID(c);
  RequireShareRight(uid);
  ShareFields r = BindShareFields(c);
  const Settings s = CheckRequest(uid, r);
  const files::tree::TreeScope tree = DriveScope(uid, ParseId(r.driveid));
  std::optional<models::Files> e;
  database::OrFail("获取数据失败", [&] {
    // Only the first id is used: this dialog shares one entry. CheckRequest has already refused an
    // empty list, so front() is valid.
    e = files::tree::GetEntry(database::GetDB(), tree, r.fileids.front());
  });
  if (!e) throw HttpError("获取数据失败");
  if (e->type == "folder" && r.linkshare == 3) throw HttpError("文件夹不可创建直链分享");

  SaveSingle(c, uid, *e, r, s, tree);
  // Only addressees that are switched on are named in the reply, although the stored lists keep
  // the ids of a switched-off kind as well.
  r.groups = r.usegroup ? Groups(r.groupid) : json::array();
  r.users = r.useuser ? Users(r.userid) : json::array();
  c.Envelope(1, "提交成功", ToJson(r));
}

void AppSetShare(router::Context& c) {
  const int64_t uid = UserID(c);
  RequireShareRight(uid);
  const ShareFields r = BindShareFields(c);
  const Settings s = CheckRequest(uid, r);
  const files::tree::TreeScope tree = DriveScope(uid, ParseId(r.driveid));
  std::vector<models::Files> entries;
  database::OrFail("获取数据失败", [&] { entries = files::tree::GetEntries(database::GetDB(), tree, r.fileids); });

  std::string lines;
  // The links are collected in a variable outside the transaction and sent only after it has
  // ended, so no link is answered whose row could still be undone.
  database::InTransaction(database::GetDB(), {"创建事务失败"}, [&](database::Transaction& tx) {
    lines = SaveBatch(c, tx, uid, entries, r, s);
    database::OrFail("更新文件状态失败", [&] {
      files::tree::SetShareFlag(tx, tree, r.fileids, r.linkshare);
    });
  });
  c.Envelope(1, "提交成功", lines);
}

void GetFileShare(router::Context& c) {
  const int64_t uid = UserID(c);
  RequireShareRight(uid);
  const auto req = router::BindStrict<router::CommonPost>(c);
  if (req.fileid.empty() || req.driveid.empty()) throw HttpError("参数错误");
  const auto row = database::OrFail("获取失败1", [&] {
    return database::GetDB().QueryOne(
        "select s.*,f.name as fname,f.size as fsize,f.type as ftype,f.category "
        "as fcategory from dravo_share s "
        "join dravo_files f on f.file_id=s.file_id where s.uid=? and "
        "s.drive_id=? and s.file_id=?",
        uid, ParseId(req.driveid), req.fileid);
  });
  // Also the answer when the share exists but its entry row does not, because the statement joins
  // the two.
  if (!row) throw HttpError("获取失败1", "no share of " + req.fileid);
  ShareFields r = SettingsRecord(c, *row);
  const std::string groupid = row->Text("groupid"), userid = row->Text("userid");
  // An empty column has to be skipped, as Split would turn it into one empty id and the dialog
  // would show an addressee that does not exist.
  if (!groupid.empty()) r.groupid = Split(groupid);
  if (!userid.empty()) r.userid = Split(userid);
  r.groups = Groups(r.groupid);
  r.users = Users(r.userid);
  c.Envelope(1, "获取成功", ToJson(r));
}

void GetShareList(router::Context& c) {
  const int64_t uid = UserID(c);
  RequireShareRight(uid);
  const FileReq req = BindFileReq(c);
  const std::string filter = TypeFilter(req.type);
  // Columns and direction are chosen from fixed names, because an "order by" cannot take bound
  // parameters. An unknown column or direction falls back to the newest share first.
  std::string order = "s.sharetime desc";
  if (req.order_direction == "ascend" || req.order_direction == "descend") {
    const std::string dir = req.order_direction == "ascend" ? " asc" : " desc";
    if (req.order_by == "name" || req.order_by == "size")
      order = "f." + req.order_by + dir;
    else if (req.order_by == "linkshare" || req.order_by == "sharetime" || req.order_by == "endtime")
      order = "s." + req.order_by + dir;
  }
  // Zero, negative or absent values become 50 rows and page 1.
  const int64_t limit = req.limit < 1 ? 50 : req.limit, page = req.page < 1 ? 1 : req.page;
  // An absent kind means personal files. A value other than "file" and "library" runs no query and
  // answers an empty list.
  const std::string leixing = req.leixing.empty() ? "file" : req.leixing;
  const std::string columns =
      "s.*,f.name as name,f.size as size,f.type as type,f.category as category,"
      "f.file_extension as file_extension,f.content_hash as content_hash,f.object as object,"
      "f.thumbnail as thumbnail,f.path as fpath";
  std::vector<database::Row> rows;
  database::OrFail("获取失败", [&] {
    auto& db = database::GetDB();
    if (leixing == "file") {
      rows = db.Query("select " + columns +
                          ",'' as libname from dravo_share s join dravo_files "
                          "f on f.file_id=s.file_id "
                          "where s.uid=? and s.drive_id=?" +
                          filter + " order by " + order + " limit ? offset ?",
                      uid, ParseId(req.driveid), limit, utils::PageOffset(page, limit));
    } else if (leixing == "library") {
      // The library is joined loosely, so a share is still listed with an empty libname when its
      // library row is gone. The entry is joined strictly: without it the share does not appear
      // here.
      rows = db.Query("select " + columns +
                          ",coalesce(l.name,'') as libname from dravo_share s "
                          "join dravo_libfiles f on f.file_id=s.file_id left "
                          "join dravo_library l on l.id=s.libid "
                          "where s.uid=? and s.libid>0" +
                          filter + " order by " + order + " limit ? offset ?",
                      uid, limit, utils::PageOffset(page, limit));
    }
  });
  // A drive is needed only for personal files; library shares are not tied to one. The check comes
  // after the query but before the reply, so rows read for a drive that fails it are not sent.
  if (leixing == "file") DriveOrFail(uid, ParseId(req.driveid), "获取存储空间失败");
  c.Envelope(1, "获取成功", ListRows(rows));
}

void GetAppShareList(router::Context& c) {
  const int64_t uid = UserID(c);
  RequireShareRight(uid);
  const FileReq req = BindFileReq(c);
  std::string filter = TypeFilter(req.type);
  const int64_t driveid = ParseId(req.driveid);
  // Filled in the order of the placeholders: the user, then the drive if the filter asks for it,
  // then limit and offset. A new condition has to add its value at the matching place.
  std::vector<database::Value> params{uid};
  if (req.leixing.empty()) {
    // Without a kind the list mixes the personal shares of this drive with the library shares of
    // the user, which belong to no drive.
    filter += " and (s.drive_id=? or s.libid>0)";
    params.emplace_back(driveid);
  } else if (req.leixing == "file") {
    filter += " and s.drive_id=?";
    params.emplace_back(driveid);
  } else if (req.leixing == "library") {
    filter += " and s.libid>0";
  }
  const int64_t limit = req.limit < 1 ? 50 : req.limit, page = req.page < 1 ? 1 : req.page;
  params.emplace_back(limit);
  params.emplace_back(utils::PageOffset(page, limit));
  std::vector<database::Row> rows;
  // The two joins test `libid` in opposite ways, so at most one of them can match a share. Each
  // coalesce then takes the side that matched, or the empty value if neither did.
  database::OrFail("获取失败", [&] {
    // A share whose entry row is gone is still listed, with the entry's keys
    // empty.
    rows = database::GetDB().QueryValues(
        "select s.*,coalesce(f.name,lf.name,'') as name,coalesce(f.size,lf.size,0) as size,"
        "coalesce(f.type,lf.type,'') as type,coalesce(f.category,lf.category,'') as category,"
        "coalesce(f.file_extension,lf.file_extension,'') as file_extension,"
        "coalesce(f.content_hash,lf.content_hash,'') as content_hash,coalesce(f.object,lf.object,'') as object,"
        "coalesce(f.thumbnail,lf.thumbnail,'') as thumbnail,'' as fpath,'' as libname from dravo_share s "
        "left join dravo_files f on s.libid=0 and f.file_id=s.file_id "
        "left join dravo_libfiles lf on s.libid>0 and lf.file_id=s.file_id "
        "where s.uid=?" +
            filter + " order by s.sharetime desc limit ? offset ?",
        params);
  });
  DriveOrFail(uid, ParseId(req.driveid), "获取存储空间失败");
  c.Envelope(1, "获取成功", ListRows(rows));
}

void ClearShare(router::Context& c) {
  const int64_t uid = UserID(c);
  RequireShareRight(uid);
  const json body = BindObject(c);
  const auto fileids = TextList(body, "fileids");
  if (!fileids) throw HttpError("参数错误");
  const int64_t driveid = DriveIdOf(body);
  database::InTransaction(database::GetDB(), {"创建事务失败"}, [&](database::Transaction& tx) {
    const std::string in = " in (" + database::Placeholders(fileids->size()) + ")";
    database::OrFail("取消分享错误", [&] {
      // Bound to the caller and the drive, so the same file ids cannot remove other users' shares.
      tx.ExecValues("delete from dravo_share where uid=? and drive_id=? and file_id" + in,
                    WithIds({uid, driveid}, *fileids));
      files::tree::SetShareFlag(tx, DriveScope(uid, driveid), *fileids, 0, static_cast<int64_t>(std::time(nullptr)));
    });
  });
  c.Envelope(1, "已取消分享");
}

void DeleteShare(router::Context& c) {
  const int64_t uid = UserID(c);
  RequireShareRight(uid);
  const json body = BindObject(c);
  const auto shareids = TextList(body, "shareids");
  if (!shareids) throw HttpError("参数错误");
  const int64_t driveid = DriveIdOf(body);
  const std::string in = " in (" + database::Placeholders(shareids->size()) + ")";
  std::vector<std::string> fileids;
  // The file ids must be read before the delete, since the share rows are the only place that
  // connects a share id to its entry, and the flag is reset by file id.
  database::OrFail("参数错误", [&] {
    for (const auto& r : database::GetDB().QueryValues("select file_id from dravo_share where "
                                                       "uid=? and drive_id=? and share_id" +
                                                           in,
                                                       WithIds({uid, driveid}, *shareids)))
      fileids.push_back(r.Text("file_id"));
  });
  // Unknown ids, ids of another user and ids from another drive all end here, before a transaction
  // is opened. If only some ids match, the matching ones are removed.
  if (fileids.empty()) throw HttpError("参数错误");
  database::InTransaction(database::GetDB(), {"创建事务失败"}, [&](database::Transaction& tx) {
    database::OrFail("取消分享错误", [&] {
      tx.ExecValues("delete from dravo_share where uid=? and drive_id=? and share_id" + in,
                    WithIds({uid, driveid}, *shareids));
      files::tree::SetShareFlag(tx, DriveScope(uid, driveid), fileids, 0, static_cast<int64_t>(std::time(nullptr)));
    });
  });
  c.Envelope(1, "已取消分享");
}

// The phone application's removal by share id, of personal and library shares
// alike. An entry shared by several library members keeps its flag while
// another member's share of it remains.
void DeleteShares(router::Context& c) {
  const int64_t uid = UserID(c);
  std::vector<std::string> shareids;
  std::string why;
  const bool ok = router::BindBody(
      c, false,
      [&](const json& j) {
        if (!j.is_object()) throw json::type_error::create(302, "body is not a JSON object", &j);
        // Every key of the body must be a list of text, not just the one that is read. A body with
        // an extra number or a null is refused with 400, while a missing "shareids" passes and
        // fails as empty further down.
        for (const auto& [key, v] : j.items()) {
          if (!v.is_array()) throw json::type_error::create(302, key + " is not a list", &v);
          for (const auto& t : v)
            if (!t.is_string()) throw json::type_error::create(302, key + " holds a non-text", &t);
        }
        if (auto it = j.find("shareids"); it != j.end()) shareids = it->get<std::vector<std::string>>();
      },
      &why);
  if (!ok) {
    throw HttpError(400, -1, "绑定数据失败", why);
  }
  if (shareids.empty()) throw HttpError("参数错误");
  const std::string in = " in (" + database::Placeholders(shareids.size()) + ")";
  std::vector<database::Row> shares;
  database::OrFail("分享信息错误", [&] {
    // Read before the delete for the library and file ids, which the flags need. Ids that match
    // nothing are not an error: the loop has nothing to do and the call still answers success.
    shares = database::GetDB().QueryValues("select id,libid,file_id from dravo_share where uid=? and share_id" + in,
                                           WithIds({uid}, shareids));
  });
  database::InTransaction(database::GetDB(), {"创建事务失败"}, [&](database::Transaction& tx) {
    database::OrFail("删除失败", [&] {
      tx.ExecValues("delete from dravo_share where uid=? and share_id" + in, WithIds({uid}, shareids));
      // This has to follow the delete. ReleaseShareFlag looks for remaining share rows, and the
      // caller's own would otherwise still be found and keep the flag set.
      for (const auto& s : shares) ReleaseShareFlag(tx, s.Int("libid"), s.Text("file_id"));
    });
  });
  c.Envelope(1, "删除成功");
}

// Builds one list entry from a share row joined with its entry's columns. A value of `addressees`
// other than the two tested leaves both lists as FromRow set them. kEmpty saves the look-ups by
// writing empty lists.
json ShareRowJson(const database::Row& r, Addressees addressees) {
  models::Share share;
  models::FromRow(r, share);
  if (addressees == Addressees::kLookup) {
    // The field holds JSON as text, hence the dump. An empty column is caught first, as Split
    // would make one empty id of it and cost a query.
    share.groups.text = (share.groupid.empty() ? json::array() : Groups(Split(share.groupid))).dump();
    share.users.text = (share.userid.empty() ? json::array() : Users(Split(share.userid))).dump();
  } else if (addressees == Addressees::kEmpty) {
    share.groups.text = share.users.text = "[]";
  }
  return share;
}

// Clears the flag only when no share row of the entry is left, whoever made it. If members A and B
// share one file, A's removal still finds B's row and changes nothing; B's removal then finds none
// and sets 0. Callers must delete their rows first and pass the same transaction.
void ReleaseShareFlag(database::Executor& db, int64_t libid, const std::string& file_id) {
  if (libid == 0) {
    db.Exec(
        "update dravo_files set share=0 where file_id=? and not exists "
        "(select 1 from dravo_share where libid=0 and file_id=?)",
        file_id, file_id);
  } else {
    db.Exec(
        "update dravo_libfiles set share=0 where libid=? and file_id=? and not exists "
        "(select 1 from dravo_share where libid=? and file_id=?)",
        libid, file_id, libid, file_id);
  }
}

namespace {

// The library right `action` on `libid` for the caller; a refusal, or a user that cannot be
// read, answers "您没有权限".
void RequireLibAuth(int64_t uid, int64_t libid, LibAction action) {
  if (!HasLibAuth(uid, libid, action)) throw HttpError("您没有权限");
}

// The caller's library shares among `key` values (`file_id` or `share_id`), as (libid, file_id).
std::vector<std::pair<int64_t, std::string>> OwnLibraryShares(int64_t uid, const char* key,
                                                              const std::vector<std::string>& values) {
  // `key` is pasted into the statement and must be one of the two column names fixed in the code.
  // Personal shares among the values are left out by the test on `libid`.
  std::vector<std::pair<int64_t, std::string>> out;
  for (const auto& r : database::GetDB().QueryValues(std::string("select libid,file_id from dravo_share where "
                                                                 "uid=? and libid>0 and ") +
                                                         key + " in (" + database::Placeholders(values.size()) + ")",
                                                     WithIds({uid}, values)))
    out.emplace_back(r.Int("libid"), r.Text("file_id"));
  return out;
}

// Deletes the caller's library shares among `key` values and releases the flags of their
// entries, in one transaction.
void RemoveLibraryShares(int64_t uid, const char* key, const std::vector<std::string>& values,
                         const std::vector<std::pair<int64_t, std::string>>& shares) {
  database::InTransaction(database::GetDB(), {"创建事务失败"}, [&](database::Transaction& tx) {
    database::OrFail("取消分享错误", [&] {
      // The condition must stay the same as in OwnLibraryShares, or rows would be deleted whose
      // entries are not in `shares` and keep their flag.
      tx.ExecValues(std::string("delete from dravo_share where uid=? and libid>0 and ") + key + " in (" +
                        database::Placeholders(values.size()) + ")",
                    WithIds({uid}, values));
      for (const auto& [libid, file_id] : shares) ReleaseShareFlag(tx, libid, file_id);
    });
  });
}

}  // namespace

void LibrarySetShare(router::Context& c) {
  const int64_t uid = UserID(c);
  RequireShareRight(uid);
  ShareFields r = BindShareFields(c);
  // The last argument turns the addressees off, so only the link type can make the request valid.
  const Settings s = CheckRequest(uid, r, true);
  const int64_t libid = ParseId(r.libid);
  // Sharing hands out the content, so the caller needs the right to download it in this library,
  // beyond the general right to share.
  RequireLibAuth(uid, libid, LibAction::kDownload);
  const files::tree::TreeScope tree = LibraryScope(uid, libid);
  std::optional<models::Files> e;
  database::OrFail("获取数据失败", [&] { e = files::tree::GetEntry(database::GetDB(), tree, r.fileids.front()); });
  if (!e) throw HttpError("获取数据失败");
  if (e->type == "folder" && r.linkshare == 3) throw HttpError("文件夹不可创建直链分享");

  SaveSingle(c, uid, *e, r, s, tree);
  c.Envelope(1, "分享成功", ToJson(r));
}

void AppLibrarySetShare(router::Context& c) {
  const int64_t uid = UserID(c);
  RequireShareRight(uid);
  const ShareFields r = BindShareFields(c);
  const Settings s = CheckRequest(uid, r, true);
  std::vector<models::Files> entries;
  database::OrFail("获取数据失败", [&] {
    // Repeated ids are dropped. With {"a", "b", "a"} the second "a" would re-save the row with a
    // new passcode, and the link on the first line would carry one that no longer works. Ids
    // without an entry are skipped and get no line.
    std::set<std::string> seen;
    for (const auto& id : r.fileids) {
      if (!seen.insert(id).second) continue;
      if (auto f = files::tree::FindEntry(database::GetDB(), files::tree::Table::LibFiles, id)) entries.push_back(std::move(*f));
    }
  });
  // The right on the library of every entry, before anything is written.
  std::set<int64_t> checked;
  // The entries may come from several libraries. insert() reports each library as new once, so ten
  // files of one library cost one check.
  for (const auto& e : entries)
    if (checked.insert(e.libid).second) RequireLibAuth(uid, e.libid, LibAction::kDownload);

  std::string lines;
  database::InTransaction(database::GetDB(), {"创建事务失败"}, [&](database::Transaction& tx) {
    lines = SaveBatch(c, tx, uid, entries, r, s);
    database::OrFail("更新文件状态失败", [&] {
      // Every row of these ids, library by library.
      std::map<int64_t, std::vector<std::string>> by_library;
      // SetShareFlag works inside one tree, and a tree here is one library. The ids are therefore
      // grouped by owner and flagged in one call per library.
      for (const auto& e : entries) by_library[e.libid].push_back(e.file_id);
      for (const auto& [libid, ids] : by_library)
        files::tree::SetShareFlag(tx, LibraryScope(uid, libid), ids, r.linkshare);
    });
  });
  c.Envelope(1, "分享成功", lines);
}

void LibraryGetFileShare(router::Context& c) {
  const int64_t uid = UserID(c);
  RequireShareRight(uid);
  const auto req = router::BindStrict<router::CommonPost>(c);
  if (req.fileid.empty() || req.libid < 1) throw HttpError("参数错误");
  // Reading the settings asks only for the right to see information, less than the download right
  // that creating the share needs.
  RequireLibAuth(uid, req.libid, LibAction::kInfo);
  const auto row = database::OrFail("获取失败1", [&] {
    return database::GetDB().QueryOne(
        "select s.*,f.name as fname,f.size as fsize,f.type as ftype,f.category as fcategory from dravo_share s "
        "join dravo_libfiles f on f.file_id=s.file_id and f.libid=s.libid where s.uid=? and s.libid=? and "
        "s.file_id=?",
        uid, req.libid, req.fileid);
  });
  if (!row) throw HttpError("获取失败1", "no library share of " + req.fileid);
  ShareFields r = SettingsRecord(c, *row);
  r.groupid = Split(row->Text("groupid"));
  r.userid = Split(row->Text("userid"));
  // The id as text, the form in which LibrarySetShare reads it back from the dialog.
  r.libid = std::to_string(row->Int("libid"));
  // Sent as null, not as lists: library shares address nobody, so no names are looked up.
  r.groups = nullptr;
  r.users = nullptr;
  c.Envelope(1, "获取成功", ToJson(r));
}

void LibraryClearShare(router::Context& c) {
  const int64_t uid = UserID(c);
  RequireShareRight(uid);
  const json body = BindObject(c);
  const auto fileids = TextList(body, "fileids");
  if (!fileids) throw HttpError("参数错误");
  std::vector<std::pair<int64_t, std::string>> shares;
  // No library right is asked for, so a user who has lost access to a library can still withdraw
  // their own shares there. The query is limited to the caller's rows.
  database::OrFail("取消分享错误", [&] { shares = OwnLibraryShares(uid, "file_id", *fileids); });
  RemoveLibraryShares(uid, "file_id", *fileids, shares);
  c.Envelope(1, "已取消分享");
}

void LibraryDeleteShare(router::Context& c) {
  const int64_t uid = UserID(c);
  RequireShareRight(uid);
  const json body = BindObject(c);
  const auto shareids = TextList(body, "shareids");
  if (!shareids) throw HttpError("参数错误");
  std::vector<std::pair<int64_t, std::string>> shares;
  database::OrFail("参数错误", [&] { shares = OwnLibraryShares(uid, "share_id", *shareids); });
  // Stricter than LibraryClearShare, which answers success when nothing was shared: a share id
  // that matches none of the caller's library shares is treated as a wrong parameter.
  if (shares.empty()) throw HttpError("参数错误");
  RemoveLibraryShares(uid, "share_id", *shareids, shares);
  c.Envelope(1, "已取消分享");
}

}  // namespace dravo::controller::apis
