// Paid services over HTTP on SQLite and MariaDB against the payment stand-in: the gateways'
// notifications of pending orders (each gateway, parallel copies, packs off sale, share sales).
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <ctime>
#include <functional>
#include <latch>
#include <set>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "controller/apis/paid/cdkey.h"
#include "controller/apis/paid/grant.h"
#include "database/database.h"
#include "paid_fixture.h"
#include "qr_read.h"
#include "utils/error.h"
#include "support/mariadb_peer.h"
#include "support/pay_standin.h"
#include "support/server_fixture.h"
#include "utils/subprocess.h"

namespace dravo::test {
namespace {

using namespace paidtest;
namespace paid = controller::apis::paid;

// Each gateway's notification of a pending order grants once.
TEST_P(NotifyTest, EachGatewayGrantsOnce) {
  const long long pack = AddPack("P", "19.9");
  const long long uid = AddUser("payer");
  const std::string gib = "1073741824";
  // One notification that must not complete the order, with the exact HTTP status and body it has
  // to be answered with. The state check after each of them is what shows that nothing was
  // granted.
  struct Refusal {
    const char* what;
    std::function<HttpReply(const std::string& sn)> send;
    int http;
    std::string body;
  };
  // Everything the loop needs to put one gateway through the same steps. `other_paytype` is a
  // method that another gateway completes, and `fail_body` is the answer to a notification whose
  // order is not found pending for this gateway.
  struct Gateway {
    const char* name;
    const char* paytype;
    const char* other_paytype;
    std::function<HttpReply(const std::string& sn)> good;
    std::vector<Refusal> refusals;
    int ok_http;
    std::string ok_body, fail_body;
  };
  // Replies are compared as text, so this is built with `dump()` to get the same key order and
  // spacing as a compact JSON answer.
  const std::string wx_fail = json{{"code", "FAIL"}, {"message", "失败"}}.dump();
  // The senders take the order number as an argument because the orders are only created in the
  // loop. Some refusals are still answered with "success" or an empty body, such as "finished" and
  // the epay "state", so the reply alone never proves a grant.
  const std::vector<Gateway> gateways = {
      {"alipay", "alipay", "wechatpay", [&](const std::string& sn) { return AlipayPaid(sn, "19.90"); },
       {{"forged",
         [&](const std::string& sn) {
           // Signed over 0.01, then altered to the order's real price: the amount check would
           // pass, so only the signature can cause the refusal.
           auto f = standin_->AlipayNotification({{"out_trade_no", sn}, {"trade_no", "T"}, {"total_amount", "0.01"},
                                                  {"trade_status", "TRADE_SUCCESS"}});
           f["total_amount"] = "19.9";
           return Alipay(f);
         },
         200, "fail"},
        {"unsigned", [&](const std::string& sn) {
           // These fields bypass `AlipayNotification`, so they arrive without the signature it
           // adds, although price and state are right.
           return Alipay({{"out_trade_no", sn}, {"trade_no", "T"}, {"total_amount", "19.9"},
                          {"trade_status", "TRADE_SUCCESS"}});
         }, 200, "fail"},
        {"amount", [&](const std::string& sn) { return AlipayPaid(sn, "19.89"); }, 200, "fail"},
        {"amount text", [&](const std::string& sn) { return AlipayPaid(sn, "abc"); }, 200, "fail"},
        {"finished", [&](const std::string& sn) { return AlipayPaid(sn, "19.9", "TRADE_FINISHED"); }, 200, "success"},
        {"closed", [&](const std::string& sn) { return AlipayPaid(sn, "19.9", "TRADE_CLOSED"); }, 200, ""}},
       200, "success", "fail"},
      {"wechatpay", "wechatpay", "alipay", [&](const std::string& sn) { return Wechat(sn, 1990); },
       {{"amount", [&](const std::string& sn) { return Wechat(sn, 1989); }, 500, wx_fail},
        {"state", [&](const std::string& sn) { return Wechat(sn, 1990, "NOTPAY"); }, 200, ""},
        {"forged",
         [&](const std::string& sn) {
           // WeChat Pay amounts are whole cents, so 19.90 is sent as 1990. The body is correct and
           // stays untouched here; only its signature header is swapped below.
           auto n = standin_->WechatNotification(
               json{{"out_trade_no", sn}, {"transaction_id", "W"}, {"trade_state", "SUCCESS"},
                    {"amount", {{"total", 1990}}}}.dump(), std::time(nullptr));
           std::map<std::string, std::string> h(n.headers.begin(), n.headers.end());
           h["wechatpay-signature"] = standin_->WechatNotification("{}", std::time(nullptr)).headers["wechatpay-signature"];
           return server_->Request("POST", "/notify/wechatpaynotify", n.body, h);
         },
         500, wx_fail}},
       200, "{}", wx_fail},
      {"epay", "yipay_wxpay", "alipay", [&](const std::string& sn) { return EpayPaid(sn, "19.9"); },
       {{"forged",
         [&](const std::string& sn) {
           // Same trick as for Alipay: signed at 0.01 and raised to the right price afterwards.
           // This gateway notifies by GET, with the fields in the query string.
           auto f = standin_->EpayNotification({{"pid", "1001"}, {"trade_no", "E"}, {"out_trade_no", sn},
                                                {"money", "0.01"}, {"trade_status", "TRADE_SUCCESS"}});
           f["money"] = "19.9";
           return server_->Get("/notify/yipaynotify?" + FormEncode(f));
         },
         200, "fail"},
        {"amount", [&](const std::string& sn) { return EpayPaid(sn, "19.91"); }, 200, "fail"},
        {"state", [&](const std::string& sn) { return EpayPaid(sn, "19.9", "WAIT"); }, 200, "success"}},
       200, "success", "fail"},
  };
  // Grants so far. All gateways pay for the same user, so the expected totals grow with each
  // round: after the second one `State` must read "2 2 2147483648".
  long long additions = 0;
  for (const auto& g : gateways) {
    SCOPED_TRACE(g.name);
    const std::string sn = Order(uid, g.paytype, "19.90", pack);
    // Status, number of grants and granted bytes before any notification; every refusal has to
    // leave exactly this text.
    const std::string before = State(uid, sn);
    for (const auto& r : g.refusals) {
      auto reply = r.send(sn);
      EXPECT_EQ(reply.status, r.http) << r.what;
      EXPECT_EQ(reply.body, r.body) << r.what;
      EXPECT_EQ(State(uid, sn), before) << r.what;
    }
    // An order of another method is not this gateway's to complete.
    const std::string foreign = Order(uid, g.other_paytype, "19.90", pack);
    // Signature and amount are valid for this order too, which leaves the payment method as the
    // only reason to refuse.
    auto reply = g.good(foreign);
    EXPECT_EQ(reply.body, g.fail_body);
    EXPECT_EQ(Sql("select status from dravo_order where sn='" + foreign + "'"), "1");

    reply = g.good(sn);
    EXPECT_EQ(reply.status, g.ok_http);
    EXPECT_EQ(reply.body, g.ok_body);
    // The HTML content type is only expected of the gateways that answer in plain words, not of
    // WeChat Pay's JSON.
    if (std::string(g.name) != "wechatpay") {
      EXPECT_EQ(reply.Header("Content-Type"), "text/html; charset=utf-8");
    }
    ++additions;
    const std::string paid = "2 " + std::to_string(additions) + " " + std::to_string(additions * 1073741824LL);
    EXPECT_EQ(State(uid, sn), paid);
    // The recorded trade number is the order number behind a single leading character. Dropping
    // that character lets one check serve all gateways.
    EXPECT_EQ(Sql("select traceno from dravo_order where sn='" + sn + "'").substr(1), sn);
    // A replay finds no pending order and grants nothing.
    EXPECT_EQ(g.good(sn).body, g.fail_body);
    EXPECT_EQ(State(uid, sn), paid);
    // Removes the order that was left pending on purpose, so the next gateway starts without it.
    Sql("delete from dravo_order where sn='" + foreign + "'");
  }
  // The server's output is searched once after all rounds, so these two lines show that the
  // missing order and the wrong amount were each reported at least once, not by which gateway.
  EXPECT_NE(server_->Output().find("获取订单信息失败"), std::string::npos);
  EXPECT_NE(server_->Output().find("支付金额错误"), std::string::npos);
}

// 20 copies of one notification at once for each of two users: each order granted once.
TEST_P(NotifyTest, ParallelCopiesGrantOnce) {
  const long long pack = AddPack("P", "9.9");
  const long long u1 = AddUser("racer1"), u2 = AddUser("racer2");
  const std::string s1 = Order(u1, "alipay", "9.9", pack), s2 = Order(u2, "yipay_alipay", "9.9", pack);
  // Built and signed once, so the 20 Alipay threads send identical copies with one trade number.
  const auto n1 = standin_->AlipayNotification(
      {{"out_trade_no", s1}, {"trade_no", "T1"}, {"total_amount", "9.90"}, {"trade_status", "TRADE_SUCCESS"}});
  std::atomic<int> ok{0};
  // Must equal the number of threads, 20 rounds of two. With a higher count they would all wait
  // forever; the latch releases them together so the copies really overlap.
  std::latch start(40);
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      ok += Alipay(n1).body == "success";
    });
    threads.emplace_back([&] {
      start.arrive_and_wait();
      ok += EpayPaid(s2, "9.9").body == "success";
    });
  }
  for (auto& t : threads) t.join();
  // One "success" per order; the other 38 replies must be something else.
  EXPECT_EQ(ok.load(), 2);
  EXPECT_EQ(State(u1, s1), "2 1 1073741824");
  EXPECT_EQ(State(u2, s2), "2 1 1073741824");
}

// A pack taken off sale after checkout is still granted; a membership grants its group; a deleted
// pack fails and its order stays pending.
TEST_P(NotifyTest, OffSaleAndMembership) {
  const long long pack = AddPack("P", "5");
  const long long uid = AddUser("late");
  const std::string sn = Order(uid, "dangmianfu", "5", pack);
  // Only the sale flag changes and the row stays, unlike the deleted pack further down.
  Sql("update dravo_capacitypack set status=0 where id=" + std::to_string(pack));
  EXPECT_EQ(AlipayPaid(sn, "5").body, "success");
  EXPECT_EQ(State(uid, sn), "2 1 1073741824");

  const std::string g = Sql("select max(id) from dravo_auth_group");
  const long long vip = AddOffer("V", g);
  // A membership order passes 0 as the pack and names the offer instead; its price of 30 is
  // notified as 3000 cents.
  const std::string vsn = Order(uid, "wechatpay", "30", 0, vip);
  EXPECT_EQ(Wechat(vsn, 3000).status, 200);
  EXPECT_EQ(Sql("select count(*) from dravo_auth_user where uid=" + std::to_string(uid) + " and groupid=" + g), "1");
  EXPECT_EQ(Sql("select leixing,groupid from dravo_expired where uid=" + std::to_string(uid) + " order by id desc limit 1"),
            "2\t" + g);

  const long long gone = AddPack("G", "5");
  const std::string gsn = Order(uid, "yipay_qqpay", "5", gone);
  Sql("delete from dravo_capacitypack where id=" + std::to_string(gone));
  EXPECT_EQ(EpayPaid(gsn, "5").body, "fail");
  EXPECT_EQ(Sql("select status from dravo_order where sn='" + gsn + "'"), "1");
  // Ties the failure to the missing pack of this very order, since "fail" is also the answer to a
  // wrong amount or signature.
  EXPECT_NE(server_->Output().find("获取容量包信息失败" + gsn), std::string::npos);
}

// Sales of a paid share: each gateway's notification marks the pending sale of its method paid
// and credits the seller once (replays and 20 copies at once included); a sale whose method has
// changed, another amount, or a deleted share changes nothing.
TEST_P(NotifyTest, ShareSalesCreditOnce) {
  const long long seller = AddUser("seller");
  const std::string s = std::to_string(seller);
  Sql("insert into dravo_share (uid,share_id,paydownload,amount) values (" + s + ",'paidshare',1,9.9)");
  const std::string sid = Sql("select id from dravo_share where share_id='paidshare'");
  // Writes a pending sale straight into the table, without a checkout: buyer 0, price 9.9, and 7.5
  // in `daozhang`, the sum the seller's balance must rise by.
  auto sale = [&](const std::string& sn, const std::string& paytype) {
    Sql("insert into dravo_sharepay (uid,suid,sn,sid,daozhang,amount,addtime,status,subject,browserid,paytype) "
        "values (0," + s + ",'" + sn + "'," + sid + ",7.5,9.9,0,1,'付费文件购买','bt','" + paytype + "')");
  };
  // Sale status and seller balance in one text, so a single comparison catches a change in either.
  auto state = [&](const std::string& sn) {
    return Sql("select status from dravo_sharepay where sn='" + sn + "'") + " " +
           Sql("select amount from dravo_users where id=" + s);
  };
  auto share_alipay = [&](const std::string& sn, const std::string& amount) {
    return server_->Request("POST", "/notify/alipaysharenotify",
                            FormEncode(standin_->AlipayNotification({{"out_trade_no", sn}, {"trade_no", "A" + sn},
                                                                     {"total_amount", amount},
                                                                     {"trade_status", "TRADE_SUCCESS"}})),
                            {{"Content-Type", "application/x-www-form-urlencoded"}});
  };
  // No sale is called "none", so the status part is empty and only the space is cut off. What
  // remains is the untouched balance as the database prints it.
  const std::string zero = state("none").substr(1);
  // Chosen Alipay first, then WeChat Pay: the one sale now belongs to WeChat Pay.
  sale("S1", "wechatpay");
  EXPECT_EQ(share_alipay("S1", "9.9").body, "fail");
  EXPECT_EQ(share_alipay("S1", "9.9").status, 200);
  const json t = {{"out_trade_no", "S1"}, {"transaction_id", "W1"}, {"trade_state", "SUCCESS"},
                  {"amount", {{"total", 990}}}};
  // Signs whatever it is given, so the cheaper copy below carries a valid signature and is refused
  // for its amount, 989 instead of 990.
  auto wx = [&](const json& tx) {
    auto n = standin_->WechatNotification(tx.dump(), std::time(nullptr));
    std::map<std::string, std::string> h(n.headers.begin(), n.headers.end());
    return server_->Request("POST", "/notify/wechatpaysharenotify", n.body, h);
  };
  json cheap = t;
  cheap["amount"]["total"] = 989;
  EXPECT_EQ(wx(cheap).status, 500);
  EXPECT_EQ(state("S1"), "1 " + zero);
  EXPECT_EQ(wx(t).status, 200);
  // Kept as the engine prints it, so the check after the replay can compare text, while the value
  // itself is compared as a number.
  const std::string once = Sql("select amount from dravo_users where id=" + s);
  EXPECT_EQ(std::stod(once), 7.5);
  EXPECT_EQ(wx(t).status, 500);
  EXPECT_EQ(state("S1"), "2 " + once);

  // 20 epay copies at once.
  sale("S2", "yipay_alipay");
  const auto n2 = standin_->EpayNotification({{"pid", "1001"}, {"trade_no", "E2"}, {"out_trade_no", "S2"},
                                              {"money", "9.90"}, {"trade_status", "TRADE_SUCCESS"}});
  std::atomic<int> ok{0};
  std::latch start(20);
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      ok += server_->Get("/notify/yipaysharenotify?" + FormEncode(n2)).body == "success";
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 1);
  // 7.5 from S1 plus 7.5 from S2. A second credit among the copies would give 22.5.
  EXPECT_EQ(std::stod(Sql("select amount from dravo_users where id=" + s)), 15.0);
  EXPECT_EQ(Sql("select traceno,status from dravo_sharepay where sn='S2'"), "E2\t2");

  // The share deleted before the notification: the sale stays pending.
  sale("S3", "alipay");
  // The sale's method and amount are right, so the missing share alone must stop it.
  Sql("delete from dravo_share where id=" + sid);
  EXPECT_EQ(share_alipay("S3", "9.9").body, "fail");
  EXPECT_EQ(Sql("select status from dravo_sharepay where sn='S3'"), "1");
  EXPECT_NE(server_->Output().find("获取分享信息失败S3"), std::string::npos);
}

// Runs every `NotifyTest` case once per database engine; the generator puts the engine's name at
// the end of the test name.
INSTANTIATE_TEST_SUITE_P(Engines, NotifyTest, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dravo::test
