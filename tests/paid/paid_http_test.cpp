// Paid services over HTTP on SQLite and MariaDB against the payment stand-in: the catalogue,
// checkout by each method, paying again, cancelling, polls and lists, one pending order per user
// and kind however many checkouts race, grants taken back at the next sign-in, the provider
// settings, the gateways' notifications and redeem codes.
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
#include "controller/database/database.h"
#include "paid_fixture.h"
#include "qr_read.h"
#include "router/http/error.h"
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
  struct Case {
    const char* route;
    json body;
    const char* msg;
    int http;
  };
  const json pack = {{"title", "P"}, {"expire", "86400"}, {"size", "1.5"}, {"unit", "GB"}, {"price", "9.9"},
                     {"ployid", "1"}, {"status", "1"}};
  auto with = [&](json b, const char* key, json value) {
    if (value.is_null()) {
      b.erase(key);
    } else {
      b[key] = value;
    }
    return b;
  };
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
  EXPECT_EQ(Sql("select count(*) from dravo_capacitypack"), "0");
  EXPECT_EQ(Sql("select count(*) from dravo_vipgroup"), "0");
  // A 1 MiB title never reaches a handler.
  Post("/api/zarn/saverongliang", with(pack, "title", std::string(1 << 20, 'x')));
  EXPECT_GE(last_.status, 400);
  EXPECT_EQ(Sql("select count(*) from dravo_capacitypack"), "0");

  // Units: 1.5 GB, 500 with no unit (MB), lower-case "gb" (MB), 0.3 MB rounded down.
  const std::pair<json, std::string> units[] = {{pack, "1610612736"},
                                                {with(with(pack, "size", "500"), "unit", nullptr), "524288000"},
                                                {with(with(pack, "size", "2"), "unit", "gb"), "2097152"},
                                                {with(with(pack, "size", "0.3"), "unit", "MB"), "314572"}};
  for (const auto& [body, bytes] : units) {
    ASSERT_EQ(Post("/api/zarn/saverongliang", body)["msg"], "添加成功");
    EXPECT_EQ(Sql("select size from dravo_capacitypack order by id desc limit 1"), bytes) << body.dump();
  }
  // The order-named save takes any price; SQL text is stored as text.
  for (const char* price : {"0", "-1", "abc"})
    EXPECT_EQ(Post("/api/zarn/saveorder", with(with(pack, "price", price), "title", "x'); drop table dravo_users;--"))
                  ["msg"],
              "添加成功");
  EXPECT_EQ(Sql("select count(*) from dravo_capacitypack where title='x''); drop table dravo_users;--'"), "3");
  // Edit keeps the row and its addtime.
  const std::string first = Sql("select min(id) from dravo_capacitypack");
  ASSERT_EQ(Post("/api/zarn/saverongliang", with(with(pack, "id", first), "title", "P2"))["msg"], "编辑成功");
  EXPECT_EQ(Sql("select title,size from dravo_capacitypack where id=" + first), "P2\t1610612736");

  // One recommended offer at most.
  const long long group = std::stoll(Sql("select min(id) from dravo_auth_group"));
  const std::string g = std::to_string(group);
  const long long a = AddOffer("A", g, "1"), b = AddOffer("B", g, "1");
  EXPECT_EQ(Sql("select id from dravo_vipgroup where tuijian=1"), std::to_string(b));
  auto edit = json{{"id", std::to_string(b)}, {"title", "B"}, {"expire", "60"}, {"size", "1"}, {"price", "3"},
                   {"ployid", "1"}, {"groupid", g}, {"tuijian", "0"}, {"status", "1"}, {"content", "line one\nline two"}};
  ASSERT_EQ(Post("/api/zarn/savevip", edit)["msg"], "编辑成功");
  EXPECT_EQ(Sql("select count(*) from dravo_vipgroup where tuijian=1"), "0");
  edit["id"] = std::to_string(a);
  edit["title"] = "A";
  edit["tuijian"] = "1";
  ASSERT_EQ(Post("/api/zarn/savevip", edit)["msg"], "编辑成功");
  EXPECT_EQ(Sql("select id from dravo_vipgroup where tuijian=1"), std::to_string(a));

  // Off-sale rows stay out of the pickers and the buyer lists.
  AddPack("hidden", "1", "1", "0");
  const std::string user = Token(AddUser("lister"));
  const json picker = Post("/api/zarn/getpublicrongliang", json::object());
  ASSERT_FALSE(picker["data"].empty());
  for (const auto& row : picker["data"]) EXPECT_NE(row["title"], "hidden");
  auto buyer = PostAs(user, "/api/file/getstoragelist", json::object());
  ASSERT_EQ(buyer["msg"], "获取成功");
  for (const auto& row : buyer["data"]) {
    EXPECT_NE(row["title"], "hidden");
    EXPECT_EQ(row["status"], 1);
  }
  auto offers = PostAs(user, "/api/file/getviplist", json::object());
  ASSERT_EQ(offers["data"].size(), 2u);
  EXPECT_EQ(offers["data"][0]["content"], "line one<br/>line two");
  auto admin_list = Post("/api/zarn/getronglianglist", {{"page", 1}, {"limit", 2}});
  EXPECT_EQ(admin_list["data"].size(), 2u);
  EXPECT_EQ(admin_list["total"], std::stoll(Sql("select count(*) from dravo_capacitypack")));
  EXPECT_EQ(admin_list["data"][0]["ployname"], Sql("select title from dravo_ploy where id=1"));
  EXPECT_EQ(Post("/api/zarn/getviplist", {{"keywords", "B"}})["data"].size(), 1u);
  EXPECT_EQ(Post("/api/zarn/getronglianglist", {{"page", "1"}})["msg"], "数据获取失败");
  // Deletes.
  for (const json& id : {json(0), json(""), json(nullptr), json::array()})
    EXPECT_EQ(Post("/api/zarn/delrongliang", {{"id", id}})["msg"], "参数错误") << id.dump();
  EXPECT_EQ(Post("/api/zarn/delvip", {{"id", 999}})["msg"], "删除成功");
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
  auto prepay = [&](const std::string& paytype) {
    return PostAs(t, "/api/file/prepay", {{"action", "storage"}, {"id", pack}, {"paytype", paytype}, {"price", 0.01}});
  };
  auto last_sn = [&] { return Sql("select sn from dravo_order where uid=" + std::to_string(uid) + " order by id desc limit 1"); };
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
  EXPECT_EQ(Sql("select amount,status,subject,paytype from dravo_order where sn='" + sn + "'"),
            (mysql_ ? "19.90" : "19.9") + std::string("\t1\t购买容量包：云盘扩容\talipay"));
  // One pending pack order per user; another user is not held back.
  EXPECT_EQ(prepay("wechatpay")["msg"], "您有未支付订单，请确定");
  EXPECT_EQ(PostAs(t2, "/api/file/checkpaystatus", {{"sn", sn}})["msg"], "获取数据失败");
  EXPECT_EQ(PostAs(t, "/api/file/checkpaystatus", {{"sn", sn}})["msg"], "未支付");
  EXPECT_EQ(PostAs(t2, "/api/file/repayorder", {{"sn", sn}})["msg"], "获取订单信息错误");
  EXPECT_EQ(PostAs(t2, "/api/file/cancelpayorder", {{"sn", sn}})["msg"], "获取订单信息错误");
  // Paying again signs a new trade for the same order number.
  r = PostAs(t, "/api/file/repayorder", {{"sn", sn}});
  ASSERT_EQ(r["status"], 1);
  EXPECT_EQ(standin_->seen().back().out_trade_no, sn);
  cancel_all(sn);

  // Face-to-face: the QR carries Alipay's qr_code, which pays when fetched.
  r = prepay("dangmianfu");
  ASSERT_EQ(r["status"], 1) << r.dump();
  sn = last_sn();
  EXPECT_EQ(r["sn"], sn);
  const std::string qr = ReadQr(r["data"]);
  EXPECT_EQ(qr, standin_->base() + "/alipay/qr/" + sn);
  EXPECT_EQ(HttpRequest(standin_->port(), "GET", qr.substr(standin_->base().size())).status, 200);
  EXPECT_TRUE(standin_->paid().count(sn));
  // An unsigned or badly signed answer is not shown.
  for (auto mode : {PayStandin::Signing::None, PayStandin::Signing::Bad}) {
    standin_->alipay_signing = mode;
    EXPECT_EQ(PostAs(t, "/api/file/repayorder", {{"sn", sn}})["msg"], "调用支付接口出错");
  }
  standin_->alipay_signing = PayStandin::Signing::Good;
  cancel_all(sn);

  // WeChat Pay: 19.9 goes out as 1990 cents; the QR carries code_url.
  r = prepay("wechatpay");
  ASSERT_EQ(r["status"], 1) << r.dump() << server_->Output();
  sn = last_sn();
  EXPECT_EQ(r["sn"], sn);
  EXPECT_EQ(ReadQr(r["data"]), "weixin://wxpay/bizpayurl?pr=" + sn);
  seen = standin_->seen().back();
  EXPECT_TRUE(seen.signature_ok);
  EXPECT_EQ(seen.amount, "1990");
  EXPECT_EQ(seen.params["notify_url"], base + "/notify/wechatpaynotify");
  EXPECT_EQ(seen.params["appid"], "wxapp");
  EXPECT_EQ(seen.params["attach"], "");
  standin_->wechat_signing = PayStandin::Signing::Bad;
  EXPECT_EQ(PostAs(t, "/api/file/repayorder", {{"sn", sn}})["msg"], "请求支付失败");
  standin_->wechat_signing = PayStandin::Signing::Good;
  EXPECT_EQ(PostAs(t, "/api/file/repayorder", {{"sn", sn}})["status"], 1);
  cancel_all(sn);

  // The epay gateway: every answer it can give.
  struct EpayCase {
    PayStandin::EpayAnswer answer;
    int status;
    const char* type;
    const char* msg;
  } epay[] = {{PayStandin::EpayAnswer::PayUrl, 1, "url", nullptr},
              {PayStandin::EpayAnswer::QrCode, 1, "qrcode", nullptr},
              {PayStandin::EpayAnswer::UrlScheme, 1, "xcx", nullptr},
              {PayStandin::EpayAnswer::Refuse, -1, nullptr, "商户未开通该支付方式"},
              {PayStandin::EpayAnswer::Http502, -1, nullptr, ""}};
  for (const auto& c : epay) {
    standin_->epay_answer = c.answer;
    r = prepay("yipay_qqpay");
    sn = last_sn();
    EXPECT_EQ(r["status"], c.status) << r.dump();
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
      PostAs(t, "/api/file/repayorder", {{"sn", sn}, {"paytype", "yipay_wxpay"}});
      EXPECT_EQ(standin_->seen().back().params["type"], "wxpay");
    }
    cancel_all(sn);
  }

  // Lists.
  r = prepay("wechatpay");
  ASSERT_EQ(r["status"], 1);
  auto mine = PostAs(t, "/api/file/getpayorder", {{"page", 1}, {"limit", 10}});
  EXPECT_EQ(mine["total"], 1);
  EXPECT_EQ(mine["data"][0]["amount"], 19.9);
  EXPECT_EQ(PostAs(t2, "/api/file/getpayorder", json::object())["total"], 0);
  auto all = Post("/api/zarn/getorderlist", {{"uid", std::to_string(uid)}});
  ASSERT_EQ(all["total"], 1);
  EXPECT_EQ(all["data"][0]["username"], "buyer");
  EXPECT_EQ(all["data"][0]["cpname"], "云盘扩容");
  Sql("update dravo_order set uid=9999");
  EXPECT_EQ(Post("/api/zarn/getorderlist", json::object())["data"][0]["username"], "游客");

  // Bad requests.
  EXPECT_EQ(PostAs(t2, "/api/file/prepay", {{"action", "Storage"}, {"id", pack}, {"paytype", "alipay"}})["msg"], "类型错误");
  EXPECT_EQ(PostAs(t2, "/api/file/prepay", {{"action", "storage"}, {"id", 0}, {"paytype", "alipay"}})["msg"], "参数错误");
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
  auto vip = [&] { return PostAs(t, "/api/file/prepay", {{"action", "vip"}, {"id", offer}, {"paytype", "wechatpay"}}); };
  ASSERT_EQ(vip()["status"], 1);
  const std::string sn = Sql("select sn from dravo_order where uid=" + std::to_string(uid));
  EXPECT_EQ(vip()["msg"], "您有未支付订单，请确定");
  EXPECT_EQ(PostAs(t, "/api/file/prepay", {{"action", "storage"}, {"id", pack}, {"paytype", "wechatpay"}})["status"], 1);
  const std::string now = std::to_string(std::time(nullptr));
  // An ended membership does not count; a running one does.
  Sql("insert into dravo_expired (uid,driveid,groupid,capacity,addtime,endtime,leixing) values (" +
      std::to_string(uid) + ",1," + g + ",0,0," + now + "-10,2)");
  EXPECT_EQ(PostAs(t, "/api/file/repayorder", {{"sn", sn}})["status"], 1);
  Sql("insert into dravo_expired (uid,driveid,groupid,capacity,addtime,endtime,leixing) values (" +
      std::to_string(uid) + ",1," + g + ",0,0," + now + "+3600,2)");
  EXPECT_EQ(PostAs(t, "/api/file/repayorder", {{"sn", sn}})["msg"], "您已是付费用户,系统暂不支持升级购买,莫慌");
  EXPECT_EQ(Sql("select count(*) from dravo_order where sn='" + sn + "'"), "0");
  EXPECT_EQ(vip()["msg"], "您已是付费用户,系统暂不支持升级购买,莫慌");
}

// 20 checkouts of one user at once leave one pending order; the others are refused.
TEST_P(PaidHttpTest, ParallelCheckoutsOnePending) {
  const long long pack = AddPack("P", "5");
  const long long uid = AddUser("racer");
  const std::string t = Token(uid);
  std::vector<std::thread> threads;
  std::vector<json> replies(20);
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      replies[i] = server_->Post("/api/file/prepay", {{"action", "storage"}, {"id", pack}, {"paytype", "yipay_alipay"}},
                                 {{"Authorization", "Bearer " + t}})
                       .Json();
    });
  }
  for (auto& th : threads) th.join();
  int ok = 0, refused = 0;
  for (const auto& r : replies) {
    if (r["status"] == 1) ++ok;
    if (r["msg"] == "您有未支付订单，请确定") ++refused;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(refused, 19);
  EXPECT_EQ(Sql("select count(*) from dravo_order where uid=" + std::to_string(uid)), "1");
}

// The method list follows the switches; the public route and the signed-in one agree.
TEST_P(PaidHttpTest, PaylistPerSwitch) {
  const std::string t = Token(AddUser("payer"));
  auto types = [&](const std::string& route) {
    std::vector<std::string> out;
    const json r = PostAs(t, route, json::object());
    for (const auto& e : r["data"]) out.push_back(e["type"]);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(types("/api/getpaylist"), (V{"alipay", "dangmianfu", "wechatpay", "yipay_alipay", "yipay_wxpay", "yipay_qqpay"}));
  ASSERT_EQ(Post("/api/zarn/changepaystatus", {{"leixing", "alipay"}, {"checked", false}})["msg"], "保存成功");
  EXPECT_EQ(types("/api/file/getpaylist"), (V{"wechatpay", "yipay_alipay", "yipay_wxpay", "yipay_qqpay"}));
  auto yipay = Post("/api/zarn/getpay", json::object())["data"]["yipay"];
  yipay["alipay"] = false;
  yipay["wxpay"] = false;
  yipay["qqpay"] = false;
  ASSERT_EQ(Post("/api/zarn/savepay", {{"leixing", "yipay"}, {"yipay", yipay}})["msg"], "保存成功");
  EXPECT_EQ(types("/api/getpaylist"), (V{"wechatpay"}));
  Post("/api/zarn/changepaystatus", {{"leixing", "wechatpay"}, {"checked", false}});
  EXPECT_EQ(types("/api/getpaylist"), V{});
  EXPECT_TRUE(PostAs(t, "/api/getpaylist", json::object())["data"].is_array());
}

// Grants in process on the server's database: a new drive on a policy the user has none on, two
// packs on one drive, a membership already held, 20 grants at once making one drive; the next
// sign-in after their end takes every one back once.
TEST_P(PaidHttpTest, GrantsTakenBack) {
  const std::string g = Sql("select min(id) from dravo_auth_group");
  const long long u1 = AddUser("granted", {g}), u2 = AddUser("racer2");
  ASSERT_EQ(Post("/api/zarn/saverongliang", {{"title", "P1"}, {"expire", "1800"}, {"size", "1"}, {"unit", "GB"},
                                            {"price", "1"}, {"ployid", "1"}, {"status", "1"}})["msg"], "添加成功");
  ASSERT_EQ(Post("/api/zarn/saverongliang", {{"title", "P2"}, {"expire", "5400"}, {"size", "3"}, {"unit", "MB"},
                                            {"price", "1"}, {"ployid", "2"}, {"status", "1"}})["msg"], "添加成功");
  ASSERT_EQ(Post("/api/zarn/savevip", {{"title", "V"}, {"expire", "60"}, {"size", "0"}, {"price", "1"},
                                      {"ployid", "1"}, {"groupid", g}, {"status", "1"}})["msg"], "添加成功");
  auto db = OpenDb();
  const long long p1 = std::stoll(Sql("select id from dravo_capacitypack where title='P1'"));
  const long long p2 = std::stoll(Sql("select id from dravo_capacitypack where title='P2'"));
  const long long v = std::stoll(Sql("select id from dravo_vipgroup where title='V'"));
  auto grant = [&](long long uid, paid::OfferKind kind, long long id) {
    auto offer = paid::ReadOffer(*db, kind, id);
    ASSERT_TRUE(offer);
    database::Transaction tx(*db);
    auto r = paid::Grant(tx, uid, *offer);
    ASSERT_TRUE(r.ok()) << r.error;
    tx.Commit();
  };
  const std::string d1 = Sql("select id from dravo_drive where uid=" + std::to_string(u1));
  grant(u1, paid::OfferKind::Pack, p1);
  grant(u1, paid::OfferKind::Pack, p1);
  grant(u1, paid::OfferKind::Pack, p2);
  grant(u1, paid::OfferKind::Membership, v);
  EXPECT_EQ(Sql("select addition from dravo_drive where id=" + d1), "2147483648");
  EXPECT_EQ(Sql("select name,type,addby,capacity,addition from dravo_drive where uid=" + std::to_string(u1) +
                " and ployid=2"),
            "扩展策略\tlocal\tback\t0\t3145728");
  EXPECT_EQ(Sql("select count(*) from dravo_auth_user where uid=" + std::to_string(u1) + " and groupid=" + g), "1");
  EXPECT_EQ(Sql("select leixing,groupid,capacity,endtime-addtime from dravo_expired where uid=" + std::to_string(u1) +
                " order by id"),
            "1\t0\t1073741824\t0\n1\t0\t1073741824\t0\n1\t0\t3145728\t3600\n2\t" + g + "\t0\t0");
  // Not on sale, or its policy gone: no offer.
  Sql("update dravo_capacitypack set status=0 where id=" + std::to_string(p2));
  EXPECT_FALSE(paid::ReadOffer(*db, paid::OfferKind::Pack, p2));
  EXPECT_TRUE(paid::ReadOffer(*db, paid::OfferKind::Pack, p2, false));

  // 20 grants at once for a user without a drive on policy 2: one drive, 20 rows.
  Sql("update dravo_capacitypack set status=1 where id=" + std::to_string(p2));
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) threads.emplace_back([&] { grant(u2, paid::OfferKind::Pack, p2); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(Sql("select count(*),sum(addition) from dravo_drive where uid=" + std::to_string(u2) + " and ployid=2"),
            "1\t" + std::to_string(20LL * 3145728));

  // The ended grants (all but the 5400-second pack) go at the next sign-in, once.
  Sql("update dravo_expired set endtime=endtime-1, addtime=addtime-1 where uid=" + std::to_string(u1));
  const std::string t = Token(u1);
  ASSERT_EQ(PostAs(t, "/api/checktoken", json::object())["status"], 1) << last_.body;
  EXPECT_EQ(Sql("select addition from dravo_drive where id=" + d1), "0");
  EXPECT_EQ(Sql("select status from dravo_expired where uid=" + std::to_string(u1) + " order by id"), "1\n1\n0\n1");
  EXPECT_EQ(Sql("select count(*) from dravo_auth_user where uid=" + std::to_string(u1) + " and groupid=" + g), "0");
  EXPECT_EQ(PostAs(t, "/api/checktoken", json::object())["status"], 1);
  EXPECT_EQ(Sql("select addition from dravo_drive where id=" + d1), "0");
  EXPECT_EQ(Sql("select addition from dravo_drive where uid=" + std::to_string(u1) + " and ployid=2"), "3145728");
}

// Provider settings: secrets go out empty and an empty one keeps the stored value; the switch and
// the save take only their words and types; two changes at once both stay.
TEST_P(PaidHttpTest, ProviderSettings) {
  auto s = Post("/api/zarn/getpay", json::object());
  ASSERT_EQ(s["msg"], "获取成功");
  for (const char* ptr : {"/alipay/privatekey", "/wechatpay/key", "/wechatlogin/appsecret", "/workwx/secret",
                          "/yipay/key", "/ldap/adminpw"})
    EXPECT_EQ(s["data"][json::json_pointer(ptr)], "") << ptr;
  EXPECT_EQ(s["data"]["alipay"]["publickey"], standin_->alipay_key().public_b64);
  EXPECT_EQ(s["data"]["yipay"]["mchid"], "1001");
  EXPECT_FALSE(s.dump().find("PRIVATE KEY") != std::string::npos);

  json ali = s["data"]["alipay"];
  ali["privatekey"] = "NEW-PRIVATE";
  ali.erase("publickey");
  ASSERT_EQ(Post("/api/zarn/savepay", {{"leixing", "alipay"}, {"alipay", ali}})["msg"], "保存成功");
  const std::filesystem::path conf = server_->home() / "conf/config.yaml";
  auto file = [&] { return ReadFile(conf); };
  EXPECT_NE(file().find("NEW-PRIVATE"), std::string::npos);
  s = Post("/api/zarn/getpay", json::object());
  EXPECT_EQ(s["data"]["alipay"]["privatekey"], "");
  EXPECT_EQ(s["data"]["alipay"]["publickey"], "");
  ali["privatekey"] = "";
  ASSERT_EQ(Post("/api/zarn/savepay", {{"leixing", "alipay"}, {"alipay", ali}})["msg"], "保存成功");
  EXPECT_NE(file().find("NEW-PRIVATE"), std::string::npos);
  // The ldap attributes are replaced whole.
  ASSERT_EQ(Post("/api/zarn/savepay", {{"leixing", "ldap"}, {"ldap", {{"enable", true}, {"attributes", {{"namekey", "cn"}}}}}})["msg"],
            "保存成功");
  s = Post("/api/zarn/getpay", json::object());
  EXPECT_EQ(s["data"]["ldap"]["attributes"]["namekey"], "cn");
  EXPECT_EQ(s["data"]["ldap"]["attributes"]["unamekey"], "");
  ASSERT_EQ(Post("/api/zarn/changepaystatus", {{"leixing", "ldap"}, {"checked", false}})["msg"], "保存成功");
  EXPECT_EQ(Post("/api/zarn/getpay", json::object())["data"]["ldap"]["attributes"]["namekey"], "cn");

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
  EXPECT_EQ(PostRaw(admin_, "/api/zarn/changepaystatus", "[1")["msg"], "绑定数据失败");
  EXPECT_EQ(Post("/api/zarn/getpay", json::object())["data"]["workwx"]["canworkwxlogin"], false);

  // Two changes at once, many times over: neither is lost.
  for (int i = 0; i < 5; ++i) {
    const bool on = i % 2 == 0;
    std::thread a([&] {
      server_->Post("/api/zarn/changepaystatus", {{"leixing", "wechatlogin"}, {"checked", on}},
                    {{"Authorization", "Bearer " + admin_}});
    });
    std::thread b([&] {
      server_->Post("/api/zarn/changepaystatus", {{"leixing", "yipay"}, {"checked", on}},
                    {{"Authorization", "Bearer " + admin_}});
    });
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
  ASSERT_EQ(c["status"], 1);
  EXPECT_FALSE(std::filesystem::exists(server_->home() / "captchas"));
  EXPECT_EQ(CaptchaDigits(c["captchaid"]), "");
}

INSTANTIATE_TEST_SUITE_P(Engines, PaidHttpTest, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

// Saving a sign-in provider's form keeps the hosts that the form does not carry.
class ProviderHostsTest : public PaidHttpTest {
 protected:
  ProviderHostsTest() {
    extra_yaml_ = "wechatlogin:\n  authhost: \"http://127.0.0.1:9/auth\"\n  apihost: \"http://127.0.0.1:9/api\"\n"
                  "workwx:\n  authhost: \"http://127.0.0.1:9/wauth\"\n  apihost: \"http://127.0.0.1:9/wapi\"\n";
  }
};

TEST_P(ProviderHostsTest, SaveKeepsTheHosts) {
  ASSERT_EQ(Post("/api/zarn/savepay", {{"leixing", "wechatlogin"}, {"wechatlogin", {{"canwechatlogin", true}, {"appid", "wxa"}}}})["msg"],
            "保存成功");
  ASSERT_EQ(Post("/api/zarn/savepay", {{"leixing", "workwxlogin"}, {"workwx", {{"canworkwxlogin", true}, {"appid", "corp"}}}})["msg"],
            "保存成功");
  const json d = Post("/api/zarn/getpay", json::object())["data"];
  EXPECT_EQ(d["wechatlogin"]["appid"], "wxa");
  EXPECT_EQ(d["wechatlogin"]["authhost"], "http://127.0.0.1:9/auth");
  EXPECT_EQ(d["wechatlogin"]["apihost"], "http://127.0.0.1:9/api");
  EXPECT_EQ(d["workwx"]["appid"], "corp");
  EXPECT_EQ(d["workwx"]["authhost"], "http://127.0.0.1:9/wauth");
  EXPECT_EQ(d["workwx"]["apihost"], "http://127.0.0.1:9/wapi");
}

INSTANTIATE_TEST_SUITE_P(Engines, ProviderHostsTest, ::testing::Values("sqlite"), [](const auto& info) { return info.param; });


TEST_P(NotifyTest, EachGatewayGrantsOnce) {
  const long long pack = AddPack("P", "19.9");
  const long long uid = AddUser("payer");
  const std::string gib = "1073741824";
  struct Refusal {
    const char* what;
    std::function<HttpReply(const std::string& sn)> send;
    int http;
    std::string body;
  };
  struct Gateway {
    const char* name;
    const char* paytype;
    const char* other_paytype;
    std::function<HttpReply(const std::string& sn)> good;
    std::vector<Refusal> refusals;
    int ok_http;
    std::string ok_body, fail_body;
  };
  const std::string wx_fail = json{{"code", "FAIL"}, {"message", "失败"}}.dump();
  const std::vector<Gateway> gateways = {
      {"alipay", "alipay", "wechatpay", [&](const std::string& sn) { return AlipayPaid(sn, "19.90"); },
       {{"forged",
         [&](const std::string& sn) {
           auto f = standin_->AlipayNotification({{"out_trade_no", sn}, {"trade_no", "T"}, {"total_amount", "0.01"},
                                                  {"trade_status", "TRADE_SUCCESS"}});
           f["total_amount"] = "19.9";
           return Alipay(f);
         },
         200, "fail"},
        {"unsigned", [&](const std::string& sn) {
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
  long long additions = 0;
  for (const auto& g : gateways) {
    SCOPED_TRACE(g.name);
    const std::string sn = Order(uid, g.paytype, "19.90", pack);
    const std::string before = State(uid, sn);
    for (const auto& r : g.refusals) {
      auto reply = r.send(sn);
      EXPECT_EQ(reply.status, r.http) << r.what;
      EXPECT_EQ(reply.body, r.body) << r.what;
      EXPECT_EQ(State(uid, sn), before) << r.what;
    }
    // An order of another method is not this gateway's to complete.
    const std::string foreign = Order(uid, g.other_paytype, "19.90", pack);
    auto reply = g.good(foreign);
    EXPECT_EQ(reply.body, g.fail_body);
    EXPECT_EQ(Sql("select status from dravo_order where sn='" + foreign + "'"), "1");

    reply = g.good(sn);
    EXPECT_EQ(reply.status, g.ok_http);
    EXPECT_EQ(reply.body, g.ok_body);
    if (std::string(g.name) != "wechatpay") {
      EXPECT_EQ(reply.Header("Content-Type"), "text/html; charset=utf-8");
    }
    ++additions;
    const std::string paid = "2 " + std::to_string(additions) + " " + std::to_string(additions * 1073741824LL);
    EXPECT_EQ(State(uid, sn), paid);
    EXPECT_EQ(Sql("select traceno from dravo_order where sn='" + sn + "'").substr(1), sn);
    // A replay finds no pending order and grants nothing.
    EXPECT_EQ(g.good(sn).body, g.fail_body);
    EXPECT_EQ(State(uid, sn), paid);
    Sql("delete from dravo_order where sn='" + foreign + "'");
  }
  EXPECT_NE(server_->Output().find("获取订单信息失败"), std::string::npos);
  EXPECT_NE(server_->Output().find("支付金额错误"), std::string::npos);
}

// 20 copies of one notification at once for each of two users: each order granted once.
TEST_P(NotifyTest, ParallelCopiesGrantOnce) {
  const long long pack = AddPack("P", "9.9");
  const long long u1 = AddUser("racer1"), u2 = AddUser("racer2");
  const std::string s1 = Order(u1, "alipay", "9.9", pack), s2 = Order(u2, "yipay_alipay", "9.9", pack);
  const auto n1 = standin_->AlipayNotification(
      {{"out_trade_no", s1}, {"trade_no", "T1"}, {"total_amount", "9.90"}, {"trade_status", "TRADE_SUCCESS"}});
  std::atomic<int> ok{0};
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
  Sql("update dravo_capacitypack set status=0 where id=" + std::to_string(pack));
  EXPECT_EQ(AlipayPaid(sn, "5").body, "success");
  EXPECT_EQ(State(uid, sn), "2 1 1073741824");

  const std::string g = Sql("select max(id) from dravo_auth_group");
  const long long vip = AddOffer("V", g);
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
  auto sale = [&](const std::string& sn, const std::string& paytype) {
    Sql("insert into dravo_sharepay (uid,suid,sn,sid,daozhang,amount,addtime,status,subject,browserid,paytype) "
        "values (0," + s + ",'" + sn + "'," + sid + ",7.5,9.9,0,1,'付费文件购买','bt','" + paytype + "')");
  };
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
  const std::string zero = state("none").substr(1);
  // Chosen Alipay first, then WeChat Pay: the one sale now belongs to WeChat Pay.
  sale("S1", "wechatpay");
  EXPECT_EQ(share_alipay("S1", "9.9").body, "fail");
  EXPECT_EQ(share_alipay("S1", "9.9").status, 200);
  const json t = {{"out_trade_no", "S1"}, {"transaction_id", "W1"}, {"trade_state", "SUCCESS"},
                  {"amount", {{"total", 990}}}};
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
  EXPECT_EQ(std::stod(Sql("select amount from dravo_users where id=" + s)), 15.0);
  EXPECT_EQ(Sql("select traceno,status from dravo_sharepay where sn='S2'"), "E2\t2");

  // The share deleted before the notification: the sale stays pending.
  sale("S3", "alipay");
  Sql("delete from dravo_share where id=" + sid);
  EXPECT_EQ(share_alipay("S3", "9.9").body, "fail");
  EXPECT_EQ(Sql("select status from dravo_sharepay where sn='S3'"), "1");
  EXPECT_NE(server_->Output().find("获取分享信息失败S3"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Engines, NotifyTest, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

// Redeem codes: generation bounds and forms, the list's filters, deletion, and redemption.
class CdkeyTest : public PaidHttpTest {
 protected:
  CdkeyTest() { test_build_ = true; }
  std::vector<std::string> Codes(const std::string& where = "1=1") {
    std::vector<std::string> out;
    std::string rows = Sql("select sn from dravo_cdkey where " + where + " order by id");
    for (size_t at = 0; at < rows.size();) {
      size_t end = rows.find('\n', at);
      if (end == std::string::npos) end = rows.size();
      out.push_back(rows.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  std::string Redeem(database::DB& db, long long uid, const std::string& code) {
    try {
      return paid::RedeemCode(db, uid, code);
    } catch (const dravo::router::HttpError& e) {
      return e.msg;
    }
  }
};

TEST_P(CdkeyTest, GenerateListDelete) {
  const long long pack = AddPack("码包", "1");
  const std::string p = std::to_string(pack);
  struct Case {
    json body;
    const char* msg;
    int http;
    int made;
  };
  const Case cases[] = {
      {{{"leixing", "cpid"}, {"id", p}, {"num", "2.9"}}, "生成完成", 200, 2},
      {{{"leixing", "cpid"}, {"id", p}, {"num", "0"}}, "生成完成", 200, 1},
      {{{"leixing", "cpid"}, {"id", p}, {"num", "-5"}}, "生成完成", 200, 1},
      {{{"leixing", "vipid"}, {"id", "999"}, {"num", "1"}}, "生成完成", 200, 1},
      {{{"leixing", "cpid"}, {"id", p}, {"num", "abc"}}, "数量错误", 200, 0},
      {{{"leixing", "cpid"}, {"id", p}, {"num", "10001"}}, "数量错误", 200, 0},
      {{{"leixing", "cpid"}, {"id", p}, {"num", "1000000000"}}, "数量错误", 200, 0},
      {{{"leixing", "cpid"}, {"id", p}, {"num", "1e400"}}, "数量错误", 200, 0},
      {{{"leixing", "pack"}, {"id", p}, {"num", "1"}}, "类型错误", 200, 0},
      {{{"leixing", "cpid"}, {"id", ""}, {"num", "1"}}, "参数错误", 200, 0},
      {{{"leixing", "cpid"}, {"id", p}}, "参数错误", 200, 0},
      {{{"leixing", "cpid"}, {"id", p}, {"num", 1000000000}}, "绑定数据失败", 400, 0},
      {{{"leixing", "cpid"}, {"id", pack}, {"num", "1"}}, "绑定数据失败", 400, 0},
  };
  size_t total = 0;
  for (const auto& c : cases) {
    auto r = Post("/api/zarn/savecdkey", c.body);
    EXPECT_EQ(r["msg"], c.msg) << c.body.dump();
    EXPECT_EQ(last_.status, c.http) << c.body.dump();
    total += c.made;
    EXPECT_EQ(Codes().size(), total) << c.body.dump();
  }
  const auto codes = Codes();
  std::set<std::string> distinct(codes.begin(), codes.end());
  EXPECT_EQ(distinct.size(), codes.size());
  for (const auto& code : codes) {
    ASSERT_EQ(code.size(), 32u);
    EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos) << code;
  }
  EXPECT_EQ(Sql("select count(*) from dravo_cdkey where status=1 and cpid=" + p + " and vipid=0"), "4");

  // Filters: part of a code (blanks trimmed), the pack, the status; the pack's title joined.
  Sql("update dravo_cdkey set status=2 where sn='" + codes[0] + "'");
  auto list = Post("/api/zarn/getcdkeylist", {{"keywords", " " + codes[1].substr(4, 20) + " "}});
  ASSERT_EQ(list["data"].size(), 1u) << list.dump();
  EXPECT_EQ(list["data"][0]["sn"], codes[1]);
  EXPECT_EQ(list["data"][0]["cpname"], "码包");
  EXPECT_EQ(Post("/api/zarn/getcdkeylist", {{"status", "2"}})["data"].size(), 1u);
  EXPECT_EQ(Post("/api/zarn/getcdkeylist", {{"cpid", p}})["total"], 4);
  EXPECT_EQ(Post("/api/zarn/getcdkeylist", {{"vipid", "999"}})["data"][0].value("vipname", ""), "");
  EXPECT_EQ(Post("/api/zarn/getcdkeylist", {{"cpid", p}, {"limit", 3}, {"page", 2}})["data"].size(), 1u);
  EXPECT_EQ(Post("/api/zarn/getcdkeylist", {{"cpid", 5}})["msg"], "数据获取失败");

  for (const json& id : {json(0), json(""), json(nullptr), json::array(), json::object()})
    EXPECT_EQ(Post("/api/zarn/delcdkey", {{"id", id}})["msg"], "参数错误") << id.dump();
  const std::string first = Sql("select min(id) from dravo_cdkey");
  EXPECT_EQ(Post("/api/zarn/delcdkey", {{"id", std::stoll(first)}})["msg"], "删除成功");
  EXPECT_EQ(Post("/api/zarn/delcdkey", {{"id", "999999"}})["msg"], "删除成功");
  EXPECT_EQ(Codes().size(), total - 1);
}

// 50 users redeem one code at once: one wins, one paid order, one grant. Codes refused before the
// claim (off sale, an active membership) stay available.
TEST_P(CdkeyTest, RedeemOnce) {
  const long long pack = AddPack("码包", "1");
  ASSERT_EQ(Post("/api/zarn/savecdkey", {{"leixing", "cpid"}, {"id", std::to_string(pack)}, {"num", "2"}})["msg"],
            "生成完成");
  const auto codes = Codes();
  std::vector<long long> users;
  for (int i = 0; i < 50; ++i) users.push_back(AddUser("r" + std::to_string(i)));
  auto db = OpenDb();
  std::latch start(50);
  std::vector<std::string> answers(50);
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      answers[i] = Redeem(*db, users[i], codes[0]);
    });
  for (auto& t : threads) t.join();
  int won = 0;
  long long winner = 0;
  for (int i = 0; i < 50; ++i) {
    if (answers[i] == "容量包:「码包」兑换成功") {
      ++won;
      winner = users[i];
    } else {
      EXPECT_EQ(answers[i], "兑换码错误");
    }
  }
  ASSERT_EQ(won, 1);
  EXPECT_EQ(Sql("select uid,paytype,status,cdkeyid,cpid from dravo_order"),
            std::to_string(winner) + "\tcdkey\t2\t" + Sql("select id from dravo_cdkey where sn='" + codes[0] + "'") +
                "\t" + std::to_string(pack));
  EXPECT_EQ(Sql("select count(*) from dravo_expired"), "1");
  EXPECT_EQ(Sql("select useby,status from dravo_cdkey where sn='" + codes[0] + "'"), std::to_string(winner) + "\t2");
  EXPECT_EQ(Redeem(*db, winner, codes[0]), "兑换码错误");

  // Off sale: refused and kept; back on sale: redeemed.
  Sql("update dravo_capacitypack set status=0 where id=" + std::to_string(pack));
  EXPECT_EQ(Redeem(*db, users[1], codes[1]), "该兑换码已不可用");
  EXPECT_EQ(Sql("select status from dravo_cdkey where sn='" + codes[1] + "'"), "1");
  Sql("update dravo_capacitypack set status=1 where id=" + std::to_string(pack));
  EXPECT_EQ(Redeem(*db, users[1], codes[1]), "容量包:「码包」兑换成功");

  // A membership code while a membership is active stays available.
  const std::string g = Sql("select max(id) from dravo_auth_group");
  const long long vip = AddOffer("V", g);
  ASSERT_EQ(Post("/api/zarn/savecdkey", {{"leixing", "vipid"}, {"id", std::to_string(vip)}, {"num", "2"}})["msg"],
            "生成完成");
  const auto vcodes = Codes("vipid>0");
  EXPECT_EQ(Redeem(*db, users[2], vcodes[0]), "Vip用户:「V」兑换成功");
  EXPECT_EQ(Redeem(*db, users[2], vcodes[1]), "您已是付费用户,系统暂不支持升级购买,莫慌");
  EXPECT_EQ(Sql("select status from dravo_cdkey where sn='" + vcodes[1] + "'"), "1");
  EXPECT_EQ(Sql("select count(*) from dravo_auth_user where uid=" + std::to_string(users[2]) + " and groupid=" + g), "1");
}

// Over HTTP: the captcha comes first and a wrong answer spends it (its right digits fail after);
// hostile bodies are refused; a fresh captcha answered right redeems.
TEST_P(CdkeyTest, RedeemBehindCaptcha) {
  const long long pack = AddPack("码包", "1");
  ASSERT_EQ(Post("/api/zarn/savecdkey", {{"leixing", "cpid"}, {"id", std::to_string(pack)}, {"num", "1"}})["msg"],
            "生成完成");
  const std::string code = Codes()[0];
  const std::string t = Token(AddUser("typist"));
  const std::string id = PostAs(t, "/api/getcaptcha", json::object())["captchaid"];
  const std::string digits = CaptchaDigits(id);
  ASSERT_EQ(digits.size(), 4u);
  const std::string wrong = digits == "0000" ? "1111" : "0000";
  EXPECT_EQ(PostAs(t, "/api/file/checkcdkey", {{"captchaid", id}, {"cdkey", code}, {"verifycode", wrong}})["msg"],
            "验证码错误");
  EXPECT_EQ(PostAs(t, "/api/file/checkcdkey", {{"captchaid", id}, {"cdkey", code}, {"verifycode", digits}})["msg"],
            "验证码错误");
  EXPECT_EQ(Sql("select status from dravo_cdkey"), "1");
  const json hostile[] = {{{"captchaid", id}, {"cdkey", 12345}, {"verifycode", "1"}},
                          {{"captchaid", id}, {"cdkey", json::array()}, {"verifycode", "1"}}};
  for (const auto& body : hostile) {
    EXPECT_EQ(PostAs(t, "/api/file/checkcdkey", body)["msg"], "绑定参数错误");
    EXPECT_EQ(last_.status, 400);
  }
  EXPECT_EQ(PostAs(t, "/api/file/checkcdkey", {{"captchaid", id}, {"cdkey", ""}, {"verifycode", "1"}})["msg"],
            "绑定参数错误");
  EXPECT_EQ(Sql("select count(*) from dravo_order"), "0");

  const std::string fresh = PostAs(t, "/api/getcaptcha", json::object())["captchaid"];
  EXPECT_EQ(PostAs(t, "/api/file/checkcdkey",
                   {{"captchaid", fresh}, {"cdkey", code}, {"verifycode", CaptchaDigits(fresh)}})["msg"],
            "容量包:「码包」兑换成功");
  EXPECT_EQ(Sql("select paytype,status from dravo_order"), "cdkey\t2");
}

// 50 users, each with a captcha answered right, redeem one code over HTTP at once: one wins, with
// one paid order and one grant.
TEST_P(CdkeyTest, RedeemOverHttpOnce) {
  const long long pack = AddPack("码包", "1");
  ASSERT_EQ(Post("/api/zarn/savecdkey", {{"leixing", "cpid"}, {"id", std::to_string(pack)}, {"num", "1"}})["msg"],
            "生成完成");
  const std::string code = Codes()[0];
  struct Redeemer {
    long long uid;
    std::string token, captcha, digits, answer;
  };
  std::vector<Redeemer> users(50);
  for (int i = 0; i < 50; ++i) {
    users[i].uid = AddUser("h" + std::to_string(i));
    users[i].token = Token(users[i].uid);
    users[i].captcha = PostAs(users[i].token, "/api/getcaptcha", json::object())["captchaid"];
    users[i].digits = CaptchaDigits(users[i].captcha);
  }
  std::latch start(50);
  std::vector<std::thread> threads;
  for (auto& u : users)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      u.answer = server_
                     ->Post("/api/file/checkcdkey",
                            {{"captchaid", u.captcha}, {"cdkey", code}, {"verifycode", u.digits}},
                            {{"Authorization", "Bearer " + u.token}})
                     .Json()
                     .value("msg", "");
    });
  for (auto& th : threads) th.join();
  long long winner = 0;
  int won = 0;
  for (const auto& u : users) {
    if (u.answer == "容量包:「码包」兑换成功") {
      ++won;
      winner = u.uid;
    } else {
      EXPECT_EQ(u.answer, "兑换码错误");
    }
  }
  ASSERT_EQ(won, 1);
  EXPECT_EQ(Sql("select count(*),max(uid) from dravo_order"), "1\t" + std::to_string(winner));
  EXPECT_EQ(Sql("select count(*),max(uid) from dravo_expired"), "1\t" + std::to_string(winner));
  EXPECT_EQ(Sql("select useby,status from dravo_cdkey"), std::to_string(winner) + "\t2");
}

INSTANTIATE_TEST_SUITE_P(Engines, CdkeyTest, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dravo::test
