// Seller income: the seller's sales and the sum that can be withdrawn, the withdrawal request
// that gathers every paid sale into one settlement request, the administrators' lists and the
// settlement; and the instruction text about paid shares. Each move of a sale or a request names
// the status it comes from, so a sale lands in one request and a request lowers the balance once,
// however many requests or settlements run at the same moment.
#include <cmath>
#include <ctime>

#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "controller/apis/paid/grant.h"
#include "controller/apis/paid/paid.h"
#include "controller/user/admin.h"
#include "database/unit.h"
#include "log/logger.h"
#include "models/paid.h"
#include "router/bind.h"
#include "router/context.h"
#include "router/request.h"
#include "utils/paging.h"

namespace dravo::controller::apis::paid {

using nlohmann::json;
using utils::HttpError;

namespace {

// Serves both as the key of the row in dravo_fields and as the name of the text in the request
// body.
constexpr const char* kInstructionField = "payshareinstruction";
// The least a withdrawal request covers.
constexpr double kWithdrawalMinimum = 50;

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Reads an optional whole number. A missing key or null keeps the default of `out`; 1.5 or "3"
// throws instead of being converted.
void Integer(const json& j, const char* k, int64_t& out) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_number_integer()) throw json::type_error::create(302, std::string(k) + " must be an integer", &j);
  out = it->get<int64_t>();
}

// The seller's lists: numbers.
struct CommonShareReq {
  int64_t id = 0, page = 0, limit = 0;
};
void from_json(const json& j, CommonShareReq& r) {
  if (!j.is_object()) throw json::type_error::create(302, "not an object", &j);
  Integer(j, "id", r.id);
  Integer(j, "page", r.page);
  Integer(j, "limit", r.limit);
}

// The settlement: the request's id and the administrator's note.
struct CommonZarnReq {
  int64_t id = 0;
  std::string remark;
};
void from_json(const json& j, CommonZarnReq& r) {
  if (!j.is_object()) throw json::type_error::create(302, "not an object", &j);
  Integer(j, "id", r.id);
  // The note is optional: without it, or with null, the settlement stores an empty remark.
  if (auto it = j.find("remark"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) throw json::type_error::create(302, "remark must be a text", &j);
    r.remark = it->get<std::string>();
  }
}

// The seller's lists: a page when both numbers are above 0, else the first 20 rows.
std::string SellerPage(const CommonShareReq& r, std::vector<database::Value>& params) {
  if (r.page > 0 && r.limit > 0) {
    // Both values go behind whatever `params` already holds, limit first, to match the returned
    // text. The condition's own values must therefore be in place before this is called, and the
    // text must end the query.
    params.emplace_back(r.limit);
    params.emplace_back(utils::PageOffset(r.page, r.limit));
  } else {
    params.emplace_back(int64_t{20});
    params.emplace_back(int64_t{0});
  }
  return " limit ? offset ?";
}

// Runs a query and converts each row to JSON through Record, which needs a FromRow overload and a
// JSON conversion. Starting from an array makes an empty result [] and not null.
template <class Record>
json Rows(const char* msg, const std::string& sql, const std::vector<database::Value>& params) {
  json data = json::array();
  database::OrFail(msg, [&] {
    for (const auto& row : database::GetDB().QueryValues(sql, params)) {
      Record r;
      FromRow(row, r);
      data.push_back(r);
    }
  });
  return data;
}

// `sql` must be an ungrouped count named "n": such a query gives one row even when nothing
// matches, which front() relies on.
int64_t Count(const char* msg, const std::string& sql, const std::vector<database::Value>& params) {
  int64_t n = 0;
  database::OrFail(msg, [&] { n = database::GetDB().QueryValues(sql, params).front().Int("n"); });
  return n;
}

// The administrators' lists: the filters of `req` on the table aliased "a", the keywords on
// `keyword_columns`.
std::string AdminWhere(const FileReq& req, const std::vector<const char*>& keyword_columns, const char* uid_column,
                       std::vector<database::Value>& params) {
  // The constant condition lets each filter be appended with " and " and keeps the SQL valid when
  // no filter is set.
  std::string where = " where 1=1";
  const std::string keywords = user::admin::Trim(req.keywords);
  if (!keywords.empty()) {
    // Joins the keyword columns with "or" and pushes one value for each. The parentheses around
    // them matter, because "and" binds tighter: without them a row matching the first column would
    // pass whatever its status or uid.
    std::string any;
    for (const char* col : keyword_columns) {
      any += std::string(any.empty() ? "" : " or ") + "a." + col + " like ?";
      params.emplace_back(user::admin::Contains(keywords));
    }
    where += " and (" + any + ")";
  }
  if (!req.status.empty()) {
    where += " and a.status=?";
    params.emplace_back(req.status);
  }
  // The caller names the column, the seller's `suid` for sales and `uid` for requests. It is
  // joined into the SQL as text, so it has to be a name fixed in the code.
  if (!req.uid.empty()) {
    where += std::string(" and a.") + uid_column + "=?";
    params.emplace_back(req.uid);
  }
  return where;
}

// Appends limit and offset to `params`, which is why the callers pass a copy and keep the original
// for their count query.
std::string AdminPage(const FileReq& req, std::vector<database::Value>& params) {
  const int64_t limit = req.limit < 1 ? 50 : req.limit, page = req.page < 1 ? 1 : req.page;
  params.emplace_back(limit);
  params.emplace_back(utils::PageOffset(page, limit));
  return " limit ? offset ?";
}

}  // namespace

// Reads the row with the lowest id for the field, the same one SetPayShareInstr updates. No row at
// all is answered as a failure, not as an empty text.
void GetPayShareInstruction(router::Context& c) {
  std::optional<database::Row> row;
  database::OrFail("获取失败", [&] {
    row = database::GetDB().QueryOne("select value from dravo_fields where field=? order by id limit 1",
                                     kInstructionField);
  });
  if (!row) throw HttpError("获取失败");
  c.Envelope(1, "获取成功", row->Text("value"));
}

void SetPayShareInstr(router::Context& c) {
  const json body = router::BindTextMap(c, "绑定数据失败");
  const std::string text = body.value(kInstructionField, std::string());
  if (text.empty()) throw HttpError("数据不能为空");
  auto& db = database::GetDB();
  std::optional<database::Row> row;
  try {
    row = db.QueryOne("select id,value from dravo_fields where field=? order by id limit 1", kInstructionField);
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string(kInstructionField) + ": " + e.what());
    row.reset();
  }
  database::OrFail("保存失败", [&] {
    // Updating by the id just read changes the very row that GetPayShareInstruction serves; the
    // insert is for a field that has no row yet.
    if (row) {
      db.Exec("update dravo_fields set value=? where id=?", text, row->Int("id"));
    } else {
      db.Exec("insert into dravo_fields (field,value,addtime) values (?,?,?)", kInstructionField, text, Now());
    }
  });
  c.Envelope(1, "保存成功");
}

// Answers one page of the seller's sales with two figures over all pages: `total` counts sales of
// every status, while `amount` adds up only those with status 2, which is what ShenqingTixian can
// still gather.
void GetSharepayList(router::Context& c) {
  const auto req = user::admin::BindStrictAs<CommonShareReq>(c, "参数错误");
  const int64_t uid = router::UserID(c);
  std::vector<database::Value> params = {uid};
  const std::string page = SellerPage(req, params);
  // The left join keeps sales whose buyer has no user row and shows them under a guest name.
  const json data = Rows<models::Sharepay>(
      "获取失败",
      "select a.*,IFNULL(b.username,'访客') as username from dravo_sharepay a left join dravo_users b on a.uid=b.id "
      "where a.suid=? order by a.id desc" + page,
      params);
  // Takes a fresh list with just the uid, since `params` now also holds the page values that this
  // query has no placeholders for.
  const int64_t total = Count("获取失败", "select count(a.id) as n from dravo_sharepay a where a.suid=?", {uid});
  double amount = 0;
  database::OrFail("获取失败", [&] {
    // A sum over no rows is NULL, so IFNULL gives a seller without paid sales 0.
    amount = database::GetDB()
                 .QueryOne("select IFNULL(sum(daozhang),0) as n from dravo_sharepay where suid=? and status=2", uid)
                 ->Double("n");
  });
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", data}, {"total", total}, {"amount", amount}});
}

// Moves sales from paid (2) to requested (3) under a new request row. The payout account and the
// balance are tested first without a transaction, to refuse early; the balance is then worked out
// again from the rows that were really moved, and that second figure counts.
void ShenqingTixian(router::Context& c) {
  const int64_t uid = router::UserID(c);
  auto& db = database::GetDB();
  std::optional<database::Row> user;
  database::OrFail("获取列表失败", [&] { user = db.QueryOne("select id,bankname,account from dravo_users where id=?", uid); });
  if (!user) throw HttpError("获取列表失败", "no user " + std::to_string(uid));
  const std::string bankname = user->Text("bankname"), account = user->Text("account");
  // The separate code -2 lets the caller tell a missing payout account from the other refusals.
  if (bankname.empty() || account.empty()) throw HttpError(200, -2, "请完善提现账户");
  double withdrawable = 0;
  database::OrFail("获取列表失败", [&] {
    withdrawable = db.QueryOne("select IFNULL(sum(daozhang),0) as n from dravo_sharepay where suid=? and status=2", uid)
                       ->Double("n");
  });
  // An early refusal only. The sum can change before the transaction starts, so the same minimum
  // is tested again inside it.
  if (withdrawable < kWithdrawalMinimum) throw HttpError("可提现金额不足最低限额");
  // The request covers the sales that its own update moves from paid, and its amount is what
  // they add up to: a sale moved by a request at the same moment is not counted twice.
  database::InTransaction(db, {"创建事务失败", "提交事务失败", "撤销失败"}, [&](database::Transaction& tx) {
    // A second request of the same seller waits here until the first one ends, and then finds the
    // first one's sales already moved.
    database::OrFail("申请失败", [&] { LockUser(tx, uid); });
    int64_t jsid = 0;
    database::OrFail("申请失败", [&] {
      // The sales need the request's id before their sum is known, so the row starts with amount 0
      // and gets its real amount as the last step. Bank name and account are copied into it, so
      // later changes to the user's row do not alter this request.
      jsid = tx.Exec("insert into dravo_sharepay_jiesuan (uid,amount,addtime,status,bankname,account) "
                     "values(?,?,?,?,?,?)",
                     uid, 0.0, Now(), 3, bankname, account)
                 .last_insert_id;
    });
    if (jsid < 1) throw HttpError("申请失败", "no id for the new request");
    double sum = 0;
    database::OrFail("申请失败", [&] {
      // Tagging the sales with `jsid` lets the next query add up precisely the rows this update
      // moved. With paid sales of 30 and 40 the request covers 70; a sale paid afterwards keeps
      // status 2 and waits for the next request.
      tx.Exec("update dravo_sharepay set jsid=?,status=3 where suid=? and status=2", jsid, uid);
      sum = tx.QueryOne("select IFNULL(sum(daozhang),0) as n from dravo_sharepay where jsid=? and suid=?", jsid, uid)
                ->Double("n");
    });
    // The throw undoes the new request and puts the sales back to status 2. A sum of 49.99 is
    // refused, 50 passes.
    if (sum < kWithdrawalMinimum) throw HttpError("可提现金额不足最低限额");
    database::OrFail("申请失败",
                     [&] { tx.Exec("update dravo_sharepay_jiesuan set amount=? where id=?", sum, jsid); });
  });
  c.Envelope(1, "申请成功,等待结算");
}

// Lists the signed-in seller's own withdrawal requests; the uid comes from the session context,
// and `id` in the request body plays no part.
void GetUserJiesuanList(router::Context& c) {
  const auto req = user::admin::BindStrictAs<CommonShareReq>(c, "参数错误");
  const int64_t uid = router::UserID(c);
  std::vector<database::Value> params = {uid};
  const std::string page = SellerPage(req, params);
  const json data = Rows<models::SharepayJiesuan>(
      "获取失败", "select a.* from dravo_sharepay_jiesuan a where a.uid=? order by id desc" + page, params);
  const int64_t total = Count("获取失败", "select count(a.id) as n from dravo_sharepay_jiesuan a where a.uid=?", {uid});
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", data}, {"total", total}});
}

// Lists the sales of all sellers for administrators. Keywords match the order number `sn`, and the
// uid filter means the seller, not the buyer.
void GetSharePaylist(router::Context& c) {
  const FileReq req = BindFileReq(c);
  std::vector<database::Value> params;
  const std::string where = AdminWhere(req, {"sn"}, "suid", params);
  auto page_params = params;
  const std::string page = AdminPage(req, page_params);
  const json data = Rows<models::Sharepay>(
      "数据获取失败",
      "select a.*,IFNULL(b.username,'游客') as username,IFNULL(s.username,'-') as susername from dravo_sharepay a "
      "left join dravo_users b on a.uid=b.id left join dravo_users s on a.suid=s.id" +
          where + " order by a.id desc" + page,
      page_params);
  const int64_t total = Count("获取失败", "select count(a.id) as n from dravo_sharepay a" + where, params);
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", data}, {"total", total}});
}

// Lists withdrawal requests for administrators. `mname` is the administrator stored in `mid` by
// SetSharePayJiesuan, and shows as "-" when no user matches.
void GetSharePayJiesuanlist(router::Context& c) {
  const FileReq req = BindFileReq(c);
  std::vector<database::Value> params;
  const std::string where = AdminWhere(req, {"bankname", "account", "remark"}, "uid", params);
  auto page_params = params;
  const std::string page = AdminPage(req, page_params);
  const json data = Rows<models::SharepayJiesuan>(
      "数据获取失败",
      "select a.*,IFNULL(b.username,'-') as username,IFNULL(m.username,'-') as mname from dravo_sharepay_jiesuan a "
      "left join dravo_users b on a.uid=b.id left join dravo_users m on a.mid=m.id" +
          where + " order by a.id desc" + page,
      page_params);
  const int64_t total = Count("获取失败", "select count(a.id) as n from dravo_sharepay_jiesuan a" + where, params);
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", data}, {"total", total}});
}

// Settles one waiting request: the request and its sales go from status 3 to 4, and the seller's
// balance drops by the request's amount, all in one transaction.
void SetSharePayJiesuan(router::Context& c) {
  const auto req = user::admin::BindStrictAs<CommonZarnReq>(c, "参数错误");
  auto& db = database::GetDB();
  std::optional<database::Row> request;
  database::OrFail("信息错误", [&] {
    request = db.QueryOne("select id,status,uid,amount from dravo_sharepay_jiesuan where id=?", req.id);
  });
  if (!request) throw HttpError("信息错误", "no request " + std::to_string(req.id));
  // Turns away requests that are plainly not waiting. This read is outside the transaction, so the
  // update below names status 3 again and has the final say.
  if (request->Int("status") != 3) throw HttpError("状态错误");
  const int64_t admin = router::UserID(c);
  database::InTransaction(db, {"建立事务错误", "提交失败", "提交失败"}, [&](database::Transaction& tx) {
    int64_t moved = 0;
    database::OrFail("提交失败", [&] {
      moved = tx.Exec("update dravo_sharepay_jiesuan set remark=?,status=4,mid=?,jiesuantime=? where id=? and status=3",
                      req.remark, admin, Now(), req.id)
                  .affected;
    });
    // Without this stop, the slower of two settlements would go on to lower the balance a second
    // time.
    if (moved == 0) throw HttpError("状态错误", "the request was settled at the same moment");
    database::OrFail("提交失败", [&] {
      tx.Exec("update dravo_sharepay set status=4 where jsid=? and status=3", req.id);
      // Subtracting in the database, not writing back a balance read earlier, keeps other changes
      // made to it meanwhile. The amount is the sum ShenqingTixian stored in the transaction that
      // created the request.
      tx.Exec("update dravo_users set amount=amount-? where id=?", request->Double("amount"), request->Int("uid"));
    });
  });
  c.Envelope(1, "结算成功");
}

}  // namespace dravo::controller::apis::paid
