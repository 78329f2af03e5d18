// Sign-in, registration, devices, passwords, two-step codes and rule checks, spoken over HTTP to
// the real server with a local SMTP sink as its mail server.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "drive/twofa/twofa.h"
#include "smtp_sink.h"
#include "support/raw_client.h"
#include "support/server_fixture.h"
#include "utils/subprocess.h"

namespace dravo::test {
namespace {

using nlohmann::json;

std::string Md5(const std::string& s) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), out, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string r;
  for (unsigned i = 0; i < len; ++i) {
    r += hex[out[i] >> 4];
    r += hex[out[i] & 15];
  }
  return r;
}

std::string Hex(const EVP_MD* md, const std::string& s) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), out, &len, md, nullptr);
  static const char* hex = "0123456789abcdef";
  std::string r;
  for (unsigned i = 0; i < len; ++i) {
    r += hex[out[i] >> 4];
    r += hex[out[i] & 15];
  }
  return r;
}

std::string B64Url(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

long long Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_unique<SmtpSink>();
    DravoServer::Options opts;
    opts.install = true;
    opts.config_yaml = "reguser: \"1\"\nsmtp:\n  host: 127.0.0.1\n  port: \"" + std::to_string(sink_->port()) +
                       "\"\n  user: sender@example.org\n  pass: secret\n  name: Dravonet\n";
    server_ = std::make_unique<DravoServer>(opts);
  }

  // Runs SQL on the server's database; the first column of the first row.
  std::string Sql(const std::string& sql) {
    auto r = utils::RunProgram({"sqlite3", (server_->home() / "data/dravo.db").string(), sql},
                               std::chrono::seconds(20));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  json Post(const std::string& path, const json& body, const std::string& token = "") {
    std::map<std::string, std::string> h;
    if (!token.empty()) h["Authorization"] = "Bearer " + token;
    last_ = server_->Post(path, body, h);
    return last_.Json();
  }

  // Mails a code of `kind` to the address and reads it back from the sink.
  std::string MailCode(const std::string& email, const std::string& kind, const std::string& token = "") {
    size_t before = sink_->count();
    json r = token.empty() ? Post("/api/sendemailyanzhengma", {{"email", email}, {"leixing", kind}})
                           : Post("/api/custom/sendmailcode", {{"leixing", kind}}, token);
    EXPECT_EQ(r["status"], 1) << r.dump();
    EXPECT_EQ(r["msg"], "验证码发送成功，有效期10分钟");
    std::string code = sink_->WaitForCode(email, before);
    EXPECT_EQ(code.size(), 6u);
    return code;
  }

  // Registers an account with an e-mail code and answers the session reply.
  json Register(const std::string& name, const std::string& email, const std::string& password,
                const std::string& device) {
    std::string code = MailCode(email, "reg");
    return Post("/api/register", {{"username", name},
                                  {"email", email},
                                  {"password", Md5(password)},
                                  {"repassword", Md5(password)},
                                  {"code", code},
                                  {"deviceid", device},
                                  {"devicearch", "windows"},
                                  {"devicename", "pc"}});
  }

  json Login(const std::string& name, const std::string& password, const std::string& device,
             const std::string& verify = "") {
    json body = {{"username", name}, {"password", Md5(password)}, {"deviceid", device}, {"devicearch", "iPhone"},
                 {"devicename", "phone"}};
    if (!verify.empty()) body["verify"] = verify;
    return Post("/api/checklogin", body);
  }

  // A token signed with the server's key whose first issue lies `age` seconds back.
  std::string TokenIssued(const std::string& id, const std::string& device, long long age) {
    json claims{{"id", id}, {"fzid", ""}, {"device", device}, {"exp", Now() + 3600}, {"orig_iat", Now() - age}};
    std::string signing = B64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + B64Url(claims.dump());
    unsigned char md[32];
    unsigned int len = 0;
    const std::string& key = server_->passwordkey();
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), md, &len);
    return signing + "." + B64Url(std::string(reinterpret_cast<char*>(md), len));
  }

  std::unique_ptr<SmtpSink> sink_;
  std::unique_ptr<DravoServer> server_;
  HttpReply last_;
};

// Registration needs the mailed code; it makes the user, its membership, its drive and its
// device, and signs the user in at once. Taken names and bad codes are refused.
TEST_F(AccountsTest, RegisterWithEmailCode) {
  json r = Post("/api/register", {{"username", "ann"}, {"email", "ann@example.org"}, {"password", "x"},
                                  {"repassword", "x"}});
  EXPECT_EQ(r["msg"], "信息不能有空");
  r = Post("/api/register", {{"username", "ann"}, {"email", "ann@example.org"}, {"password", "x"},
                             {"repassword", "x"}, {"code", "123456"}});
  EXPECT_EQ(r["msg"], "验证码错误");
  r = Post("/api/register", {{"username", 5}});
  EXPECT_EQ(last_.status, 400);
  EXPECT_EQ(r["msg"], "参数错误");

  r = Register("ann", "ann@example.org", "pass1", "dev-ann");
  ASSERT_EQ(r["status"], 1) << r.dump();
  EXPECT_EQ(r["msg"], "获取成功");
  EXPECT_EQ(r["data"]["username"], "ann");
  EXPECT_EQ(r["data"]["groupname"], "默认分组");
  EXPECT_FALSE(r.contains("canalbum"));
  ASSERT_EQ(r["drivelist"].size(), 1u);
  EXPECT_EQ(r["drivelist"][0]["name"], "默认空间");
  std::string uid = std::to_string(r["data"]["id"].get<long long>());
  EXPECT_EQ(Sql("select leixing||','||arch||','||name from dravo_device where uid=" + uid), "desktop,windows,pc");
  EXPECT_EQ(Sql("select groupid||','||status from dravo_auth_user where uid=" + uid), "1,1");

  // The new token works on a protected route.
  json d = Post("/api/device/getdevicelist", json::object(), r["token"]);
  EXPECT_EQ(d["status"], 1);

  // The address is now taken for codes and for registration.
  r = Post("/api/sendemailyanzhengma", {{"email", "ann@example.org"}, {"leixing", "reg"}});
  EXPECT_EQ(r["msg"], "用户已经存在,请登录");
  std::string code = MailCode("other@example.org", "reg");
  r = Post("/api/register", {{"username", "ann"}, {"email", "other@example.org"}, {"password", "x"},
                             {"repassword", "x"}, {"code", code}});
  EXPECT_EQ(r["msg"], "用户名或者邮箱已存在，请确认");
}

// Sign-in matches a name against user names, e-mails and mobile numbers alike, so a new name may
// equal none of another account's three, and a new e-mail none either.
TEST_F(AccountsTest, RegistrationNamesDoNotShadowOtherAccounts) {
  ASSERT_EQ(Register("amy", "amy@example.org", "pw", "dev-a")["status"], 1);
  Sql("update dravo_users set mobile='13800138000' where username='amy'");
  ASSERT_EQ(Register("zed@example.org", "zed@example.net", "pw", "dev-z")["status"], 1);
  struct Case {
    const char* name;
    const char* email;
  } cases[] = {{"amy@example.org", "a1@example.org"},   // a name equal to an e-mail
               {"13800138000", "a2@example.org"},       // a name equal to a mobile number
               {"new", "zed@example.org"}};             // an e-mail equal to a user name
  for (const auto& c : cases) {
    json r = Register(c.name, c.email, "pw", "dev-x");
    EXPECT_EQ(r["msg"], "用户名或者邮箱已存在，请确认") << c.name;
  }
  EXPECT_EQ(Login("amy@example.org", "pw", "dev-a")["status"], 1);
  EXPECT_EQ(Sql("select count(*) from dravo_users"), "3");
}

// Guessing is slowed down: after 5 wrong passwords from an address the account refuses even the
// right one for a while from that address, while its owner elsewhere still signs in; an address
// that failed 20 times is refused for every account; wrong two-step codes count like wrong
// passwords.
TEST_F(AccountsTest, SignInThrottling) {
  ASSERT_EQ(Register("jon", "jon@example.org", "pw", "dev-j")["status"], 1);
  ASSERT_EQ(Register("kay", "kay@example.org", "pw", "dev-k")["status"], 1);
  const std::string throttled = "尝试次数过多，请稍后再试";
  auto login_from = [&](const std::string& source, const std::string& name, const std::string& password,
                        const std::string& verify = "") {
    json body = {{"username", name}, {"password", Md5(password)}, {"deviceid", "dev-t"}};
    if (!verify.empty()) body["verify"] = verify;
    return RawHttp(server_->port(), source, "POST", "/api/checklogin", body.dump()).Json();
  };

  for (int i = 0; i < 5; ++i) EXPECT_EQ(Login("jon", "wrong", "dev-j")["msg"], "密码错误") << i;
  EXPECT_EQ(Login("jon", "pw", "dev-j")["msg"], throttled);
  EXPECT_EQ(login_from("127.0.0.2", "jon", "pw")["status"], 1) << "a stranger's guesses lock only the stranger out";
  EXPECT_EQ(Login("kay", "pw", "dev-k")["status"], 1);

  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(login_from("127.0.0.3", "nobody" + std::to_string(i), "pw")["msg"], "用户名不存在或禁用") << i;
  EXPECT_EQ(login_from("127.0.0.3", "kay", "pw")["msg"], throttled);
  EXPECT_EQ(login_from("127.0.0.4", "kay", "pw")["status"], 1);

  const std::string secret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
  Sql("update dravo_users set twofa=1, twofatoken='" + secret + "' where username='kay'");
  drive::twofa::Twofa t{secret, 30, 6};
  std::string now_code, err;
  ASSERT_TRUE(t.TotpAt(Now(), now_code, err)) << err;
  const std::string wrong = now_code == "000000" ? "111111" : "000000";
  EXPECT_EQ(login_from("127.0.0.5", "kay", "pw")["status"], 2);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login_from("127.0.0.5", "kay", "pw", wrong)["msg"], "验证码错误") << i;
  ASSERT_TRUE(t.TotpAt(Now(), now_code, err)) << err;
  EXPECT_EQ(login_from("127.0.0.5", "kay", "pw", now_code)["msg"], throttled);
}

// Guesses sent together are judged no more often than one by one: of 200 wrong passwords for one
// account from one address at once, and of 200 wrong two-step codes, at most 5 are judged; the
// rest are refused unjudged, and the owner still signs in from another address.
TEST_F(AccountsTest, GuessesSentTogetherAreJudgedAtMostFiveTimes) {
  ASSERT_EQ(Register("ned", "ned@example.org", "pw", "dev-n")["status"], 1);
  const std::string throttled = "尝试次数过多，请稍后再试";
  const json wrong = {{"username", "ned"}, {"password", Md5("wrong")}, {"deviceid", "dev-t"}};
  auto replies = RawHttpTogether(200, server_->port(), "127.0.0.6", "POST", "/api/checklogin", wrong.dump());
  const int judged = CountMsg(replies, "密码错误");
  std::printf("wrong passwords sent together: %d of 200 judged, %d refused as too many\n", judged,
              CountMsg(replies, throttled));
  EXPECT_GE(judged, 1);
  EXPECT_LE(judged, 5);
  const json right = {{"username", "ned"}, {"password", Md5("pw")}, {"deviceid", "dev-t"}};
  EXPECT_EQ(RawHttp(server_->port(), "127.0.0.6", "POST", "/api/checklogin", right.dump()).Json()["msg"], throttled);
  EXPECT_EQ(RawHttp(server_->port(), "127.0.0.7", "POST", "/api/checklogin", right.dump()).Json()["status"], 1);

  const std::string secret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
  Sql("update dravo_users set twofa=1, twofatoken='" + secret + "' where username='ned'");
  drive::twofa::Twofa t{secret, 30, 6};
  std::string now_code, err;
  ASSERT_TRUE(t.TotpAt(Now(), now_code, err)) << err;
  json code = right;
  code["verify"] = now_code == "000000" ? "111111" : "000000";
  replies = RawHttpTogether(200, server_->port(), "127.0.0.8", "POST", "/api/checklogin", code.dump());
  EXPECT_GE(CountMsg(replies, "验证码错误"), 1);
  EXPECT_LE(CountMsg(replies, "验证码错误"), 5);
}

// An account also has a slower limit across addresses: 50 failures from addresses that each
// stay below their own lock lock the account everywhere for a while.
TEST_F(AccountsTest, SlowAccountLimitAcrossAddresses) {
  ASSERT_EQ(Register("lee", "lee@example.org", "pw", "dev-l")["status"], 1);
  auto login_from = [&](int host, const std::string& password) {
    json body = {{"username", "lee"}, {"password", Md5(password)}, {"deviceid", "dev-t"}};
    return RawHttp(server_->port(), "127.0.1." + std::to_string(host), "POST", "/api/checklogin", body.dump()).Json();
  };
  int failures = 0;
  for (int host = 1; failures < 49; ++host)
    for (int i = 0; i < 4 && failures < 49; ++i, ++failures)
      ASSERT_EQ(login_from(host, "wrong")["msg"], "密码错误") << host;
  EXPECT_EQ(login_from(100, "pw")["status"], 1) << "49 failures leave the account open";
  EXPECT_EQ(login_from(101, "wrong")["msg"], "密码错误");
  EXPECT_EQ(login_from(102, "pw")["msg"], "尝试次数过多，请稍后再试");
}

// Wrong codes count against the pending code: the fifth deletes it, so guessing stops there.
TEST_F(AccountsTest, WrongCodesDeleteThePendingCode) {
  std::string code = MailCode("bob@example.org", "reg");
  std::string wrong = code == "100000" ? "100001" : "100000";
  json body = {{"username", "bob"}, {"email", "bob@example.org"}, {"password", "p"}, {"repassword", "p"},
               {"code", wrong}};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Post("/api/register", body)["msg"], "验证码错误");
  body["code"] = code;
  EXPECT_EQ(Post("/api/register", body)["msg"], "验证码错误");

  // Sending is limited per address.
  for (int i = 0; i < 4; ++i) MailCode("bob@example.org", "reg");
  json r = Post("/api/sendemailyanzhengma", {{"email", "bob@example.org"}, {"leixing", "reg"}});
  EXPECT_EQ(r["status"], -1);
  r = Post("/api/sendemailyanzhengma", {{"email", "not-an-address"}, {"leixing", "reg"}});
  EXPECT_EQ(r["msg"], "请输入正确的Email地址");
  r = Post("/api/sendemailyanzhengma", {{"email", "c@example.org"}, {"leixing", "other"}});
  EXPECT_EQ(r["msg"], "请选择验证码类型");
}

// Password sign-in by name, e-mail or mobile: the session reply and the device row; wrong
// passwords, unknown and disabled accounts are refused.
TEST_F(AccountsTest, LoginWithDevice) {
  ASSERT_EQ(Register("cat", "cat@example.org", "pw", "dev-a")["status"], 1);
  json r = Login("cat@example.org", "pw", "dev-b");
  ASSERT_EQ(r["status"], 1) << r.dump();
  EXPECT_EQ(r["data"]["username"], "cat");
  EXPECT_FALSE(r["data"].contains("password"));
  EXPECT_EQ(r["version"], "2.6.1");
  EXPECT_EQ(r["canaria2"], true);
  EXPECT_EQ(r["canalbum"], false);
  EXPECT_EQ(r["domainurl"], "http://127.0.0.1:" + std::to_string(server_->port()));
  EXPECT_TRUE(r["notice"].is_null());
  EXPECT_EQ(Sql("select leixing||','||arch from dravo_device where deviceid='dev-b'"), "mobile,iPhone");
  // A second sign-in keeps the first name and kind.
  Post("/api/checklogin", {{"username", "cat"}, {"password", Md5("pw")}, {"deviceid", "dev-b"},
                           {"devicearch", "linux"}, {"devicename", "renamed"}});
  EXPECT_EQ(Sql("select count(*)||','||name||','||leixing from dravo_device where deviceid='dev-b'"),
            "1,phone,mobile");
  EXPECT_EQ(Sql("select login from dravo_users where username='cat'"), "3");

  struct Case {
    const char* name;
    const char* password;
    const char* msg;
  } cases[] = {{"cat", "wrong", "密码错误"}, {"nobody", "pw", "用户名不存在或禁用"}};
  for (const auto& c : cases) EXPECT_EQ(Login(c.name, c.password, "dev-c")["msg"], c.msg) << c.name;

  r = Post("/api/checklogin", {{"username", "cat"}});
  EXPECT_EQ(last_.status, 400);
  EXPECT_EQ(r["msg"], "登录失败");

  Sql("update dravo_users set status=0 where username='cat'");
  EXPECT_EQ(Login("cat", "pw", "dev-b")["msg"], "用户名不存在或禁用");
}

// The token check renews a token within 30 days of its first issue while its device row exists;
// otherwise it answers the login-page keys.
TEST_F(AccountsTest, TokenRefreshWindow) {
  json reg = Register("dan", "dan@example.org", "pw", "dev-d");
  ASSERT_EQ(reg["status"], 1);
  std::string id = std::to_string(reg["data"]["id"].get<long long>());

  json r = Post("/api/checktoken", json::object(), reg["token"]);
  ASSERT_EQ(r["status"], 1) << r.dump();
  EXPECT_EQ(r["data"]["username"], "dan");
  EXPECT_EQ(r["reguser"], "1");
  EXPECT_EQ(r["domaincode"].get<std::string>().size(), 32u);
  EXPECT_FALSE(r["token"].get<std::string>().empty());

  r = Post("/api/checktoken", json::object(), TokenIssued(id, "dev-d", 29 * 86400));
  EXPECT_EQ(r["status"], 1);
  r = Post("/api/checktoken", json::object(), TokenIssued(id, "dev-d", 30 * 86400 + 60));
  EXPECT_EQ(r["status"], -1);
  EXPECT_EQ(r["msg"], "登录失效");
  EXPECT_EQ(r["reguser"], "1");
  r = Post("/api/checktoken", json::object(), TokenIssued(id, "no-such-device", 0));
  EXPECT_EQ(r["msg"], "登录失效");
  // A delegated project token is told to sign in.
  r = Post("/api/checktoken", json::object(), server_->MakeToken(id, "dev-d", 3600, "1"));
  EXPECT_EQ(last_.status, 200);
  EXPECT_EQ(r["status"], 401);
  EXPECT_EQ(r["msg"], "请登录");
  r = Post("/api/getdomaincode", json::object());
  EXPECT_EQ(r["status"], 1);
  EXPECT_EQ(r["domaincode"].get<std::string>().size(), 32u);
}

// Before installation the token check only asks for it.
TEST(AccountsFreshServer, TokenCheckAsksForInstallation) {
  DravoServer server;
  auto r = server.Post("/api/checktoken", json::object());
  EXPECT_EQ(r.Json()["status"], 2);
  EXPECT_EQ(r.Json()["msg"], "请初始化系统");
  EXPECT_EQ(r.Json()["installleixing"], "new");
}

// An ended capacity pack or membership is undone once, at the next sign-in or token check:
// the bytes leave the drive, the membership goes, and later checks change nothing more.
TEST_F(AccountsTest, ExpiredGrantsUndoneOnce) {
  json reg = Register("kim", "kim@example.org", "pw", "dev-k");
  ASSERT_EQ(reg["status"], 1);
  std::string uid = std::to_string(reg["data"]["id"].get<long long>());
  std::string drive = std::to_string(reg["drivelist"][0]["id"].get<long long>());
  std::string past = std::to_string(Now() - 86400), future = std::to_string(Now() + 86400);
  Sql("update dravo_drive set addition=3000 where id=" + drive);
  Sql("insert into dravo_auth_group (id,pid,title,status,rules,level,path) values (30,0,'会员',1,'',0,'/30')");
  Sql("insert into dravo_auth_user (uid,groupid,status,def) values (" + uid + ",30,1,0)");
  Sql("insert into dravo_expired (uid,driveid,groupid,capacity,addtime,endtime,leixing,status) values (" + uid +
      "," + drive + ",0,1000,0," + past + ",1,0),(" + uid + "," + drive + ",30,500,0," + past + ",2,0),(" + uid +
      "," + drive + ",0,700,0," + future + ",1,0)");
  json r = Login("kim", "pw", "dev-k");
  ASSERT_EQ(r["status"], 1) << r.dump();
  EXPECT_EQ(r["data"]["isvip"], false);
  EXPECT_EQ(Sql("select addition from dravo_drive where id=" + drive), "1500");
  EXPECT_EQ(Sql("select group_concat(status) from (select status from dravo_expired where uid=" + uid +
                " order by id)"),
            "1,1,0");
  EXPECT_EQ(Sql("select count(*) from dravo_auth_user where uid=" + uid + " and groupid=30"), "0");
  EXPECT_EQ(Post("/api/checktoken", json::object(), r["token"])["status"], 1);
  Login("kim", "pw", "dev-k");
  EXPECT_EQ(Sql("select addition from dravo_drive where id=" + drive), "1500");
}

// Every reply with a drive list (registration, sign-in, token check, dashboard) carries whole
// Drive records: all keys of the record, the read columns filled, storage secrets empty.
TEST_F(AccountsTest, DriveListsCarryTheWholeRecord) {
  json reg = Register("dan", "dan@example.org", "pw", "dev-d");
  ASSERT_EQ(reg["status"], 1) << reg.dump();
  Sql("update dravo_ploy set accesskeyid='AK',accesskeysecret='SK',bucket='b' where id=1");
  const std::vector<std::string> keys = {"accesskeyid", "accesskeysecret", "addby",   "addition", "addtime",
                                         "alc",         "bucket",          "capacity", "def",      "domain",
                                         "endpoint",    "expired",         "id",       "name",     "oddriver",
                                         "odredirect",  "path",            "ployid",   "ployname", "region",
                                         "thumb",       "type",            "uid",      "used",     "username"};
  json login = Login("dan", "pw", "dev-d");
  json check = Post("/api/checktoken", json::object(), login["token"]);
  const std::string drive = std::to_string(reg["drivelist"][0]["id"].get<long long>());
  json dash = Post("/api/file/getdashboard", {{"driveid", drive}}, login["token"]);
  for (const auto& [name, reply] : std::vector<std::pair<std::string, json>>{
           {"register", reg}, {"login", login}, {"checktoken", check}, {"dashboard", dash}}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(reply["drivelist"].size(), 1u) << reply.dump();
    const json& d = reply["drivelist"][0];
    std::vector<std::string> got;
    for (auto it = d.begin(); it != d.end(); ++it) got.push_back(it.key());
    EXPECT_EQ(got, keys);
    EXPECT_EQ(d["name"], "默认空间");
    EXPECT_GT(d["capacity"].get<long long>(), 0);
    EXPECT_EQ(d["accesskeyid"], "");
    EXPECT_EQ(d["accesskeysecret"], "");
    EXPECT_EQ(d["uid"], 0);
    EXPECT_TRUE(d["expired"].is_null());
  }
  EXPECT_EQ(login["drivelist"][0]["type"], "local");
  EXPECT_EQ(dash["drivelist"][0]["type"], "");
}

// Removing a device signs that device out at once, on the very next request although that
// device's token has just passed; other devices stay signed in.
TEST_F(AccountsTest, DeviceListAndDelete) {
  ASSERT_EQ(Register("eve", "eve@example.org", "pw", "dev-1")["status"], 1);
  std::string t2 = Login("eve", "pw", "dev-2")["token"];
  // The list read just before a sign-in shows the new device right after it.
  ASSERT_EQ(Post("/api/device/getdevicelist", json::object(), t2)["data"].size(), 2u);
  std::string t3 = Login("eve", "pw", "dev-3")["token"];
  json list = Post("/api/device/getdevicelist", json::object(), t3);
  ASSERT_EQ(list["status"], 1);
  ASSERT_EQ(list["data"].size(), 3u);
  long long id2 = 0;
  for (const auto& d : list["data"])
    if (d["deviceid"] == "dev-2") id2 = d["id"];

  struct Case {
    json body;
    int http;
    const char* msg;
  } bad[] = {{{{"id", 0}}, 200, "参数错误"}, {{{"id", -3}}, 200, "参数错误"}, {json::object(), 200, "参数错误"},
             {{{"id", "5"}}, 400, "参数错误"}};
  for (const auto& c : bad) {
    EXPECT_EQ(Post("/api/device/deletedevice", c.body, t3)["msg"], c.msg) << c.body.dump();
    EXPECT_EQ(last_.status, c.http);
  }

  json r = Post("/api/device/deletedevice", {{"id", id2}}, t3);
  EXPECT_EQ(r["msg"], "删除成功");
  r = Post("/api/device/getdevicelist", json::object(), t2);
  EXPECT_EQ(last_.status, 401);
  EXPECT_EQ(r["msg"], "Token失效");
  EXPECT_EQ(Post("/api/device/getdevicelist", json::object(), t3)["data"].size(), 2u);
}

// A password reset by e-mail code sets the new password, spends the code and signs every device
// out, from the very next request on.
TEST_F(AccountsTest, PasswordResetByEmailCode) {
  json reg = Register("fay", "fay@example.org", "old", "dev-f");
  ASSERT_EQ(reg["status"], 1);
  std::string code = MailCode("fay@example.org", "forget");
  json body = {{"email", "fay@example.org"}, {"password", Md5("new")}, {"repassword", Md5("new")}, {"code", code}};
  json mismatch = body;
  mismatch.erase("repassword");
  EXPECT_EQ(Post("/api/resetpassword", mismatch)["msg"], "两次密码输入不一致");
  ASSERT_EQ(Post("/api/device/getdevicelist", json::object(), reg["token"])["status"], 1);
  json r = Post("/api/resetpassword", body);
  EXPECT_EQ(r["status"], 1);
  EXPECT_EQ(r["msg"], "重置密码成功，请登录");
  EXPECT_EQ(Post("/api/resetpassword", body)["msg"], "验证码错误");

  Post("/api/device/getdevicelist", json::object(), reg["token"]);
  EXPECT_EQ(last_.status, 401);
  EXPECT_EQ(Sql("select password from dravo_users where username='fay'").rfind("$argon2id$v=19$", 0), 0u);
  EXPECT_EQ(Login("fay", "old", "dev-f")["msg"], "密码错误");
  EXPECT_EQ(Login("fay", "new", "dev-f")["status"], 1);

  r = Post("/api/sendemailyanzhengma", {{"email", "nobody@example.org"}, {"leixing", "forget"}});
  EXPECT_EQ(r["msg"], "注册邮箱不存在");
}

// Account passwords are kept in a slow salted form: two accounts with one password share no
// stored form. A row in the fast form of an older site (a restored backup) still signs in, and
// that sign-in replaces it with the slow form; a wrong password changes nothing.
TEST_F(AccountsTest, StoredPasswordsAreSlowAndOldFormsRewrittenAtSignIn) {
  ASSERT_EQ(Register("hal", "hal@example.org", "same", "dev-h")["status"], 1);
  ASSERT_EQ(Register("ivy", "ivy@example.org", "same", "dev-i")["status"], 1);
  const std::string hal = Sql("select password from dravo_users where username='hal'");
  EXPECT_EQ(hal.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << hal;
  EXPECT_NE(hal, Sql("select password from dravo_users where username='ivy'"));

  const std::string old = Hex(EVP_sha1(), Md5("same") + server_->passwordkey());
  Sql("update dravo_users set password='" + old + "' where username='hal'");
  EXPECT_EQ(Login("hal", "wrong", "dev-h")["msg"], "密码错误");
  EXPECT_EQ(Sql("select password from dravo_users where username='hal'"), old);
  EXPECT_EQ(Login("hal", "same", "dev-h")["status"], 1);
  const std::string rewritten = Sql("select password from dravo_users where username='hal'");
  EXPECT_EQ(rewritten.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << rewritten;
  // The slow form signs in, and is not written again.
  EXPECT_EQ(Login("hal", "same", "dev-h")["status"], 1);
  EXPECT_EQ(Sql("select password from dravo_users where username='hal'"), rewritten);
  EXPECT_EQ(Login("hal", "wrong", "dev-h")["msg"], "密码错误");
}

// The signed-in password change takes a code mailed to the account's own address.
TEST_F(AccountsTest, PasswordChange) {
  json reg = Register("gus", "gus@example.org", "old", "dev-g");
  ASSERT_EQ(reg["status"], 1);
  std::string token = reg["token"];
  std::string code = MailCode("gus@example.org", "changepass", token);
  json r = Post("/api/custom/changepassword", {{"code", code}, {"password", "a"}, {"repassword", "b"}}, token);
  EXPECT_EQ(r["msg"], "两次密码输入不一致");
  last_ = server_->Request("POST", "/api/custom/changepassword", "not json", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(last_.status, 400);
  EXPECT_EQ(last_.Json()["msg"], "数据提交错误");

  std::string other = Login("gus", "old", "dev-other")["token"];
  ASSERT_FALSE(other.empty());
  // Both tokens passed just now; the change signs the other one out for the very next request.
  ASSERT_EQ(Post("/api/device/getdevicelist", json::object(), token)["status"], 1);
  ASSERT_EQ(Post("/api/device/getdevicelist", json::object(), other)["status"], 1);
  r = Post("/api/custom/changepassword", {{"code", code}, {"password", Md5("new")}, {"repassword", Md5("new")}},
           token);
  EXPECT_EQ(r["msg"], "修改密码成功");
  // The device that changed the password stays signed in; every other device is signed out.
  EXPECT_EQ(Post("/api/device/getdevicelist", json::object(), token)["status"], 1);
  EXPECT_EQ(last_.status, 200);
  Post("/api/device/getdevicelist", json::object(), other);
  EXPECT_EQ(last_.status, 401);
  EXPECT_EQ(Sql("select group_concat(deviceid) from dravo_device where uid=(select id from dravo_users where "
                "username='gus')"),
            "dev-g");
  EXPECT_EQ(Sql("select password from dravo_users where username='gus'").rfind("$argon2id$v=19$", 0), 0u);
  EXPECT_EQ(Login("gus", "old", "dev-g")["msg"], "密码错误");
  EXPECT_EQ(Login("gus", "new", "dev-g")["status"], 1);
}

// Two-step set-up with the secret of the QR image, then sign-in needs the current code, and one
// code opens one sign-in only.
TEST_F(AccountsTest, TwoStepCodes) {
  json reg = Register("hal", "hal@example.org", "pw", "dev-h");
  ASSERT_EQ(reg["status"], 1);
  std::string token = reg["token"];
  json r = Post("/api/custom/get2faqrcode", json::object(), token);
  ASSERT_EQ(r["status"], 1) << r.dump();
  EXPECT_EQ(r["data"].get<std::string>().rfind("data:image/png;base64,iVBORw0K", 0), 0u);
  std::string secret = Sql("select twofatoken from dravo_users where username='hal'");
  ASSERT_EQ(secret.size(), 32u);
  drive::twofa::Twofa t{secret, 30, 6};
  auto code_at = [&](long long when) {
    std::string code, err;
    EXPECT_TRUE(t.TotpAt(when, code, err)) << err;
    return code;
  };

  // A code computed late in its step may reach the server in the next one, where it no longer
  // counts; and in the first moments of a step the server's seconds clock (a coarse one) may still
  // read the step before, whose code this is not. Codes are sent only between the second and the
  // twentieth second of a step later than `after`.
  auto fresh_step = [&](long long after) {
    for (;;) {
      const long long now = Now();
      if (now / 30 > after && now % 30 >= 2 && now % 30 <= 20) return now / 30;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  };

  EXPECT_EQ(Post("/api/custom/confirm2facode", {{"code", "12345"}}, token)["msg"], "验证码错误");
  EXPECT_EQ(Post("/api/custom/check2facode", {{"code", "123456"}}, token)["msg"], "未开启二步验证");
  long long step = fresh_step(0);
  EXPECT_EQ(Post("/api/custom/confirm2facode", {{"code", code_at(step * 30 - 30)}}, token)["msg"], "验证码错误");
  r = Post("/api/custom/confirm2facode", {{"code", code_at(step * 30)}}, token);
  ASSERT_EQ(r["msg"], "验证成功") << r.dump();
  EXPECT_EQ(Post("/api/custom/get2faqrcode", json::object(), token)["msg"], "已开启二步验证");

  // The two-step prompt comes before the password is tested.
  r = Login("hal", "wrong", "dev-h");
  EXPECT_EQ(r["status"], 2);
  EXPECT_EQ(r["msg"], "请输入2FA验证码");
  r = Login("hal", "pw", "dev-h");
  EXPECT_EQ(r["status"], 2);
  EXPECT_EQ(r["msg"], "请输入2FA验证码");
  EXPECT_EQ(Login("hal", "pw", "dev-h", "000000" == code_at(Now()) ? "111111" : "000000")["msg"], "验证码错误");

  // The step of the confirmation is spent; wait for the next one.
  step = fresh_step(step);
  std::string code = code_at(step * 30);
  r = Login("hal", "pw", "dev-h", code);
  ASSERT_EQ(r["status"], 1) << r.dump();
  EXPECT_EQ(r["data"]["twofa"], 1);
  // The code opened one sign-in: within its step it is refused (after it, it no longer fits).
  EXPECT_EQ(Login("hal", "pw", "dev-h", code)["msg"], "验证码错误");
}

// Rules come through the groups of active memberships and their enabled ancestor groups; the
// side menu holds only granted shown rules whose parents are kept; super administrators see all.
TEST_F(AccountsTest, RulesThroughGroupsAndMenus) {
  json reg = Register("ivy", "ivy@example.org", "pw", "dev-i");
  ASSERT_EQ(reg["status"], 1);
  std::string uid = std::to_string(reg["data"]["id"].get<long long>());
  std::string token = reg["token"];
  Sql("insert into dravo_auth_rule (id,pid,title,backpath,frontpath,status,sort,isshow,icon) values "
      "(300,1,'子菜单','api/test/child','/x',1,5,1,'')");
  Sql("insert into dravo_auth_group (id,pid,title,status,rules,level,path) values "
      "(20,0,'上级',1,'111,1,300',0,'/20'),(21,20,'下级',1,'115,4',1,'/20/21')");
  Sql("delete from dravo_auth_user where uid=" + uid + ";insert into dravo_auth_user (uid,groupid,status,def) values (" +
      uid + ",21,1,1)");
  // The server remembers a rule set for a few seconds (the sign-in read this user's) and forgets
  // it when an administrator saves a group's rules: each change made here behind its back is
  // followed by such a save (of group 21's own rules, unchanged).
  const std::string admin_token = server_->AdminToken();
  auto groups_saved = [&] {
    ASSERT_EQ(Post("/api/set/setaccess", {{"gid", "21"}, {"rules", {"115", "4"}}}, admin_token)["status"], 1);
  };
  groups_saved();

  auto flags = [&] { return Post("/api/file/getauth", json::object(), token); };
  json f = flags();
  ASSERT_EQ(f["status"], 1) << f.dump();
  EXPECT_EQ(f["data"]["canalbum"], true);     // through the parent group
  EXPECT_EQ(f["data"]["cantuchuang"], true);  // through the group itself
  EXPECT_EQ(f["data"]["canaria2"], false);
  EXPECT_EQ(f["isadmin"], false);

  json menu = Post("/api/file/getsidelist", json::object(), token);
  ASSERT_EQ(menu["status"], 1) << menu.dump();
  EXPECT_FALSE(menu.contains("msg"));
  ASSERT_EQ(menu["data"].size(), 2u);
  EXPECT_EQ(menu["data"][0]["backpath"], "api/set/getuserlist");
  EXPECT_EQ(menu["data"][0]["children"][0]["backpath"], "api/test/child");
  EXPECT_EQ(menu["data"][0]["children"][0]["level"], 1);
  EXPECT_EQ(menu["data"][1]["backpath"], "api/set/getgrouplist");
  EXPECT_TRUE(menu["data"][1]["children"].is_null());

  // A disabled ancestor grants nothing; an inactive membership grants nothing at all.
  Sql("update dravo_auth_group set status=0 where id=20");
  groups_saved();
  f = flags();
  EXPECT_EQ(f["data"]["canalbum"], false);
  EXPECT_EQ(f["data"]["cantuchuang"], true);
  Sql("update dravo_auth_user set status=0 where uid=" + uid);
  groups_saved();
  f = flags();
  EXPECT_EQ(f["data"]["cantuchuang"], false);
  EXPECT_EQ(Post("/api/file/getsidelist", json::object(), token)["msg"], "获取列表失败");

  json admin = Post("/api/file/getsidelist", json::object(), server_->AdminToken());
  EXPECT_EQ(admin["msg"], "获取成功");
  EXPECT_GE(admin["data"].size(), 7u);
  EXPECT_EQ(Post("/api/file/getauth", json::object(), server_->AdminToken())["isadmin"], true);
}

// The avatar takes real pictures only, stored under the extension of what they are.
TEST_F(AccountsTest, AvatarAndCaptcha) {
  json reg = Register("jay", "jay@example.org", "pw", "dev-j");
  ASSERT_EQ(reg["status"], 1);
  std::map<std::string, std::string> h = {{"Authorization", "Bearer " + reg["token"].get<std::string>()}};
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'x');
  auto r = server_->Request("PUT", "/api/custom/uploadavatar?filename=evil.html", png, h);
  ASSERT_EQ(r.status, 200) << r.body;
  std::string rel = r.Json()["data"];
  EXPECT_EQ(rel.substr(rel.size() - 4), ".png");
  EXPECT_EQ(Sql("select avatar from dravo_users where username='jay'"), rel);
  auto served = server_->Get(rel);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, png);
  EXPECT_EQ(served.Header("X-Content-Type-Options"), "nosniff");
  r = server_->Request("PUT", "/api/custom/uploadavatar?filename=a.png", "<html><script>x</script>", h);
  EXPECT_EQ(r.status, 203);
  EXPECT_EQ(r.Json()["msg"], "文件错误");

  json c = Post("/api/getcaptcha", json::object());
  EXPECT_EQ(c["status"], 1);
  EXPECT_FALSE(c.contains("msg"));
  EXPECT_EQ(c["captchaid"].get<std::string>().size(), 20u);
  EXPECT_EQ(c["img"].get<std::string>().rfind("iVBORw0K", 0), 0u);
}

}  // namespace
}  // namespace dravo::test
