// Shares addressed to users and groups (who sees what, browsing, the signed download) and shares
// of team-library entries under the library rights, over HTTP with the rows checked in the
// database.
#include <regex>

#include "people_fixture.h"

namespace dravo::test::shares {
namespace {

class InternalTest : public PeopleTest {
 protected:
  void SetUp() override {
    PeopleTest::SetUp();
    if (IsSkipped()) return;
    Add({.file_id = "d1", .parent = "root", .name = "docs", .type = "folder", .path = "/docs"});
    Add({.file_id = "f1", .parent = "d1", .name = "a.txt", .type = "file", .path = "/docs/a.txt", .deep = 2,
         .size = 13, .updatetime = 2000});
    Add({.file_id = "d2", .parent = "d1", .name = "deep", .type = "folder", .path = "/docs/deep", .deep = 2});
    Add({.file_id = "f2", .parent = "d2", .name = "b.txt", .type = "file", .path = "/docs/deep/b.txt", .deep = 3,
         .size = 13});
    Add({.file_id = "f4", .parent = "root", .name = "c.txt", .type = "file", .path = "/c.txt", .size = 13});
    Add({.file_id = "f5", .parent = "root", .name = "e.txt", .type = "file", .path = "/e.txt", .size = 13});
    Add({.file_id = "f6", .parent = "root", .name = "old.txt", .type = "file", .path = "/old.txt", .size = 15});
    Add({.file_id = "d9", .parent = "root", .name = "other", .type = "folder", .path = "/other"});
    Internal("d1", {{"useuser", true}, {"userid", {"2"}}});
    Internal("f4", {{"usegroup", true}, {"groupid", {"11", "2"}}});
    Internal("f5", {{"useuser", true}, {"userid", {"22"}}});
    Internal("f6", {{"useuser", true}, {"userid", {"2"}}});
    Sql("update dravo_share set sharetime=100 where file_id='d1'; update dravo_share set sharetime=300 where "
        "file_id='f4'; update dravo_share set sharetime=200, endtime=50 where file_id='f6'");
  }

  void Internal(const std::string& file_id, const json& to) const {
    json body = {{"fileids", {file_id}}, {"driveid", "1"}, {"linkshare", 0}};
    body.update(to);
    auto r = As("admin", "/api/file/setshare", body);
    ASSERT_EQ(r["status"], 1) << r;
  }
  std::string Sid(const std::string& file_id) const { return ShareOf(file_id)["share_id"]; }

  // The names listed to `who` by /api/file/sharetome.
  std::vector<std::string> Names(const std::string& who, json req) const {
    auto r = As(who, "/api/file/sharetome", req);
    EXPECT_EQ(r["status"], 1) << r;
    EXPECT_EQ(r["msg"], "获取成功");
    std::vector<std::string> out;
    for (const auto& row : r["data"]) out.push_back(row["name"]);
    return out;
  }
};

using V = std::vector<std::string>;

// A share reaches the users it names and the members of the groups it names and of the groups
// above them, member by member; the owner, strangers and expired shares see nothing.
TEST_F(InternalTest, WhoSeesWhat) {
  const json all = {{"p_file_id", "root"}, {"type", "all"}, {"order_by", "name"}, {"order_direction", "ascend"}};
  auto with = [&](const json& extra) {
    json r = all;
    r.update(extra);
    return r;
  };
  struct Case {
    std::string who, type;
    V names;
  } cases[] = {
      {"bob", "all", {"c.txt", "docs"}},  // to him by name, and to group 11 below his group 10
      {"bob", "user", {"docs"}},
      {"bob", "group", {"c.txt"}},
      {"carol", "all", {"c.txt"}},  // a member of group 11 itself
      {"carol", "user", {}},
      {"dave", "all", {}},    // a group of his own, none above 11; "22" does not hold "2"
      {"admin", "all", {}},   // his own shares never, even addressed to his group 2
  };
  for (const auto& c : cases) EXPECT_EQ(Names(c.who, with({{"type", c.type}})), c.names) << c.who << " " << c.type;

  // A group named while the group half is off does not count.
  Sql("update dravo_share set groupid='10' where file_id='d1'");
  EXPECT_EQ(Names("carol", all), (V{"c.txt"}));

  // Order, the allow-list, paging (limit 0 is 50).
  EXPECT_EQ(Names("bob", with({{"order_by", "sharetime"}, {"order_direction", "descend"}})), (V{"c.txt", "docs"}));
  EXPECT_EQ(Names("bob", with({{"order_by", "passcode"}})), (V{"c.txt", "docs"}));
  EXPECT_EQ(Names("bob", with({{"order_by", "sharetime"}, {"order_direction", "ascend"}, {"limit", 1}, {"page", 2}})),
            (V{"c.txt"}));
  EXPECT_EQ(Names("bob", with({{"limit", 0}})), (V{"c.txt", "docs"}));

  auto r = As("bob", "/api/file/sharetome", with({{"type", "user"}}));
  const json& row = r["data"][0];
  EXPECT_EQ(row["share_id"], Sid("d1"));
  EXPECT_EQ(row["username"], "admin");
  EXPECT_EQ(row["fpath"], "/docs");
  EXPECT_EQ(row["type"], "folder");
  EXPECT_EQ(row["ployid"], 1);
  EXPECT_EQ(row["ploytype"], "local");
  EXPECT_EQ(row["groups"], json::array());
  EXPECT_EQ(row["users"], json::array());
  EXPECT_EQ(row["thumbnail"], "");

  EXPECT_EQ(As("bob", "/api/file/sharetome", {{"page", "1"}}), Fail("数据获取失败"));
  EXPECT_EQ(As("bob", "/api/file/sharetome", {{"p_file_id", ""}}), (json{{"status", 1}, {"msg", "获取成功"},
                                                                          {"data", json::array()}}));
}

// Browsing stays inside the shared folder and inside live shares addressed to the caller.
TEST_F(InternalTest, Browse) {
  auto browse = [&](const std::string& who, const std::string& folder, const std::string& sid,
                    const std::string& dir = "descend") {
    return As(who, "/api/file/sharetome", {{"p_file_id", folder}, {"shareid", sid}, {"order_direction", dir}});
  };
  const std::string sid = Sid("d1");
  auto r = browse("bob", "d1", sid);
  ASSERT_EQ(r["status"], 1) << r;
  ASSERT_EQ(r["data"].size(), 2u);
  EXPECT_EQ(r["data"][0]["name"], "deep");  // folders first
  EXPECT_EQ(r["data"][1]["name"], "a.txt");
  EXPECT_EQ(r["data"][1]["file_id"], "f1");
  EXPECT_EQ(r["data"][1]["p_file_id"], "d1");
  EXPECT_EQ(r["data"][1]["share_id"], sid);
  EXPECT_EQ(r["data"][1]["fpath"], "/docs/a.txt");
  EXPECT_EQ(r["data"][1]["size"], "13");
  r = browse("bob", "d2", sid);
  ASSERT_EQ(r["data"].size(), 1u);
  EXPECT_EQ(r["data"][0]["name"], "b.txt");

  EXPECT_EQ(browse("bob", "d9", sid), Fail("获取分享文件失败2"));
  EXPECT_EQ(browse("dave", "d1", sid), Fail("获取分享文件失败1"));
  EXPECT_EQ(browse("admin", "d1", sid), Fail("获取分享文件失败1"));
  EXPECT_EQ(browse("bob", "f6", Sid("f6")), Fail("获取分享文件失败1")) << "expired";
}

// The download redirects to a signed delivery link that serves the bytes, counts the download,
// and refuses files outside the share, folders, strangers and expired shares.
TEST_F(InternalTest, Download) {
  const std::string sid = Sid("d1");
  auto down = [&](const std::string& who, const std::string& shareid, const std::string& fileid) {
    return GetAs(who, "/api/file/sharedown/" + shareid + "/" + fileid + "/x.txt");
  };
  auto r = down("bob", sid, "f2");
  ASSERT_EQ(r.status, 302) << r.body;
  const std::string location = r.Header("Location");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(location, m, std::regex("http://[^/]+(/getfile/f2\\?.*)"))) << location;
  EXPECT_NE(location.find("type=download"), std::string::npos);
  EXPECT_NE(location.find("sign="), std::string::npos);
  auto file = server_->Get(m[1]);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "content of b.txt");
  EXPECT_EQ(ShareOf("d1")["hasdown"], 1);
  ASSERT_EQ(down("bob", sid, "f1").status, 302);
  EXPECT_EQ(ShareOf("d1")["hasdown"], 2);
  ASSERT_EQ(down("carol", Sid("f4"), "f4").status, 302);

  const std::pair<HttpReply, std::string> refusals[] = {
      {down("bob", sid, "d2"), "获取文件失败"},
      {down("bob", sid, "f4"), "获取分享文件失败"},
      {down("dave", sid, "f1"), "获取分享文件失败"},
      {down("bob", Sid("f6"), "f6"), "分享已过期"},
      {down("bob", "nosuchshare", "f1"), "获取分享文件失败"},
  };
  for (const auto& [reply, msg] : refusals) {
    EXPECT_EQ(reply.status, 200) << msg;
    EXPECT_EQ(reply.Json(), Fail(msg));
  }
  EXPECT_EQ(ShareOf("d1")["hasdown"], 2);
}

// Library entries are shared by link under the library right "downloadfile"; the settings read
// asks "getlibinfo"; the first grant decides, the user's own before its groups'.
TEST_F(InternalTest, LibraryRights) {
  Sql("insert into dravo_auth_lib (libid,uid,groupid,auth) values (5,2,0,4),(5,0,10,3)");
  const json share = {{"fileids", {"L1"}}, {"libid", "5"}, {"linkshare", 2}, {"useuser", true}, {"userid", {"3"}}};
  const json read = {{"fileid", "L1"}, {"libid", 5}};

  EXPECT_EQ(As("bob", "/api/library/setshare", share), Fail("您没有权限")) << "his own grant only views";
  EXPECT_EQ(As("bob", "/api/library/getshare", read), Fail("获取失败1"));
  EXPECT_EQ(As("dave", "/api/library/setshare", share), Fail("您没有权限")) << "no grant at all";
  EXPECT_EQ(As("dave", "/api/library/getshare", read), Fail("您没有权限"));
  EXPECT_EQ(Scalar("select count(*) as n from dravo_share where libid>0"), 0);

  Sql("delete from dravo_auth_lib where uid=2");  // now his group's download grant decides
  auto r = As("bob", "/api/library/setshare", share);
  ASSERT_EQ(r["status"], 1) << r;
  EXPECT_EQ(r["msg"], "分享成功");
  auto row = ShareOf("L1", 2);
  ASSERT_TRUE(row.is_object());
  EXPECT_EQ(row["libid"], 5);
  EXPECT_EQ(row["drive_id"], 0);
  EXPECT_EQ(row["useuser"], 0);
  EXPECT_EQ(row["userid"], "");
  EXPECT_EQ(LibFlag("L1"), 2);
  EXPECT_TRUE(std::regex_match(r["data"]["url"].get<std::string>(),
                               std::regex("http://[^/]+/s/" + row["share_id"].get<std::string>())));

  // The owner and a super administrator need no grant; each member has a row of their own.
  json passcode = share;
  passcode["linkshare"] = 1;
  for (const char* who : {"carol", "admin"}) ASSERT_EQ(As(who, "/api/library/setshare", passcode)["status"], 1) << who;
  EXPECT_EQ(Scalar("select count(distinct share_id) as n from dravo_share where file_id='L1'"), 3);
  EXPECT_EQ(LibFlag("L1"), 1);

  r = As("bob", "/api/library/getshare", read);
  ASSERT_EQ(r["status"], 1) << r;
  EXPECT_EQ(r["data"]["shareid"], row["share_id"]);
  EXPECT_EQ(r["data"]["libid"], "5");
  EXPECT_EQ(r["data"]["linkshare"], 2);
  EXPECT_EQ(r["data"]["groups"], nullptr);
  EXPECT_EQ(r["data"]["userid"], json::array({""}));
  EXPECT_EQ(As("bob", "/api/library/getshare", {{"fileid", "L1"}, {"libid", 0}}), Fail("参数错误"));

  // The library right holds for every entry of a batch before anything is written.
  Sql("insert into dravo_library (id,uid,name,path) values (6,1,'admins','/tmp/none');"
      "insert into dravo_libfiles (libid,uid,file_id,p_file_id,name,type,path) values "
      "(6,1,'M1','root','m.txt','file','/m.txt')");
  json batch = {{"fileids", {"L2", "M1"}}, {"linkshare", 1}};
  EXPECT_EQ(As("bob", "/api/library/appsetshare", batch), Fail("您没有权限"));
  EXPECT_TRUE(ShareOf("L2", 2).is_null());
  batch["fileids"] = {"L2", "LF"};
  r = As("bob", "/api/library/appsetshare", batch);
  ASSERT_EQ(r["status"], 1) << r;
  EXPECT_EQ(r["msg"], "分享成功");
  std::stringstream lines(r["data"].get<std::string>());
  int n = 0;
  for (std::string line; std::getline(lines, line); ++n)
    EXPECT_TRUE(std::regex_match(line, std::regex("http://[^/]+/s/[0-9a-zA-Z]{10}\\?pwd=[0-9a-zA-Z_-]{5}"))) << line;
  EXPECT_EQ(n, 2);
  EXPECT_EQ(LibFlag("LF"), 1);
  batch["linkshare"] = 3;
  EXPECT_EQ(As("bob", "/api/library/appsetshare", batch), Fail("文件夹不可创建直链分享"));
  EXPECT_EQ(As("bob", "/api/library/setshare", {{"fileids", {"LF"}}, {"libid", "5"}, {"linkshare", 3}}),
            Fail("文件夹不可创建直链分享"));
  EXPECT_EQ(As("bob", "/api/library/setshare", {{"fileids", {"L1"}}, {"libid", "5"}, {"linkshare", 0}}),
            Fail("没有选择分享类型"));
  EXPECT_EQ(As("bob", "/api/library/setshare", {{"fileids", {"nope"}}, {"libid", "5"}, {"linkshare", 2}}),
            Fail("获取数据失败"));

  // The owner's list of library shares carries the library's name.
  r = As("bob", "/api/file/sharelist", {{"leixing", "library"}, {"order_by", "name"}, {"order_direction", "ascend"}});
  ASSERT_EQ(r["status"], 1) << r;
  ASSERT_EQ(r["data"].size(), 3u);
  EXPECT_EQ(r["data"][0]["libname"], "teamlib");
}

// Taking back one member's share of a library entry leaves the entry flagged while another
// member's share of it remains; the last one clears it.
TEST_F(InternalTest, LibraryRemoval) {
  for (const char* who : {"carol", "admin"})
    ASSERT_EQ(As(who, "/api/library/setshare", {{"fileids", {"L1"}}, {"libid", "5"}, {"linkshare", 2}})["status"], 1);
  ASSERT_EQ(As("carol", "/api/library/setshare", {{"fileids", {"L2"}}, {"libid", "5"}, {"linkshare", 2}})["status"], 1);

  EXPECT_EQ(As("carol", "/api/library/clearshare", {{"fileids", {"L1", "d1"}}}),
            (json{{"status", 1}, {"msg", "已取消分享"}}));
  EXPECT_TRUE(ShareOf("L1", 3).is_null());
  EXPECT_TRUE(ShareOf("L1", 1).is_object());
  EXPECT_EQ(LibFlag("L1"), 2);
  EXPECT_TRUE(ShareOf("d1").is_object()) << "a personal share is not taken back by the library route";

  EXPECT_EQ(As("carol", "/api/library/sharedelete", {{"shareids", {ShareOf("L1", 1)["share_id"]}}}),
            Fail("参数错误"))
      << "another member's share";
  EXPECT_EQ(As("admin", "/api/library/sharedelete", {{"shareids", {ShareOf("L1", 1)["share_id"]}}}),
            (json{{"status", 1}, {"msg", "已取消分享"}}));
  EXPECT_EQ(LibFlag("L1"), 0);
  EXPECT_EQ(As("carol", "/api/library/clearshare", {{"fileids", {"L2"}}})["status"], 1);
  EXPECT_EQ(LibFlag("L2"), 0);
  EXPECT_EQ(As("carol", "/api/library/clearshare", {{"fileids", json::array()}}), Fail("参数错误"));
  int http = 0;
  EXPECT_EQ(RawAs("carol", "/api/library/sharedelete", "[]", &http), Fail("数据提交错误"));
  EXPECT_EQ(http, 400);
}

}  // namespace
}  // namespace dravo::test::shares
