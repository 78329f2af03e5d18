// Paid services over HTTP on SQLite and MariaDB against the payment stand-in: the catalogue,
// checkout by each method, paying again, cancelling, polls and lists, one pending order per user
// and kind however many checkouts race, grants taken back at the next sign-in, the provider
// settings. The gateways' notifications: paid_notify_test.cpp; redeem codes: paid_cdkey_test.cpp.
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

// Saves take texts, sizes with their units (powers of 1024, rounded down), prices above 0 (but
// for the order-named save), numbers where columns are numbers; refused bodies write nothing.
TEST_P(PaidHttpTest, CatalogueSaves) {
  // One refused body: the message expected and the HTTP status. A body with a wrong JSON type
  // fails while being bound and gives 400; a well-typed but bad value gives 200 with a message.
  struct Case {
    const char* route;
    json body;
    const char* msg;
    int http;
  };
  const json pack = {{"title", "P"}, {"expire", "86400"}, {"size", "1.5"}, {"unit", "GB"}, {"price", "9.9"},
                     {"ployid", "1"}, {"status", "1"}};
  // Takes the body by value, so pack itself never changes and calls can be nested. A null value
  // removes the key, which is how a missing field is tested.
  auto with = [&](json b, const char* key, json value) {
    if (value.is_null()) {
      b.erase(key);
    } else {
      b[key] = value;
    }
    return b;
  };
  // Each row breaks one thing in an otherwise good body. The expire row sends the number 86400
  // where text is wanted; "1 day" and "1 or 1=1" begin with a digit and must still be refused
  // whole; 1e30 TB is too large for a byte count.
  const Case cases[] = {
      {"/api/zarn/saverongliang", with(pack, "price", "0"), "价格错误", 200},
      {"/api/zarn/saverongliang", with(pack, "price", "-1"), "价格错误", 200},
      {"/api/zarn/saverongliang", with(pack, "price", "abc"), "价格错误", 200},
      {"/api/zarn/savevip", with(with(pack, "groupid", "3"), "price", "0"), "价格错误", 200},
      {"/api/zarn/savevip", with(with(pack, "groupid", "3"), "price", "abc"), "价格错误", 200},
      {"/api/zarn/saverongliang", with(pack, "expire", 86400), "绑定数据失败", 400},
      {"/api/zarn/saverongliang", with(pack, "title", ""), "数据不能有空", 200},
      {"/api/zarn/saverongliang", with(pack, "size", "abc"), "容量错误", 200},
      {"/api/zarn/saverongliang", with(with(pack, "size", "1e30"), "unit", "TB"), "容量错误", 200},
      {"/api/zarn/saverongliang", with(pack, "size", "nan"), "容量错误", 200},
      {"/api/zarn/saverongliang", with(pack, "expire", "1 day"), "参数错误", 200},
      {"/api/zarn/saverongliang", with(pack, "ployid", "1 or 1=1"), "参数错误", 200},
      {"/api/zarn/saverongliang", with(pack, "status", "on"), "参数错误", 200},
      {"/api/zarn/savevip", with(with(pack, "groupid", "3"), "tuijian", "yes"), "参数错误", 200},
      {"/api/zarn/saverongliang", with(pack, "id", "999"), "获取信息失败", 200},
  };
  for (const auto& c : cases) {
    auto r = Post(c.route, c.body);
    EXPECT_EQ(r["msg"], c.msg) << c.route << " " << c.body.dump();
    EXPECT_EQ(last_.status, c.http) << c.body.dump();
  }
  // No good save has been made yet, so a single row here means that a refused body was written.
  EXPECT_EQ(Sql("select count(*) from dravo_capacitypack"), "0");
  EXPECT_EQ(Sql("select count(*) from dravo_vipgroup"), "0");
  // A 1 MiB title never reaches a handler.
  Post("/api/zarn/saverongliang", with(pack, "title", std::string(1 << 20, 'x')));
  // Which layer refuses the body is left open; what counts is an error status and no new row.
  EXPECT_GE(last_.status, 400);
  EXPECT_EQ(Sql("select count(*) from dravo_capacitypack"), "0");

  // Units: 1.5 GB, 500 with no unit (MB), lower-case "gb" (MB), 0.3 MB rounded down.
  const std::pair<json, std::string> units[] = {{pack, "1610612736"},
                                                {with(with(pack, "size", "500"), "unit", nullptr), "524288000"},
                                                {with(with(pack, "size", "2"), "unit", "gb"), "2097152"},
                                                {with(with(pack, "size", "0.3"), "unit", "MB"), "314572"}};
  // Worked out: 1.5 * 1024^3 = 1610612736; 500 * 1024^2 = 524288000; 2 * 1024^2 = 2097152; 0.3 *
  // 1024^2 = 314572.8, cut to 314572. The save is asserted because the next query reads the newest
  // row, which would otherwise be the one before.
  for (const auto& [body, bytes] : units) {
    ASSERT_EQ(Post("/api/zarn/saverongliang", body)["msg"], "添加成功");
    EXPECT_EQ(Sql("select size from dravo_capacitypack order by id desc limit 1"), bytes) << body.dump();
  }
  // The order-named save takes any price; SQL text is stored as text.
  for (const char* price : {"0", "-1", "abc"})
    EXPECT_EQ(Post("/api/zarn/saveorder", with(with(pack, "price", price), "title", "x'); drop table dravo_users;--"))
                  ["msg"],
              "添加成功");
  // The doubled quote is SQL's way to write one quote in a literal. Three rows match, one for each
  // price in the loop, and dravo_users must still exist for AddUser below.
  EXPECT_EQ(Sql("select count(*) from dravo_capacitypack where title='x''); drop table dravo_users;--'"), "3");
  // Edit keeps the row and its addtime.
  const std::string first = Sql("select min(id) from dravo_capacitypack");
  // The id sent as text turns the save into an edit. The lowest id is the 1.5 GB pack from the
  // units table, and the body carries the same size, so only the title differs afterwards.
  ASSERT_EQ(Post("/api/zarn/saverongliang", with(with(pack, "id", first), "title", "P2"))["msg"], "编辑成功");
  EXPECT_EQ(Sql("select title,size from dravo_capacitypack where id=" + first), "P2\t1610612736");

  // One recommended offer at most.
  const long long group = std::stoll(Sql("select min(id) from dravo_auth_group"));
  const std::string g = std::to_string(group);
  // The two saves run left to right, so B is saved as recommended while A already is, and has to
  // take the mark from A.
  const long long a = AddOffer("A", g, "1"), b = AddOffer("B", g, "1");
  // If A had kept its mark the answer would be two lines and not match a single id.
  EXPECT_EQ(Sql("select id from dravo_vipgroup where tuijian=1"), std::to_string(b));
  // The edit body repeats the content with its line break, because the buyer list below expects it
  // in whichever offer comes first.
  auto edit = json{{"id", std::to_string(b)}, {"title", "B"}, {"expire", "60"}, {"size", "1"}, {"price", "3"},
                   {"ployid", "1"}, {"groupid", g}, {"tuijian", "0"}, {"status", "1"}, {"content", "line one\nline two"}};
  ASSERT_EQ(Post("/api/zarn/savevip", edit)["msg"], "编辑成功");
  // Clearing the mark on B must not hand it back to A: having no recommended offer is allowed.
  EXPECT_EQ(Sql("select count(*) from dravo_vipgroup where tuijian=1"), "0");
  // The same body now edits A, which checks that an edit, like a new save, can set the mark.
  edit["id"] = std::to_string(a);
  edit["title"] = "A";
  edit["tuijian"] = "1";
  ASSERT_EQ(Post("/api/zarn/savevip", edit)["msg"], "编辑成功");
  EXPECT_EQ(Sql("select id from dravo_vipgroup where tuijian=1"), std::to_string(a));

  // Off-sale rows stay out of the pickers and the buyer lists.
  AddPack("hidden", "1", "1", "0");
  const std::string user = Token(AddUser("lister"));
  const json picker = Post("/api/zarn/getpublicrongliang", json::object());
  // Without this check an empty list would pass the loop below without looking at a single row.
  ASSERT_FALSE(picker["data"].empty());
  for (const auto& row : picker["data"]) EXPECT_NE(row["title"], "hidden");
  auto buyer = PostAs(user, "/api/file/getstoragelist", json::object());
  ASSERT_EQ(buyer["msg"], "获取成功");
  for (const auto& row : buyer["data"]) {
    EXPECT_NE(row["title"], "hidden");
    EXPECT_EQ(row["status"], 1);
  }
  auto offers = PostAs(user, "/api/file/getviplist", json::object());
  // Two offers were saved, A and B, and both are on sale.
  ASSERT_EQ(offers["data"].size(), 2u);
  // Buyers get the line break as HTML, while the save took a plain newline.
  EXPECT_EQ(offers["data"][0]["content"], "line one<br/>line two");
  // The limit cuts the rows to 2, but total still counts the whole table, off-sale packs included.
  auto admin_list = Post("/api/zarn/getronglianglist", {{"page", 1}, {"limit", 2}});
  EXPECT_EQ(admin_list["data"].size(), 2u);
  EXPECT_EQ(admin_list["total"], std::stoll(Sql("select count(*) from dravo_capacitypack")));
  EXPECT_EQ(admin_list["data"][0]["ployname"], Sql("select title from dravo_ploy where id=1"));
  EXPECT_EQ(Post("/api/zarn/getviplist", {{"keywords", "B"}})["data"].size(), 1u);
  // Here page must be a number; the text "1" is refused.
  EXPECT_EQ(Post("/api/zarn/getronglianglist", {{"page", "1"}})["msg"], "数据获取失败");
  // Deletes.
  for (const json& id : {json(0), json(""), json(nullptr), json::array()})
    EXPECT_EQ(Post("/api/zarn/delrongliang", {{"id", id}})["msg"], "参数错误") << id.dump();
  // Deleting an id that does not exist is answered as a success, so repeating a delete does no
  // harm.
  EXPECT_EQ(Post("/api/zarn/delvip", {{"id", 999}})["msg"], "删除成功");
  // The id may also come as text.
  EXPECT_EQ(Post("/api/zarn/delvip", {{"id", std::to_string(a)}})["msg"], "删除成功");
  EXPECT_EQ(Sql("select count(*) from dravo_vipgroup where id=" + std::to_string(a)), "0");
}

// Checkout by each method against the stand-in: our signatures accepted, the catalogue price in
// cents and as text, the QR codes read back, pay again, cancel twice, foreign polls refused.
TEST_P(PaidHttpTest, CheckoutEachMethod) {
  const long long pack = AddPack("云盘扩容", "19.9");
  const long long uid = AddUser("buyer"), other = AddUser("other");
  const std::string t = Token(uid), t2 = Token(other);
  const std::string base = server_->base();
  // The body carries a price of 0.01 that the server must ignore: the checks below expect the
  // catalogue's 19.9 at each gateway.
  auto prepay = [&](const std::string& paytype) {
    return PostAs(t, "/api/file/prepay", {{"action", "storage"}, {"id", pack}, {"paytype", paytype}, {"price", 0.01}});
  };
  // The newest order of the buyer, or "" if there is none.
  auto last_sn = [&] { return Sql("select sn from dravo_order where uid=" + std::to_string(uid) + " order by id desc limit 1"); };
  // The same request does three things in turn: it cancels the pending order, deletes the
  // cancelled one, then finds none. This also frees the buyer for the next checkout, since a
  // pending order would block it.
  auto cancel_all = [&](const std::string& sn) {
    EXPECT_EQ(PostAs(t, "/api/file/cancelpayorder", {{"sn", sn}})["msg"], "取消订单成功");
    EXPECT_EQ(PostAs(t, "/api/file/cancelpayorder", {{"sn", sn}})["msg"], "删除订单成功");
    EXPECT_EQ(PostAs(t, "/api/file/cancelpayorder", {{"sn", sn}})["msg"], "获取订单信息错误");
  };

  // Alipay page payment: an address the gateway accepts.
  auto r = prepay("alipay");
  ASSERT_EQ(r["status"], 1) << r.dump();
  const std::string url = r["data"];
  ASSERT_EQ(url.rfind(standin_->alipay_gateway() + "?", 0), 0u);
  EXPECT_EQ(HttpRequest(standin_->port(), "GET", url.substr(standin_->base().size())).status, 200);
  auto seen = standin_->seen().back();
  EXPECT_TRUE(seen.signature_ok);
  EXPECT_EQ(seen.amount, "19.9");
  EXPECT_EQ(seen.notify_url, base + "/notify/alipaynotify");
  EXPECT_EQ(seen.return_url, base + "/buy");
  std::string sn = last_sn();
  EXPECT_EQ(seen.out_trade_no, sn);
  // The engines print the stored amount differently: 19.90 on MariaDB, 19.9 on SQLite.
  EXPECT_EQ(Sql("select amount,status,subject,paytype from dravo_order where sn='" + sn + "'"),
            (mysql_ ? "19.90" : "19.9") + std::string("\t1\t购买容量包：云盘扩容\talipay"));
  // One pending pack order per user; another user is not held back.
  EXPECT_EQ(prepay("wechatpay")["msg"], "您有未支付订单，请确定");
  EXPECT_EQ(PostAs(t2, "/api/file/checkpaystatus", {{"sn", sn}})["msg"], "获取数据失败");
  EXPECT_EQ(PostAs(t, "/api/file/checkpaystatus", {{"sn", sn}})["msg"], "未支付");
  // Another user's order gets the same answer as a deleted one in cancel_all, so the reply does
  // not tell that the number exists.
  EXPECT_EQ(PostAs(t2, "/api/file/repayorder", {{"sn", sn}})["msg"], "获取订单信息错误");
  EXPECT_EQ(PostAs(t2, "/api/file/cancelpayorder", {{"sn", sn}})["msg"], "获取订单信息错误");
  // Paying again signs a new trade for the same order number.
  r = PostAs(t, "/api/file/repayorder", {{"sn", sn}});
  ASSERT_EQ(r["status"], 1);
  // The order number must stay the same when paying again, as it is what ties a payment back to
  // the order.
  EXPECT_EQ(standin_->seen().back().out_trade_no, sn);
  cancel_all(sn);

  // Face-to-face: the QR carries Alipay's qr_code, which pays when fetched.
  r = prepay("dangmianfu");
  ASSERT_EQ(r["status"], 1) << r.dump();
  sn = last_sn();
  // The QR methods return the order number beside the picture, which gives the page something to
  // poll with.
  EXPECT_EQ(r["sn"], sn);
  const std::string qr = ReadQr(r["data"]);
  EXPECT_EQ(qr, standin_->base() + "/alipay/qr/" + sn);
  EXPECT_EQ(HttpRequest(standin_->port(), "GET", qr.substr(standin_->base().size())).status, 200);
  EXPECT_TRUE(standin_->paid().count(sn));
  // An unsigned or badly signed answer is not shown.
  for (auto mode : {PayStandin::Signing::None, PayStandin::Signing::Bad}) {
    // Paying again reuses the pending order, so both modes are tried without a new checkout.
    standin_->alipay_signing = mode;
    EXPECT_EQ(PostAs(t, "/api/file/repayorder", {{"sn", sn}})["msg"], "调用支付接口出错");
  }
  // Must be set back before the next Alipay call, since the mode stays until changed.
  standin_->alipay_signing = PayStandin::Signing::Good;
  cancel_all(sn);

  // WeChat Pay: 19.9 goes out as 1990 cents; the QR carries code_url.
  r = prepay("wechatpay");
  ASSERT_EQ(r["status"], 1) << r.dump() << server_->Output();
  sn = last_sn();
  EXPECT_EQ(r["sn"], sn);
  EXPECT_EQ(ReadQr(r["data"]), "weixin://wxpay/bizpayurl?pr=" + sn);
  // For WeChat Pay the request is recorded when the server places the order, so nothing has to be
  // fetched first.
  seen = standin_->seen().back();
  EXPECT_TRUE(seen.signature_ok);
  // 19.9 * 100 in doubles is 1989.9999999999998; cutting it off instead of rounding would ask for
  // 1989 cents.
  EXPECT_EQ(seen.amount, "1990");
  EXPECT_EQ(seen.params["notify_url"], base + "/notify/wechatpaynotify");
  EXPECT_EQ(seen.params["appid"], "wxapp");
  EXPECT_EQ(seen.params["attach"], "");
  standin_->wechat_signing = PayStandin::Signing::Bad;
  EXPECT_EQ(PostAs(t, "/api/file/repayorder", {{"sn", sn}})["msg"], "请求支付失败");
  standin_->wechat_signing = PayStandin::Signing::Good;
  // The failed attempt before this left the order pending: with good signatures it can be paid
  // again.
  EXPECT_EQ(PostAs(t, "/api/file/repayorder", {{"sn", sn}})["status"], 1);
  cancel_all(sn);

  // The epay gateway: every answer it can give.
  struct EpayCase {
    // What the gateway answers and what the buyer must then get. A null type or msg means that the
    // field is not checked: successes are told apart by type, failures by message.
    PayStandin::EpayAnswer answer;
    int status;
    const char* type;
    const char* msg;
  } epay[] = {{PayStandin::EpayAnswer::PayUrl, 1, "url", nullptr},
              {PayStandin::EpayAnswer::QrCode, 1, "qrcode", nullptr},
              {PayStandin::EpayAnswer::UrlScheme, 1, "xcx", nullptr},
              {PayStandin::EpayAnswer::Refuse, -1, nullptr, "商户未开通该支付方式"},
              {PayStandin::EpayAnswer::Http502, -1, nullptr, ""}};
  // Each round checks out anew, which works only because cancel_all at the end removes the order
  // of the round before.
  for (const auto& c : epay) {
    standin_->epay_answer = c.answer;
    r = prepay("yipay_qqpay");
    // The order is written even when the gateway refuses or fails: this finds it, and cancel_all
    // below cancels it as pending.
    sn = last_sn();
    EXPECT_EQ(r["status"], c.status) << r.dump();
    // The request is recorded and its signature checked for the refusing answers as well.
    seen = standin_->seen().back();
    EXPECT_TRUE(seen.signature_ok);
    EXPECT_EQ(seen.params["type"], "qqpay");
    EXPECT_EQ(seen.amount, "19.9");
    EXPECT_EQ(seen.notify_url, base + "/notify/yipaynotify");
    if (c.type) { EXPECT_EQ(r["type"], c.type); }
    if (c.msg) { EXPECT_EQ(r["msg"], c.msg); }
    if (c.answer == PayStandin::EpayAnswer::QrCode) { EXPECT_EQ(ReadQr(r["data"]), "https://qr.example/" + sn); }
    // Paying again takes the channel from the request.
    if (c.answer == PayStandin::EpayAnswer::PayUrl) {
      // The order was placed with yipay_qqpay; the request's yipay_wxpay wins and the gateway sees
      // wxpay.
      PostAs(t, "/api/file/repayorder", {{"sn", sn}, {"paytype", "yipay_wxpay"}});
      EXPECT_EQ(standin_->seen().back().params["type"], "wxpay");
    }
    cancel_all(sn);
  }

  // Lists.
  r = prepay("wechatpay");
  ASSERT_EQ(r["status"], 1);
  auto mine = PostAs(t, "/api/file/getpayorder", {{"page", 1}, {"limit", 10}});
  // The earlier orders were deleted by cancel_all, so the list holds only the one just made.
  EXPECT_EQ(mine["total"], 1);
  // The amount is a JSON number here and equal on both engines, unlike the text that Sql prints.
  EXPECT_EQ(mine["data"][0]["amount"], 19.9);
  EXPECT_EQ(PostAs(t2, "/api/file/getpayorder", json::object())["total"], 0);
  auto all = Post("/api/zarn/getorderlist", {{"uid", std::to_string(uid)}});
  ASSERT_EQ(all["total"], 1);
  EXPECT_EQ(all["data"][0]["username"], "buyer");
  EXPECT_EQ(all["data"][0]["cpname"], "云盘扩容");
  // Moves the order, the only one left, to a user id that does not exist, to see the name shown
  // for an owner who is gone.
  Sql("update dravo_order set uid=9999");
  EXPECT_EQ(Post("/api/zarn/getorderlist", json::object())["data"][0]["username"], "游客");

  // Bad requests.
  EXPECT_EQ(PostAs(t2, "/api/file/prepay", {{"action", "Storage"}, {"id", pack}, {"paytype", "alipay"}})["msg"], "类型错误");
  // The other user has no pending order, so these replies come from checking the body and not from
  // the one-order rule.
  EXPECT_EQ(PostAs(t2, "/api/file/prepay", {{"action", "storage"}, {"id", 0}, {"paytype", "alipay"}})["msg"], "参数错误");
  // An id sent as text fails while the body is bound, unlike the zero above, which is well typed
  // and gets an ordinary refusal.
  PostAs(t2, "/api/file/prepay", {{"action", "storage"}, {"id", "1"}, {"paytype", "alipay"}});
  EXPECT_EQ(last_.status, 400);
  EXPECT_EQ(last_.Json()["msg"], "绑定数据失败");
  PostAs(t2, "/api/file/checkpaystatus", {{"sn", 5}});
  EXPECT_EQ(last_.status, 400);
}

// Memberships: a running membership refuses a membership checkout (not a pack one), and paying
// again such an order removes it.
TEST_P(PaidHttpTest, MembershipCheckout) {
  const std::string g = Sql("select min(id) from dravo_auth_group");
  const long long offer = AddOffer("月度会员", g), pack = AddPack("P", "1");
  const long long uid = AddUser("member");
  const std::string t = Token(uid);
  // Each call is a full checkout of the membership, so the replies differ only by what the user
  // holds at that moment.
  auto vip = [&] { return PostAs(t, "/api/file/prepay", {{"action", "vip"}, {"id", offer}, {"paytype", "wechatpay"}}); };
  ASSERT_EQ(vip()["status"], 1);
  // The user has one order at this point, so the query needs no sorting.
  const std::string sn = Sql("select sn from dravo_order where uid=" + std::to_string(uid));
  EXPECT_EQ(vip()["msg"], "您有未支付订单，请确定");
  // The pending order blocks by kind: with a membership order open, a pack can still be checked
  // out.
  EXPECT_EQ(PostAs(t, "/api/file/prepay", {{"action", "storage"}, {"id", pack}, {"paytype", "wechatpay"}})["status"], 1);
  // Pasted into the inserts as the start of a sum, such as 1700000000-10, which the database works
  // out. The closing 2 in those rows marks a membership.
  const std::string now = std::to_string(std::time(nullptr));
  // An ended membership does not count; a running one does.
  Sql("insert into dravo_expired (uid,driveid,groupid,capacity,addtime,endtime,leixing) values (" +
      std::to_string(uid) + ",1," + g + ",0,0," + now + "-10,2)");
  // The row inserted above ended ten seconds ago, so the order can still be paid.
  EXPECT_EQ(PostAs(t, "/api/file/repayorder", {{"sn", sn}})["status"], 1);
  Sql("insert into dravo_expired (uid,driveid,groupid,capacity,addtime,endtime,leixing) values (" +
      std::to_string(uid) + ",1," + g + ",0,0," + now + "+3600,2)");
  // Now a membership runs for another hour. The refusal also deletes the order, which the count
  // after it confirms.
  EXPECT_EQ(PostAs(t, "/api/file/repayorder", {{"sn", sn}})["msg"], "您已是付费用户,系统暂不支持升级购买,莫慌");
  EXPECT_EQ(Sql("select count(*) from dravo_order where sn='" + sn + "'"), "0");
  // With the old order gone, this refusal can only come from the running membership and not from
  // the pending-order rule.
  EXPECT_EQ(vip()["msg"], "您已是付费用户,系统暂不支持升级购买,莫慌");
}

// 20 checkouts of one user at once leave one pending order; the others are refused.
TEST_P(PaidHttpTest, ParallelCheckoutsOnePending) {
  const long long pack = AddPack("P", "5");
  const long long uid = AddUser("racer");
  const std::string t = Token(uid);
  std::vector<std::thread> threads;
  // Sized before the threads start: each writes only its own element and the vector never moves.
  std::vector<json> replies(20);
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      // Calls the server directly, because PostAs would write the shared last_ from 20 threads.
      replies[i] = server_->Post("/api/file/prepay", {{"action", "storage"}, {"id", pack}, {"paytype", "yipay_alipay"}},
                                 {{"Authorization", "Bearer " + t}})
                       .Json();
    });
  }
  // All replies must be in before they are counted.
  for (auto& th : threads) th.join();
  int ok = 0, refused = 0;
  for (const auto& r : replies) {
    // A success carries no message: read the keys a reply may lack by value.
    if (r.value("status", 0) == 1) ++ok;
    if (r.value("msg", std::string()) == "您有未支付订单，请确定") ++refused;
  }
  // One success and 19 refusals account for all 20, so no checkout ended in some other error.
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(refused, 19);
  // The replies alone would not show a second row left behind by a refused checkout.
  EXPECT_EQ(Sql("select count(*) from dravo_order where uid=" + std::to_string(uid)), "1");
}

// The method list follows the switches; the public route and the signed-in one agree.
TEST_P(PaidHttpTest, PaylistPerSwitch) {
  const std::string t = Token(AddUser("payer"));
  // Keeps the order of the reply, so the comparisons below check the order of the methods as well
  // as which are present.
  auto types = [&](const std::string& route) {
    std::vector<std::string> out;
    const json r = PostAs(t, route, json::object());
    for (const auto& e : r["data"]) out.push_back(e["type"]);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(types("/api/getpaylist"), (V{"alipay", "dangmianfu", "wechatpay", "yipay_alipay", "yipay_wxpay", "yipay_qqpay"}));
  // One switch turns off both Alipay methods: alipay and dangmianfu leave the list together.
  ASSERT_EQ(Post("/api/zarn/changepaystatus", {{"leixing", "alipay"}, {"checked", false}})["msg"], "保存成功");
  EXPECT_EQ(types("/api/file/getpaylist"), (V{"wechatpay", "yipay_alipay", "yipay_wxpay", "yipay_qqpay"}));
  // Starts from the form as the server sends it, so the other yipay fields go back as they came
  // and only the three channels change.
  auto yipay = Post("/api/zarn/getpay", json::object())["data"]["yipay"];
  yipay["alipay"] = false;
  yipay["wxpay"] = false;
  yipay["qqpay"] = false;
  ASSERT_EQ(Post("/api/zarn/savepay", {{"leixing", "yipay"}, {"yipay", yipay}})["msg"], "保存成功");
  // The yipay gateway itself is still enabled, but with no channel switched on it adds nothing.
  EXPECT_EQ(types("/api/getpaylist"), (V{"wechatpay"}));
  Post("/api/zarn/changepaystatus", {{"leixing", "wechatpay"}, {"checked", false}});
  EXPECT_EQ(types("/api/getpaylist"), V{});
  // Looping over a JSON null also yields nothing, so types() cannot tell null from an empty array.
  // This checks that it is an array.
  EXPECT_TRUE(PostAs(t, "/api/getpaylist", json::object())["data"].is_array());
}

// Grants in process on the server's database: a new drive on a policy the user has none on, two
// packs on one drive, a membership already held, 20 grants at once making one drive; the next
// sign-in after their end takes every one back once.
TEST_P(PaidHttpTest, GrantsTakenBack) {
  // The user is put in the same group that the membership grants, which sets up the "already held"
  // case.
  const std::string g = Sql("select min(id) from dravo_auth_group");
  const long long u1 = AddUser("granted", {g}), u2 = AddUser("racer2");
  ASSERT_EQ(Post("/api/zarn/saverongliang", {{"title", "P1"}, {"expire", "1800"}, {"size", "1"}, {"unit", "GB"},
                                            {"price", "1"}, {"ployid", "1"}, {"status", "1"}})["msg"], "添加成功");
  ASSERT_EQ(Post("/api/zarn/saverongliang", {{"title", "P2"}, {"expire", "5400"}, {"size", "3"}, {"unit", "MB"},
                                            {"price", "1"}, {"ployid", "2"}, {"status", "1"}})["msg"], "添加成功");
  ASSERT_EQ(Post("/api/zarn/savevip", {{"title", "V"}, {"expire", "60"}, {"size", "0"}, {"price", "1"},
                                      {"ployid", "1"}, {"groupid", g}, {"status", "1"}})["msg"], "添加成功");
  // The grants below run in this process on the server's live database, not through a payment.
  auto db = OpenDb();
  const long long p1 = std::stoll(Sql("select id from dravo_capacitypack where title='P1'"));
  const long long p2 = std::stoll(Sql("select id from dravo_capacitypack where title='P2'"));
  const long long v = std::stoll(Sql("select id from dravo_vipgroup where title='V'"));
  // Reads the offer, grants it in a transaction and commits only if the grant went well. A failed
  // ASSERT leaves just this lambda: the test is marked failed but carries on.
  auto grant = [&](long long uid, paid::OfferKind kind, long long id) {
    auto offer = paid::ReadOffer(*db, kind, id);
    ASSERT_TRUE(offer);
    database::Transaction tx(*db);
    auto r = paid::Grant(tx, uid, *offer);
    ASSERT_TRUE(r.ok()) << r.error;
    tx.Commit();
  };
  // The drive AddUser made on policy 1; no grant has added another yet.
  const std::string d1 = Sql("select id from dravo_drive where uid=" + std::to_string(u1));
  grant(u1, paid::OfferKind::Pack, p1);
  grant(u1, paid::OfferKind::Pack, p1);
  grant(u1, paid::OfferKind::Pack, p2);
  grant(u1, paid::OfferKind::Membership, v);
  // Two packs of 1073741824 bytes on one drive. The sum, 2147483648, is one more than a signed
  // 32-bit number can hold. The membership has size 0 and adds nothing.
  EXPECT_EQ(Sql("select addition from dravo_drive where id=" + d1), "2147483648");
  // A drive made by a grant takes its name and type from the policy and has no capacity of its
  // own: all its space is in addition, 3 * 1024^2 = 3145728.
  EXPECT_EQ(Sql("select name,type,addby,capacity,addition from dravo_drive where uid=" + std::to_string(u1) +
                " and ployid=2"),
            "扩展策略\tlocal\tback\t0\t3145728");
  // Being in the group already must not lead to a second row.
  EXPECT_EQ(Sql("select count(*) from dravo_auth_user where uid=" + std::to_string(u1) + " and groupid=" + g), "1");
  // Four rows in the order granted. The time to the end is in whole hours, rounded down: 1800 and
  // 60 seconds give 0, 5400 gives 3600.
  EXPECT_EQ(Sql("select leixing,groupid,capacity,endtime-addtime from dravo_expired where uid=" + std::to_string(u1) +
                " order by id"),
            "1\t0\t1073741824\t0\n1\t0\t1073741824\t0\n1\t0\t3145728\t3600\n2\t" + g + "\t0\t0");
  // Not on sale, or its policy gone: no offer.
  Sql("update dravo_capacitypack set status=0 where id=" + std::to_string(p2));
  EXPECT_FALSE(paid::ReadOffer(*db, paid::OfferKind::Pack, p2));
  // With the last argument false the sale status is not looked at, so a pack taken off sale can
  // still be read.
  EXPECT_TRUE(paid::ReadOffer(*db, paid::OfferKind::Pack, p2, false));

  // 20 grants at once for a user without a drive on policy 2: one drive, 20 rows.
  Sql("update dravo_capacitypack set status=1 where id=" + std::to_string(p2));
  std::vector<std::thread> threads;
  // The threads share one DB object, and each grant has its own transaction.
  for (int i = 0; i < 20; ++i) threads.emplace_back([&] { grant(u2, paid::OfferKind::Pack, p2); });
  for (auto& th : threads) th.join();
  // A race in making the drive would show as a count above 1, a lost update as a sum below 20 *
  // 3145728 = 62914560.
  EXPECT_EQ(Sql("select count(*),sum(addition) from dravo_drive where uid=" + std::to_string(u2) + " and ployid=2"),
            "1\t" + std::to_string(20LL * 3145728));

  // The ended grants (all but the 5400-second pack) go at the next sign-in, once.
  Sql("update dravo_expired set endtime=endtime-1, addtime=addtime-1 where uid=" + std::to_string(u1));
  // The update above moved the times back by a second, so the zero-length grants now end in the
  // past, while the 5400-second pack still has about an hour.
  const std::string t = Token(u1);
  // This token check is the request that takes ended grants back.
  ASSERT_EQ(PostAs(t, "/api/checktoken", json::object())["status"], 1) << last_.body;
  EXPECT_EQ(Sql("select addition from dravo_drive where id=" + d1), "0");
  // Status 1 marks a row as taken back. In order of granting: both P1 packs and the membership are
  // done, P2 still runs.
  EXPECT_EQ(Sql("select status from dravo_expired where uid=" + std::to_string(u1) + " order by id"), "1\n1\n0\n1");
  // The group goes with the membership, although AddUser had put the user in it before.
  EXPECT_EQ(Sql("select count(*) from dravo_auth_user where uid=" + std::to_string(u1) + " and groupid=" + g), "0");
  // A second check must skip the rows already marked, or the addition would fall below 0.
  EXPECT_EQ(PostAs(t, "/api/checktoken", json::object())["status"], 1);
  EXPECT_EQ(Sql("select addition from dravo_drive where id=" + d1), "0");
  EXPECT_EQ(Sql("select addition from dravo_drive where uid=" + std::to_string(u1) + " and ployid=2"), "3145728");
}

// Provider settings: secrets go out empty and an empty one keeps the stored value; the switch and
// the save take only their words and types; two changes at once both stay.
TEST_P(PaidHttpTest, ProviderSettings) {
  auto s = Post("/api/zarn/getpay", json::object());
  ASSERT_EQ(s["msg"], "获取成功");
  // JSON pointers, so one loop can reach a secret in each section of the reply.
  for (const char* ptr : {"/alipay/privatekey", "/wechatpay/key", "/wechatlogin/appsecret", "/workwx/secret",
                          "/yipay/key", "/ldap/adminpw"})
    EXPECT_EQ(s["data"][json::json_pointer(ptr)], "") << ptr;
  // Fields that are not secret come back in full, which shows that the blanks above are not just
  // missing configuration.
  EXPECT_EQ(s["data"]["alipay"]["publickey"], standin_->alipay_key().public_b64);
  EXPECT_EQ(s["data"]["yipay"]["mchid"], "1001");
  // Searches the whole reply, in case the private key were to turn up under some other field.
  EXPECT_FALSE(s.dump().find("PRIVATE KEY") != std::string::npos);

  json ali = s["data"]["alipay"];
  ali["privatekey"] = "NEW-PRIVATE";
  // A field left out of the form is saved as empty, as checked below. Only secrets keep their
  // stored value when they come empty.
  ali.erase("publickey");
  ASSERT_EQ(Post("/api/zarn/savepay", {{"leixing", "alipay"}, {"alipay", ali}})["msg"], "保存成功");
  const std::filesystem::path conf = server_->home() / "conf/config.yaml";
  // Reads the file anew at each call. It is the only place to see a stored secret, since getpay
  // blanks it.
  auto file = [&] { return ReadFile(conf); };
  EXPECT_NE(file().find("NEW-PRIVATE"), std::string::npos);
  s = Post("/api/zarn/getpay", json::object());
  EXPECT_EQ(s["data"]["alipay"]["privatekey"], "");
  EXPECT_EQ(s["data"]["alipay"]["publickey"], "");
  ali["privatekey"] = "";
  ASSERT_EQ(Post("/api/zarn/savepay", {{"leixing", "alipay"}, {"alipay", ali}})["msg"], "保存成功");
  // The form sent an empty key, and the one saved before is still in the file.
  EXPECT_NE(file().find("NEW-PRIVATE"), std::string::npos);
  // The ldap attributes are replaced whole.
  ASSERT_EQ(Post("/api/zarn/savepay", {{"leixing", "ldap"}, {"ldap", {{"enable", true}, {"attributes", {{"namekey", "cn"}}}}}})["msg"],
            "保存成功");
  s = Post("/api/zarn/getpay", json::object());
  EXPECT_EQ(s["data"]["ldap"]["attributes"]["namekey"], "cn");
  // This name was not in the saved form and comes back empty instead of keeping an older value.
  EXPECT_EQ(s["data"]["ldap"]["attributes"]["unamekey"], "");
  // Flipping the switch must leave the rest of the section, here the attributes, as it was.
  ASSERT_EQ(Post("/api/zarn/changepaystatus", {{"leixing", "ldap"}, {"checked", false}})["msg"], "保存成功");
  EXPECT_EQ(Post("/api/zarn/getpay", json::object())["data"]["ldap"]["attributes"]["namekey"], "cn");

  // Bad words and types for both routes. The third row names alipay but has a wrong type in its
  // yipay part: the whole body is bound before leixing is looked at, so it is refused with 400.
  struct Case {
    const char* route;
    json body;
    const char* msg;
    int http;
  } cases[] = {
      {"/api/zarn/savepay", {{"leixing", "workwx"}}, "参数错误", 200},
      {"/api/zarn/savepay", {{"leixing", "alipay"}, {"alipay", {{"canalipay", "yes"}}}}, "绑定数据失败", 400},
      {"/api/zarn/savepay", {{"leixing", "alipay"}, {"yipay", {{"url", 5}}}}, "绑定数据失败", 400},
      {"/api/zarn/savepay", {{"leixing", 3}}, "绑定数据失败", 400},
      {"/api/zarn/changepaystatus", {{"leixing", "alipay"}, {"checked", "true"}}, "参数错误", 200},
      {"/api/zarn/changepaystatus", {{"leixing", ""}, {"checked", true}}, "参数错误", 200},
      {"/api/zarn/changepaystatus", {{"leixing", "workwx"}, {"checked", true}}, "保存成功", 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Post(c.route, c.body)["msg"], c.msg) << c.body.dump();
    EXPECT_EQ(last_.status, c.http) << c.body.dump();
  }
  // Broken JSON has to go through PostRaw, because a json value always serialises to valid text.
  EXPECT_EQ(PostRaw(admin_, "/api/zarn/changepaystatus", "[1")["msg"], "绑定数据失败");
  // The switch answered "workwx" with success in the table above, yet this flag is still false.
  EXPECT_EQ(Post("/api/zarn/getpay", json::object())["data"]["workwx"]["canworkwxlogin"], false);

  // Two changes at once, many times over: neither is lost.
  for (int i = 0; i < 5; ++i) {
    // Alternates, so from the second round on both flags have to flip and a lost change shows as a
    // stale value.
    const bool on = i % 2 == 0;
    std::thread a([&] {
      // Both changes rewrite the same configuration. If one worked from a copy read before the
      // other was saved, it would put the old value back. PostAs is avoided because of the shared
      // last_.
      server_->Post("/api/zarn/changepaystatus", {{"leixing", "wechatlogin"}, {"checked", on}},
                    {{"Authorization", "Bearer " + admin_}});
    });
    std::thread b([&] {
      server_->Post("/api/zarn/changepaystatus", {{"leixing", "yipay"}, {"checked", on}},
                    {{"Authorization", "Bearer " + admin_}});
    });
    // Both must be finished before the settings are read back.
    a.join();
    b.join();
    s = Post("/api/zarn/getpay", json::object());
    EXPECT_EQ(s["data"]["wechatlogin"]["canwechatlogin"], on);
    EXPECT_EQ(s["data"]["yipay"]["enable"], on);
  }
}

// The shipped program hands a captcha's digits to nobody but as its picture: only the test build
// of the program writes them out.
TEST_P(PaidHttpTest, ShippedProgramKeepsCaptchas) {
  const json c = Post("/api/getcaptcha", json::object());
  // Without a captcha really made, the two checks below would prove nothing.
  ASSERT_EQ(c["status"], 1);
  EXPECT_FALSE(std::filesystem::exists(server_->home() / "captchas"));
  // CaptchaDigits answers "" for a missing file, so this also shows that nothing was written under
  // this captcha's id.
  EXPECT_EQ(CaptchaDigits(c["captchaid"]), "");
}

// The parameter doubles as the end of the test's name, so it may hold only letters, digits and
// underscores. The mysql runs are skipped when no MariaDB server can be had.
INSTANTIATE_TEST_SUITE_P(Engines, PaidHttpTest, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

// Saving a sign-in provider's form keeps the hosts that the form does not carry.
class ProviderHostsTest : public PaidHttpTest {
 protected:
  // Done in the constructor because SetUp builds the configuration before the test body runs.
  // These addresses are only stored and read back here.
  ProviderHostsTest() {
    extra_yaml_ = "wechatlogin:\n  authhost: \"http://127.0.0.1:9/auth\"\n  apihost: \"http://127.0.0.1:9/api\"\n"
                  "workwx:\n  authhost: \"http://127.0.0.1:9/wauth\"\n  apihost: \"http://127.0.0.1:9/wapi\"\n";
  }
};

// Both forms leave out authhost and apihost. These fields must keep their value, unlike the Alipay
// public key in ProviderSettings, which is emptied when left out.
TEST_P(ProviderHostsTest, SaveKeepsTheHosts) {
  ASSERT_EQ(Post("/api/zarn/savepay", {{"leixing", "wechatlogin"}, {"wechatlogin", {{"canwechatlogin", true}, {"appid", "wxa"}}}})["msg"],
            "保存成功");
  ASSERT_EQ(Post("/api/zarn/savepay", {{"leixing", "workwxlogin"}, {"workwx", {{"canworkwxlogin", true}, {"appid", "corp"}}}})["msg"],
            "保存成功");
  const json d = Post("/api/zarn/getpay", json::object())["data"];
  // The new appid shows that the save took effect, so the unchanged hosts are not just the result
  // of a save that did nothing.
  EXPECT_EQ(d["wechatlogin"]["appid"], "wxa");
  EXPECT_EQ(d["wechatlogin"]["authhost"], "http://127.0.0.1:9/auth");
  EXPECT_EQ(d["wechatlogin"]["apihost"], "http://127.0.0.1:9/api");
  EXPECT_EQ(d["workwx"]["appid"], "corp");
  EXPECT_EQ(d["workwx"]["authhost"], "http://127.0.0.1:9/wauth");
  EXPECT_EQ(d["workwx"]["apihost"], "http://127.0.0.1:9/wapi");
}

// Only SQLite is run: what is checked here are settings, which the server keeps in its
// configuration file.
INSTANTIATE_TEST_SUITE_P(Engines, ProviderHostsTest, ::testing::Values("sqlite"), [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dravo::test
