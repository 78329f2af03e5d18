// Abuse reports: visitors of a share page report the share without signing in; administrators
// list the reports, handle one (cancel the share, disable its owner's account) and delete them.
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "controller/apis/share_admin.h"
#include "controller/apis/shares.h"
#include "controller/user/admin.h"
#include "controller/user/common.h"
#include "database/database.h"
#include "database/search.h"
#include "database/unit.h"
#include "log/logger.h"
#include "models/share.h"
#include "router/context.h"
#include "utils/paging.h"

namespace dravo::controller::apis {

using database::DatabaseError;
using nlohmann::json;
using utils::HttpError;

namespace {

// The description as the column holds it: at most 255 characters, cut at a character boundary.
std::string Cut(const std::string& s, size_t chars) {
  // Counts the characters begun so far. UTF-8 continuation bytes have the form 10xxxxxx, so only
  // the other bytes start a character.
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // The test on the byte comes first so that n grows only at a character's start. With chars =
    // 255 and 300 three-byte characters, the 256th starts at byte 765, and the first 765 bytes are
    // returned.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && n++ == chars) return s.substr(0, i);
  }
  return s;
}

// A failed read is logged and gives the same empty result as an unknown id, so callers answer both
// with one message.
std::optional<models::Report> ReadReport(int64_t id) {
  try {
    return database::GetDB().Get<models::Report>("select * from dravo_report where id=?", id);
  } catch (const DatabaseError& e) {
    DLOG_ERROR(std::string("举报信息错误: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace

// Files a report with status 1, which stays open until ZarnSaveReport sets 2. The owner and the
// entry are copied from the share's row, not taken from the visitor, and they stay in the report
// after the share is gone.
void AddNewReport(router::Context& c) {
  const json body = BindTextMap(c, "绑定参数失败");
  const std::string shareid = Text(body, "shareid");
  auto& db = database::GetDB();
  std::optional<database::Row> share;
  database::OrFail("分享信息不存在",
                   [&] { share = db.QueryOne("select id,uid,file_id from dravo_share where share_id=?", shareid); });
  if (!share) throw HttpError("分享信息不存在");
  database::OrFail("添加信息失败", [&] {
    // The visitor sends the share's public share_id, but the report's shareid column holds the
    // row's numeric id; the list's join and the cancelling both rely on that. A leixing that does
    // not start with a number is stored as 0.
    db.Exec("insert into dravo_report (uid,fileid,shareid,leixing,content,addtime,status) values (?,?,?,?,?,?,1)",
            share->Int("uid"), share->Text("file_id"), share->Int("id"),
            static_cast<int64_t>(std::strtoll(Text(body, "leixing").c_str(), nullptr, 10)),
            Cut(Text(body, "content"), 255), static_cast<int64_t>(std::time(nullptr)));
  });
  c.Envelope(1, "举报提交成功");
}

void ZarnGetReportList(router::Context& c) {
  const FileReq req = BindFileReq(c);
  std::string where = " where 1=1";
  // The values must be added in the order in which their placeholders appear in the text:
  // keywords, filters, then limit and offset.
  std::vector<database::Value> params;
  const std::string keywords = user::admin::Trim(req.keywords);
  if (!keywords.empty()) {
    where += " and (r.content like ? or " + database::LikeIgnoringCase(database::GetDB().engine(), "f.name") + ")";
    // Bound twice, once for the report's content and once for the file name.
    params.emplace_back(user::admin::Contains(keywords));
    params.emplace_back(user::admin::Contains(keywords));
  }
  // Column names come only from this fixed list and the request's values are bound, so no request
  // text enters the SQL. An empty value means no filter.
  for (const auto& [column, value] : {std::pair<const char*, const std::string&>{"status", req.status},
                                      {"uid", req.uid},
                                      {"leixing", req.leixing}}) {
    if (value.empty()) continue;
    where += std::string(" and r.") + column + "=?";
    params.emplace_back(value);
  }
  const std::string from =
      " from dravo_report r left join dravo_files f on f.file_id=r.fileid "
      "left join dravo_users u on u.id=r.uid left join dravo_share s on s.id=r.shareid";
  const int64_t limit = req.limit < 1 ? 50 : req.limit, page = req.page < 1 ? 1 : req.page;
  auto& db = database::GetDB();
  json data = json::array();
  database::OrFail("数据获取失败", [&] {
    // The page query gets its own copy, since the count below runs with the same conditions but
    // has no placeholders for limit and offset.
    std::vector<database::Value> page_params = params;
    page_params.emplace_back(limit);
    page_params.emplace_back(utils::PageOffset(page, limit));
    for (const auto& row : db.QueryValues(
             "select r.*,coalesce(u.username,'') as username,coalesce(f.name,'') as filename,"
             "coalesce(f.type,'') as filetype,coalesce(f.category,'') as category,"
             "coalesce(f.file_extension,'') as file_extension,coalesce(f.size,0) as size,"
             "coalesce(s.libid,0) as libid" +
                 from + where + " order by r.id desc limit ? offset ?",
             page_params)) {
      models::Report r;
      FromRow(row, r);
      data.push_back(r);
    }
  });
  int64_t total = 0;
  // The count keeps the joins because the keyword condition may name f.name.
  database::OrFail("获取失败",
                   [&] { total = db.QueryValues("select count(*) as n" + from + where, params).front().Int("n"); });
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", data}, {"total", total}});
}

// Closes an open report, optionally cancelling the share and disabling its owner. Both choices
// must be sent, and only "1" means yes; "0" or other text means no. The owner is signed out after
// the transaction, so a failed one signs nobody out.
void ZarnSaveReport(router::Context& c) {
  const json body = BindTextMap(c, "绑定数据失败");
  const std::string id = Text(body, "id"), cancelshare = Text(body, "cancelshare"),
                    disableuser = Text(body, "disableuser");
  if (id.empty() || cancelshare.empty() || disableuser.empty()) throw HttpError("参数错误");
  const auto report = ReadReport(ParseId(id));
  if (!report) throw HttpError("举报信息错误");
  // A report is handled once: status 2 is refused here, so a repeated request cannot disable an
  // account that has since been enabled again.
  if (report->status > 1) throw HttpError("该举报信息已处理");
  if (disableuser == "1") {
    // Disabling the owner is an action on an account: a delegated administrator reaches only the
    // accounts within its own rules, as when it disables one by hand.
    auto& db = database::GetDB();
    // Checked before the transaction starts, so an administrator without reach over this account
    // changes nothing, not even the share.
    const user::admin::Acting acting = user::admin::ActingAdmin(db, c);
    database::OrFail("获取用户数据错误", [&] { acting.RequireReach(db, report->uid); });
  }

  database::InTransaction(database::GetDB(), {"建立事务错误"}, [&](database::Transaction& tx) {
    database::OrFail("提交错误", [&] {
      if (cancelshare == "1") {
        // The share may already be gone; the report is then still closed. The row is read before
        // the delete because releasing the flag needs its libid and file_id.
        if (auto share = tx.QueryOne("select id,libid,file_id from dravo_share where id=?", report->shareid)) {
          tx.Exec("delete from dravo_share where id=?", report->shareid);
          ReleaseShareFlag(tx, share->Int("libid"), share->Text("file_id"));
        }
      }
      if (disableuser == "1") tx.Exec("update dravo_users set status=0 where id=?", report->uid);
      tx.Exec("update dravo_report set status=2 where id=?", report->id);
    });
  });
  // A disabled account is signed out everywhere, as when an administrator disables it by hand.
  if (disableuser == "1") user::SignOutUser(report->uid);
  c.Envelope(1, "处理完成");
}

// Removes the report alone, whatever its status; the share and the owner's account stay as they
// are.
void ZarnDelReport(router::Context& c) {
  const json body = BindObject(c, "绑定数据失败");
  const int64_t id = IdOf(body);
  if (id < 1) throw HttpError("参数错误");
  // Looked up first so that an unknown id is answered with an error, not with the success of a
  // delete that matched nothing.
  if (!ReadReport(id)) throw HttpError("举报信息错误");
  database::OrFail("删除失败", [&] { database::GetDB().Exec("delete from dravo_report where id=?", id); });
  c.Envelope(1, "删除成功");
}

}  // namespace dravo::controller::apis
