// Shares of personal entries over HTTP: links with passcode, expiry and download limit,
// internal shares, re-saving, the settings read, the owner's list and removal, with the rows
// checked in the database.
#include <map>
#include <regex>
#include <set>

#include "../files/tree_fixture.h"

namespace dravo::test::files {
namespace {

// Sends requests to the share routes and checks the JSON reply together with the rows left in the
// database. The fixture seeds one folder and three files; Link builds a request body, Call or
// CallRaw sends it, and Share, Count and Row read back the share and the entry's flag. Where order
// or a refreshed time matters, the tests overwrite the stored times by SQL between calls. Later
// steps in a test build on the shares made earlier in it, so their order matters. The last test
// runs on a derived fixture that changes the server's configuration.
const std::regex kShareId("[0-9a-zA-Z]{10}");
// regex_match has to consume the whole string, so these patterns fix the length as well: exactly
// ten characters for a share id and five for a passcode.
const std::regex kPasscode("[0-9a-zA-Z_-]{5}");

class SharesTest : public TreeTest {
 protected:
  // The base set-up runs first and may skip the test. A skip there does not return from this
  // function, so without the check the entries would still be added. The sizes 4, 9 and 1 make an
  // order by size differ from an order by name, which List relies on.
  void SetUp() override {
    TreeTest::SetUp();
    if (IsSkipped()) return;
    Add({.file_id = "d1", .parent = "root", .name = "docs", .type = "folder", .path = "/docs"});
    Add({.file_id = "f1", .parent = "d1", .name = "a.txt", .type = "file", .path = "/docs/a.txt", .deep = 2,
         .size = 4, .hash = "h1"});
    Add({.file_id = "f4", .parent = "root", .name = "b.txt", .type = "file", .path = "/b.txt", .size = 9});
    Add({.file_id = "f5", .parent = "root", .name = "c.txt", .type = "file", .path = "/c.txt", .size = 1});
  }

  // The smallest body setshare accepts for a link. In these tests linkshare 1 gives a passcode
  // link, 2 an open link and 3 a direct link to a file; 0 gives no link and is refused unless
  // users or groups are addressed. The driveid is a string because setshare rejects a number.
  static json Link(const std::vector<std::string>& ids, int linkshare) {
    return {{"fileids", ids}, {"driveid", "1"}, {"linkshare", linkshare}, {"canpreview", true}};
  }
  // Gives a null json when the entry has no share, so callers test is_object or is_null before
  // reading fields. With several shares of one entry it would return only the first row.
  json Share(const std::string& id) const {
    auto rows = Rows("select * from dravo_share where file_id=" + Quote(id));
    return rows.empty() ? json() : rows[0];
  }
  // Counts the whole table without a filter, so shares of other users and of library entries are
  // included.
  long long Count() const { return Rows("select count(*) as n from dravo_share")[0]["n"]; }
};

// A passcode link with expiry and download limit; a re-save keeps the row, its share id and its
// counters, replaces the settings and empties the passcode of an open link; the settings read
// answers the stored share.
TEST_F(SharesTest, CreateResaveAndRead) {
  json body = Link({"f1", "f4"}, 1);
  body["youxiaoqi"] = 7;
  body["downlimit"] = 3;
  // A link share must ignore the url it is sent and answer the built address, checked below.
  // InternalShare covers the opposite case, where the sent url comes back.
  body["url"] = "kept?";
  // Taken before the call, so sharetime can equal it or be later even if the second changes in
  // between.
  const long long before = std::time(nullptr);
  auto r = Call("setshare", body);
  ASSERT_EQ(r["status"], 1) << r;
  EXPECT_EQ(r["msg"], "提交成功");
  auto row = Share("f1");
  ASSERT_TRUE(row.is_object());
  EXPECT_TRUE(Share("f4").is_null()) << "only the first entry is shared";
  const std::string sid = row["share_id"], pass = row["passcode"];
  EXPECT_TRUE(std::regex_match(sid, kShareId)) << sid;
  EXPECT_TRUE(std::regex_match(pass, kPasscode)) << pass;
  EXPECT_EQ(r["data"]["id"], row["id"]);
  EXPECT_EQ(r["data"]["passcode"], pass);
  EXPECT_TRUE(std::regex_match(r["data"]["url"].get<std::string>(), std::regex("http://[^/]+/s/" + sid)))
      << r["data"]["url"];
  EXPECT_EQ(r["data"]["groups"], json::array());
  EXPECT_GE(row["sharetime"].get<long long>(), before);
  // youxiaoqi counts days: 7 puts endtime 7 * 86400 = 604800 seconds after sharetime. The re-save
  // below sends 0, which is stored as endtime 0.
  EXPECT_EQ(row["endtime"].get<long long>(), row["sharetime"].get<long long>() + 7 * 86400);
  EXPECT_EQ(row["downlimit"], 3);
  EXPECT_EQ(row["canpreview"], 1);
  EXPECT_EQ(row["drive_id"], 1);
  // The entry's own flag follows linkshare: 1 here, 2 after the re-save.
  EXPECT_EQ(Row("f1")["share"], 1);

  // Nonzero counters would reveal a reset, and a sharetime of 10 would reveal one that was not
  // refreshed, since the re-save must bring it back to at least `before`.
  Sql("update dravo_share set hasdown=2, hasview=5, sharetime=10");
  body = Link({"f1"}, 2);
  body["youxiaoqi"] = 0;
  r = Call("setshare", body);
  ASSERT_EQ(r["status"], 1) << r;
  auto again = Share("f1");
  // The same row and share id mean that an address handed out before the re-save still names this
  // share.
  EXPECT_EQ(again["id"], row["id"]);
  EXPECT_EQ(again["share_id"], sid);
  EXPECT_EQ(again["passcode"], "");
  EXPECT_EQ(again["endtime"], 0);
  // The second body has no downlimit at all, so the stored 3 must fall to 0 rather than survive
  // from the first save.
  EXPECT_EQ(again["downlimit"], 0);
  EXPECT_EQ(again["hasdown"], 2);
  EXPECT_EQ(again["hasview"], 5);
  EXPECT_GE(again["sharetime"].get<long long>(), before);
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(Row("f1")["share"], 2);

  // Posted directly so that X-Forwarded-Proto can be added. The url then starts with https, while
  // the setshare reply above had http.
  auto http = server_->Post("/api/file/getshare", {{"fileid", "f1"}, {"driveid", "1"}},
                            {{"Authorization", "Bearer " + token_}, {"X-Forwarded-Proto", "https"}});
  auto got = http.Json();
  ASSERT_EQ(got["status"], 1) << got;
  EXPECT_EQ(got["msg"], "获取成功");
  const json& d = got["data"];
  EXPECT_TRUE(std::regex_match(d["url"].get<std::string>(), std::regex("https://[^/]+/s/" + sid))) << d["url"];
  EXPECT_EQ(d["shareid"], sid);
  EXPECT_EQ(d["passcode"], "");
  // The reply does not mirror the column types: amount and size are strings, and canpreview is a
  // boolean although the row holds 1.
  EXPECT_EQ(d["amount"], "0");
  EXPECT_EQ(d["paydownload"], false);
  EXPECT_EQ(d["canpreview"], true);
  EXPECT_EQ(d["linkshare"], 2);
  EXPECT_EQ(d["fileids"], json::array({"f1"}));
  EXPECT_EQ(d["name"], "a.txt");
  EXPECT_EQ(d["size"], "4");
  EXPECT_EQ(d["filetype"], "file");
  EXPECT_EQ(d["hasshare"], true);
  EXPECT_EQ(d["groupid"], json::array());
  EXPECT_FALSE(d.contains("driveid"));

  // f4 exists as an entry but was never shared, so the missing share alone causes this failure.
  // The parentheses around json{...} keep its commas from splitting the macro's arguments.
  EXPECT_EQ(Call("getshare", {{"fileid", "f4"}, {"driveid", "1"}}), (json{{"status", -1}, {"msg", "获取失败1"}}));
  int code = 0;
  EXPECT_EQ(CallRaw("getshare", "{\"fileid\": 5}", &code)["msg"], "参数错误");
  EXPECT_EQ(code, 400);
  EXPECT_EQ(Call("getshare", {{"fileid", "f1"}})["msg"], "参数错误");
}

// Every refusal of creation answers its own words and writes nothing.
TEST_F(SharesTest, CreationRefusals) {
  // A bare {} arrives here as a null json, and update throws on anything but an object, so null
  // means the body stays unchanged.
  auto with = [](json b, const json& extra) {
    if (!extra.is_null()) b.update(extra);
    return b;
  };
  // The cases pin which check speaks first. A paid download without an amount is a parameter
  // error; with "9.9" it passes that check and meets the site setting instead. f1 exists, but not
  // in drive 2, so it gets the same words as an unknown entry.
  const std::vector<std::pair<json, std::string>> cases = {
      {with(Link({}, 1), {}), "参数错误"},
      {with(Link({"f1"}, 0), {}), "没有选择分享类型"},
      {with(Link({"f1"}, 0), {{"usegroup", true}}), "参数错误"},
      {with(Link({"f1"}, 0), {{"useuser", true}, {"userid", json::array()}}), "参数错误"},
      {with(Link({"f1"}, 1), {{"paydownload", true}}), "参数错误"},
      {with(Link({"f1"}, 1), {{"paydownload", true}, {"amount", "9.9"}}), "系统没开启付费下载"},
      {Link({"d1"}, 3), "文件夹不可创建直链分享"},
      {Link({"nope"}, 1), "获取数据失败"},
      {with(Link({"f1"}, 1), {{"driveid", "2"}}), "获取数据失败"},
      {with(Link({"f1"}, 1), {{"id", 999}}), "获取信息失败"},
  };
  for (const auto& [body, msg] : cases) {
    EXPECT_EQ(Call("setshare", body), (json{{"status", -1}, {"msg", msg}})) << body;
  }
  // These fail while the body is being read: a numeric driveid, a numeric amount, a plain string
  // for fileids, and text that is not JSON. They share one message and HTTP 400.
  for (const char* raw : {R"({"fileids":["f1"],"driveid":1,"linkshare":1})",
                          R"({"fileids":["f1"],"driveid":"1","linkshare":1,"paydownload":true,"amount":9.9})",
                          R"({"fileids":"f1","driveid":"1","linkshare":1})", "not json"}) {
    int code = 0;
    EXPECT_EQ(CallRaw("setshare", raw, &code), (json{{"status", -1}, {"msg", "数据提交错误"}})) << raw;
    EXPECT_EQ(code, 400) << raw;
  }
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(Row("f1")["share"], 0);
}

// The batch answers one link per entry in the order read, each passcode link with its own
// passcode; a folder in a direct-link batch keeps nothing of the batch.
TEST_F(SharesTest, BatchLinks) {
  // The unknown id in the middle is passed over without failing the batch, so three ids give two
  // links.
  auto r = Call("appsetshare", Link({"f1", "nope", "f4"}, 1));
  ASSERT_EQ(r["status"], 1) << r;
  EXPECT_EQ(r["msg"], "提交成功");
  // Sets make the comparison independent of the order of the lines. The expected links come from
  // the stored rows, so a passcode printed beside the wrong share id would not match.
  std::set<std::string> expected;
  for (const char* id : {"f1", "f4"}) {
    auto s = Share(id);
    ASSERT_TRUE(s.is_object()) << id;
    expected.insert("/s/" + s["share_id"].get<std::string>() + "?pwd=" + s["passcode"].get<std::string>());
    EXPECT_EQ(Row(id)["share"], 1);
  }
  EXPECT_NE(Share("f1")["share_id"], Share("f4")["share_id"]);
  std::set<std::string> got;
  std::stringstream lines(r["data"].get<std::string>());
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    // The capture drops scheme and host and keeps, for example, /s/<share id>?pwd=<passcode>, the
    // form collected in `expected`.
    ASSERT_TRUE(std::regex_match(line, m, std::regex("http://[^/]+(/s/.*)"))) << line;
    got.insert(m[1]);
  }
  EXPECT_EQ(got, expected);

  r = Call("appsetshare", Link({"f5"}, 3));
  ASSERT_EQ(r["status"], 1) << r;
  EXPECT_TRUE(std::regex_match(r["data"].get<std::string>(),
                               std::regex("http://[^/]+/p/" + Share("f5")["share_id"].get<std::string>() + "/c.txt")))
      << r["data"];

  EXPECT_EQ(Call("appsetshare", Link({"f5", "d1"}, 3)), (json{{"status", -1}, {"msg", "文件夹不可创建直链分享"}}));
  EXPECT_TRUE(Share("d1").is_null());
  EXPECT_EQ(Share("f5")["linkshare"], 3);
  // The three rows are f1 and f4 from the first batch and f5 from the second; the refused batch
  // adds none.
  EXPECT_EQ(Count(), 3);
  // A batch in which no entry is found still succeeds, with empty data.
  EXPECT_EQ(Call("appsetshare", Link({"nope"}, 1)), (json{{"status", 1}, {"msg", "提交成功"}, {"data", ""}}));
}

// An internal share has no link: no passcode, the url as sent, and the entry's flag stays 0;
// the addressed users and groups that exist come back by name.
TEST_F(SharesTest, InternalShare) {
  json body = Link({"f4"}, 0);
  // User 999 does not exist. It is still stored, as "1,999", and getshare returns it in userid,
  // but the resolved users list holds only user 1.
  body.update({{"useuser", true}, {"userid", {"1", "999"}}, {"usegroup", true}, {"groupid", {"2"}},
               {"url", "as sent"}});
  auto r = Call("setshare", body);
  ASSERT_EQ(r["status"], 1) << r;
  EXPECT_EQ(r["data"]["url"], "as sent");
  EXPECT_EQ(r["data"]["passcode"], "");
  EXPECT_EQ(r["data"]["users"], (json::array({{{"id", "1"}, {"username", "admin"}}})));
  EXPECT_EQ(r["data"]["groups"], (json::array({{{"id", "2"}, {"title", "管理员"}}})));
  auto s = Share("f4");
  EXPECT_EQ(s["userid"], "1,999");
  EXPECT_EQ(s["groupid"], "2");
  EXPECT_EQ(s["useuser"], 1);
  EXPECT_EQ(s["passcode"], "");
  EXPECT_EQ(Row("f4")["share"], 0);
  auto got = Call("getshare", {{"fileid", "f4"}, {"driveid", "1"}});
  EXPECT_EQ(got["data"]["userid"], json::array({"1", "999"}));
  // The url sent at creation is echoed only in that reply; a later read answers an empty one.
  EXPECT_EQ(got["data"]["url"], "");
  EXPECT_EQ(got["data"]["users"], r["data"]["users"]);
}

// The owner's list: type filters, the sort allow-list, paging, the drive check.
TEST_F(SharesTest, List) {
  ASSERT_EQ(Call("setshare", Link({"f1"}, 1))["status"], 1);
  ASSERT_EQ(Call("setshare", Link({"f4"}, 2))["status"], 1);
  // With this one the list holds one passcode link, one open link and one internal share, so each
  // type filter below must return exactly one name.
  json internal = Link({"f5"}, 0);
  internal.update({{"useuser", true}, {"userid", {"1"}}});
  ASSERT_EQ(Call("setshare", internal)["status"], 1);
  // The saves can fall within one second, so distinct times are written to fix the order: f4 at
  // 300, f5 at 200, f1 at 100.
  Sql("update dravo_share set sharetime=100 where file_id='f1'; update dravo_share set sharetime=300 where "
      "file_id='f4'; update dravo_share set sharetime=200 where file_id='f5'");
  // EXPECT is used because ASSERT returns without a value, which does not compile in a lambda that
  // returns a vector.
  auto names = [&](const json& req) {
    auto r = Call("sharelist", req);
    EXPECT_EQ(r["status"], 1) << r;
    std::vector<std::string> out;
    for (const auto& row : r["data"]) out.push_back(row["name"]);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names({{"driveid", "1"}}), (V{"b.txt", "c.txt", "a.txt"}));
  EXPECT_EQ(names({{"driveid", "1"}, {"type", "all"}, {"order_by", "name"}, {"order_direction", "ascend"}}),
            (V{"a.txt", "b.txt", "c.txt"}));
  // The sizes are 9, 4 and 1, which gives b, a, c, an order that neither the name nor the time
  // would produce.
  EXPECT_EQ(names({{"driveid", "1"}, {"order_by", "size"}, {"order_direction", "descend"}}),
            (V{"b.txt", "a.txt", "c.txt"}));
  // An order_by outside the allow-list falls back to the newest first, and the requested direction
  // is dropped with it.
  EXPECT_EQ(names({{"driveid", "1"}, {"order_by", "name; drop table x"}, {"order_direction", "ascend"}}),
            (V{"b.txt", "c.txt", "a.txt"}));
  EXPECT_EQ(names({{"driveid", "1"}, {"type", "passcode"}}), (V{"a.txt"}));
  EXPECT_EQ(names({{"driveid", "1"}, {"type", "normal"}}), (V{"b.txt"}));
  EXPECT_EQ(names({{"driveid", "1"}, {"type", "user"}}), (V{"c.txt"}));
  // One row per page over b, c, a makes page 2 the single row c.txt, so pages count from 1.
  EXPECT_EQ(names({{"driveid", "1"}, {"page", 2}, {"limit", 1}}), (V{"c.txt"}));
  EXPECT_EQ(names({{"driveid", "1"}, {"leixing", "photos"}}), V{});

  auto r = Call("sharelist", {{"driveid", "1"}, {"type", "passcode"}});
  const json& row = r["data"][0];
  const auto s = Share("f1");
  EXPECT_EQ(row["share_id"], s["share_id"]);
  EXPECT_EQ(row["passcode"], s["passcode"]);
  EXPECT_EQ(row["size"], "4");
  EXPECT_EQ(row["libid"], "0");
  EXPECT_EQ(row["fpath"], "/docs/a.txt");
  EXPECT_EQ(row["groups"], json::array());
  r = Call("sharelist", {{"driveid", "1"}, {"type", "user"}});
  EXPECT_EQ(r["data"][0]["users"], (json::array({{{"id", "1"}, {"username", "admin"}}})));

  EXPECT_EQ(Call("sharelist", {{"driveid", "77"}}), (json{{"status", -1}, {"msg", "获取存储空间失败"}}));
  // The page must be a number; the string "2" fails the request instead of being converted.
  EXPECT_EQ(Call("sharelist", {{"driveid", "1"}, {"page", "2"}}), (json{{"status", -1}, {"msg", "数据获取失败"}}));
}

// Removal by entry and by share id resets the entries' flag in the same transaction; ids of the
// wrong drive or of nobody's share change nothing.
TEST_F(SharesTest, Removal) {
  ASSERT_EQ(Call("setshare", Link({"f1"}, 1))["status"], 1);
  ASSERT_EQ(Call("setshare", Link({"f4"}, 2))["status"], 1);

  // Drive 2 does not hold these entries. The call still reports success, so only the unchanged
  // count and the updatetime of 1000 show that nothing was touched.
  EXPECT_EQ(Call("clearshare", {{"fileids", {"f1", "f5"}}, {"driveid", "2"}}),
            (json{{"status", 1}, {"msg", "已取消分享"}}));
  EXPECT_EQ(Count(), 2);
  EXPECT_EQ(Row("f5")["updatetime"], 1000);
  // clearshare takes the driveid as a number too, unlike setshare. f5 has no share, yet its
  // updatetime moves as well, because the listed entries of the drive are reset whether shared or
  // not.
  EXPECT_EQ(Call("clearshare", {{"fileids", {"f1", "f5"}}, {"driveid", 1}}),
            (json{{"status", 1}, {"msg", "已取消分享"}}));
  EXPECT_TRUE(Share("f1").is_null());
  EXPECT_EQ(Row("f1")["share"], 0);
  EXPECT_GT(Row("f1")["updatetime"].get<long long>(), 1000);
  EXPECT_GT(Row("f5")["updatetime"].get<long long>(), 1000);

  const std::string sid = Share("f4")["share_id"];
  // Unlike clearshare, this route fails when no share matches, both for an unknown share id and
  // for a real one asked for under the wrong drive.
  EXPECT_EQ(Call("sharedelete", {{"shareids", {"nobody0001"}}, {"driveid", "1"}}),
            (json{{"status", -1}, {"msg", "参数错误"}}));
  EXPECT_EQ(Call("sharedelete", {{"shareids", {sid}}, {"driveid", "2"}})["msg"], "参数错误");
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(Call("sharedelete", {{"shareids", {sid}}, {"driveid", "1"}}),
            (json{{"status", 1}, {"msg", "已取消分享"}}));
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(Row("f4")["share"], 0);

  // A missing list, an empty one and one holding numbers are all parameter errors.
  for (const auto& [route, body] : std::vector<std::pair<std::string, json>>{
           {"clearshare", {{"driveid", "1"}}},
           {"clearshare", {{"fileids", json::array()}, {"driveid", "1"}}},
           {"clearshare", {{"fileids", {1, 2}}, {"driveid", "1"}}},
           {"sharedelete", {{"driveid", "1"}}}}) {
    EXPECT_EQ(Call(route, body), (json{{"status", -1}, {"msg", "参数错误"}})) << route << body;
  }
  int code = 0;
  // The body is valid JSON but an array rather than an object, so it fails earlier, with its own
  // message and HTTP 400.
  EXPECT_EQ(CallRaw("clearshare", "[1]", &code), (json{{"status", -1}, {"msg", "数据提交错误"}}));
  EXPECT_EQ(code, 400);
}

// A signed-in user without the share right is refused by every route before anything is read.
TEST_F(SharesTest, RuleRefusal) {
  // The token below names both the user and the device, so a row is inserted for each.
  Sql("insert into dravo_users (id,username,status) values (2,'bob',1);"
      "insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) values (2,'bob-dev',0,'t','web',"
      "'linux',0)");
  const std::string bob = server_->MakeToken("2", "bob-dev");
  for (const char* route : {"setshare", "appsetshare", "getshare", "sharelist", "clearshare", "sharedelete"}) {
    // One body serves all the routes, although it has no fileid for getshare and no shareids for
    // sharedelete. The answer about rights therefore also shows that the right is checked before
    // the parameters.
    auto r = server_->Post(std::string("/api/file/") + route, Link({"f1"}, 1), {{"Authorization", "Bearer " + bob}});
    EXPECT_EQ(r.status, 200) << route;
    EXPECT_EQ(r.Json(), (json{{"status", -1}, {"msg", "您没有权限"}})) << route;
  }
  EXPECT_EQ(Count(), 0);
}

// The phone application's removal resets personal entries and library entries alike, but a
// library entry keeps its flag while another member's share of it remains.
TEST_F(SharesTest, AppRemoval) {
  ASSERT_EQ(Call("setshare", Link({"f1"}, 1))["status"], 1);
  const std::string sid = Share("f1")["share_id"];
  // L1 is shared by users 1 and 3, L2 by user 1 alone. With the share of f1 that makes four rows.
  Sql("insert into dravo_libfiles (libid,file_id,name,share) values (4,'L1','lib.txt',2),(4,'L2','two.txt',2);"
      "insert into dravo_share (uid,libid,share_id,file_id,linkshare) values (1,4,'libshare01','L1',2),"
      "(3,4,'libshare03','L1',2),(1,4,'libshare02','L2',2)");
  auto lib = [&](const std::string& id) {
    return Rows("select share from dravo_libfiles where file_id=" + Quote(id))[0]["share"].get<int>();
  };
  // libshare03 belongs to user 3 while the caller is user 1. The reply is still a success, so the
  // count is what proves the row was left alone.
  EXPECT_EQ(Call("appdeleteshares", {{"shareids", {"libshare03"}}}), (json{{"status", 1}, {"msg", "删除成功"}}));
  EXPECT_EQ(Count(), 4) << "another user's share stays";
  EXPECT_EQ(Call("appdeleteshares", {{"shareids", {sid, "libshare01", "libshare02"}}}),
            (json{{"status", 1}, {"msg", "删除成功"}}));
  EXPECT_EQ(Rows("select share_id from dravo_share"), (json::array({{{"share_id", "libshare03"}}})));
  EXPECT_EQ(Row("f1")["share"], 0);
  // libshare03 still points to L1, so its flag stays 2; L2 has lost its only share and drops to 0.
  EXPECT_EQ(lib("L1"), 2);
  EXPECT_EQ(lib("L2"), 0);

  EXPECT_EQ(Call("appdeleteshares", {{"shareids", json::array()}}), (json{{"status", -1}, {"msg", "参数错误"}}));
  // The second body has a well-formed shareids list and is refused for the extra key, so this
  // route accepts no unknown keys.
  for (const char* raw : {R"({"shareids":"x"})", R"({"shareids":["x"],"n":1})", "nope"}) {
    int code = 0;
    EXPECT_EQ(CallRaw("appdeleteshares", raw, &code), (json{{"status", -1}, {"msg", "绑定数据失败"}})) << raw;
    EXPECT_EQ(code, 400) << raw;
  }
}

// The phone application's list: newest first, personal and library shares together, a share
// whose entry row is gone still listed with the entry's keys empty, and the drive check.
TEST_F(SharesTest, AppList) {
  ASSERT_EQ(Call("setshare", Link({"f1"}, 1))["status"], 1);
  // The update runs before the inserts and so sets only the share of f1 to 100. libshare02 points
  // to an entry that does not exist, and libshare03 is the newest but belongs to user 3.
  Sql("update dravo_share set sharetime=100;"
      "insert into dravo_libfiles (libid,file_id,name,size,type,share) values (4,'L1','lib.txt',7,'file',2);"
      "insert into dravo_share (uid,libid,share_id,file_id,linkshare,sharetime) values (1,4,'libshare01','L1',2,300),"
      "(1,4,'libshare02','gone',2,200),(3,4,'libshare03','L1',2,400)");
  auto ids = [&](const json& req) {
    auto r = Call("appsharelist", req);
    EXPECT_EQ(r["status"], 1) << r;
    std::vector<std::string> out;
    for (const auto& row : r["data"]) out.push_back(row["share_id"]);
    return std::make_pair(out, r["data"]);
  };
  using V = std::vector<std::string>;
  const std::string sid = Share("f1")["share_id"];
  // The requested order by name is ignored here: the rows come back by time, 300, 200, 100, and
  // the other user's 400 is absent.
  auto [all, rows] = ids({{"driveid", "1"}, {"order_by", "name"}, {"order_direction", "ascend"}});
  EXPECT_EQ(all, (V{"libshare01", "libshare02", sid}));
  EXPECT_EQ(rows[0]["name"], "lib.txt");
  EXPECT_EQ(rows[0]["size"], "7");
  EXPECT_EQ(rows[0]["libid"], "4");
  EXPECT_EQ(rows[1]["name"], "");
  EXPECT_EQ(rows[2]["name"], "a.txt");
  // The path stays empty in this list even for a personal entry, where sharelist answers
  // "/docs/a.txt".
  EXPECT_EQ(rows[2]["fpath"], "");
  EXPECT_EQ(ids({{"driveid", "1"}, {"leixing", "file"}}).first, (V{sid}));
  // The library filter leaves libshare01 and libshare02, so page 2 with one row per page is the
  // second of them.
  EXPECT_EQ(ids({{"driveid", "1"}, {"leixing", "library"}, {"limit", 1}, {"page", 2}}).first, (V{"libshare02"}));
  EXPECT_EQ(ids({{"driveid", "1"}, {"type", "passcode"}}).first, (V{sid}));
  // The drive is checked even when only library shares are asked for.
  EXPECT_EQ(Call("appsharelist", {{"driveid", "9"}, {"leixing", "library"}}),
            (json{{"status", -1}, {"msg", "获取存储空间失败"}}));
}

// With `domain.url` set, the share address handed out is built on it, whatever Host and
// X-Forwarded-Proto the request carries.
class ConfiguredSiteShares : public SharesTest {
 protected:
  // The configured address ends in a slash, and the expected links have a single slash before
  // "s/", so joining the two must not double it.
  std::string ServerConfig() const override { return "domain:\n  url: https://drive.example/\n"; }
};

TEST_F(ConfiguredSiteShares, LinksUseTheConfiguredSite) {
  // Host differs in name and port and the forwarded scheme is http, so a link built from either
  // header would fail the exact comparisons below.
  const std::map<std::string, std::string> foreign = {
      {"Authorization", "Bearer " + token_}, {"Host", "elsewhere.example:8080"}, {"X-Forwarded-Proto", "http"}};
  auto set = server_->Post("/api/file/setshare", Link({"f1"}, 1), foreign).Json();
  ASSERT_EQ(set["status"], 1) << set;
  const std::string sid = Share("f1")["share_id"];
  EXPECT_EQ(set["data"]["url"], "https://drive.example/s/" + sid);
  auto got = server_->Post("/api/file/getshare", {{"fileid", "f1"}, {"driveid", "1"}}, foreign).Json();
  ASSERT_EQ(got["status"], 1) << got;
  EXPECT_EQ(got["data"]["url"], "https://drive.example/s/" + sid);
}

}  // namespace
}  // namespace dravo::test::files
