#pragma once

// The fixture of the paid services tests: the real server (the test build, which also hands out
// captcha digits, when a test asks for it) on SQLite or MariaDB, configured for the three gateways
// of the payment stand-in, with helpers for users, offers, SQL and the gateways' notifications.
#include <gtest/gtest.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/database.h"
#include "support/mariadb_peer.h"
#include "support/pay_standin.h"
#include "support/server_fixture.h"
#include "utils/subprocess.h"

namespace dravo::test::paidtest {

using nlohmann::json;

inline const RsaKeyPair& AppKey() {
  static const RsaKeyPair k = MakeRsaKey();
  return k;
}
// A pair apart from AppKey. The server reads this private half from a file, because the wechatpay
// section takes a path.
inline const RsaKeyPair& MerchantKey() {
  static const RsaKeyPair k = MakeRsaKey();
  return k;
}
inline const std::string kApiV3Key = "0123456789abcdef0123456789ABCDEF";

// Puts four spaces before each line so that a PEM text can sit in a YAML block. "a\nb" becomes "
// a\n    b\n"; a final newline in the input adds no extra blank line, and empty text stays empty.
inline std::string Indented(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out += "    " + text.substr(at, end - at) + "\n";
    at = end + 1;
  }
  return out;
}

// The parameter names the engine: "mysql" selects MariaDB, and another value falls to SQLite.
class PaidHttpTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    mysql_ = GetParam() == "mysql";
    if (mysql_) {
      peer_ = &MariadbPeer::Shared();
      // Leaves SetUp at once and the test body is not run, so server_ and standin_ stay null in a
      // skipped test.
      if (!peer_->ok()) GTEST_SKIP() << peer_->reason();
    }
    standin_ = std::make_unique<PayStandin>(PayStandin::Keys{AppKey().public_pem, MerchantKey().public_pem,
                                                             "1900000109", "MERCHANTSERIAL01", kApiV3Key, "epay-key",
                                                             1001});
    keyfile_ = dir_.path() / "apiclient_key.pem";
    // The temporary stream closes at the end of this statement, so the key is on disk before the
    // server starts.
    std::ofstream(keyfile_) << MerchantKey().private_pem;
    DravoServer::Options opts;
    // On MariaDB the install is done by request further down, because the database it names is
    // created only there.
    opts.install = !mysql_;
    if (test_build_) opts.binary = DRAVO_BINARY_DIR "/dravo_testbuild";
    // The private key is a YAML literal block, which needs Indented to stay deeper than its
    // two-space key. extra_yaml_ comes last and so must begin with a top-level section.
    opts.config_yaml = "alipay:\n  canalipay: true\n  alipay: true\n  dangmianfu: true\n  appid: \"2021000000000001\"\n"
                       "  publickey: \"" + standin_->alipay_key().public_b64 + "\"\n  privatekey: |\n" +
                       Indented(AppKey().private_pem) +
                       "wechatpay:\n  canwechatpay: true\n  appid: wxapp\n  mchid: \"1900000109\"\n"
                       "  serialnumber: MERCHANTSERIAL01\n  privatekeypath: " + keyfile_.string() + "\n  key: " +
                       kApiV3Key + "\n"
                       "yipay:\n  enable: true\n  url: \"" + standin_->base() + "/\"\n  mchid: \"1001\"\n"
                       "  key: epay-key\n  alipay: true\n  wxpay: true\n  qqpay: true\n"
                       "paygateways:\n  alipay: \"" + standin_->alipay_gateway() + "\"\n  wechatpay: \"" +
                       standin_->base() + "\"\n" + extra_yaml_;
    server_ = std::make_unique<DravoServer>(opts);
    if (mysql_) {
      db_ = peer_->CreateDatabase();
      auto r = server_->Post("/api/confirminstall",
                             {{"domaintitle", "T"}, {"sqltype", "mysql"}, {"cachetype", "memery"},
                              {"mysqlhost", peer_->host()}, {"mysqlport", std::to_string(peer_->port())},
                              {"mysqlname", db_}, {"mysqluser", peer_->user()}, {"mysqlpassword", peer_->password()},
                              {"adminname", "admin"}, {"adminpassword", "secret"}});
      // A fatal failure in SetUp keeps the test body from running on a server that is not
      // installed.
      ASSERT_EQ(r.Json()["status"], 1) << r.body << server_->Output();
    }
    admin_ = Token(1);
    // A second storage policy. AddUser gives drives on policy 1 only, so a grant on policy 2 finds
    // a user with no drive there.
    Sql("insert into dravo_ploy (id,title,name,status,addtime,path,accesskeyid,options,thumb) values "
        "(2,'扩展策略','local',1,0,'./more','','{}',0)");
  }

  // Answers the rows as text: columns split by tabs, rows by newlines, final line ends removed. No
  // rows give "", on which the callers' std::stoll would throw.
  std::string Sql(const std::string& sql) {
    std::string out;
    if (mysql_) {
      out = peer_->Sql(sql, db_);
    } else {
      // The statement is passed as one argument, so quotes in it need no shell escaping. A failing
      // statement marks the test failed but does not stop it.
      auto r = utils::RunProgram({"sqlite3", "-separator", "\t", (server_->home() / "data/dravo.db").string(), sql},
                                 std::chrono::seconds(20));
      EXPECT_EQ(r.exit_code, 0) << r.err;
      out = r.out;
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  // A handle of the test's own on the same database the server uses, for calling the program's
  // functions in process.
  std::unique_ptr<database::DB> OpenDb() {
    database::Settings s;
    if (mysql_) {
      s.sqltype = "mysql";
      s.host = peer_->host();
      s.port = std::to_string(peer_->port());
      s.user = peer_->user();
      s.password = peer_->password();
      s.name = db_;
    } else {
      s.sqltype = "sqlite";
      s.sqlite_path = server_->home() / "data/dravo.db";
    }
    return database::DB::Open(s);
  }

  // The counter makes each device id new, so one user can hold several tokens. It is a plain
  // static: call this from one thread.
  std::string Token(long long uid) {
    static int n = 0;
    const std::string device = "dev-" + std::to_string(uid) + "-" + std::to_string(++n);
    Sql("insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) values (" + std::to_string(uid) +
        ",'" + device + "',0,'t','web','linux',0)");
    return server_->MakeToken(std::to_string(uid), device);
  }

  // Overwrites last_ on each call. Tests that send from several threads call server_->Post
  // directly instead.
  json PostAs(const std::string& token, const std::string& path, const json& body) {
    last_ = server_->Post(path, body, {{"Authorization", "Bearer " + token}});
    return last_.Json();
  }
  json Post(const std::string& path, const json& body) { return PostAs(admin_, path, body); }
  // Sends the body untouched, which lets a test post text that is not valid JSON.
  json PostRaw(const std::string& token, const std::string& path, const std::string& body) {
    last_ = server_->Request("POST", path, body,
                             {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
    return last_.Json();
  }

  // A user with a drive on policy 1 (and the groups given); answers its id.
  long long AddUser(const std::string& name, std::vector<std::string> groups = {}) {
    // With no groups given, the user joins the group with the lowest id.
    if (groups.empty()) groups.push_back(Sql("select min(id) from dravo_auth_group"));
    auto r = Post("/api/set/adduser", {{"username", name}, {"email", name + "@example.org"}, {"password", name + "-pw"},
                                       {"groupids", groups}, {"status", 1}, {"capacity", 10}, {"unit", "GB"},
                                       {"ployid", 1}});
    EXPECT_EQ(r["msg"], "添加用户成功") << r.dump();
    // The name is pasted into the SQL and finds the row, so it must be unique and hold no quote.
    return std::stoll(Sql("select id from dravo_users where username='" + name + "'"));
  }

  // Defaults make a 1 GB pack on sale for 30 days (2592000 seconds). The id comes from max(id), so
  // no other pack may be added at the same time.
  long long AddPack(const std::string& title, const std::string& price, const std::string& ployid = "1",
                    const std::string& status = "1") {
    auto r = Post("/api/zarn/saverongliang", {{"title", title}, {"expire", "2592000"}, {"size", "1"}, {"unit", "GB"},
                                             {"price", price}, {"ployid", ployid}, {"status", status}});
    EXPECT_EQ(r["msg"], "添加成功") << r.dump();
    return std::stoll(Sql("select max(id) from dravo_capacitypack"));
  }

  // Works as AddPack does for memberships. The two-line content lets a test see how line breaks
  // reach the buyer.
  long long AddOffer(const std::string& title, const std::string& groupid, const std::string& tuijian = "0") {
    auto r = Post("/api/zarn/savevip", {{"title", title}, {"expire", "2592000"}, {"size", "2"}, {"unit", "GB"},
                                       {"price", "30"}, {"ployid", "1"}, {"groupid", groupid}, {"status", "1"},
                                       {"content", "line one\nline two"}, {"tuijian", tuijian}});
    EXPECT_EQ(r["msg"], "添加成功") << r.dump();
    return std::stoll(Sql("select max(id) from dravo_vipgroup"));
  }

  // The digits of a captcha made by the test build of the program.
  std::string CaptchaDigits(const std::string& id) const {
    // If the file is missing the read fails and the answer is "".
    std::ifstream in(server_->home() / "captchas" / id);
    std::string digits;
    in >> digits;
    return digits;
  }

  // Set before SetUp: start the test build of the program; more lines of its configuration.
  bool test_build_ = false;
  // SetUp reads this once, so a derived class has to fill it in its constructor.
  std::string extra_yaml_;
  bool mysql_ = false;
  // Shared between tests and not owned here; null on SQLite.
  MariadbPeer* peer_ = nullptr;
  std::string db_;
  TempDir dir_;
  std::filesystem::path keyfile_;
  std::unique_ptr<PayStandin> standin_;
  std::unique_ptr<DravoServer> server_;
  std::string admin_;
  HttpReply last_;
};

// Notifications of each gateway for pending orders: the refusals (forged, another amount,
// another method, finished or other states) change nothing; a good one marks the order paid and
// grants once, however often and however many copies at once it comes; a pack off sale since
// checkout is still granted.
class NotifyTest : public PaidHttpTest {
 protected:
  // A pending order of `uid` for the pack or membership `offer`.
  std::string Order(long long uid, const std::string& paytype, const std::string& amount, long long cpid,
                    long long vipid = 0) {
    // User 7's first order in a test is "SN7x1"; the counter keeps later ones apart.
    const std::string sn = "SN" + std::to_string(uid) + "x" + std::to_string(++orders_);
    // Writes the row directly, without a checkout. Status 1 is pending; leixing is 2 when vipid is
    // not 0, otherwise 1. The amount is pasted unquoted and must be a number.
    Sql("insert into dravo_order(uid,sn,leixing,cpid,vipid,amount,addtime,status,subject,paytype) values(" +
        std::to_string(uid) + ",'" + sn + "'," + (vipid ? "2" : "1") + "," + std::to_string(cpid) + "," +
        std::to_string(vipid) + "," + amount + ",0,1,'s','" + paytype + "')");
    return sn;
  }

  HttpReply Alipay(std::map<std::string, std::string> form) {
    return server_->Request("POST", "/notify/alipaynotify", FormEncode(form),
                            {{"Content-Type", "application/x-www-form-urlencoded"}});
  }
  HttpReply AlipayPaid(const std::string& sn, const std::string& amount, const std::string& status = "TRADE_SUCCESS") {
    return Alipay(standin_->AlipayNotification(
        {{"out_trade_no", sn}, {"trade_no", "A" + sn}, {"total_amount", amount}, {"trade_status", status}}));
  }
  // Takes whole cents: an order of 19.90 is 1990.
  HttpReply Wechat(const std::string& sn, long long cents, const std::string& state = "SUCCESS") {
    const json t = {{"out_trade_no", sn}, {"transaction_id", "W" + sn}, {"trade_state", state},
                    {"amount", {{"total", cents}, {"currency", "CNY"}}}};
    auto n = standin_->WechatNotification(t.dump(), std::time(nullptr));
    std::map<std::string, std::string> headers(n.headers.begin(), n.headers.end());
    headers["Content-Type"] = "application/json";
    return server_->Request("POST", "/notify/wechatpaynotify", n.body, headers);
  }
  // This gateway notifies by GET, with its fields in the query string.
  HttpReply Epay(std::map<std::string, std::string> fields) {
    return server_->Get("/notify/yipaynotify?" + FormEncode(standin_->EpayNotification(std::move(fields))));
  }
  HttpReply EpayPaid(const std::string& sn, const std::string& money, const std::string& status = "TRADE_SUCCESS") {
    return Epay({{"pid", "1001"}, {"trade_no", "E" + sn}, {"out_trade_no", sn}, {"type", "alipay"}, {"name", "n"},
                 {"money", money}, {"trade_status", status}});
  }

  static std::string FormEncode(const std::map<std::string, std::string>& m) {
    std::string out;
    for (const auto& [k, v] : m) {
      if (!out.empty()) out += "&";
      out += Escape(k) + "=" + Escape(v);
    }
    return out;
  }
  // Percent-encodes all bytes but the unreserved ones: "+" becomes "%2B", as a bare plus would be
  // read as a space and spoil base64 text. The unsigned char keeps UTF-8 bytes from turning into
  // negative table indexes.
  static std::string Escape(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : s) {
      if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
        out += static_cast<char>(ch);
      } else {
        out += '%';
        out += hex[ch >> 4];
        out += hex[ch & 15];
      }
    }
    return out;
  }

  // The order's status and the user's expiry rows and drive addition on policy 1.
  std::string State(long long uid, const std::string& sn) {
    // Three values split by spaces; "1 0 0" is a pending order with nothing granted.
    const std::string u = std::to_string(uid);
    return Sql("select status from dravo_order where sn='" + sn + "'") + " " +
           Sql("select count(*) from dravo_expired where uid=" + u) + " " +
           Sql("select addition from dravo_drive where uid=" + u + " and ployid=1");
  }

  int orders_ = 0;
};

}  // namespace dravo::test::paidtest
