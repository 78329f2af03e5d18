// Orders and checkout: a user orders a capacity pack or a membership and pays it through one of
// the payment gateways, pays a pending order again, cancels it, polls it and lists the orders.
#include "controller/apis/paid/checkout.h"

#include <cmath>
#include <ctime>

#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "controller/apis/paid/grant.h"
#include "controller/apis/paid/paid.h"
#include "controller/user/admin.h"
#include "database/unit.h"
#include "drive/alipay/alipay.h"
#include "drive/payment/payment.h"
#include "drive/wechatpay/wechatpay.h"
#include "drive/yipay/yipay.h"
#include "log/logger.h"
#include "models/paid.h"
#include "router/bind.h"
#include "router/common_post.h"
#include "router/context.h"
#include "settings/config.h"
#include "utils/paging.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::controller::apis::paid {

using nlohmann::json;
using utils::HttpError;

// The checkout request: texts, the offer id as an integer and the browser's price (never used).
struct PrepayField {
  // A missing or null key leaves these defaults, so the handlers detect absence by an empty text
  // or an id below 1.
  std::string paytype, action, sn;
  int64_t id = 0;
  double price = 0;
};

// Reads strictly: a value of the wrong type raises a JSON type error instead of being converted,
// so an id sent as the text "5" is refused. Unknown keys are ignored.
void from_json(const json& j, PrepayField& r) {
  if (!j.is_object()) throw json::type_error::create(302, "not an object", &j);
  auto text = [&](const char* k, std::string& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_string()) throw json::type_error::create(302, std::string(k) + " must be a text", &j);
    out = it->get<std::string>();
  };
  text("paytype", r.paytype);
  text("action", r.action);
  text("sn", r.sn);
  if (auto it = j.find("id"); it != j.end() && !it->is_null()) {
    if (it->is_number_integer()) {
      // Browsers may send a whole number in float form, so 12.0 is taken as 12 while 12.5 is
      // refused. The 9e18 bound stays just under the int64 maximum of about 9.22e18, because
      // casting a double outside that range is undefined.
      r.id = it->get<int64_t>();
    } else if (it->is_number_float() && std::trunc(it->get<double>()) == it->get<double>() &&
               std::fabs(it->get<double>()) < 9e18) {
      r.id = static_cast<int64_t>(it->get<double>());
    } else {
      throw json::type_error::create(302, "id must be an integer", &j);
    }
  }
  // The price is checked for its type and then left alone; the amount charged comes from the offer
  // or from the stored order.
  if (auto it = j.find("price"); it != j.end() && !it->is_null()) {
    if (!it->is_number()) throw json::type_error::create(302, "price must be a number", &j);
    r.price = it->get<double>();
  }
}

namespace {

// Paths relative to the site: StartPayment puts the base address of the current request in front
// of them. The notify paths are for the gateways' servers, the last one is where the buyer's
// browser returns.
const PayAddresses kOrderAddresses{"/notify/alipaynotify", "/notify/wechatpaynotify", "/notify/yipaynotify",
                                   "/buy"};

constexpr const char* kAlreadyMember = "您已是付费用户,系统暂不支持升级购买,莫慌";

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Takes an Executor so that PrePay can ask inside its transaction and RePayOrder on the plain
// connection. The end is exclusive: a membership ending at second 1000 no longer counts at second
// 1000.
bool ActiveMembership(database::Executor& db, int64_t uid) {
  return db.QueryOne("select id from dravo_expired where uid=? and leixing=2 and endtime>? and groupid>0", uid, Now())
      .has_value();
}

template <class T>
T BindOrder(router::Context& c, const char* refusal) {
  return user::admin::BindStrictAs<T>(c, refusal);
}

// Starts from an explicit array so that a user without orders gets [] and not null. Each row
// passes through models::Order, which decides the fields that appear in the answer.
json OrderRows(const std::string& sql, const std::vector<database::Value>& params) {
  json data = json::array();
  database::OrFail("数据获取失败", [&] {
    for (const auto& row : database::GetDB().QueryValues(sql, params)) {
      models::Order o;
      FromRow(row, o);
      data.push_back(o);
    }
  });
  return data;
}

}  // namespace

// Either writes one JSON answer or throws. It changes no order row, so when a gateway fails the
// order stays pending and can be tried again through RePayOrder.
void StartPayment(router::Context& c, const Payment& p) {
  const std::string base = router::SiteBase(c);
  // One amount in two forms: Alipay and Epay take this text, WeChat Pay takes the cents. Both come
  // from `p.cents`, so they cannot differ.
  const std::string amount = drive::payment::CentsText(p.cents);
  if (p.paytype == "alipay" || p.paytype == "dangmianfu") {
    std::string error;
    auto client = drive::alipay::SetUp(error);
    if (!client) throw HttpError("调用支付接口出错", "支付宝: " + error);
    const std::string back = base + p.addresses.return_path;
    const drive::alipay::Trade trade{base + p.addresses.alipay_notify, back, p.subject, p.sn, amount};
    // Page payment answers with an address for the browser to open, whereas the face-to-face kind
    // below has to ask Alipay for a code and shows it as a picture.
    if (p.paytype == "alipay") {
      std::string url = client->PagePayURL(trade, error);
      if (url.empty()) throw HttpError("调用支付接口出错", "支付宝: " + error);
      c.JSON(200, {{"status", 1}, {"data", url}});
      return;
    }
    auto answer = client->TradePrecreate(trade, error);
    if (!answer) throw HttpError("调用支付接口出错", "支付宝当面付: " + error);
    // 10000 is Alipay's success code. An answer can arrive and still be a refusal, so both the
    // code and the presence of a QR text are tested before a picture is made.
    if (answer->code != "10000" || answer->qr_code.empty())
      throw HttpError("调用支付接口出错", "支付宝当面付: " + answer->code + " " + answer->sub_code);
    c.JSON(200, {{"status", 1}, {"data", drive::payment::QrImage(answer->qr_code)}, {"sn", answer->out_trade_no}});
    return;
  }
  if (p.paytype == "wechatpay") {
    std::string error;
    auto answer = drive::wechatpay::NativePay(p.subject, p.sn, base + p.addresses.wechat_notify, p.cents, error);
    if (!answer) throw HttpError(p.wechat_failure, "微信支付: " + error);
    c.JSON(200, {{"status", 1}, {"data", drive::payment::QrImage(answer->code_url)}, {"sn", p.sn}});
    return;
  }
  if (p.paytype == "yipay_alipay" || p.paytype == "yipay_wxpay" || p.paytype == "yipay_qqpay") {
    const auto merchant = drive::yipay::New();
    std::string error;
    auto ret = merchant.Mapi(p.epay_channel, p.sn, base + p.addresses.epay_notify, base + p.addresses.return_path,
                             p.subject, amount, error);
    if (!ret) throw HttpError("支付接口错误", "易支付: " + error);
    // The gateway's own message becomes the user's message here, while a call that gave no answer
    // gets the fixed text above.
    if (ret->code != 1) throw HttpError(ret->msg);
    // The first filled field wins, in the order address, QR text, app scheme: an answer with both
    // `payurl` and `qrcode` is sent as "url". The `type` tells the page whether `data` is a link,
    // a picture or a scheme.
    if (!ret->payurl.empty()) {
      c.JSON(200, {{"status", 1}, {"data", ret->payurl}, {"type", "url"}});
    } else if (!ret->qrcode.empty()) {
      c.JSON(200, {{"status", 1}, {"data", drive::payment::QrImage(ret->qrcode)}, {"sn", p.sn}, {"type", "qrcode"}});
    } else if (!ret->urlscheme.empty()) {
      c.JSON(200, {{"status", 1}, {"data", ret->urlscheme}, {"type", "xcx"}});
    } else {
      throw HttpError("支付接口错误", "易支付: an accepted answer without a payment address");
    }
    return;
  }
  throw HttpError("支付方式错误");
}

// Every other paytype maps to "alipay", including those of other gateways; for them the result has
// no effect, as StartPayment reads the channel in the yipay branch alone.
std::string EpayChannel(const std::string& paytype) {
  if (paytype == "yipay_wxpay") return "wxpay";
  if (paytype == "yipay_qqpay") return "qqpay";
  return "alipay";
}

// Runs in a fixed order: check the request, make the number, store the pending order in a
// transaction, then call the gateway. The row must exist first, because the notification finds the
// order by its number.
void PrePay(router::Context& c) {
  const auto req = BindOrder<PrepayField>(c, "绑定数据失败");
  const int64_t uid = UserID(c);
  if (req.action.empty() || req.paytype.empty() || req.id < 1) throw HttpError("参数错误");
  utils::Error sn_error;
  const std::string sn = utils::GetSn(utils::RandInt64(1, 1020), &sn_error);
  if (sn.empty()) throw HttpError("获取sn错误", sn_error.value_or("no order number"));
  OfferKind kind;
  if (req.action == "storage") {
    kind = OfferKind::Pack;
  } else if (req.action == "vip") {
    kind = OfferKind::Membership;
  } else {
    throw HttpError("类型错误");
  }
  // The tests and the insert share one transaction that first locks the user's row, so that two
  // checkouts of one user at once leave one pending order.
  Offer offer;
  database::InTransaction(database::GetDB(), {"添加订单信息失败", "添加订单信息失败", "添加订单信息失败"},
                          [&](database::Transaction& tx) {
    database::OrFail("添加订单信息失败", [&] { LockUser(tx, uid); });
    const bool pack = kind == OfferKind::Pack;
    database::OrFail("添加订单信息失败", [&] {
      // An active member is refused another membership but may still buy packs. The pending test
      // is also per kind: a user with an unpaid pack can order a membership, but not a second
      // pack.
      if (!pack && ActiveMembership(tx, uid)) throw HttpError(kAlreadyMember);
      if (tx.QueryOne(pack ? "select id from dravo_order where uid=? and cpid>0 and status=1 and leixing=1"
                           : "select id from dravo_order where uid=? and vipid>0 and status=1 and leixing=2",
                      uid))
        throw HttpError("您有未支付订单，请确定");
    });
    std::optional<Offer> found;
    // Without the last argument that CompleteOrder passes as false, so a new order requires an
    // offer on sale, while a payment already made does not.
    database::OrFail("获取数据失败", [&] { found = ReadOffer(tx, kind, req.id); });
    if (!found) throw HttpError("获取数据失败", "no offer on sale with that id");
    // Copied out of the transaction body because the subject and the amount are needed after it
    // ends.
    offer = *found;
    database::OrFail("添加订单信息失败", [&] {
      // Each insert sets just the id of its own kind, and CompleteOrder relies on that to choose
      // what to grant. The amount stored is the offer's price at this moment; the notification is
      // later compared with it, not with the current price.
      if (pack) {
        tx.Exec("insert into dravo_order(uid,sn,leixing,cpid,amount,addtime,status,subject,paytype) "
                "values(?,?,?,?,?,?,?,?,?)",
                uid, sn, 1, offer.id, offer.price, Now(), 1, "购买容量包：" + offer.title, req.paytype);
      } else {
        tx.Exec("insert into dravo_order (uid,sn,leixing,vipid,amount,addtime,status,subject,paytype) "
                "values(?,?,?,?,?,?,?,?,?)",
                uid, sn, 2, offer.id, offer.price, Now(), 1, "购买会员：" + offer.title, req.paytype);
      }
    });
  });
  // The gateway is called after the transaction, so a slow answer does not keep the user's row
  // locked.
  const std::string subject = (kind == OfferKind::Pack ? "购买容量包：" : "购买会员：") + offer.title;
  StartPayment(c, {subject, sn, req.paytype, drive::payment::AmountCents(offer.price), EpayChannel(req.paytype),
                   "微信支付接口错误", kOrderAddresses});
}

// Pays with the subject, number, paytype and amount stored in the order, so a price changed since
// checkout does not alter what is due. The uid in the query keeps users to their own orders.
void RePayOrder(router::Context& c) {
  const auto req = BindOrder<PrepayField>(c, "绑定数据失败");
  const int64_t uid = UserID(c);
  if (req.sn.empty()) throw HttpError("参数错误");
  auto& db = database::GetDB();
  std::optional<models::Order> order;
  database::OrFail("获取订单信息错误",
                   [&] { order = db.Get<models::Order>("select * from dravo_order where status=1 and sn=? and uid=?",
                                                        req.sn, uid); });
  if (!order) throw HttpError("获取订单信息错误", "no pending order " + req.sn);
  if (order->vipid > 0 || order->leixing == 2) {
    bool member = false;
    // A failed lookup is logged and leaves `member` false, so the payment goes ahead instead of
    // being blocked by this check.
    try {
      member = ActiveMembership(db, uid);
    } catch (const database::DatabaseError& e) {
      DLOG_ERROR(std::string("会员查询失败: ") + e.what());
    }
    if (member) {
      try {
        // The order cannot be paid while the membership runs, so it is removed rather than left
        // pending. The status condition spares an order that was paid in the meantime. A failed
        // delete is logged and the user is refused all the same.
        db.Exec("delete from dravo_order where status=1 and sn=? and uid=?", req.sn, uid);
      } catch (const database::DatabaseError& e) {
        DLOG_ERROR(std::string("删除订单失败: ") + e.what());
      }
      throw HttpError(kAlreadyMember);
    }
  }
  StartPayment(c, {order->subject, order->sn, order->paytype, drive::payment::AmountCents(order->amount),
                   EpayChannel(req.paytype), "请求支付失败", kOrderAddresses});
}

// One request serves two steps: the first call turns a pending order (1) into a cancelled one (3),
// a second call deletes the cancelled row. A paid order (2) falls to the refusal at the end.
void CancelPayOrder(router::Context& c) {
  const auto req = BindOrder<PrepayField>(c, "绑定数据失败");
  const int64_t uid = UserID(c);
  if (req.sn.empty()) throw HttpError("参数错误");
  auto& db = database::GetDB();
  std::optional<database::Row> order;
  database::OrFail("获取订单信息错误",
                   [&] { order = db.QueryOne("select id,status from dravo_order where sn=? and uid=?", req.sn, uid); });
  if (!order) throw HttpError("获取订单信息错误", "no order " + req.sn);
  const int64_t status = order->Int("status");
  // Each change names the status it expects: a payment confirmed in between is never cancelled.
  if (status == 1) {
    int64_t changed = 0;
    database::OrFail("取消订单失败", [&] {
      changed = db.Exec("update dravo_order set status=3 where id=? and status=1", order->Int("id")).affected;
    });
    // Zero means the status moved after it was read. If a notification set it from 1 to 2 in
    // between, the update matches nothing and the user sees a status error instead of a false
    // cancellation.
    if (changed == 0) throw HttpError("订单状态错误");
    c.Envelope(1, "取消订单成功");
  } else if (status == 3) {
    database::OrFail("删除订单失败",
                     [&] { db.Exec("delete from dravo_order where id=? and status=3", order->Int("id")); });
    c.Envelope(1, "删除订单成功");
  } else {
    throw HttpError("订单状态错误");
  }
}

// Polled while the buyer pays. It reads the stored status without asking the gateway, so it
// reports success once CompleteOrder has moved the row to 2; until then the answer is the unpaid
// error.
void CheckPayStatus(router::Context& c) {
  const auto req = router::BindStrict<router::CommonPost>(c);
  if (req.sn.empty()) throw HttpError("订单号错误");
  std::optional<database::Row> order;
  database::OrFail("获取数据失败", [&] {
    order = database::GetDB().QueryOne("select id,status from dravo_order where uid=? and sn=?", UserID(c), req.sn);
  });
  if (!order) throw HttpError("获取数据失败", "no order " + req.sn);
  if (order->Int("status") != 2) throw HttpError("未支付");
  c.Envelope(1, "支付成功");
}

void GetPayOrders(router::Context& c) {
  const FileReq req = BindFileReq(c);
  std::string where = " where uid=?";
  std::vector<database::Value> params = {UserID(c)};
  if (!req.keywords.empty()) {
    where += " and sn like ?";
    params.emplace_back("%" + req.keywords + "%");
  }
  // A missing or negative limit or page falls back to the first page of 50.
  const int64_t limit = req.limit < 1 ? 50 : req.limit, page = req.page < 1 ? 1 : req.page;
  // The limit and offset go into a copy because the count below reuses the same condition with
  // `params`; two extra values there would have no placeholder.
  auto page_params = params;
  page_params.emplace_back(limit);
  page_params.emplace_back(utils::PageOffset(page, limit));
  json data = OrderRows("select * from dravo_order" + where + " order by id desc limit ? offset ?", page_params);
  int64_t total = 0;
  database::OrFail("获取失败", [&] {
    // A count without grouping returns one row even when no order matches, so `front()` has
    // something to read.
    total = database::GetDB().QueryValues("select count(id) as n from dravo_order" + where, params).front().Int("n");
  });
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", data}, {"total", total}});
}

// Lists orders of all users, narrowed by optional filters. `1=1` lets each filter append its own "
// and ..." without knowing whether it is the first.
void ZarnGetOrderList(router::Context& c) {
  const FileReq req = BindFileReq(c);
  std::string where = " where 1=1";
  std::vector<database::Value> params;
  // Trimmed before the test, so a search made of blanks counts as no search.
  const std::string keywords = user::admin::Trim(req.keywords);
  if (!keywords.empty()) {
    where += " and a.sn like ?";
    params.emplace_back("%" + keywords + "%");
  }
  // The status is kept as text so that empty can mean "any status"; as a number, a missing filter
  // would look like a real value.
  if (!req.status.empty()) {
    where += " and a.status=?";
    params.emplace_back(req.status);
  }
  if (!req.uid.empty()) {
    where += " and a.uid=?";
    params.emplace_back(req.uid);
  }
  const int64_t limit = req.limit < 1 ? 50 : req.limit, page = req.page < 1 ? 1 : req.page;
  auto page_params = params;
  page_params.emplace_back(limit);
  page_params.emplace_back(utils::PageOffset(page, limit));
  // The left join keeps orders whose user row is gone; an inner join would drop them from the page
  // and from the total. The count shares this text because the filters use the alias `a`.
  const std::string from = " from dravo_order a left join dravo_users u on a.uid=u.id";
  // Titles are looked up by id at read time, so a renamed offer shows its new name and a deleted
  // one an empty text. An order fills at most one of `cpname` and `vipname`, as `leixing` cannot
  // be 1 and 2 at once.
  json data = OrderRows(
      "select a.*,coalesce(u.username,'游客') as username,"
      "case when a.leixing=1 and a.cpid>0 then coalesce((select title from dravo_capacitypack where id=a.cpid),'') "
      "else '' end as cpname,"
      "case when a.leixing=2 and a.vipid>0 then coalesce((select title from dravo_vipgroup where id=a.vipid),'') "
      "else '' end as vipname" +
          from + where + " order by a.id desc limit ? offset ?",
      page_params);
  int64_t total = 0;
  database::OrFail("获取失败", [&] {
    total = database::GetDB().QueryValues("select count(a.id) as n" + from + where, params).front().Int("n");
  });
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", data}, {"total", total}});
}

// The types offered are the paytypes that StartPayment accepts. Alipay and Epay entries need the
// gateway's switch and their own; with Epay enabled and just `wxpay` set, one Epay entry appears.
// Titles repeat between gateways, so `type` is what tells entries apart.
void GetPaylist(router::Context& c) {
  const auto cfg = settings::GetConfig();
  json data = json::array();
  auto add = [&](bool on, const char* type, const char* title) {
    if (on) data.push_back({{"type", type}, {"title", title}});
  };
  add(cfg.alipay.canalipay && cfg.alipay.alipay, "alipay", "支付宝");
  add(cfg.alipay.canalipay && cfg.alipay.dangmianfu, "dangmianfu", "支付宝当面付");
  add(cfg.wechatpay.canwechatpay, "wechatpay", "微信支付");
  add(cfg.yipay.enable && cfg.yipay.alipay, "yipay_alipay", "支付宝");
  add(cfg.yipay.enable && cfg.yipay.wxpay, "yipay_wxpay", "微信支付");
  add(cfg.yipay.enable && cfg.yipay.qqpay, "yipay_qqpay", "QQ支付");
  c.Envelope(1, "获取成功", data);
}

}  // namespace dravo::controller::apis::paid
