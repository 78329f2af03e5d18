// WeChat and work-WeChat sign-in and binding over HTTP, against loopback stand-ins written from
// the two services' documented wire forms. Each stand-in's authorization page acts as the
// scanning phone: it sends the browser straight back with a code and the state.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "support/server_fixture.h"
#include "support/stub_http_server.h"
#include "utils/subprocess.h"

namespace dravo::test {
namespace {

using nlohmann::json;

std::string B64Url(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

std::string Escape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

// The query of a target or address as a map (values decoded); the fragment is dropped.
std::map<std::string, std::string> QueryOf(std::string uri) {
  std::map<std::string, std::string> q;
  uri = uri.substr(0, uri.find('#'));
  auto at = uri.find('?');
  if (at == std::string::npos) return q;
  std::string rest = uri.substr(at + 1);
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t amp = rest.find('&', pos);
    std::string item = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = item.find('=');
    if (!item.empty()) q[Unescape(item.substr(0, eq))] = eq == std::string::npos ? "" : Unescape(item.substr(eq + 1));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return q;
}

std::string PathOf(const std::string& uri) { return uri.substr(0, uri.find('?')); }

StubReply Json(const json& j) { return {200, {{"Content-Type", "application/json"}}, j.dump()}; }

StubReply Back(const std::string& redirect, const std::string& code, const std::string& state) {
  std::string to = redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + "code=" + Escape(code) +
                   "&state=" + Escape(state);
  return {302, {{"Location", to}}, ""};
}

// The person the stand-ins' phone signs in as; its code is "code-" + key.
struct Person {
  std::string openid, unionid, nickname, avatar;
};

// The WeChat open platform: qrconnect (the phone), sns/oauth2/access_token and sns/userinfo.
class WechatStandIn {
 public:
  WechatStandIn()
      : server_([this](const StubRequest& r) { return Serve(r); }) {}
  void Add(const std::string& key, Person p) {
    std::lock_guard<std::mutex> lock(mu_);
    people_[key] = std::move(p);
  }
  // The person the next scan signs in as.
  void Scan(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    next_ = key;
  }
  std::string base() const { return server_.base(); }
  int port() const { return server_.port(); }

 private:
  StubReply Serve(const StubRequest& r) {
    std::lock_guard<std::mutex> lock(mu_);
    auto q = QueryOf(r.uri);
    const std::string path = PathOf(r.uri);
    if (path == "/connect/qrconnect") {
      if (q["appid"] != "wxapp" || q["response_type"] != "code" || q["scope"] != "snsapi_login") {
        return {400, {}, "bad authorization request"};
      }
      return Back(q["redirect_uri"], "code-" + next_, q["state"]);
    }
    if (path == "/sns/oauth2/access_token") {
      if (q["appid"] != "wxapp" || q["secret"] != "wxsecret" || q["grant_type"] != "authorization_code") {
        return Json({{"errcode", 40125}, {"errmsg", "invalid appsecret"}});
      }
      auto it = people_.find(q["code"].substr(q["code"].rfind('-') + 1));
      if (q["code"].rfind("code-", 0) != 0 || it == people_.end()) {
        return Json({{"errcode", 40029}, {"errmsg", "invalid code"}});
      }
      json j = {{"access_token", "at-" + it->second.openid}, {"expires_in", 7200}, {"refresh_token", "rt"},
                {"openid", it->second.openid}, {"scope", "snsapi_login"}};
      if (!it->second.unionid.empty()) j["unionid"] = it->second.unionid;
      return Json(j);
    }
    if (path == "/sns/userinfo") {
      for (const auto& [key, p] : people_) {
        if (q["access_token"] == "at-" + p.openid && q["openid"] == p.openid) {
          return Json({{"openid", p.openid}, {"nickname", p.nickname}, {"sex", 1}, {"province", "P"},
                       {"city", "C"}, {"country", "CN"}, {"headimgurl", p.avatar}, {"privilege", json::array()},
                       {"unionid", p.unionid}});
        }
      }
      return Json({{"errcode", 40003}, {"errmsg", "invalid openid"}});
    }
    return {404, {}, ""};
  }
  std::mutex mu_;
  std::map<std::string, Person> people_;
  std::string next_;
  StubHttpServer server_;
};

// A browser: follows our server's redirects by hand and keeps its cookies.
struct Browser {
  const DravoServer& server;
  std::map<std::string, std::string> cookies{};
  std::string token{};  // sent as the Authorization header when set

  std::map<std::string, std::string> Headers() const {
    std::map<std::string, std::string> h;
    std::string jar;
    for (const auto& [k, v] : cookies) jar += (jar.empty() ? "" : "; ") + k + "=" + v;
    if (!jar.empty()) h["Cookie"] = jar;
    if (!token.empty()) h["Authorization"] = "Bearer " + token;
    return h;
  }
  void Keep(const HttpReply& r) {
    for (auto [it, end] = r.headers.equal_range("set-cookie"); it != end; ++it) {
      std::string c = it->second.substr(0, it->second.find(';'));
      cookies[c.substr(0, c.find('='))] = c.substr(c.find('=') + 1);
    }
  }
  // A GET of an address on our server or on a stand-in (given by its port).
  HttpReply Get(const std::string& address) {
    const std::string ours = server.base();
    if (address.rfind(ours, 0) == 0 || address.front() == '/') {
      auto r = server.Get(address.front() == '/' ? address : address.substr(ours.size()), Headers());
      Keep(r);
      return r;
    }
    // "http://127.0.0.1:PORT/path"
    auto host_end = address.find('/', 7);
    int port = std::stoi(address.substr(address.rfind(':', host_end) + 1, host_end));
    return HttpRequest(port, "GET", address.substr(host_end));
  }
  HttpReply Post(const std::string& path, const json& body) {
    auto r = server.Post(path, body, Headers());
    Keep(r);
    return r;
  }
};

std::string Sql(const DravoServer& s, const std::string& sql) {
  auto r = utils::RunProgram({"sqlite3", (s.home() / "data/dravo.db").string(), sql}, std::chrono::seconds(20));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string Attr(const std::string& page, const std::string& name) {
  auto at = page.find(name + "=\"");
  if (at == std::string::npos) return {};
  at += name.size() + 2;
  return page.substr(at, page.find('"', at) - at);
}

// The status of the token check with `token`.
int TokenStatus(const DravoServer& s, const std::string& token) {
  return s.Post("/api/checktoken", json::object(), {{"Authorization", "Bearer " + token}}).Json().value("status", 0);
}

// A second account "carol" signed in on device "carol-pc"; its token.
std::string Carol(const DravoServer& s) {
  Sql(s, "insert into dravo_users (username,email,password,regtime,status) values ('carol','carol@example.org','x',0,1);"
         "insert into dravo_device (uid,deviceid,name,leixing,arch,addtime,lasttime) select id,'carol-pc','pc','web','web',0,0 "
         "from dravo_users where username='carol'");
  return s.MakeToken(Sql(s, "select id from dravo_users where username='carol'"), "carol-pc");
}

class WechatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wx_.Add("amy", {"open-amy", "union-amy", "Amy & Co 1", "http://img.example/a b.png"});
    wx_.Add("ben", {"open-ben", "union-ben", "Ben", "http://img.example/b.png"});
    wx_.Add("nou", {"open-nou", "", "No Union", ""});
    DravoServer::Options opts;
    opts.install = true;
    opts.config_yaml = "wechatlogin:\n  canwechatlogin: true\n  appid: wxapp\n  appsecret: wxsecret\n  authhost: " +
                       wx_.base() + "\n  apihost: " + wx_.base() + "\n";
    server_ = std::make_unique<DravoServer>(opts);
  }
  // Starts a trip in `b` and lets the stand-in's phone scan as `who`: the return address.
  std::string Trip(Browser& b, const std::string& who, const std::string& device = "web-1") {
    wx_.Scan(who);
    auto start = b.Get("/wechatlogin?deviceid=" + device + "&devicearch=web&devicename=Chrome");
    EXPECT_EQ(start.status, 302) << start.body;
    auto phone = b.Get(start.Header("Location"));
    EXPECT_EQ(phone.status, 302) << phone.body;
    return phone.Header("Location");
  }
  WechatStandIn wx_;
  std::unique_ptr<DravoServer> server_;
};

TEST_F(WechatTest, UnboundIdentityBindsThenSignsInAndSignedInUsersBind) {
  // Road 2: an unbound identity waits for the binding page.
  Browser b{*server_};
  const std::string first_return = Trip(b, "amy");
  auto back = b.Get(first_return);
  ASSERT_EQ(back.status, 302) << back.body;
  const std::string bind = back.Header("Location");
  ASSERT_EQ(PathOf(bind), server_->base() + "/binduser");
  auto q = QueryOf(bind);
  EXPECT_EQ(q["leixing"], "wechat");
  EXPECT_EQ(q["nickname"], "Amy & Co 1");
  EXPECT_EQ(q["avatar"], "http://img.example/a b.png");
  EXPECT_EQ(q["codekey"].size(), 40u);
  // The return was used up.
  EXPECT_NE(b.Get(first_return).body.find("链接错误"), std::string::npos);

  // Road 4: the binding page proves an account by its password.
  json body = {{"username", "admin"}, {"password", "wrong"}, {"codekey", q["codekey"]}, {"deviceid", "web-1"}};
  EXPECT_EQ(b.Post("/api/confirmbinduser", body).Json()["msg"], "密码错误");
  EXPECT_EQ(Sql(*server_, "select count(*) from dravo_userbind"), "0");
  body["password"] = "admin123";
  json r = b.Post("/api/confirmbinduser", body).Json();
  ASSERT_EQ(r["status"], 1) << r.dump();
  EXPECT_EQ(r["data"]["id"], 1);
  EXPECT_EQ(Sql(*server_, "select uid||','||unionid||','||webopenid||','||nickname from dravo_userbind"),
            "1,union-amy,open-amy,Amy & Co 1");
  EXPECT_EQ(b.Post("/api/confirmbinduser", body).Json()["msg"], "绑定链接失效");

  // Road 1: the bound identity signs in; the page hands over a working token.
  Browser fresh{*server_};
  auto page = fresh.Get(Trip(fresh, "amy", "web-2"));
  ASSERT_EQ(page.status, 200);
  const std::string token = Attr(page.body, "data-token");
  ASSERT_FALSE(token.empty()) << page.body;
  EXPECT_EQ(TokenStatus(*server_, token), 1);
  EXPECT_EQ(Sql(*server_, "select count(*) from dravo_device where uid=1 and deviceid='web-2'"), "1");

  // Road 3: a signed-in user who begins the trip binds the returning identity.
  Browser carol{*server_};
  carol.token = Carol(*server_);
  back = carol.Get(Trip(carol, "ben"));
  ASSERT_EQ(back.status, 302) << back.body;
  EXPECT_EQ(back.Header("Location"), server_->base() + "/setting/base");
  EXPECT_EQ(Sql(*server_, "select u.username from dravo_userbind b join dravo_users u on u.id=b.uid where "
                          "b.unionid='union-ben'"),
            "carol");
  // Once bound, the account takes no second identity.
  EXPECT_NE(carol.Get(Trip(carol, "amy")).body.find("您已经绑定过微信，无需重复绑定"), std::string::npos);
}

// The binding page's sign-in ends as the password sign-in does: a device row that cannot be
// written fails the reply rather than hand out a token that every protected route refuses.
TEST_F(WechatTest, BindingWithoutItsDeviceRowIsRefused) {
  Browser b{*server_};
  auto back = b.Get(Trip(b, "amy"));
  ASSERT_EQ(back.status, 302) << back.body;
  auto q = QueryOf(back.Header("Location"));
  Sql(*server_, "create trigger no_devices before insert on dravo_device begin select raise(abort, 'refused'); end;");
  json body = {{"username", "admin"}, {"password", "admin123"}, {"codekey", q["codekey"]}, {"deviceid", "web-9"}};
  json r = b.Post("/api/confirmbinduser", body).Json();
  EXPECT_EQ(r["msg"], "设备绑定失败") << r.dump();
  EXPECT_FALSE(r.contains("token")) << r.dump();
  EXPECT_EQ(Sql(*server_, "select count(*) from dravo_device where deviceid='web-9'"), "0");
}

TEST_F(WechatTest, ReturnsMustBelongToTheBrowsersOwnTrip) {
  // The attacker begins a trip with its own WeChat and hands the return link to a signed-in victim.
  Browser attacker{*server_};
  const std::string link = Trip(attacker, "ben");
  Browser victim{*server_};
  victim.token = Carol(*server_);
  auto r = victim.Get(link);
  EXPECT_NE(r.body.find("链接校验失败"), std::string::npos) << r.body;
  EXPECT_EQ(Sql(*server_, "select count(*) from dravo_userbind"), "0");
  // Even a token at the return binds nothing: only a trip begun signed in does.
  attacker.token = victim.token;
  r = attacker.Get(link);
  ASSERT_EQ(r.status, 302);
  EXPECT_EQ(PathOf(r.Header("Location")), server_->base() + "/binduser");
  EXPECT_EQ(Sql(*server_, "select count(*) from dravo_userbind"), "0");

  struct Case {
    std::string target, page;
  } cases[] = {
      {"/checkwxlogin?check=abc", "获取Code失败"},
      {"/checkwxlogin?code=x", "链接错误"},
      {"/checkwxlogin?code=x&check=nosuch&state=y", "链接错误"},
  };
  for (const auto& c : cases) EXPECT_NE(attacker.Get(c.target).body.find(c.page), std::string::npos) << c.target;
  // A state that differs, and an exchange without a union id.
  Browser b{*server_};
  std::string wrong = Trip(b, "amy");
  wrong.replace(wrong.find("state="), 6, "state=x");
  EXPECT_NE(b.Get(wrong).body.find("链接校验失败"), std::string::npos);
  EXPECT_NE(b.Get(Trip(b, "nou")).body.find("获取Token失败"), std::string::npos);
}

// The work-WeChat service: gettoken, the member authorization page (the phone), the member by
// code and the member's details.
class WorkwxStandIn {
 public:
  WorkwxStandIn() : server_([this](const StubRequest& r) { return Serve(r); }) {}
  std::string base() const { return server_.base(); }
  void Scan(const std::string& code) {
    std::lock_guard<std::mutex> lock(mu_);
    next_ = code;
  }
  int token_fetches() const { return fetches_; }

 private:
  StubReply Serve(const StubRequest& r) {
    auto q = QueryOf(r.uri);
    const std::string path = PathOf(r.uri);
    if (path == "/connect/oauth2/authorize") {
      if (q["appid"] != "corp" || q["scope"] != "snsapi_privateinfo" || q["agentid"] != "1000002") {
        return {400, {}, "bad authorization request"};
      }
      std::lock_guard<std::mutex> lock(mu_);
      return Back(q["redirect_uri"], next_, q["state"]);
    }
    if (path == "/cgi-bin/gettoken") {
      ++fetches_;
      if (q["corpid"] != "corp" || q["corpsecret"] != "corpsecret") return Json({{"errcode", 40001}, {"errmsg", "invalid credential"}});
      return Json({{"errcode", 0}, {"errmsg", "ok"}, {"access_token", "apptoken"}, {"expires_in", 7200}});
    }
    if (q["access_token"] != "apptoken") return Json({{"errcode", 40014}, {"errmsg", "invalid access_token"}});
    if (path == "/cgi-bin/user/getuserinfo") {
      if (q["code"] == "nomember") return Json({{"errcode", 0}, {"errmsg", "ok"}, {"OpenId", "o1"}});
      if (q["code"].rfind("member-", 0) == 0) return Json({{"errcode", 0}, {"errmsg", "ok"}, {"UserId", q["code"].substr(7)}});
      return Json({{"errcode", 40029}, {"errmsg", "invalid code"}});
    }
    if (path == "/cgi-bin/user/get") {
      return Json({{"errcode", 0}, {"errmsg", "ok"}, {"userid", q["userid"]}, {"name", q["userid"] == "boss" ? "admin" : q["userid"]},
                   {"email", q["userid"] + "@corp.example"}});
    }
    return {404, {}, ""};
  }
  std::mutex mu_;
  std::string next_;
  std::atomic<int> fetches_{0};
  StubHttpServer server_;
};

class WorkwxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DravoServer::Options opts;
    opts.install = true;
    opts.config_yaml = "workwx:\n  canworkwxlogin: true\n  appid: corp\n  agentid: \"1000002\"\n  secret: corpsecret\n"
                       "  authhost: " + ww_.base() + "\n  apihost: " + ww_.base() + "\n";
    server_ = std::make_unique<DravoServer>(opts);
  }
  // WorkWxJump, then the phone scans as `code`: the return address.
  std::string Trip(Browser& b, const std::string& code, const json& device) {
    ww_.Scan(code);
    json r = b.Post("/api/wxworkjump", device).Json();
    EXPECT_EQ(r["status"], 1) << r.dump();
    auto phone = b.Get(r["data"].get<std::string>());
    EXPECT_EQ(phone.status, 302) << phone.body;
    return phone.Header("Location");
  }
  WorkwxStandIn ww_;
  std::unique_ptr<DravoServer> server_;
};

TEST_F(WorkwxTest, BrowserAndDesktopSignInMakeOneAccountWithItsDrive) {
  Browser b{*server_};
  const json device = {{"deviceid", "ww-web"}, {"devicearch", "web"}, {"devicename", "Edge"}};
  auto page = b.Get(Trip(b, "member-zoe", device));
  ASSERT_EQ(page.status, 200);
  ASSERT_EQ(Attr(page.body, "data-status"), "success") << page.body;
  const std::string token = Attr(page.body, "data-token");
  EXPECT_EQ(TokenStatus(*server_, token), 1);
  const std::string uid = Sql(*server_, "select id from dravo_users where workwxuserid='zoe'");
  EXPECT_EQ(Sql(*server_, "select username||','||email from dravo_users where id=" + uid), "zoe,zoe@corp.example");
  EXPECT_EQ(Sql(*server_, "select name from dravo_drive where uid=" + uid), "默认空间");
  EXPECT_EQ(Sql(*server_, "select count(*) from dravo_auth_user where groupid=1 and uid=" + uid), "1");

  // The widget's return names the device itself, in the URL-safe alphabet.
  json d2 = {{"deviceid", "ww-?\?>"}, {"devicearch", "web"}, {"devicename", "Widget"}};
  std::string back = Trip(b, "member-zoe", json::object());
  back += "&device=" + B64Url(d2.dump());
  page = b.Get(back);
  ASSERT_EQ(Attr(page.body, "data-status"), "success") << page.body;
  EXPECT_EQ(Sql(*server_, "select count(*) from dravo_users where workwxuserid='zoe'"), "1");
  EXPECT_EQ(Sql(*server_, "select name from dravo_device where deviceid='ww-?\?>'"), "Widget");

  // The desktop client's road; a member named like an existing account gets a free name.
  page = b.Get("/checkappworkwxlogin?code=member-boss&deviceid=pc-1&devicearch=windows&devicename=PC");
  ASSERT_EQ(Attr(page.body, "data-status"), "success") << page.body;
  EXPECT_NE(page.body.find("登录成功"), std::string::npos);
  const std::string boss = Sql(*server_, "select username from dravo_users where workwxuserid='boss'");
  EXPECT_EQ(boss.size(), std::string("admin-1234").size()) << boss;
  EXPECT_EQ(boss.rfind("admin-", 0), 0u);
  EXPECT_EQ(Sql(*server_, "select leixing from dravo_device where deviceid='pc-1'"), "desktop");
  // The application token was fetched once for all these calls.
  EXPECT_EQ(ww_.token_fetches(), 1);

  struct Case {
    std::string target, text;
  } cases[] = {
      {"/checkappworkwxlogin?code=bad", "获取用户错误"},
      {"/checkappworkwxlogin?code=nomember", "获取用户userid失败"},
      {"/checkworkwxlogin?code=member-zoe", "链接错误"},
  };
  for (const auto& c : cases) {
    page = b.Get(c.target);
    EXPECT_EQ(Attr(page.body, "data-status"), "error") << c.target;
    EXPECT_NE(page.body.find(c.text), std::string::npos) << c.target << page.body;
  }
  page = b.Get(Trip(b, "bad", device));
  EXPECT_NE(page.body.find("获取用户错误errcode=40029 errmsg=invalid code"), std::string::npos) << page.body;
  // Without a device, the return makes no account.
  auto r = b.Get(Trip(b, "member-yan", json::object()));
  EXPECT_EQ(r.Json()["msg"], "参数错误") << r.body;
  EXPECT_EQ(Sql(*server_, "select count(*) from dravo_users where workwxuserid='yan'"), "0");
}

TEST_F(WorkwxTest, BindingRoadTiesTheIdentityToTheUserWhoBeganIt) {
  Browser carol{*server_};
  carol.token = Carol(*server_);
  auto r = carol.Get(Trip(carol, "member-kai", json::object()));
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(r.Header("Location"), server_->base() + "/setting/base");
  EXPECT_EQ(Sql(*server_, "select workwxuserid from dravo_users where username='carol'"), "kai");
  // Already carried: redirected, nothing written.
  r = carol.Get(Trip(carol, "member-kai", json::object()));
  EXPECT_EQ(r.status, 302);
  // Another account cannot take it; a return opened by another browser binds nothing.
  Browser admin{*server_};
  admin.token = server_->AdminToken();
  EXPECT_NE(admin.Get(Trip(admin, "member-kai", json::object())).body.find("该企业微信已绑定其他账号"), std::string::npos);
  const std::string link = Trip(admin, "member-lee", json::object());
  EXPECT_NE(carol.Get(link).body.find("链接校验失败"), std::string::npos);
  EXPECT_EQ(Sql(*server_, "select count(*) from dravo_users where workwxuserid='lee'"), "0");
}

}  // namespace
}  // namespace dravo::test
