// Buying a paid share: a visitor, signed in or known only by the browser token, starts a payment
// for a share's sale and polls it; the gateway's notification (notify.cpp) completes the sale.
// One buyer has one sale per share, which every payment attempt reuses under its own number.
#include <ctime>

#include <nlohmann/json.hpp>

#include "controller/apis/paid/checkout.h"
#include "controller/apis/paid/paid.h"
#include "controller/apis/share_public.h"
#include "controller/user/admin.h"
#include "database/unit.h"
#include "drive/payment/payment.h"
#include "models/helpers.h"
#include "models/share.h"
#include "router/bind.h"
#include "router/context.h"
#include "settings/config.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::controller::apis::paid {

using nlohmann::json;
using utils::HttpError;

namespace {

constexpr const char* kSubject = "付费文件购买";
// The browser token is an opaque text of at most this many characters (the sale's column).
constexpr size_t kBrowserTokenMax = 40;

const PayAddresses kSaleAddresses{"/notify/alipaysharenotify", "/notify/wechatpaysharenotify",
                                  "/notify/yipaysharenotify", ""};

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// The purchase and the poll: every key a text.
struct SaleRequest {
  std::string shareid, browsertoken, passcode, fileid, paytype, sn;
};

void from_json(const json& j, SaleRequest& r) {
  if (!j.is_object()) throw json::type_error::create(302, "not an object", &j);
  const std::pair<const char*, std::string*> keys[] = {{"shareid", &r.shareid},   {"browsertoken", &r.browsertoken},
                                                       {"passcode", &r.passcode}, {"fileid", &r.fileid},
                                                       {"paytype", &r.paytype},   {"sn", &r.sn}};
  for (const auto& [k, out] : keys) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) throw json::type_error::create(302, std::string(k) + " must be a text", &j);
    *out = it->get<std::string>();
  }
}

// Who buys: a signed-in user by id, else the browser token.
struct Buyer {
  std::optional<int64_t> uid;
  std::string browsertoken;
  std::string Column() const { return uid ? "uid" : "browserid"; }
  database::Value Key() const { return uid ? database::Value(*uid) : database::Value(browsertoken); }
};

}  // namespace

void SharePrePay(router::Context& c) {
  const auto req = user::admin::BindStrictAs<SaleRequest>(c, "绑定数据失败");
  auto& db = database::GetDB();
  std::optional<models::Share> share;
  database::OrFail("获取分享文件失败",
                   [&] { share = db.Get<models::Share>("select * from dravo_share where share_id=?", req.shareid); });
  if (!share) throw HttpError("获取分享文件失败", "no share " + req.shareid);
  if (models::ShareEnded(*share, Now())) throw HttpError("分享已过期");
  if (!PaidShare(*share)) throw HttpError("该分享无需付费");
  if (share->linkshare == 1 && !sharetoken::Admits(req.browsertoken, req.passcode, share->id))
    throw HttpError("没有权限");
  const Buyer buyer{SignedInVisitor(c), req.browsertoken};
  if (req.browsertoken.size() > kBrowserTokenMax || (!buyer.uid && req.browsertoken.empty()))
    throw HttpError("参数错误");
  if (buyer.uid && *buyer.uid == share->uid) throw HttpError("不可购买自己的分享");
  utils::Error sn_error;
  std::string sn = utils::GetSn(utils::RandInt64(1, 1020), &sn_error);
  if (sn.empty()) throw HttpError("获取sn错误", sn_error.value_or("no sale number"));
  const double price = share->amount;
  const double daozhang = static_cast<double>(settings::GetConfig().share_scale) * price / 100;

  // The share's row is the lock of its purchases: one buyer's purchases at once find or make one
  // sale. A resumed sale takes the share's present price and credit, so that what the gateway is
  // asked for is what the notification expects.
  std::string subject = kSubject;
  database::InTransaction(db, {"添加订单信息失败", "添加订单信息失败", "添加订单信息失败"}, [&](database::Transaction& tx) {
    database::OrFail("添加订单信息失败", [&] { tx.Exec("update dravo_share set id=id where id=?", share->id); });
    std::optional<database::Row> sale;
    database::OrFail("添加订单信息失败", [&] {
      sale = tx.QueryOne("select id,status,sn,subject from dravo_sharepay where " + buyer.Column() +
                             "=? and sid=? order by status desc, id asc limit 1",
                         buyer.Key(), share->id);
    });
    if (!sale) {
      database::OrFail("添加订单信息失败", [&] {
        tx.Exec("insert into dravo_sharepay (uid,suid,sn,sid,daozhang,amount,addtime,status,subject,browserid,paytype) "
                "values(?,?,?,?,?,?,?,?,?,?,?)",
                buyer.uid.value_or(0), share->uid, sn, share->id, daozhang, price, Now(), 1, subject,
                req.browsertoken, req.paytype);
      });
      return;
    }
    if (sale->Int("status") != 1) throw HttpError("您已购买，无需重复付费");
    sn = sale->Text("sn");
    subject = sale->Text("subject");
    database::OrFail("更新支付方式错误", [&] {
      tx.Exec("update dravo_sharepay set paytype=?,amount=?,daozhang=? where id=? and status=1", req.paytype, price,
              daozhang, sale->Int("id"));
    });
  });
  StartPayment(c, {subject, sn, req.paytype, drive::payment::AmountCents(price), EpayChannel(req.paytype),
                   "微信支付接口错误",
                   {kSaleAddresses.alipay_notify, kSaleAddresses.wechat_notify, kSaleAddresses.epay_notify,
                    "/s/" + share->share_id}});
}

void CheckSharePaystatus(router::Context& c) {
  const auto req = user::admin::BindStrictAs<SaleRequest>(c, "参数错误");
  if (req.sn.empty() || req.browsertoken.empty()) throw HttpError("参数错误");
  const Buyer buyer{SignedInVisitor(c), req.browsertoken};
  std::optional<database::Row> sale;
  database::OrFail("获取数据失败", [&] {
    sale = database::GetDB().QueryOne("select id,status from dravo_sharepay where sn=? and " + buyer.Column() + "=?",
                                      req.sn, buyer.Key());
  });
  if (!sale) throw HttpError("获取数据失败", "no sale " + req.sn + " of this buyer");
  const int64_t status = sale->Int("status");
  if (status < 2 || status > 4) throw HttpError("未支付");
  c.Envelope(1, "支付成功");
}

}  // namespace dravo::controller::apis::paid
