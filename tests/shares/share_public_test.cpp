// The public share road over HTTP: the passcode check and its browser tokens, the share page
// data, the pre-download, download, preview and thumbnail routes, expiry, the download limit
// under parallel downloads, paid shares, the passcode throttle, direct links with the referer
// rule, and public store links on S3.
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "../files/tree_fixture.h"
#include "../objstore/peers.h"
#include "drive/s3/client.h"
#include "drive/s3/transport.h"
#include "support/moto_bucket.h"
#include "support/raw_client.h"
#include "support/redis_peer.h"

namespace dravo::test::files {
namespace {

// The path and query of an absolute link ("http://host:port/x?y" -> "/x?y").
std::string Target(const std::string& link) {
  auto scheme = link.find("://");
  if (scheme == std::string::npos) return link;
  auto slash = link.find('/', scheme + 3);
  return slash == std::string::npos ? "/" : link.substr(slash);
}

// The precise clock, as the server reads it: time() reads a coarse one that may still be in the
// second before the server's.
long long Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class SharePublicTest : public TreeTest {
 protected:
  // Direct links need a referer of good.example; an empty referer is refused. Renditions of
  // pictures browsers may not show are made by vips.
  std::string ServerConfig() const override {
    return "referer:\n  open: true\n  referers:\n    - good.example\n  canempty: false\n"
           "thumb:\n  libvips:\n    enable: true\n    path: vips\n    exts: png,tif\n";
  }

  void SetUp() override {
    TreeTest::SetUp();
    if (IsSkipped()) return;
    Add({.file_id = "d1", .parent = "root", .name = "docs", .type = "folder", .path = "/docs"});
    Add({.file_id = "f1", .parent = "d1", .name = "a.txt", .type = "file", .path = "/docs/a.txt", .deep = 2,
         .size = 16});
    Add({.file_id = "d2", .parent = "d1", .name = "sub", .type = "folder", .path = "/docs/sub", .deep = 2});
    Add({.file_id = "f2", .parent = "d2", .name = "y.txt", .type = "file", .path = "/docs/sub/y.txt", .deep = 3,
         .size = 16});
    Add({.file_id = "f4", .parent = "root", .name = "b.txt", .type = "file", .path = "/b.txt", .size = 16});
    Add({.file_id = "f5", .parent = "root", .name = "c.jpe", .type = "file", .path = "/c.jpe", .size = 16});
  }

  // Shares `file_id` by the owner's dialog; its share id.
  std::string ShareOf(const std::string& file_id, int linkshare, const json& extra = json::object()) {
    json body = {{"fileids", {file_id}}, {"driveid", "1"}, {"linkshare", linkshare}, {"canpreview", true}};
    body.update(extra);
    auto r = Call("setshare", body);
    EXPECT_EQ(r["status"], 1) << r;
    return ShareRow(file_id).value("share_id", "");
  }
  json ShareRow(const std::string& file_id) const {
    auto rows = Rows("select * from dravo_share where file_id=" + Quote(file_id));
    return rows.empty() ? json() : rows[0];
  }
  json Page(const json& body, const std::map<std::string, std::string>& headers = {}) const {
    return server_->Post("/api/getshare", body, headers).Json();
  }
  json Pass(const std::string& sid, const std::string& passcode, const std::string& browser) const {
    return server_->Post("/api/checksharepasscode",
                         {{"shareid", sid}, {"passcode", passcode}, {"browsertoken", browser}})
        .Json();
  }
  // A file route of the share page with the browser's token pair.
  HttpReply Route(const std::string& route, const std::string& sid, const std::string& file_id,
                  const std::string& pass = "", const std::string& browser = "", const std::string& extra = "",
                  const std::map<std::string, std::string>& headers = {}) const {
    std::string target = "/" + route + "/" + sid + "/" + file_id;
    if (route != "api/presdown") target += "/name.bin";
    target += "?passcode=" + pass + "&authtoken=" + browser + extra;
    return route == "api/presdown" ? server_->Request("POST", target, "", headers) : server_->Get(target, headers);
  }
  long long Counter(const std::string& file_id, const char* column) const {
    return ShareRow(file_id)[column].get<long long>();
  }
  // Moves the cache store to the Redis at `address` and restarts the server on it.
  void UseRedisAt(const std::string& address) { test::UseRedisAt(*server_, address); }
};

const json kDenied = {{"status", -1}, {"msg", "没有权限"}};

// A passcode link: status 2 until the browser holds a token, then the page data, its folder
// listings, the pre-download, and a download whose bytes are those on disk. A preview link is no
// download link, and a later passcode check with the same browser token replaces its token.
TEST_F(SharePublicTest, PasscodeRoadWithBrowserTokens) {
  const std::string sid = ShareOf("d1", 1);
  const std::string code = ShareRow("d1")["passcode"];
  const std::string bt = "browser-1";

  auto r = Page({{"shareid", sid}, {"browsertoken", bt}});
  EXPECT_EQ(r["status"], 2) << r;
  EXPECT_EQ(r["msg"], "提取码过期");
  EXPECT_EQ(r["data"], (json{{"name", "docs"},
                             {"starttime", Counter("d1", "sharetime")},
                             {"endtime", 0},
                             {"username", "admin"},
                             {"size", 0},
                             {"drivetype", "local"},
                             {"libid", "0"}}));
  EXPECT_EQ(Pass(sid, code + "x", bt), (json{{"status", -1}, {"msg", "密码错误或信息不存在"}}));
  EXPECT_EQ(Pass(sid, code, ""), (json{{"status", -1}, {"msg", "浏览器指纹错误"}}));
  r = Pass(sid, code, bt);
  ASSERT_EQ(r["status"], 1) << r;
  EXPECT_EQ(r["msg"], "校验成功");
  const std::string pass = r["authtoken"];
  EXPECT_TRUE(std::regex_match(pass, std::regex("[0-9a-f]{32}"))) << pass;
  EXPECT_NE(Pass(sid, code, "browser-0")["authtoken"], pass) << "every check draws a new token";

  EXPECT_EQ(Page({{"shareid", sid}, {"passcode", pass}, {"browsertoken", "browser-2"}})["status"], 2);
  EXPECT_EQ(Page({{"shareid", sid}, {"passcode", pass + "0"}, {"browsertoken", bt}})["status"], 2);
  auto names = [&](const json& extra = json::object()) {
    json body = {{"shareid", sid}, {"passcode", pass}, {"browsertoken", bt}};
    body.update(extra);
    auto page = Page(body);
    EXPECT_EQ(page["status"], 1) << page;
    std::vector<std::string> out;
    for (const auto& e : page["data"]["filelist"]) out.push_back(e["name"]);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(), (V{"sub", "a.txt"}));
  EXPECT_EQ(names({{"fileid", "d2"}}), (V{"y.txt"}));
  EXPECT_EQ(names({{"type", "folder"}}), (V{"sub"}));
  r = Page({{"shareid", sid}, {"passcode", pass}, {"browsertoken", bt}});
  EXPECT_EQ(r["data"]["name"], "docs");
  EXPECT_EQ(r["data"]["type"], "folder");
  EXPECT_EQ(r["data"]["haspay"], false);
  EXPECT_EQ(r["data"]["file_id"], "d1");
  EXPECT_EQ(Page({{"shareid", sid}, {"passcode", pass}, {"browsertoken", bt}, {"fileid", "f4"}}),
            (json{{"status", -1}, {"msg", "获取分享文件失败"}}));
  EXPECT_EQ(Counter("d1", "hasview"), 4);
  int code400 = 0;
  {
    auto raw = server_->Request("POST", "/api/getshare", R"({"shareid": 5})", {{"Content-Type", "application/json"}});
    code400 = raw.status;
    EXPECT_EQ(raw.Json(), (json{{"status", -1}, {"msg", "参数错误"}}));
  }
  EXPECT_EQ(code400, 400);

  r = Route("api/presdown", sid, "d1", pass, bt).Json();
  EXPECT_EQ(r["msg"], "文件夹") << r;
  std::set<std::string> paths;
  for (const auto& e : r["data"]) {
    EXPECT_EQ(e["shareid"], sid);
    paths.insert(e["path"].get<std::string>() + "=" + e["fileid"].get<std::string>());
  }
  EXPECT_EQ(paths, (std::set<std::string>{"/a.txt=f1", "/sub/y.txt=f2"}));
  EXPECT_EQ(Route("api/presdown", sid, "d2", pass, bt).Json()["data"][0]["path"], "/y.txt");
  EXPECT_EQ(Route("api/presdown", sid, "f1", pass, bt).Json(), (json{{"status", 1}, {"msg", "文件"}, {"data", "file"}}));
  EXPECT_EQ(Route("api/presdown", sid, "f4", pass, bt).Json(), (json{{"status", -1}, {"msg", "获取分享文件失败"}}));
  EXPECT_EQ(Route("api/presdown", sid, "d1", pass, "browser-2").Json(), kDenied);

  auto down = Route("sdown", sid, "f2", pass, bt);
  ASSERT_EQ(down.status, 302) << down.body;
  auto bytes = server_->Get(Target(down.Header("Location")));
  EXPECT_EQ(bytes.status, 200);
  EXPECT_EQ(bytes.body, "content of y.txt");
  EXPECT_NE(bytes.Header("Content-Disposition").find("attachment"), std::string::npos);
  EXPECT_EQ(Route("sdown", sid, "f2").Json(), kDenied);
  EXPECT_EQ(Route("sthumb", sid, "f2").Json(), (json{{"status", 2}, {"msg", "没有权限"}}));
  EXPECT_EQ(Route("sview", sid, "f2", pass, "browser-2").Json(), (json{{"status", 2}, {"msg", "没有权限"}}));
  EXPECT_EQ(Counter("d1", "hasdown"), 1);

  // The preview link shows the file and cannot be turned into a download, nor a download link
  // into a plain one.
  auto view = Route("sview", sid, "f1", pass, bt);
  ASSERT_EQ(view.status, 302) << view.body;
  const std::string link = Target(view.Header("Location"));
  EXPECT_EQ(server_->Get(link).body, "content of a.txt");
  EXPECT_EQ(server_->Get(link).Header("Content-Disposition").find("attachment"), std::string::npos);
  const json refused = {{"status", -1}, {"msg", "非法请求"}};
  EXPECT_EQ(server_->Get(link + "&type=download").Json(), refused);
  EXPECT_EQ(server_->Get(link + "&q=720").Json(), refused);
  const std::string dlink = Target(down.Header("Location"));
  std::string plain = std::regex_replace(dlink, std::regex("&?type=download"), "");
  EXPECT_EQ(server_->Get(plain).Json(), refused) << plain;
  auto office = Route("sview", sid, "f1", pass, bt, "&type=office");
  ASSERT_EQ(office.status, 302);
  EXPECT_TRUE(std::regex_search(office.Header("Location"),
                                std::regex("/officesharepreview\\?fileid=f1&file=[A-Za-z0-9_-]+&v=.{5}$")))
      << office.Header("Location");

  // One browser token holds one share: a check for another share replaces it.
  const std::string other = ShareOf("f4", 1);
  ASSERT_EQ(Pass(other, ShareRow("f4")["passcode"], bt)["status"], 1);
  EXPECT_EQ(Page({{"shareid", sid}, {"passcode", pass}, {"browsertoken", bt}})["status"], 2);
}

// The right passcode of an expired share is refused; the page data and the file routes answer
// the expiry.
TEST_F(SharePublicTest, Expiry) {
  const std::string sid = ShareOf("f4", 1);
  const std::string code = ShareRow("f4")["passcode"];
  Sql("update dravo_share set endtime=" + std::to_string(Now() - 5));
  EXPECT_EQ(Pass(sid, code, "bt"), (json{{"status", -1}, {"msg", "密码错误或信息不存在"}}));
  EXPECT_EQ(Page({{"shareid", sid}, {"browsertoken", "bt"}}), (json{{"status", -3}, {"msg", "分享已过期"}}));
  for (const char* route : {"sdown", "sview", "sthumb", "api/presdown"})
    EXPECT_EQ(Route(route, sid, "f4").Json(), (json{{"status", -1}, {"msg", "分享已过期"}})) << route;
  Sql("update dravo_share set endtime=" + std::to_string(Now() + 100));
  EXPECT_EQ(Pass(sid, code, "bt")["status"], 1);
  EXPECT_EQ(Page({{"shareid", "nosuchshare"}}), (json{{"status", -1}, {"msg", "获取分享文件失败"}}));
  // Shares to chosen users only are not served by link.
  Sql("update dravo_share set linkshare=0");
  EXPECT_EQ(Route("sdown", sid, "f4").Json(), (json{{"status", -1}, {"msg", "分享文件错误"}}));
}

// Twelve parallel downloads of a share limited to three: exactly three are sent on, and the
// counter ends at three. Previews handing out the file count as downloads too.
TEST_F(SharePublicTest, DownloadLimitUnderParallelDownloads) {
  const std::string sid = ShareOf("f4", 2, {{"downlimit", 3}});
  std::atomic<int> sent{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&] {
      auto r = Route("sdown", sid, "f4");
      if (r.status == 302) ++sent;
      else if (r.Json() == json{{"status", -1}, {"msg", "超过下载次数"}}) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sent.load(), 3);
  EXPECT_EQ(refused.load(), 9);
  EXPECT_EQ(Counter("f4", "hasdown"), 3);
  EXPECT_EQ(Route("api/presdown", sid, "f4").Json()["msg"], "超过下载次数");
  EXPECT_EQ(Route("sview", sid, "f4").Json()["msg"], "超过下载次数");

  Sql("update dravo_share set hasdown=2");
  EXPECT_EQ(Route("sview", sid, "f4").status, 302);
  EXPECT_EQ(Route("sdown", sid, "f4").Json()["msg"], "超过下载次数");
  // A download for an id outside the share is refused and still counted.
  Sql("update dravo_share set hasdown=0");
  EXPECT_EQ(Route("sdown", sid, "f1").Json(), (json{{"status", -1}, {"msg", "获取分享文件失败"}}));
  EXPECT_EQ(Counter("f4", "hasdown"), 1);
}

// A paid share: downloads and whole-file previews need the purchase (by the browser token or the
// signed-in buyer), except for the owner signed in; the page data tells the paid state.
TEST_F(SharePublicTest, PaidShares) {
  const std::string sid = ShareOf("f4", 2);
  Sql("update dravo_share set paydownload=1, amount=5");
  const json unpaid = {{"status", 2}, {"msg", "您没有购买该资源"}};
  EXPECT_EQ(Route("sdown", sid, "f4", "", "bt-p").Json(), unpaid);
  EXPECT_EQ(Route("api/presdown", sid, "f4", "", "bt-p").Json(), unpaid);
  EXPECT_EQ(Route("sview", sid, "f4", "", "bt-p").Json(), unpaid);
  EXPECT_EQ(Page({{"shareid", sid}, {"browsertoken", "bt-p"}})["data"]["haspay"], false);

  const std::map<std::string, std::string> owner = {{"Authorization", "Bearer " + token_}};
  EXPECT_EQ(Route("sdown", sid, "f4", "", "bt-p", "", owner).status, 302);
  EXPECT_EQ(Page({{"shareid", sid}, {"browsertoken", "bt-p"}}, owner)["data"]["haspay"], true);
  // A token whose device was signed out is nobody.
  const std::string stale = server_->MakeToken("1", "gone-device");
  EXPECT_EQ(Route("sdown", sid, "f4", "", "bt-p", "", {{"Authorization", "Bearer " + stale}}).Json(), unpaid);

  const std::string row = std::to_string(Counter("f4", "id"));
  Sql("insert into dravo_sharepay (uid,sid,status,browserid,amount) values (0," + row + ",1,'bt-p',5)");
  EXPECT_EQ(Route("sdown", sid, "f4", "", "bt-p").Json(), unpaid) << "an unpaid order buys nothing";
  // Paid, then the seller's withdrawal asked and settled: bought all along.
  for (const char* status : {"2", "3", "4"}) {
    Sql(std::string("update dravo_sharepay set status=") + status);
    EXPECT_EQ(Route("sdown", sid, "f4", "", "bt-p").status, 302) << status;
    EXPECT_EQ(Route("sview", sid, "f4", "", "bt-p").status, 302) << status;
  }
  EXPECT_EQ(Route("sdown", sid, "f4", "", "bt-q").Json(), unpaid);
  EXPECT_EQ(Page({{"shareid", sid}, {"browsertoken", "bt-p"}})["data"]["haspay"], true);
}

// Ten wrong passcodes from one address lock that share for that address, the right passcode
// included; another share stays open.
TEST_F(SharePublicTest, PasscodeThrottle) {
  const std::string sid = ShareOf("f4", 1), other = ShareOf("f1", 1);
  const std::string code = ShareRow("f4")["passcode"];
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(Pass(sid, "wrong" + std::to_string(i), "bt")["msg"], "密码错误或信息不存在") << i;
  const json locked = {{"status", -1}, {"msg", "提取码错误次数过多，请10分钟后再试"}};
  EXPECT_EQ(Pass(sid, code, "bt"), locked);
  EXPECT_EQ(Pass(sid, "wrong", "bt2"), locked);
  EXPECT_EQ(Pass(other, ShareRow("f1")["passcode"], "bt")["status"], 1);
}

// Beside the count per address, a share has one budget of 100 wrong passcodes shared by every
// address: many addresses together cannot try more, and once it is spent the right passcode is
// refused from a new address too; other shares stay open.
TEST_F(SharePublicTest, PasscodeBudgetAcrossAddresses) {
  const std::string sid = ShareOf("f4", 1), other = ShareOf("f1", 1);
  const std::string code = ShareRow("f4")["passcode"];
  auto pass_from = [&](int host, const std::string& share, const std::string& passcode) {
    const json body = {{"shareid", share}, {"passcode", passcode}, {"browsertoken", "bt"}};
    return RawHttp(server_->port(), "127.0.0." + std::to_string(host), "POST", "/api/checksharepasscode", body.dump(),
                   {{"Content-Type", "application/json"}})
        .Json();
  };
  for (int host = 2; host < 13; ++host)
    for (int i = 0; i < 9; ++i)
      ASSERT_EQ(pass_from(host, sid, "wrong" + std::to_string(i))["msg"], "密码错误或信息不存在") << host << " " << i;
  EXPECT_EQ(pass_from(50, sid, code)["status"], 1) << "99 wrong passcodes leave the budget open";
  EXPECT_EQ(pass_from(13, sid, "wrong")["msg"], "密码错误或信息不存在");
  const json locked = {{"status", -1}, {"msg", "提取码错误次数过多，请10分钟后再试"}};
  EXPECT_EQ(pass_from(51, sid, code), locked);
  EXPECT_EQ(pass_from(52, sid, "wrong"), locked);
  EXPECT_EQ(pass_from(51, other, ShareRow("f1")["passcode"])["status"], 1);
}

// The share access token lives in the cache store under a fixed prefix and the SHA-256 of the
// browser's token, never under the browser's token itself.
TEST_F(SharePublicTest, AccessTokenCacheKey) {
  auto& redis = RedisPeer::Shared();
  if (!redis.ok()) GTEST_SKIP() << redis.reason();
  UseRedisAt(redis.address());

  const std::string sid = ShareOf("f4", 1);
  const std::string browser = "cacheupload_victim";
  auto r = Pass(sid, ShareRow("f4")["passcode"], browser);
  ASSERT_EQ(r["status"], 1) << r;
  auto keys = utils::RunProgram({"redis-cli", "-p", std::to_string(redis.port()), "--scan"}, std::chrono::seconds(10));
  // sha256("cacheupload_victim")
  const std::string digest = utils::RunProgram({"sh", "-c", "printf %s cacheupload_victim | sha256sum"},
                                               std::chrono::seconds(10))
                                 .out.substr(0, 64);
  EXPECT_NE(keys.out.find("sharepass_" + digest), std::string::npos) << keys.out;
  EXPECT_EQ(keys.out.find(browser + "\n"), std::string::npos) << keys.out;
  EXPECT_EQ(Page({{"shareid", sid}, {"passcode", r["authtoken"]}, {"browsertoken", browser}})["status"], 1);
}

// A right passcode that the store cannot remember a token for (Redis down, or full under
// noeviction) is the server's failure, not a wrong or expired code: 503 "服务器内部错误，请稍后再试"
// for the passcode and for the page, and the same passcode works once the store is back.
TEST_F(SharePublicTest, RightPasscodeWithTheStoreUnableToKeepItsToken) {
  auto& redis = RedisPeer::Shared();
  if (!redis.ok()) GTEST_SKIP() << redis.reason();
  auto redis_cli = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"redis-cli", "-p", std::to_string(redis.port())});
    auto r = utils::RunProgram(args, std::chrono::seconds(10));
    return r.out.substr(0, r.out.find('\n'));
  };
  const std::string sid = ShareOf("f4", 1);
  const std::string passcode = ShareRow("f4")["passcode"];
  const json failure = {{"status", -1}, {"msg", "服务器内部错误，请稍后再试"}};
  struct Case {
    const char* what;
    std::function<void()> before;
  } cases[] = {
      {"Redis down", [&] { UseRedisAt("127.0.0.1:1"); }},
      {"Redis full under noeviction",
       [&] {
         UseRedisAt(redis.address());
         ASSERT_EQ(redis_cli({"CONFIG", "SET", "maxmemory-policy", "noeviction"}), "OK");
         ASSERT_EQ(redis_cli({"CONFIG", "SET", "maxmemory", "1"}), "OK");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    HttpReply r = server_->Post("/api/checksharepasscode", {{"shareid", sid}, {"passcode", passcode}, {"browsertoken", "bt"}});
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.Json(), failure) << r.body;
    redis_cli({"CONFIG", "SET", "maxmemory", "0"});
  }
  // The page of a token that the store cannot look up is the same failure.
  UseRedisAt(redis.address());
  auto ok = Pass(sid, passcode, "bt");
  ASSERT_EQ(ok["status"], 1) << ok;
  UseRedisAt("127.0.0.1:1");
  HttpReply page = server_->Post("/api/getshare", {{"shareid", sid}, {"passcode", ok["authtoken"]}, {"browsertoken", "bt"}});
  EXPECT_EQ(page.status, 503);
  EXPECT_EQ(page.Json(), failure);
  UseRedisAt(redis.address());
  EXPECT_EQ(Page({{"shareid", sid}, {"passcode", ok["authtoken"]}, {"browsertoken", "bt"}})["status"], 1);
}

// A counted link is the server's failure (503) while the store cannot keep or spend its entry: it
// is not handed out ("获取文件失败" was the answer), and one handed out before is not taken for a
// link already used; once the store is back that link is still good, and good once.
TEST_F(SharePublicTest, CountedLinkWithTheStoreUnableToSpendIt) {
  auto& redis = RedisPeer::Shared();
  if (!redis.ok()) GTEST_SKIP() << redis.reason();
  UseRedisAt(redis.address());
  const std::string sid = ShareOf("f4", 2, {{"downlimit", 5}});
  auto r = Route("sdown", sid, "f4");
  ASSERT_EQ(r.status, 302) << r.body;
  const std::string link = Target(r.Header("Location"));
  ASSERT_NE(link.find("once="), std::string::npos) << link;

  UseRedisAt("127.0.0.1:1");
  const json failure = {{"status", -1}, {"msg", "服务器内部错误，请稍后再试"}};
  for (const HttpReply& down : {Route("sdown", sid, "f4"), server_->Get(link)}) {
    EXPECT_EQ(down.status, 503) << down.body;
    EXPECT_EQ(down.Json(), failure) << down.body;
  }

  UseRedisAt(redis.address());
  EXPECT_EQ(server_->Get(link).body, "content of b.txt");
  EXPECT_EQ(server_->Get(link).Json(), json({{"status", -1}, {"msg", "非法请求"}}));
}

// Direct links: the referer rule first (403), then the share's kind, validity and download
// limit; a local file goes out with the type of its stored extension.
TEST_F(SharePublicTest, DirectLinksWithRefererRule) {
  const std::string sid = ShareOf("f5", 3, {{"downlimit", 2}});
  const std::map<std::string, std::string> good = {{"Referer", "https://good.example/page"}};
  const json forbidden = {{"status", -1}, {"msg", "您没有权限"}};
  for (const auto& headers : std::vector<std::map<std::string, std::string>>{
           {}, {{"Referer", "https://evil.example/good.example"}}, {{"Referer", "good.example"}}}) {
    auto r = server_->Get("/p/" + sid + "/c.jpe", headers);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.Json(), forbidden);
  }
  EXPECT_EQ(Counter("f5", "hasdown"), 0);
  auto r = server_->Get("/p/" + sid + "/any-name", good);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "content of c.jpe");
  EXPECT_EQ(r.Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(server_->Get("/p/" + sid, good).status, 200);
  EXPECT_EQ(server_->Get("/p/" + sid, good).Json(), (json{{"status", -1}, {"msg", "超过下载次数"}}));
  EXPECT_EQ(Counter("f5", "hasview"), 2);

  const std::string open = ShareOf("f4", 2);
  EXPECT_EQ(server_->Get("/p/" + open, good).Json(), (json{{"status", -1}, {"msg", "链接已过期"}}));
  Sql("update dravo_share set hasdown=0, endtime=" + std::to_string(Now() - 1) + " where share_id=" + Quote(sid));
  EXPECT_EQ(server_->Get("/p/" + sid, good).Json(), (json{{"status", -1}, {"msg", "链接已过期"}}));
  Sql("update dravo_share set endtime=0 where share_id=" + Quote(sid) + "; delete from dravo_files where file_id='f5'");
  EXPECT_EQ(server_->Get("/p/" + sid, good).Json(), (json{{"status", -1}, {"msg", "获取文件失败"}}));
  EXPECT_EQ(Counter("f5", "hasdown"), 1) << "a fetch whose file is gone still counts";
}

// A share with a download limit counts each download once and hands out a link that lives
// seconds and is taken once, by the download and preview routes and the direct link alike; a
// share without a limit keeps its reusable link. Share content carries the sandbox policy.
TEST_F(SharePublicTest, CountedLinksAreUsedOnce) {
  const std::string limited = ShareOf("f4", 2, {{"downlimit", 5}});
  const std::string open = ShareOf("f1", 2);
  const json refused = {{"status", -1}, {"msg", "非法请求"}};
  struct Case {
    const char* what;
    std::string sid, route, file_id;
    bool once;
  } cases[] = {
      {"limited download", limited, "sdown", "f4", true},
      {"limited preview", limited, "sview", "f4", true},
      {"open download", open, "sdown", "f1", false},
      {"open preview", open, "sview", "f1", false},
  };
  for (const auto& c : cases) {
    auto r = Route(c.route, c.sid, c.file_id);
    ASSERT_EQ(r.status, 302) << c.what << r.body;
    const std::string link = Target(r.Header("Location"));
    const auto at = link.find("expires=") + 8;
    const long long expires = std::stoll(link.substr(at, link.find('&', at) - at));
    EXPECT_LE(expires, Now() + (c.once ? 30 : 900)) << c.what;
    auto first = server_->Get(link);
    EXPECT_EQ(first.status, 200) << c.what;
    EXPECT_EQ(first.body, "content of " + std::string(c.once ? "b.txt" : "a.txt")) << c.what;
    EXPECT_EQ(first.Header("Content-Security-Policy"), "sandbox") << c.what;
    EXPECT_EQ(first.Header("X-Content-Type-Options"), "nosniff") << c.what;
    auto second = server_->Get(link);
    if (c.once) {
      EXPECT_EQ(second.Json(), refused) << c.what;
    } else {
      EXPECT_EQ(second.body, first.body) << c.what;
    }
  }
  EXPECT_EQ(Counter("f4", "hasdown"), 2);
  // Direct links of local files are sent at once, with the sandbox policy.
  const std::string direct = ShareOf("f5", 3, {{"downlimit", 2}});
  auto r = server_->Get("/p/" + direct, {{"Referer", "https://good.example/"}});
  EXPECT_EQ(r.body, "content of c.jpe");
  EXPECT_EQ(r.Header("Content-Security-Policy"), "sandbox");
}

// Public store links of files in a public S3 bucket on moto: path style over plain HTTP without
// a domain, the object reachable at the link; refusals for local drives, private buckets and
// bodies of the wrong shape.
TEST_F(SharePublicTest, PublicStoreLinksOnS3) {
  std::string why;
  MotoBucket s3;
  if (!s3.Open("public", why, {{"x-amz-acl", "public-read"}})) GTEST_SKIP() << why;
  auto* moto = &s3.moto();
  const std::string bucket = s3.name();
  s3.client().PutObject(bucket, "pub/2026/k1_s.txt", drive::s3::Body::FromText("public bytes"),
                        {{"x-amz-acl", "public-read"}});
  Sql(s3.PloySql(2, "pub", {{"alc", "'public-read'"}}));
  Sql("insert into dravo_ploy (id,title,name,status,path,region,endpoint,accesskeyid,accesskeysecret,bucket,"
      "forcepathstyle,disablessl,alc) values (3,'s3p','s3',1,'p','us-east-1','e','k','s','b',0,0,'private')");
  Sql(MotoBucket::DrivesSql(2, {{2, 1, "bucket"}}));
  Sql(MotoBucket::DrivesSql(3, {{3, 1, "private"}}));
  Add({.file_id = "s1", .parent = "root", .name = "s.txt", .type = "file", .path = "/s.txt", .object = "pub/2026/k1_s.txt",
       .drive = 2},
      false);

  auto r = Call("getpubliclink", {{"fileids", {"s1", "nope", "f4"}}, {"driveid", 2}});
  ASSERT_EQ(r, (json{{"status", 1}, {"data", {"http://" + moto->endpoint() + "/" + bucket + "/pub/2026/k1_s.txt"}}}));
  const std::string link = r["data"][0];
  const auto colon = moto->endpoint().rfind(':');
  auto got = HttpRequest(std::stoi(moto->endpoint().substr(colon + 1)), "GET", Target(link));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "public bytes");

  // An endpoint stored with its scheme keeps it, in either addressing style.
  Sql("insert into dravo_ploy (id,title,name,status,path,region,endpoint,accesskeyid,accesskeysecret,bucket,"
      "forcepathstyle,disablessl,alc) values (4,'s3v','s3',1,'v','us-east-1','https://store.example/','k','s','vb',0,1,"
      "'public-read')");
  Sql("insert into dravo_drive (id,uid,ployid,name,type,capacity) values (4,1,4,'virtual','s3',1000000)");
  Add({.file_id = "s4", .parent = "root", .name = "v.txt", .type = "file", .path = "/v.txt", .object = "v/k4_v.txt",
       .drive = 4},
      false);
  EXPECT_EQ(Call("getpubliclink", {{"fileids", {"s4"}}, {"driveid", 4}}),
            (json{{"status", 1}, {"data", {"https://vb.store.example/v/k4_v.txt"}}}));
  Sql("update dravo_ploy set endpoint=" + Quote("http://" + moto->endpoint()) + " where id=2");
  EXPECT_EQ(Call("getpubliclink", {{"fileids", {"s1"}}, {"driveid", 2}}), r);
  Sql("update dravo_ploy set endpoint=" + Quote(moto->endpoint()) + " where id=2");

  EXPECT_EQ(Call("getpubliclink", {{"fileids", {"nope"}}, {"driveid", "2"}}), (json{{"status", 1}, {"data", nullptr}}));
  EXPECT_EQ(Call("getpubliclink", {{"fileids", {"f4"}}, {"driveid", "1"}}), (json{{"status", -1}, {"msg", "获取失败"}}));
  EXPECT_EQ(Call("getpubliclink", {{"fileids", {"s1"}}, {"driveid", "3"}}), (json{{"status", -1}, {"msg", "获取失败"}}));
  EXPECT_EQ(Call("getpubliclink", {{"fileids", {"s1"}}, {"driveid", "9"}}),
            (json{{"status", -1}, {"msg", "获取存储空间失败"}}));
  for (const json& bad : {json{{"driveid", "2"}}, json{{"fileids", json::array()}, {"driveid", "2"}},
                          json{{"fileids", {1}}, {"driveid", "2"}}})
    EXPECT_EQ(Call("getpubliclink", bad), (json{{"status", -1}, {"msg", "数据错误"}})) << bad;
  int http = 0;
  EXPECT_EQ(CallRaw("getpubliclink", "[1]", &http), (json{{"status", -1}, {"msg", "数据提交错误"}}));
  EXPECT_EQ(http, 400);

  // A direct link of a store file is a signed link that the delivery sends on to the store.
  const std::string sid = ShareOf("s1", 3, {{"driveid", "2"}});
  auto direct = server_->Get("/p/" + sid + "/s.txt", {{"Referer", "http://good.example/"}});
  ASSERT_EQ(direct.status, 302) << direct.body;
  auto hop = server_->Get(Target(direct.Header("Location")));
  ASSERT_EQ(hop.status, 302) << hop.body;
  auto bytes = HttpRequest(std::stoi(moto->endpoint().substr(colon + 1)), "GET", Target(hop.Header("Location")));
  EXPECT_EQ(bytes.body, "public bytes");
}

// Pictures of a share: the thumbnail and, for kinds browsers may not show, the view rendition
// are made from the file; a picture browsers show is previewed by its signed link; an entry
// without thumbnail is refused.
TEST_F(SharePublicTest, PictureThumbnailsAndPreviews) {
  if (!HaveProgram("vips")) GTEST_SKIP() << "vips is not installed";
  for (const char* name : {"p.png", "t.tif"}) {
    const auto disk = root_ / name;
    auto made = utils::RunProgram({"vips", "black", disk.string(), "400", "300", "--bands", "3"}, std::chrono::seconds(60));
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const long long size = static_cast<long long>(std::filesystem::file_size(disk));
    Add({.file_id = name, .parent = "root", .name = name, .type = "file", .path = std::string("/") + name, .size = size},
        false);
  }
  Sql("update dravo_files set category='images' where file_id in ('p.png','t.tif')");
  const std::string png = ShareOf("p.png", 2), tif = ShareOf("t.tif", 2);
  // The makers write JPEG (built-in) or WebP (vips).
  auto picture = [](const HttpReply& r) {
    return r.status == 301 || (r.status == 200 && ((r.body.size() > 3 && r.body.substr(0, 3) == "\xFF\xD8\xFF") ||
                                                   (r.body.size() > 12 && r.body.substr(8, 4) == "WEBP")));
  };
  auto thumb = Route("sthumb", png, "p.png");
  EXPECT_TRUE(picture(thumb)) << thumb.status << " " << thumb.body.substr(0, 200);
  auto view = Route("sview", tif, "t.tif");
  EXPECT_TRUE(picture(view)) << view.status << " " << view.body.substr(0, 200);
  auto shown = Route("sview", png, "p.png");
  ASSERT_EQ(shown.status, 302);
  EXPECT_EQ(server_->Get(Target(shown.Header("Location"))).body.size(), std::filesystem::file_size(root_ / "p.png"));
  EXPECT_EQ(Counter("t.tif", "hasdown"), 0) << "a rendition is no download";
  EXPECT_EQ(Counter("p.png", "hasdown"), 1);
  EXPECT_EQ(Route("sthumb", png, "t.tif").Json(), (json{{"status", -1}, {"msg", "获取分享文件失败"}}));
  Sql("update dravo_files set thumbnail='unsupport' where file_id='p.png'; update dravo_share set canpreview=0");
  EXPECT_EQ(Route("sthumb", png, "p.png").Json(), (json{{"status", -1}, {"msg", "no thumbnail"}}));
  EXPECT_EQ(Route("sview", png, "p.png").Json(), (json{{"status", -1}, {"msg", "该分享不允许预览"}}));
}

// A share of a library on local disk: the page data names the library, the folder walk stays in
// the library, downloads go through the library's signed delivery, and a direct link sends the
// file from the library's folder.
TEST_F(SharePublicTest, LibraryShares) {
  const auto lib = server_->home() / "lib4";
  std::filesystem::create_directories(lib / "docs");
  WriteFile(lib / "docs/l.txt", "library bytes");
  WriteFile(lib / "pub.txt", "direct library bytes");
  Sql("insert into dravo_library (id,uid,name,path,type,status) values (4,1,'team'," + Quote(lib.string()) +
      ",'local',1);"
      "insert into dravo_libfiles (libid,uid,file_id,p_file_id,name,file_extension,type,path,status,size,deep) values "
      "(4,1,'L0','root','docs','','folder','/docs',1,0,1),(4,1,'L1','L0','l.txt','txt','file','/docs/l.txt',1,13,2),"
      "(4,1,'L2','root','pub.txt','txt','file','/pub.txt',1,20,1);"
      "insert into dravo_share (uid,libid,share_id,file_id,linkshare,canpreview) values "
      "(1,4,'libshare01','L0',2,1),(1,4,'libdirect1','L2',3,1)");
  auto page = Page({{"shareid", "libshare01"}, {"browsertoken", "bt"}});
  ASSERT_EQ(page["status"], 1) << page;
  EXPECT_EQ(page["data"]["drivetype"], "local");
  EXPECT_EQ(page["data"]["libid"], "4");
  ASSERT_EQ(page["data"]["filelist"].size(), 1u);
  EXPECT_EQ(page["data"]["filelist"][0]["name"], "l.txt");
  EXPECT_EQ(Route("api/presdown", "libshare01", "L0").Json(),
            (json{{"status", 1},
                  {"msg", "文件夹"},
                  {"data", {{{"shareid", "libshare01"}, {"fileid", "L1"}, {"name", "l.txt"}, {"path", "/l.txt"}}}}}));
  auto down = Route("sdown", "libshare01", "L1");
  ASSERT_EQ(down.status, 302) << down.body;
  EXPECT_NE(down.Header("Location").find("/getlibfile/L1?"), std::string::npos);
  EXPECT_EQ(server_->Get(Target(down.Header("Location"))).body, "library bytes");
  EXPECT_EQ(Route("sdown", "libshare01", "f1").Json(), (json{{"status", -1}, {"msg", "获取分享文件失败"}}));
  auto direct = server_->Get("/p/libdirect1/pub.txt", {{"Referer", "http://good.example/"}});
  EXPECT_EQ(direct.status, 200);
  EXPECT_EQ(direct.body, "direct library bytes");
}

}  // namespace
}  // namespace dravo::test::files
