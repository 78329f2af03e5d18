// Every share of every user for administrators, and cancelling any one of them. Removing a share
// releases its entry's flag only when no other share of the entry remains.
#include "controller/apis/share_admin.h"

#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "controller/apis/shares.h"
#include "controller/user/admin.h"
#include "database/database.h"
#include "database/unit.h"
#include "log/logger.h"
#include "router/context.h"
#include "utils/paging.h"

namespace dravo::controller::apis {

using database::DatabaseError;
using nlohmann::json;
using utils::HttpError;

// Lists one page of shares with the total for the same filters. The entry's details come from one
// of two tables: a share with libid 0 joins dravo_files, while one with libid 7 joins the
// dravo_libfiles row having that libid as well as the file_id. At most one side matches, and
// coalesce picks it.
void GetAllShare(router::Context& c) {
  const FileReq req = BindFileReq(c);
  // The kind filter is glued on directly, so it has to be empty or start with " and".
  std::string where = " where 1=1" + ShareKindFilter(req.leixing);
  std::vector<database::Value> params;
  if (!req.uid.empty()) {
    where += " and s.uid=?";
    params.emplace_back(req.uid);
  }
  if (!req.keywords.empty()) {
    where += " and (s.share_id like ? or s.file_id like ?)";
    // The keyword is bound twice, for the share's public id and for the entry's file_id; file
    // names are not searched.
    params.emplace_back(user::admin::Contains(req.keywords));
    params.emplace_back(user::admin::Contains(req.keywords));
  }
  // Only these three columns are offered for sorting, with the newest share first as the default.
  // The "s." prefix matters because the query joins several tables.
  const std::string order = user::admin::OrderBy(req.order_by, req.order_direction,
                                                 {"linkshare", "sharetime", "endtime"}, "s.sharetime desc", "s.");
  const int64_t limit = req.limit < 1 ? 30 : req.limit, page = req.page < 1 ? 1 : req.page;
  auto& db = database::GetDB();
  std::vector<database::Row> rows;
  database::OrFail("数据获取失败1", [&] {
    // Limit and offset go into a copy, as the count below reuses params without them.
    std::vector<database::Value> page_params = params;
    page_params.emplace_back(limit);
    page_params.emplace_back(utils::PageOffset(page, limit));
    // A share whose entry row is gone is still listed, with the entry's keys empty.
    rows = db.QueryValues(
        "select s.*,coalesce(f.name,lf.name,'') as name,coalesce(f.size,lf.size,0) as size,"
        "coalesce(f.type,lf.type,'') as type,coalesce(f.category,lf.category,'') as category,"
        "coalesce(f.file_extension,lf.file_extension,'') as file_extension,"
        "coalesce(f.content_hash,lf.content_hash,'') as content_hash,coalesce(f.object,lf.object,'') as object,"
        "'' as thumbnail,'' as fpath,'' as libname,coalesce(u.username,'') as username from dravo_share s "
        "left join dravo_files f on s.libid=0 and f.file_id=s.file_id "
        "left join dravo_libfiles lf on s.libid>0 and lf.file_id=s.file_id and lf.libid=s.libid "
        "left join dravo_users u on u.id=s.uid" +
            where + order + " limit ? offset ?",
        page_params);
  });
  int64_t total = 0;
  database::OrFail("数据获取失败3", [&] {
    // Counts without the joins, which works only while the conditions name columns of s alone; a
    // filter on the file or user name would need the joins here too.
    total = db.QueryValues("select count(*) as n from dravo_share s" + where, params).front().Int("n");
  });
  json data = json::array();
  for (const auto& r : rows) data.push_back(ShareRowJson(r, Addressees::kNull));
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", data}, {"total", total}});
}

// Cancels any user's share by its numeric row id, not the public share_id, and without an
// ownership check of its own.
void CancelShare(router::Context& c) {
  const json body = BindObject(c, "绑定数据失败");
  const int64_t id = IdOf(body);
  if (id < 1) throw HttpError("参数错误");
  auto& db = database::GetDB();
  // Read before the delete, since the flag's release needs the libid and file_id of the row that
  // is about to vanish.
  std::optional<database::Row> share;
  database::OrFail("分享信息错误",
                   [&] { share = db.QueryOne("select id,libid,file_id from dravo_share where id=?", id); });
  if (!share) throw HttpError("分享信息错误");
  // Delete and release share one transaction, so a failed release brings the share back. The
  // delete goes first so that the cancelled share no longer counts among the entry's remaining
  // ones.
  database::InTransaction(database::GetDB(), {"创建事务失败"}, [&](database::Transaction& tx) {
    database::OrFail("删除失败", [&] {
      tx.Exec("delete from dravo_share where id=?", id);
      ReleaseShareFlag(tx, share->Int("libid"), share->Text("file_id"));
    });
  });
  c.Envelope(1, "删除成功");
}

}  // namespace dravo::controller::apis
