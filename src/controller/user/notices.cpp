/*
 * Lists, saves and deletes notices for administrators. Each handler binds its request first, then
 * runs its SQL under database::OrFail, which carries the message for a failure of that step. Ids
 * and status values arrive from the save form as text and pass through Integer, so text that is no
 * number is handled as a case of its own and never reaches the SQL.
 */
#include "controller/user/notices.h"

#include <charconv>
#include <ctime>

#include <nlohmann/json.hpp>

#include "controller/user/admin.h"
#include "controller/user/common.h"
#include "database/database.h"
#include "database/unit.h"
#include "log/logger.h"
#include "models/storage.h"
#include "router/context.h"
#include "router/request.h"
#include "utils/paging.h"

namespace dravo::controller::user {
namespace {

using nlohmann::json;
using utils::HttpError;

// The notice form: an object whose values are texts.
struct NoticeReq {
  std::string id, title, content, status;
};
void from_json(const json& j, NoticeReq& r) {
  if (!j.is_object()) throw json::type_error::create(302, "type must be object", &j);
  // Checks each value, not just the four read below, so {"id":7} is refused, as is an unknown key
  // holding a number.
  for (const auto& [key, value] : j.items()) {
    if (!value.is_string()) throw json::type_error::create(302, "field " + key + " must be a string", &j);
  }
  auto text = [&](const char* key, std::string& out) {
    // A missing key leaves its text empty: for id that means create, for the other three
    // ZarnSaveNotice refuses the request.
    if (auto it = j.find(key); it != j.end()) out = it->get<std::string>();
  };
  text("id", r.id);
  text("title", r.title);
  text("content", r.content);
  text("status", r.status);
}


// A decimal integer text; nullopt for anything else.
std::optional<int64_t> Integer(const std::string& s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so "12a" yields 12 with text left over
  // and is rejected here. Empty text, a leading "+" or space, and overflow set ec; "-5" is
  // accepted.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}


}  // namespace

void ZarnGetNoticeList(router::Context& c) {
  const admin::UserReq req = admin::BindUserReq(c, "数据获取失败");
  // A zero or negative limit falls back to 50, so the page size is always positive.
  const int64_t size = req.limit > 0 ? req.limit : 50;
  const int64_t offset = utils::PageOffset(req.page, size);
  std::string where;
  std::vector<database::Value> params;
  if (!req.keywords.empty()) {
    where = " where n.title like ?";
    params.emplace_back(admin::Contains(req.keywords));
  }
  auto& db = database::GetDB();
  std::vector<models::Notice> list;
  database::OrFail("数据获取失败", [&] {
    // The count below reuses params, so size and offset go into a copy, after the keyword because
    // placeholders bind by position.
    std::vector<database::Value> page = params;
    page.emplace_back(size);
    page.emplace_back(offset);
    for (const auto& row : db.QueryValues(
             "select n.id,n.uid,n.title,coalesce(n.content,'') as content,n.addtime,n.status,"
             "coalesce(u.username,'') as username from dravo_notice n left join dravo_users u on u.id=n.uid" +
                 where + " order by n.id desc limit ? offset ?",
             page)) {
      models::Notice n;
      models::FromRow(row, n);
      list.push_back(std::move(n));
    }
  });
  int64_t total = 0;
  database::OrFail("获取失败", [&] {
    // The count needs no join because the condition touches only n; total covers all matches, not
    // just this page.
    auto row = db.QueryValues("select count(*) as total from dravo_notice n" + where, params);
    if (!row.empty()) total = row.front().Int("total");
  });
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", list}, {"total", total}});
}

void ZarnSaveNotice(router::Context& c) {
  const int64_t uid = router::UserID(c);
  auto req = admin::BindStrictAs<NoticeReq>(c, "绑定数据失败");
  if (req.title.empty() || req.content.empty() || req.status.empty()) throw HttpError("数据不能有空");
  // 1 publishes; any other value (a text that is no number too) keeps the notice hidden.
  const int64_t status = Integer(req.status).value_or(0);
  bool created = req.id.empty();
  database::InTransaction(database::GetDB(), {"建立事务错误"}, [&](database::Transaction& tx) {
    if (created) {
      database::OrFail("添加失败", [&] {
        tx.Exec("insert into dravo_notice (uid,title,content,addtime,status) values (?,?,?,?,?)", uid, req.title,
                req.content, static_cast<int64_t>(std::time(nullptr)), status);
      });
      return;
    }
    std::optional<database::Row> row;
    const auto id = Integer(req.id);
    if (id) {
      // A non-numeric id skips the lookup and gets the same answer as an id without a row.
      row = database::OrFail("获取信息失败", [&] { return tx.QueryOne("select id from dravo_notice where id=?", *id); });
    }
    if (!row) throw HttpError("获取信息失败");
    database::OrFail("编辑失败", [&] {
      // uid and addtime are left alone, so an edit by another administrator keeps the original
      // author and time.
      tx.Exec("update dravo_notice set title=?,content=?,status=? where id=?", req.title, req.content, status, *id);
    });
  });
  c.Envelope(1, created ? "添加成功" : "编辑成功");
}

void ZarnDelNotice(router::Context& c) {
  auto req = admin::BindStrictAs<IdReq>(c, "绑定数据失败");
  if (req.id.empty()) throw HttpError("参数错误");
  // An id that names no row (a text that is no number included) deletes nothing and succeeds.
  if (const auto id = Integer(req.id)) {
    database::OrFail("删除失败", [&] { database::GetDB().Exec("delete from dravo_notice where id=?", *id); });
  }
  c.Envelope(1, "删除成功");
}

}  // namespace dravo::controller::user
