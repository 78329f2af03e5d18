// Paid shares and seller income over HTTP on SQLite and MariaDB against the payment stand-in:
// purchases by anonymous and signed-in visitors through each gateway, one sale per buyer and
// share, downloads opened by the notification only, passcode links, a price changed while a sale
// is pending; the seller's lists, withdrawal requests, settlements and the instruction text.
#include <atomic>
#include <latch>
#include <set>
#include <thread>

#include "paid_fixture.h"
#include "qr_read.h"

namespace dravo::test {
namespace {

using namespace paidtest;

// The path and query of an absolute link ("http://host:port/x?y" -> "/x?y").
std::string Target(const std::string& link) {
  auto scheme = link.find("://");
  if (scheme == std::string::npos) return link;
  auto slash = link.find('/', scheme + 3);
  return slash == std::string::npos ? "/" : link.substr(slash);
}

class SalesTest : public NotifyTest {
 protected:
  SalesTest() { extra_yaml_ = "share_scale: 80\n"; }

  void SetUp() override {
    NotifyTest::SetUp();
    if (IsSkipped()) return;
    // The administrator (user 1) sells a file of drive 1.
    const auto file = server_->home() / "files" / "1" / "paid.bin";
    std::filesystem::create_directories(file.parent_path());
    for (int i = 0; i < 4096; ++i) content_ += static_cast<char>((i * 7 + 3) % 251);
    std::ofstream(file, std::ios::binary) << content_;
    Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,file_extension,addtime,updatetime,status,"
        "category,content_hash,size,type,path,deep) values (1,1,'pf','root','paid.bin','bin',1,1,1,'others','h',4096,"
        "'file','/paid.bin',1)");
  }

  // A share of the paid file; its row id.
  std::string Share(const std::string& share_id, const std::string& amount, int linkshare = 2,
                    const std::string& passcode = "") {
    Sql("insert into dravo_share (uid,drive_id,file_id,share_id,passcode,linkshare,paydownload,amount,canpreview,"
        "sharetime,endtime) values (1,1,'pf','" + share_id + "','" + passcode + "'," + std::to_string(linkshare) +
        ",1," + amount + ",1,1,0)");
    return Sql("select id from dravo_share where share_id='" + share_id + "'");
  }

  json Buy(const json& body, const std::string& token = "") {
    std::map<std::string, std::string> h;
    if (!token.empty()) h["Authorization"] = "Bearer " + token;
    last_ = server_->Post("/api/shareprepay", body, h);
    return last_.Json();
  }
  json Poll(const std::string& sn, const std::string& browser, const std::string& token = "") {
    std::map<std::string, std::string> h;
    if (!token.empty()) h["Authorization"] = "Bearer " + token;
    return server_->Post("/api/checksharepaystatus", {{"sn", sn}, {"browsertoken", browser}}, h).Json();
  }
  // The download of the paid file by a browser (and a sign-in): the bytes, or the refusal's body.
  std::string Download(const std::string& share_id, const std::string& browser, const std::string& token = "") {
    std::map<std::string, std::string> h;
    if (!token.empty()) h["Authorization"] = "Bearer " + token;
    auto r = server_->Get("/sdown/" + share_id + "/pf/paid.bin?passcode=&authtoken=" + browser, h);
    if (r.status != 302) return r.body;
    return server_->Get(Target(r.Header("Location")), h).body;
  }
  HttpReply WechatSale(const std::string& sn, long long cents) {
    const json t = {{"out_trade_no", sn}, {"transaction_id", "W" + sn}, {"trade_state", "SUCCESS"},
                    {"amount", {{"total", cents}}}};
    auto n = standin_->WechatNotification(t.dump(), std::time(nullptr));
    std::map<std::string, std::string> h(n.headers.begin(), n.headers.end());
    return server_->Request("POST", "/notify/wechatpaysharenotify", n.body, h);
  }
  HttpReply AlipaySale(const std::string& sn, const std::string& amount) {
    return server_->Request("POST", "/notify/alipaysharenotify",
                            FormEncode(standin_->AlipayNotification({{"out_trade_no", sn}, {"trade_no", "A" + sn},
                                                                     {"total_amount", amount},
                                                                     {"trade_status", "TRADE_SUCCESS"}})),
                            {{"Content-Type", "application/x-www-form-urlencoded"}});
  }
  HttpReply EpaySale(const std::string& sn, const std::string& money) {
    return server_->Get("/notify/yipaysharenotify?" +
                        FormEncode(standin_->EpayNotification({{"pid", "1001"}, {"trade_no", "E" + sn},
                                                               {"out_trade_no", sn}, {"type", "alipay"},
                                                               {"name", "n"}, {"money", money},
                                                               {"trade_status", "TRADE_SUCCESS"}})));
  }
  double Balance(long long uid) { return std::stod(Sql("select amount from dravo_users where id=" + std::to_string(uid))); }

  std::string content_;
};

const json kUnpaid = {{"status", 2}, {"msg", "您没有购买该资源"}};

// An anonymous visitor chooses Alipay, then WeChat Pay: one sale under one number, charged at
// the share's price with the seller's credit; the file opens only after WeChat Pay's notification
// and the Alipay one is refused. A signed-in buyer pays by the epay gateway and downloads by the
// sign-in; the owner cannot buy the own share; a bought share is not sold again.
TEST_P(SalesTest, AnonymousAndSignedInPurchases) {
  const std::string sid = Share("paidsh0001", "9.9");
  const std::string base = server_->base();
  json r = Buy({{"shareid", "paidsh0001"}, {"browsertoken", "bt-anon"}, {"paytype", "alipay"}, {"fileid", "x"}});
  ASSERT_EQ(r["status"], 1) << r.dump() << server_->Output();
  EXPECT_FALSE(r.contains("msg"));
  const std::string url = r["data"];
  ASSERT_EQ(url.rfind(standin_->alipay_gateway() + "?", 0), 0u);
  EXPECT_EQ(HttpRequest(standin_->port(), "GET", url.substr(standin_->base().size())).status, 200);
  auto seen = standin_->seen().back();
  EXPECT_TRUE(seen.signature_ok);
  EXPECT_EQ(seen.amount, "9.9");
  EXPECT_EQ(seen.notify_url, base + "/notify/alipaysharenotify");
  EXPECT_EQ(seen.return_url, base + "/s/paidsh0001");
  const std::string sn = Sql("select sn from dravo_sharepay");
  EXPECT_EQ(seen.out_trade_no, sn);
  EXPECT_EQ(Sql("select uid,suid,sid,status,subject,browserid,paytype from dravo_sharepay"),
            "0\t1\t" + sid + "\t1\t付费文件购买\tbt-anon\talipay");
  EXPECT_NEAR(std::stod(Sql("select daozhang from dravo_sharepay")), 7.92, 1e-9);

  r = Buy({{"shareid", "paidsh0001"}, {"browsertoken", "bt-anon"}, {"paytype", "wechatpay"}});
  ASSERT_EQ(r["status"], 1) << r.dump();
  EXPECT_EQ(r["sn"], sn);
  EXPECT_EQ(ReadQr(r["data"]), "weixin://wxpay/bizpayurl?pr=" + sn);
  seen = standin_->seen().back();
  EXPECT_EQ(seen.amount, "990");
  EXPECT_EQ(seen.params["notify_url"], base + "/notify/wechatpaysharenotify");
  EXPECT_EQ(Sql("select count(*),max(paytype) from dravo_sharepay"), "1\twechatpay");

  EXPECT_EQ(json::parse(Download("paidsh0001", "bt-anon")), kUnpaid);
  EXPECT_EQ(Poll(sn, "bt-anon"), (json{{"status", -1}, {"msg", "未支付"}}));
  EXPECT_EQ(Poll(sn, "bt-other")["msg"], "获取数据失败");
  EXPECT_EQ(AlipaySale(sn, "9.90").body, "fail");
  EXPECT_EQ(WechatSale(sn, 990).status, 200);
  EXPECT_EQ(Poll(sn, "bt-anon"), (json{{"status", 1}, {"msg", "支付成功"}}));
  EXPECT_EQ(Download("paidsh0001", "bt-anon"), content_);
  EXPECT_EQ(json::parse(Download("paidsh0001", "bt-other")), kUnpaid);
  EXPECT_EQ(Sql("select status,traceno from dravo_sharepay"), "2\tW" + sn);
  EXPECT_NEAR(Balance(1), 7.92, 0.0051);
  EXPECT_EQ(Buy({{"shareid", "paidsh0001"}, {"browsertoken", "bt-anon"}, {"paytype", "alipay"}})["msg"],
            "您已购买，无需重复付费");

  // Signed in: a sale of the account, found by the account (and by the browser it came from).
  const long long buyer = AddUser("buyer");
  const std::string t = Token(buyer);
  standin_->epay_answer = PayStandin::EpayAnswer::QrCode;
  r = Buy({{"shareid", "paidsh0001"}, {"browsertoken", "bt-b"}, {"paytype", "yipay_wxpay"}}, t);
  ASSERT_EQ(r["status"], 1) << r.dump();
  EXPECT_EQ(r["type"], "qrcode");
  const std::string bsn = r["sn"];
  seen = standin_->seen().back();
  EXPECT_EQ(seen.params["type"], "wxpay");
  EXPECT_EQ(seen.notify_url, base + "/notify/yipaysharenotify");
  EXPECT_EQ(seen.return_url, base + "/s/paidsh0001");
  EXPECT_EQ(Sql("select uid,browserid from dravo_sharepay where sn='" + bsn + "'"),
            std::to_string(buyer) + "\tbt-b");
  EXPECT_EQ(Poll(bsn, "", t)["msg"], "参数错误");
  EXPECT_EQ(Poll(bsn, "bt-x", t)["msg"], "未支付");
  EXPECT_EQ(json::parse(Download("paidsh0001", "bt-x", t)), kUnpaid);
  EXPECT_EQ(EpaySale(bsn, "9.90").body, "success");
  EXPECT_EQ(Poll(bsn, "bt-x", t)["status"], 1);
  EXPECT_EQ(Download("paidsh0001", "bt-x", t), content_);
  EXPECT_NEAR(Balance(1), 15.84, 0.0051);
  // Bought by the account, it stays bought in any browser; a token of a signed-out device is
  // nobody, so that visitor is known by the browser alone.
  EXPECT_EQ(Buy({{"shareid", "paidsh0001"}, {"browsertoken", "bt-y"}, {"paytype", "alipay"}}, t)["msg"],
            "您已购买，无需重复付费");
  const std::string stale = server_->MakeToken(std::to_string(buyer), "gone-device");
  r = Buy({{"shareid", "paidsh0001"}, {"browsertoken", "bt-new"}, {"paytype", "wechatpay"}}, stale);
  ASSERT_EQ(r["status"], 1) << r.dump();
  EXPECT_EQ(Sql("select uid from dravo_sharepay where browserid='bt-new'"), "0");

  // The owner: signed in, refused; without the sign-in, an anonymous buyer like any other.
  const std::string owner = Token(1);
  EXPECT_EQ(Buy({{"shareid", "paidsh0001"}, {"browsertoken", "bt-o"}, {"paytype", "wechatpay"}}, owner)["msg"],
            "不可购买自己的分享");
  EXPECT_EQ(Buy({{"shareid", "paidsh0001"}, {"browsertoken", "bt-o"}, {"paytype", "wechatpay"}})["status"], 1);
}

// The refusals of a purchase, hostile bodies among them; a passcode link needs this browser's
// pass token for this share; a sale resumed after a price change is charged the new price and
// paid at it; 20 purchases of one buyer at once make one sale.
TEST_P(SalesTest, RefusalsPasscodePriceAndRaces) {
  Share("paidsh0002", "5");
  Sql("insert into dravo_share (uid,drive_id,file_id,share_id,linkshare,paydownload,amount,endtime) values "
      "(1,1,'pf','freeshare1',2,0,5,0),(1,1,'pf','ended00001',2,1,5,1000)");
  struct Case {
    json body;
    int http;
    const char* msg;
  };
  const std::string long_token(41, 'b');
  const Case cases[] = {
      {{{"shareid", "nosuchshar"}, {"browsertoken", "b"}, {"paytype", "wechatpay"}}, 200, "获取分享文件失败"},
      {{{"shareid", "ended00001"}, {"browsertoken", "b"}, {"paytype", "wechatpay"}}, 200, "分享已过期"},
      {{{"shareid", "freeshare1"}, {"browsertoken", "b"}, {"paytype", "wechatpay"}}, 200, "该分享无需付费"},
      {{{"shareid", "paidsh0002"}, {"paytype", "wechatpay"}}, 200, "参数错误"},
      {{{"shareid", "paidsh0002"}, {"browsertoken", long_token}, {"paytype", "wechatpay"}}, 200, "参数错误"},
      {{{"shareid", 2}, {"browsertoken", "b"}, {"paytype", "wechatpay"}}, 400, "绑定数据失败"},
      {{{"shareid", "paidsh0002"}, {"browsertoken", json::array()}, {"paytype", "wechatpay"}}, 400, "绑定数据失败"},
      {{{"shareid", "paidsh0002"}, {"browsertoken", "b"}, {"paytype", 1}}, 400, "绑定数据失败"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Buy(c.body)["msg"], c.msg) << c.body.dump();
    EXPECT_EQ(last_.status, c.http) << c.body.dump();
  }
  EXPECT_EQ(Sql("select count(*) from dravo_sharepay"), "0");
  for (const json& body : {json{{"sn", 5}, {"browsertoken", "b"}}, json{{"sn", "1"}, {"browsertoken", 7}}}) {
    auto reply = server_->Post("/api/checksharepaystatus", body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.Json()["msg"], "参数错误");
  }
  EXPECT_EQ(Poll("", "b")["msg"], "参数错误");

  // A passcode link.
  const std::string locked = Share("passsh0001", "3", 1, "k3y9");
  Share("passsh0002", "3", 1, "z8x7");
  auto pass = [&](const std::string& share_id, const std::string& code, const std::string& browser) {
    return server_->Post("/api/checksharepasscode", {{"shareid", share_id}, {"passcode", code}, {"browsertoken", browser}})
        .Json()
        .value("authtoken", "");
  };
  const std::string mine = pass("passsh0001", "k3y9", "bt-p"), other = pass("passsh0002", "z8x7", "bt-q");
  ASSERT_FALSE(mine.empty());
  for (const json& passcode : {json(""), json("k3y9"), json(other), json(mine + "0")})
    EXPECT_EQ(Buy({{"shareid", "passsh0001"}, {"browsertoken", "bt-p"}, {"passcode", passcode}, {"paytype", "wechatpay"}})
                  ["msg"],
              "没有权限")
        << passcode;
  EXPECT_EQ(Buy({{"shareid", "passsh0001"}, {"browsertoken", "bt-q"}, {"passcode", mine}, {"paytype", "wechatpay"}})["msg"],
            "没有权限");
  json r = Buy({{"shareid", "passsh0001"}, {"browsertoken", "bt-p"}, {"passcode", mine}, {"paytype", "wechatpay"}});
  ASSERT_EQ(r["status"], 1) << r.dump();
  const std::string sn = r["sn"];
  EXPECT_EQ(standin_->seen().back().amount, "300");

  // The owner raises the price while the sale is pending: the next attempt is charged the new
  // price, the sale records it with its credit, and a payment of the old price is refused.
  Sql("update dravo_share set amount=12.5 where id=" + locked);
  r = Buy({{"shareid", "passsh0001"}, {"browsertoken", "bt-p"}, {"passcode", mine}, {"paytype", "wechatpay"}});
  ASSERT_EQ(r["status"], 1) << r.dump();
  EXPECT_EQ(r["sn"], sn);
  EXPECT_EQ(standin_->seen().back().amount, "1250");
  EXPECT_EQ(std::stod(Sql("select amount from dravo_sharepay where sn='" + sn + "'")), 12.5);
  EXPECT_EQ(std::stod(Sql("select daozhang from dravo_sharepay where sn='" + sn + "'")), 10.0);
  EXPECT_EQ(WechatSale(sn, 300).status, 500);
  EXPECT_EQ(WechatSale(sn, 1250).status, 200);
  EXPECT_EQ(Balance(1), 10.0);

  // 20 purchases of one browser at once, and of one account at once: one sale each.
  const std::string t = Token(AddUser("racer"));
  std::latch start(40);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      const json body = {{"shareid", "paidsh0002"}, {"browsertoken", "bt-race"}, {"paytype", "wechatpay"}};
      ok += server_->Post("/api/shareprepay", body).Json()["status"] == 1;
    });
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      const json body = {{"shareid", "paidsh0002"}, {"browsertoken", "bt-" + std::to_string(i)}, {"paytype", "alipay"}};
      ok += server_->Post("/api/shareprepay", body, {{"Authorization", "Bearer " + t}}).Json()["status"] == 1;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 40);
  EXPECT_EQ(Sql("select count(*) from dravo_sharepay where browserid='bt-race'"), "1");
  EXPECT_EQ(Sql("select count(*) from dravo_sharepay where uid>0"), "1");
}

// The seller's sales and withdrawals: a payout account first, then at least 50 of paid credits;
// a request takes every paid sale once, also when two are made at once; a settlement lowers the
// balance once, also when two run at once; the administrators' lists and their filters.
TEST_P(SalesTest, WithdrawalAndSettlement) {
  const long long seller = AddUser("seller"), buyer = AddUser("buyer");
  const std::string s = std::to_string(seller);
  Sql("insert into dravo_share (uid,drive_id,file_id,share_id,linkshare,paydownload,amount) values (" + s +
      ",1,'pf','sellersh01',2,1,30)");
  const std::string sid = Sql("select id from dravo_share where share_id='sellersh01'");
  int n = 0;
  auto sale = [&](long long uid, const std::string& daozhang, int status) {
    const std::string sn = "SALE" + std::to_string(++n);
    Sql("insert into dravo_sharepay (uid,suid,sn,sid,daozhang,amount,addtime,status,subject,browserid,paytype) values (" +
        std::to_string(uid) + "," + s + ",'" + sn + "'," + sid + "," + daozhang + ",30,0," + std::to_string(status) +
        ",'付费文件购买','bt','wechatpay')");
    return sn;
  };
  sale(0, "25", 2);
  const std::string second = sale(buyer, "24.99", 2);
  sale(0, "100", 1);
  Sql("update dravo_users set amount=49.99 where id=" + s);
  const std::string t = Token(seller);
  auto ask = [&] { return PostAs(t, "/api/custom/shenqingtixian", json::object()); };

  EXPECT_EQ(ask(), (json{{"status", -2}, {"msg", "请完善提现账户"}}));
  Sql("update dravo_users set bankname='招商银行',account='6225' where id=" + s);
  EXPECT_EQ(ask()["msg"], "可提现金额不足最低限额");
  json list = PostAs(t, "/api/custom/getsharepaylist", {{"page", 1}, {"limit", 10}});
  EXPECT_EQ(list["total"], 3);
  EXPECT_NEAR(list["amount"].get<double>(), 49.99, 1e-9);
  EXPECT_EQ(list["data"][0]["status"], 1) << "pending sales are listed";
  EXPECT_EQ(list["data"][0]["username"], "访客");
  EXPECT_EQ(list["data"][1]["username"], "buyer");

  Sql("update dravo_sharepay set daozhang=25 where sn='" + second + "'");
  Sql("update dravo_users set amount=50 where id=" + s);
  EXPECT_EQ(ask(), (json{{"status", 1}, {"msg", "申请成功,等待结算"}}));
  Sql("update dravo_users set bankname='工商银行',account='9558' where id=" + s);
  EXPECT_EQ(ask()["msg"], "可提现金额不足最低限额");
  list = PostAs(t, "/api/custom/getsharepaylist", json::object());
  EXPECT_EQ(list["amount"], 0);
  const std::string first_request = Sql("select id from dravo_sharepay_jiesuan");
  EXPECT_EQ(Sql("select count(*) from dravo_sharepay where status=3 and jsid=" + first_request), "2");
  EXPECT_EQ(Sql("select status,bankname,account from dravo_sharepay_jiesuan"), "3\t招商银行\t6225");
  EXPECT_EQ(std::stod(Sql("select amount from dravo_sharepay_jiesuan")), 50.0);
  EXPECT_EQ(Balance(seller), 50.0) << "a request leaves the balance alone";

  // Two requests at once over three new paid sales: one request covers all three.
  for (int i = 0; i < 3; ++i) sale(0, "20", 2);
  Sql("update dravo_users set amount=amount+60 where id=" + s);
  std::latch start(10);
  std::vector<json> answers(10);
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      answers[i] = server_->Post("/api/custom/shenqingtixian", json::object(), {{"Authorization", "Bearer " + t}}).Json();
    });
  for (auto& th : threads) th.join();
  int made = 0;
  for (const auto& a : answers) {
    if (a["status"] == 1) {
      ++made;
    } else {
      EXPECT_EQ(a["msg"], "可提现金额不足最低限额") << a.dump();
    }
  }
  EXPECT_EQ(made, 1);
  EXPECT_EQ(Sql("select count(*) from dravo_sharepay_jiesuan"), "2");
  const std::string second_request = Sql("select max(id) from dravo_sharepay_jiesuan");
  EXPECT_EQ(std::stod(Sql("select amount from dravo_sharepay_jiesuan where id=" + second_request)), 60.0);
  EXPECT_EQ(Sql("select count(*) from dravo_sharepay where jsid=" + second_request), "3");
  EXPECT_EQ(Sql("select bankname from dravo_sharepay_jiesuan where id=" + second_request), "工商银行");
  json mine = PostAs(t, "/api/custom/getjiesuanlist", {{"page", 1}, {"limit", 1}});
  EXPECT_EQ(mine["total"], 2);
  ASSERT_EQ(mine["data"].size(), 1u);
  EXPECT_EQ(mine["data"][0]["id"], std::stoll(second_request));
  EXPECT_FALSE(mine["data"][0].contains("username"));

  // The administrators' lists.
  json all = Post("/api/zarn/getsharepay", {{"status", "3"}, {"uid", s}});
  EXPECT_EQ(all["total"], 5);
  EXPECT_EQ(all["data"][0]["username"], "游客");
  EXPECT_EQ(all["data"][0]["susername"], "seller");
  EXPECT_EQ(Post("/api/zarn/getsharepay", {{"keywords", " " + second + " "}})["data"][0]["sn"], second);
  EXPECT_EQ(Post("/api/zarn/getsharepay", {{"status", "1"}})["total"], 1);
  EXPECT_EQ(Post("/api/zarn/getsharepay", {{"status", 3}})["msg"], "数据获取失败");
  EXPECT_EQ(Post("/api/zarn/getsharepay", {{"limit", 2}, {"page", 3}})["data"].size(), 2u);
  json requests = Post("/api/zarn/getsharepayjiesuan", {{"keywords", "工商"}});
  ASSERT_EQ(requests["total"], 1);
  EXPECT_EQ(requests["data"][0]["username"], "seller");
  EXPECT_EQ(requests["data"][0]["mname"], "-");
  EXPECT_EQ(Post("/api/zarn/getsharepayjiesuan", {{"keywords", "6225"}})["total"], 1);
  EXPECT_EQ(Post("/api/zarn/getsharepayjiesuan", {{"uid", s}, {"status", "3"}})["total"], 2);
  EXPECT_EQ(Post("/api/zarn/getsharepayjiesuan", {{"uid", 5}})["msg"], "数据获取失败");

  // Settlement: once, however many at once.
  EXPECT_EQ(Post("/api/zarn/setjiesuan", {{"id", std::stoll(first_request)}, {"remark", "已转账"}}),
            (json{{"status", 1}, {"msg", "结算成功"}}));
  EXPECT_EQ(Post("/api/zarn/setjiesuan", {{"id", std::stoll(first_request)}})["msg"], "状态错误");
  EXPECT_EQ(Balance(seller), 60.0);
  EXPECT_EQ(Sql("select count(*) from dravo_sharepay where status=4 and jsid=" + first_request), "2");
  EXPECT_EQ(Sql("select status,mid,remark from dravo_sharepay_jiesuan where id=" + first_request), "4\t1\t已转账");
  std::latch settle(10);
  std::atomic<int> settled{0};
  threads.clear();
  for (int i = 0; i < 10; ++i)
    threads.emplace_back([&] {
      settle.arrive_and_wait();
      const json a = server_->Post("/api/zarn/setjiesuan", {{"id", std::stoll(second_request)}},
                                   {{"Authorization", "Bearer " + admin_}}).Json();
      if (a["status"] == 1) {
        ++settled;
      } else {
        EXPECT_EQ(a["msg"], "状态错误");
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(settled.load(), 1);
  EXPECT_EQ(Balance(seller), 0.0);
  EXPECT_EQ(Post("/api/zarn/getsharepayjiesuan", {{"status", "4"}})["data"][0]["mname"], "admin");
  EXPECT_EQ(Post("/api/zarn/setjiesuan", {{"id", 999}})["msg"], "信息错误");

  // Hostile bodies: texts for numbers.
  for (const auto& [path, body] : std::vector<std::pair<std::string, json>>{
           {"/api/custom/getsharepaylist", {{"page", "1"}}},
           {"/api/custom/getjiesuanlist", {{"limit", "x"}}},
           {"/api/zarn/setjiesuan", {{"id", first_request}}},
           {"/api/zarn/setjiesuan", {{"id", 1}, {"remark", 5}}}}) {
    EXPECT_EQ(PostAs(path.find("zarn") == std::string::npos ? t : admin_, path, body)["msg"], "参数错误") << path;
    EXPECT_EQ(last_.status, 400) << path;
  }
}

// The instruction text: nothing before the first save; saved as sent, line breaks included, and
// replaced by the next save in its one row.
TEST_P(SalesTest, Instruction) {
  auto read = [&] { return server_->Post("/api/custom/getpayshareinstruction", json::object()).Json(); };
  EXPECT_EQ(read(), (json{{"status", -1}, {"msg", "获取失败"}}));
  EXPECT_EQ(Post("/api/zarn/setpayshareinstruction", {{"payshareinstruction", 5}})["msg"], "绑定数据失败");
  EXPECT_EQ(last_.status, 400);
  EXPECT_EQ(Post("/api/zarn/setpayshareinstruction", {{"payshareinstruction", ""}})["msg"], "数据不能为空");
  EXPECT_EQ(Post("/api/zarn/setpayshareinstruction", {{"payshareinstruction", "一\n二"}})["msg"], "保存成功");
  EXPECT_EQ(read(), (json{{"status", 1}, {"msg", "获取成功"}, {"data", "一\n二"}}));
  EXPECT_EQ(Post("/api/zarn/setpayshareinstruction", {{"payshareinstruction", "三"}})["msg"], "保存成功");
  EXPECT_EQ(read()["data"], "三");
  EXPECT_EQ(Sql("select count(*) from dravo_fields where field='payshareinstruction'"), "1");
  // Only super administrators reach the save.
  const std::string g = Sql("select max(id) from dravo_auth_group");
  const std::string t = Token(AddUser("helper", {g}));
  EXPECT_NE(PostAs(t, "/api/zarn/setpayshareinstruction", {{"payshareinstruction", "x"}})["status"], 1);
  EXPECT_EQ(read()["data"], "三");
}

INSTANTIATE_TEST_SUITE_P(Engines, SalesTest, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dravo::test
