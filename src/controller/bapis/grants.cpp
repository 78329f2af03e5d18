// Capacity and memberships the partner gives its users: a redeem code redeemed on the partner's
// word, and packs and memberships the partner sold and settled itself, granted at once.
#include <ctime>

#include <nlohmann/json.hpp>

#include "controller/apis/paid/cdkey.h"
#include "controller/apis/paid/grant.h"
#include "controller/bapis/common.h"
#include "controller/bapis/partner.h"
#include "controller/user/rules.h"
#include "database/database.h"
#include "database/unit.h"
#include "router/context.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::controller::bapis {

namespace paid = apis::paid;
using utils::HttpError;

namespace {

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// "uid" must name an account: a grant never waits for an account made later under that id.
void RequireAccount(int64_t uid, const char* msg) {
  if (uid <= 0) throw HttpError(msg);
  bool found = false;
  database::OrFail(msg, [&] { found = database::GetDB().QueryOne("select id from dravo_users where id=?", uid).has_value(); });
  if (!found) throw HttpError(msg);
}

paid::Offer OfferOrFail(paid::OfferKind kind, int64_t id) {
  std::optional<paid::Offer> offer;
  database::OrFail("获取数据失败", [&] { offer = paid::ReadOffer(database::GetDB(), kind, id); });
  if (!offer) throw HttpError("获取数据失败");
  return *offer;
}

std::string OrderNumberOrFail() {
  utils::Error error;
  std::string sn = utils::GetSn(utils::RandInt64(1, 1020), &error);
  if (sn.empty()) throw HttpError("获取sn错误", error.value_or("no order number"));
  return sn;
}

// The order of a purchase the partner settled: born paid, payment method "third".
void InsertOrder(database::Transaction& tx, int64_t uid, const std::string& sn, const paid::Offer& offer) {
  const bool pack = offer.kind == paid::OfferKind::Pack;
  database::OrFail("添加订单信息失败", [&] {
    const int64_t now = Now();
    tx.Exec("insert into dravo_order(uid,sn,leixing,cpid,vipid,amount,addtime,paytime,paytype,status,subject) "
            "values(?,?,?,?,?,?,?,?,?,?,?)",
            std::to_string(uid), sn, pack ? 1 : 2, pack ? offer.id : 0, pack ? 0 : offer.id, offer.price, now, now,
            "third", 2, (pack ? "购买容量包：" : "购买会员：") + offer.title);
  });
}

constexpr database::TxMessages kTx{"建立事务错误", "提交事务失败", "撤销失败"};

}  // namespace

void CheckCdKey(router::Context& c) {
  RequireKind(c, "暂不支持");
  const auto& req = Req(c);
  if (req.uid <= 0 || req.cdkey.empty()) throw HttpError("绑定参数错误");
  RequireAccount(req.uid, "绑定参数错误");
  c.Envelope(1, paid::RedeemCode(database::GetDB(), req.uid, req.cdkey));
}

void BuyStorage(router::Context& c) {
  RequireKind(c, "暂不支持");
  const auto& req = Req(c);
  if (req.uid <= 0 || req.storageid <= 0) throw HttpError("参数错误");
  RequireAccount(req.uid, "参数错误");
  const paid::Offer offer = OfferOrFail(paid::OfferKind::Pack, req.storageid);
  const std::string sn = OrderNumberOrFail();
  database::InTransaction(database::GetDB(), kTx, [&](database::Transaction& tx) {
    InsertOrder(tx, req.uid, sn, offer);
    const paid::GrantResult g = paid::Grant(tx, req.uid, offer);
    if (!g.ok()) throw HttpError(paid::GrantStepMessage(*g.failed) + sn, g.error);
  });
  c.Envelope(1, "购买成功");
}

void BuyVipGroup(router::Context& c) {
  RequireKind(c, "暂不支持");
  const auto& req = Req(c);
  if (req.uid <= 0 || req.vipid <= 0) throw HttpError("参数错误");
  RequireAccount(req.uid, "参数错误");
  const paid::Offer offer = OfferOrFail(paid::OfferKind::Membership, req.vipid);
  const std::string sn = OrderNumberOrFail();
  database::InTransaction(database::GetDB(), kTx, [&](database::Transaction& tx) {
    // The user's grants are serialised: the membership tests below see every purchase committed
    // before this one, so two renewals add two terms and two first purchases make one grant each.
    database::OrFail("添加订单信息失败", [&] { paid::LockUser(tx, req.uid); });
    const int64_t now = Now();
    std::optional<database::Row> other, running;
    database::OrFail("获取数据失败", [&] {
      other = tx.QueryOne("select id from dravo_expired where uid=? and leixing=2 and endtime>? and groupid<>? and status=0",
                          req.uid, now, offer.groupid);
      running = tx.QueryOne(
          "select id,driveid,capacity,endtime from dravo_expired where uid=? and leixing=2 and endtime>? and groupid=? "
          "and status=0 order by id desc limit 1",
          req.uid, now, offer.groupid);
    });
    if (other) throw HttpError("您已是付费用户,系统暂不支持升级购买");
    InsertOrder(tx, req.uid, sn, offer);
    if (!running) {
      const paid::GrantResult g = paid::Grant(tx, req.uid, offer);
      if (!g.ok()) throw HttpError(paid::GrantStepMessage(*g.failed), g.error);
      return;
    }
    // A renewal moves the running grant's end by one term and brings its capacity to the offer's
    // current size, on the drive that grant raised (whose addition its take-back lowers).
    database::OrFail("更新空间容量失败", [&] {
      tx.Exec("update dravo_drive set addition=addition+? where id=?", offer.size - running->Int("capacity"),
              running->Int("driveid"));
    });
    database::OrFail("添加Expired信息失败", [&] {
      tx.Exec("update dravo_expired set capacity=?,endtime=? where id=?", offer.size,
              running->Int("endtime") + offer.expire, running->Int("id"));
    });
    database::OrFail("更新用户用户组失败", [&] {
      if (!tx.QueryOne("select id from dravo_auth_user where uid=? and groupid=?", req.uid, offer.groupid))
        tx.Exec("insert into dravo_auth_user(uid,groupid,status,def) values(?,?,1,0)", req.uid, offer.groupid);
    });
  });
  user::ForgetRights(req.uid);
  c.Envelope(1, "购买成功");
}

}  // namespace dravo::controller::bapis
