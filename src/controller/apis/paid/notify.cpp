// The payment notifications of the gateways. A gateway repeats a notification until it is
// answered with its success reply, possibly several copies at once, so a payment completes only
// by moving its row from pending to paid in the same transaction as what it grants: a copy that
// finds the row moved already changes nothing.
#include "controller/apis/paid/notify.h"

#include <cctype>
#include <ctime>
#include <iostream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "controller/apis/paid/grant.h"
#include "controller/apis/paid/paid.h"
#include "controller/user/rules.h"
#include "database/unit.h"
#include "drive/alipay/alipay.h"
#include "drive/payment/payment.h"
#include "drive/wechatpay/wechatpay.h"
#include "drive/yipay/yipay.h"
#include "log/logger.h"
#include "models/paid.h"
#include "router/context.h"

namespace dravo::controller::apis::paid {

using nlohmann::json;
using utils::HttpError;

namespace {

// Notifications may run at once, and PrintLine writes the text and the line end as two separate
// insertions; holding this lock over both keeps two refusals from mixing on one line.
std::mutex out_mu;

void PrintLine(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::cout << line << std::endl;
}

// The HTTP status is 200 even for "fail": for Alipay and Epay the verdict is in the body text,
// unlike WechatFailure, which also signals it with a 500.
void GatewayText(router::Context& c, const char* text) { c.Data(200, "text/html; charset=utf-8", text); }

void WechatFailure(router::Context& c) { c.JSON(500, {{"code", "FAIL"}, {"message", "失败"}}); }

// Extends `params` and returns one placeholder per paytype, so the caller must already have put in
// the values whose question marks stand before the list. For Alipay the parameters end up as the
// number, "alipay", "dangmianfu", matching `sn=?` followed by two placeholders.
std::string PaytypeList(const std::vector<std::string>& paytypes, std::vector<database::Value>& params) {
  for (const auto& p : paytypes) params.emplace_back(p);
  return database::Placeholders(paytypes.size());
}

}  // namespace

void RefusalLine(const std::string& msg, const std::string& sn, const std::string& cause) {
  PrintLine(msg + sn + cause);
}

// Checks the order outside the transaction, where a refusal costs no lock, then moves the row and
// grants inside it. The first read proves nothing about the row later on, which is why the update
// repeats the status test. A refusal or a caught failure prints its line and returns false, which
// the reader turns into the gateway's failure reply.
bool CompleteOrder(const PaidNotice& n, const std::vector<std::string>& paytypes) {
  auto& db = database::GetDB();
  std::optional<models::Order> order;
  try {
    std::vector<database::Value> params = {n.sn};
    const std::string in = PaytypeList(paytypes, params);
    // The paytype condition ties the order to the gateway that sent the notice: a WeChat notice
    // that carries the number of an Alipay order finds no row here.
    auto rows = db.QueryValues(
        std::string("select * from dravo_order where sn=? and status=1 and paytype in (") + in + ")", params);
    if (!rows.empty()) {
      order.emplace();
      FromRow(rows.front(), *order);
    }
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("获取订单信息失败: ") + e.what());
    RefusalLine("获取订单信息失败", n.sn, e.what());
    return false;
  }
  if (!order) {
    RefusalLine("获取订单信息失败", n.sn, "no pending order of that number and gateway");
    return false;
  }
  // The empty test must come first, as an unreadable amount has nothing to dereference. The
  // comparison is exact in whole cents, so for an order of 12.50 a notice of 1249 or 1251 is
  // refused just like a missing amount.
  if (!n.cents || *n.cents != drive::payment::AmountCents(order->amount)) {
    RefusalLine("支付金额错误", n.sn);
    return false;
  }
  // The positive id decides the kind, and cpid is tested first; `leixing` is not consulted. A row
  // with neither id has nothing to grant and is refused before anything is written.
  OfferKind kind;
  int64_t offer_id;
  if (order->cpid > 0) {
    kind = OfferKind::Pack;
    offer_id = order->cpid;
  } else if (order->vipid >= 1) {
    kind = OfferKind::Membership;
    offer_id = order->vipid;
  } else {
    RefusalLine("订单信息错误", n.sn);
    return false;
  }
  // A payment confirmed after its offer went off sale is still granted: the offer is read by the
  // order's id alone. A deleted offer or policy fails, and the order stays pending.
  std::optional<Offer> offer;
  try {
    offer = ReadOffer(db, kind, offer_id, false);
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("获取容量包信息失败: ") + e.what());
    RefusalLine("获取容量包信息失败", n.sn, e.what());
    return false;
  }
  if (!offer) {
    DLOG_ERROR("获取容量包信息失败: no offer " + std::to_string(offer_id) + " for order " + n.sn);
    RefusalLine("获取容量包信息失败", n.sn, "no such offer");
    return false;
  }
  try {
    const bool granted = database::InTransaction(db, {"建立事务错误", "提交事务失败", "撤销失败"}, [&](database::Transaction& tx) {
      // The user's row is locked before the order row is touched. PrePay also starts with this
      // lock, so a grant and a checkout of the same user follow one order of locking.
      database::OrFail("更新订单信息失败", [&] { LockUser(tx, order->uid); });
      int64_t moved = 0;
      database::OrFail("更新订单信息失败", [&] {
        // The status test makes this the deciding step between copies of a notice. If two copies
        // both read the order as pending, the first changes one row and goes on to the grant; the
        // second matches none, gets 0 and leaves before Grant.
        moved = tx.Exec("update dravo_order set paytime=?,traceno=?,status=2 where id=? and status=1",
                        static_cast<int64_t>(std::time(nullptr)), n.traceno, order->id)
                    .affected;
      });
      if (moved == 0) {
        RefusalLine("更新订单信息失败", n.sn, "the order is no longer pending");
        return false;
      }
      const GrantResult g = Grant(tx, order->uid, *offer);
      // A failed grant is thrown rather than returned, so it leaves the transaction body as an
      // error and reaches the handler below with the message of the step that failed.
      if (!g.ok()) throw HttpError(GrantStepMessage(*g.failed), g.error);
      return true;
    });
    // A membership counts from the next request.
    if (granted) user::ForgetRights(order->uid);
    return granted;
  } catch (const HttpError& e) {
    utils::LogFailure(e);
    RefusalLine(e.msg, n.sn, e.detail);
    return false;
  }
}

// Follows the same path as CompleteOrder, but the gain is money on the seller's account, so the
// amount is compared a second time once the row is held.
bool CompleteSale(const PaidNotice& n, const std::vector<std::string>& paytypes) {
  auto& db = database::GetDB();
  std::optional<database::Row> sale;
  try {
    std::vector<database::Value> params = {n.sn};
    const std::string in = PaytypeList(paytypes, params);
    auto rows = db.QueryValues(
        std::string("select id,sid,suid,amount,daozhang from dravo_sharepay where sn=? and status=1 and paytype in (") +
            in + ")",
        params);
    // The row is moved out whole because its id, share, seller and amount are needed after the
    // query result is gone.
    if (!rows.empty()) sale = std::move(rows.front());
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("获取订单信息失败: ") + e.what());
    RefusalLine("获取订单信息失败", n.sn, e.what());
    return false;
  }
  if (!sale) {
    RefusalLine("获取订单信息失败", n.sn, "no pending sale of that number and gateway");
    return false;
  }
  if (!n.cents || *n.cents != drive::payment::AmountCents(sale->Double("amount"))) {
    RefusalLine("支付金额错误", n.sn);
    return false;
  }
  if (sale->Int("sid") < 1) {
    RefusalLine("订单信息错误", n.sn);
    return false;
  }
  try {
    if (!db.QueryOne("select id from dravo_share where id=?", sale->Int("sid"))) {
      RefusalLine("获取分享信息失败", n.sn, "no such share");
      return false;
    }
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("获取分享信息失败: ") + e.what());
    RefusalLine("获取分享信息失败", n.sn, e.what());
    return false;
  }
  try {
    return database::InTransaction(db, {"建立事务错误", "提交事务失败", "撤销失败"}, [&](database::Transaction& tx) {
      int64_t moved = 0;
      database::OrFail("更新订单信息失败", [&] {
        moved = tx.Exec("update dravo_sharepay set paytime=?,traceno=?,status=2 where id=? and status=1",
                        static_cast<int64_t>(std::time(nullptr)), n.traceno, sale->Int("id"))
                    .affected;
      });
      if (moved == 0) {
        RefusalLine("更新订单信息失败", n.sn, "the sale is no longer pending");
        return false;
      }
      // A new payment attempt may have set the sale to the share's new price since the read
      // above; the row as it is now, held by this transaction, decides the amount and the credit.
      std::optional<database::Row> held;
      database::OrFail("更新订单信息失败",
                       [&] { held = tx.QueryOne("select amount,daozhang from dravo_sharepay where id=?", sale->Int("id")); });
      // Suppose the sale was read at 10.00 and then reset to 12.00: a payment of 1000 cents passed
      // the first comparison but fails here against 1200, and no credit follows. `n.cents` can be
      // dereferenced, since an empty one was refused earlier.
      if (!held || *n.cents != drive::payment::AmountCents(held->Double("amount"))) {
        RefusalLine("支付金额错误", n.sn);
        return false;
      }
      // The seller gets `daozhang` from the held row, not the `amount` the buyer paid. The
      // addition is done in the database, so two sales credited at once both count: 20 plus 9 plus
      // 5 gives 34, with neither overwriting the other.
      database::OrFail("更新用户信息失败", [&] {
        tx.Exec("update dravo_users set amount=amount+? where id=?", held->Double("daozhang"), sale->Int("suid"));
      });
      return true;
    });
  } catch (const HttpError& e) {
    utils::LogFailure(e);
    RefusalLine(e.msg, n.sn, e.detail);
    return false;
  }
}

// Trade fields are taken from what VerifyNotification returns, not from the posted form, so
// nothing unverified reaches `complete`.
void AlipayNotice(router::Context& c, Completion complete) {
  std::string error;
  auto client = drive::alipay::SetUp(error);
  if (!client) {
    DLOG_ERROR("支付宝: " + error);
    GatewayText(c, "fail");
    return;
  }
  std::map<std::string, std::string> form;
  if (auto body = c.BodyBytes()) {
    // `emplace` keeps the first value of a repeated key. With no readable body the form stays
    // empty and is still handed to verification.
    for (auto& [k, v] : router::ParseQuery(*body)) form.emplace(k, v);
  }
  auto notice = client->VerifyNotification(form);
  if (!notice) {
    PrintLine("支付失败");
    GatewayText(c, "fail");
    return;
  }
  auto field = [&](const char* k) {
    auto it = notice->find(k);
    return it == notice->end() ? std::string() : it->second;
  };
  PrintLine(field("notify_id"));
  PrintLine("支付成功");
  const std::string status = field("trade_status");
  // A finished trade is acknowledged without calling `complete`; the payment itself is completed
  // on TRADE_SUCCESS.
  if (status == "TRADE_FINISHED") {
    GatewayText(c, "success");
    return;
  }
  // Other states get a bare 200 without the word "success", and no row is touched.
  if (status != "TRADE_SUCCESS") {
    c.Status(200);
    return;
  }
  const PaidNotice n{field("out_trade_no"), field("trade_no"), drive::payment::ParseCents(field("total_amount"))};
  GatewayText(c, complete(n, {"alipay", "dangmianfu"}) ? "success" : "fail");
}

void WechatNotice(router::Context& c, Completion complete) {
  drive::wechatpay::Incoming in;
  for (const auto& [k, v] : c.Headers()) {
    std::string name = k;
    // Header names are folded to lower case so that lookups do not depend on the sender's
    // spelling. The cast to unsigned char is required, because `std::tolower` is undefined for
    // negative values other than EOF.
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    in.headers.emplace(name, v);
  }
  auto body = c.BodyBytes();
  if (!body) {
    WechatFailure(c);
    return;
  }
  in.body = std::string(*body);
  std::string error;
  auto t = drive::wechatpay::NotifyPay(in, error);
  if (!t) {
    DLOG_ERROR("微信支付通知: " + error);
    WechatFailure(c);
    return;
  }
  if (t->trade_state != "SUCCESS") {
    c.Status(200);
    return;
  }
  // The total goes in as cents without ParseCents, which the other two readers need because their
  // amounts arrive as text.
  const PaidNotice n{t->out_trade_no, t->transaction_id, t->total};
  if (complete(n, {"wechatpay"})) {
    c.JSON(200, json::object());
  } else {
    WechatFailure(c);
  }
}

void EpayNotice(router::Context& c, Completion complete) {
  std::map<std::string, std::string> params;
  // Epay sends its notice in the query string. Just these names are passed on to be verified; any
  // further parameter of the address is dropped.
  for (const char* k : {"pid", "trade_no", "out_trade_no", "type", "name", "money", "trade_status", "param", "sign",
                        "sign_type"})
    params[k] = c.Query(k);
  if (!drive::yipay::New().Notify(params)) {
    PrintLine("支付失败");
    GatewayText(c, "fail");
    return;
  }
  // Unlike AlipayNotice, a verified notice in another state is answered "success", with nothing
  // completed.
  if (params["trade_status"] != "TRADE_SUCCESS") {
    GatewayText(c, "success");
    return;
  }
  const PaidNotice n{params["out_trade_no"], params["trade_no"], drive::payment::ParseCents(params["money"])};
  GatewayText(c, complete(n, {"yipay_alipay", "yipay_wxpay", "yipay_qqpay"}) ? "success" : "fail");
}

void AlipayNotify(router::Context& c) { AlipayNotice(c, CompleteOrder); }
void WxpayNotify(router::Context& c) { WechatNotice(c, CompleteOrder); }
void YipayNotify(router::Context& c) { EpayNotice(c, CompleteOrder); }
// The share routes differ from the three above in the completion alone, so a share's number is
// looked up in dravo_sharepay and not among the orders.
void AlipayShareNotify(router::Context& c) { AlipayNotice(c, CompleteSale); }
void WxpayShareNotify(router::Context& c) { WechatNotice(c, CompleteSale); }
void YipayShareNotify(router::Context& c) { EpayNotice(c, CompleteSale); }

}  // namespace dravo::controller::apis::paid
