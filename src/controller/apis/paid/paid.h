#pragma once

namespace dravo::router {
class Context;
}

// The handlers of paid services: the catalogue of capacity packs and memberships, orders and
// checkout, payment notifications, redeem codes, paid shares and seller income, and the payment and
// sign-in provider settings.
namespace dravo::controller::apis::paid {

// Catalogue (administrators).
void GetPublicRongliangList(router::Context& c);
void ZarnGetRongliangList(router::Context& c);
void ZarnSaveRongliang(router::Context& c);
void ZarnDelRongliang(router::Context& c);
void GetPublicVipList(router::Context& c);
void ZarnGetVipList(router::Context& c);
void ZarnSaveVip(router::Context& c);
void ZarnDelVip(router::Context& c);
void ZarnSaveOrder(router::Context& c);
void ZarnDelOrder(router::Context& c);
// Catalogue (buyers and the partner application).
void GetStorageList(router::Context& c);
void GetVipList(router::Context& c);

// Orders.
void PrePay(router::Context& c);
void RePayOrder(router::Context& c);
void CancelPayOrder(router::Context& c);
void CheckPayStatus(router::Context& c);
void GetPayOrders(router::Context& c);
void GetPaylist(router::Context& c);
void ZarnGetOrderList(router::Context& c);

// Payment notifications of orders (public; the gateway's signature is their only check).
void AlipayNotify(router::Context& c);
void WxpayNotify(router::Context& c);
void YipayNotify(router::Context& c);
void AlipayShareNotify(router::Context& c);
void WxpayShareNotify(router::Context& c);
void YipayShareNotify(router::Context& c);

// Paid shares (public: the buyer is the signed-in visitor or the browser token).
void SharePrePay(router::Context& c);
void CheckSharePaystatus(router::Context& c);

// Seller income and settlement.
void GetPayShareInstruction(router::Context& c);  // public
void SetPayShareInstr(router::Context& c);        // administrators
void GetSharepayList(router::Context& c);         // the seller
void ShenqingTixian(router::Context& c);          // the seller
void GetUserJiesuanList(router::Context& c);      // the seller
void GetSharePaylist(router::Context& c);         // administrators
void GetSharePayJiesuanlist(router::Context& c);  // administrators
void SetSharePayJiesuan(router::Context& c);      // administrators

// Redeem codes.
void ZarnGetCdkeyList(router::Context& c);
void ZarnSaveCdkey(router::Context& c);
void ZarnDelCdkey(router::Context& c);
void CheckCdkey(router::Context& c);

// Provider settings.
void ZarnGetPay(router::Context& c);
void ZarnChangePayStatus(router::Context& c);
void ZarnSavePay(router::Context& c);

}  // namespace dravo::controller::apis::paid
