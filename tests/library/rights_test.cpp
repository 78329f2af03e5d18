// The library rights over HTTP: what each grant level admits, personal and group grants, owner,
// super administrator and transfer; the grant routes' refusals; the registry.
#include <filesystem>

#include "lib_fixture.h"

namespace dravo::test::library {
namespace {

using RightsTest = LibTest;

// The ten flags of the list, in the order of kFlags.
const char* kFlags[] = {"cansetauth",      "candelete",     "canupdate",     "cansaomiao",    "canmove",
                        "canuploadfile",   "cancreatefolder", "canrenamefile", "candeletefile", "candownloadfile"};

std::vector<bool> FlagsOf(const json& lib) {
  std::vector<bool> out;
  for (const char* f : kFlags) out.push_back(lib.value(f, false));
  return out;
}

// dave's flags on library 5 as the list shows them; empty when the list does not show it.
std::vector<bool> ListFlags(const RightsTest& t, const std::string& who) {
  auto r = t.As(who, "list", json::object());
  EXPECT_EQ(r["status"], 1) << r;
  for (const auto& l : r["data"])
    if (l["id"] == 5) return FlagsOf(l);
  return {};
}

// A level admits exactly its actions; a level outside 1-4 admits nothing, yet the library shows.
TEST_F(RightsTest, LevelsAdmitTheirActions) {
  const std::vector<bool> all(10, true), none(10, false);
  const std::vector<bool> rw = {false, false, false, false, true, true, true, true, true, true};
  const std::vector<bool> down = {false, false, false, false, false, false, false, false, false, true};
  struct Case {
    int level;
    std::vector<bool> flags;
    int info_http;      // getfileinfo (getlibinfo)
    int downlist_http;  // getdownlist (downloadfile)
  } cases[] = {{1, all, 200, 200}, {2, rw, 200, 200}, {3, down, 200, 200}, {4, none, 200, 403},
               {0, none, 403, 403}, {5, none, 403, 403}};
  AddLib({.file_id = "f1", .parent = "root", .name = "a.txt", .type = "file", .path = "/a.txt"});
  for (const auto& c : cases) {
    Sql("delete from dravo_auth_lib");
    Grant(5, 4, 0, c.level);
    EXPECT_EQ(ListFlags(*this, "dave"), c.flags) << "level " << c.level;
    int http = 0;
    As("dave", "getfileinfo", {{"libid", "5"}, {"file_id", "f1"}}, &http);
    EXPECT_EQ(http, c.info_http) << "level " << c.level;
    As("dave", "getdownlist", {{"libid", "5"}, {"p_file_id", "root"}}, &http);
    EXPECT_EQ(http, c.downlist_http) << "level " << c.level;
  }
  // The owner and the super administrator pass everything, and only they see what they do not hold.
  EXPECT_EQ(ListFlags(*this, "erin"), all);
  EXPECT_EQ(ListFlags(*this, "admin"), all);
  Sql("delete from dravo_auth_lib");
  EXPECT_TRUE(ListFlags(*this, "dave").empty());
  int http = 0;
  EXPECT_EQ(As("dave", "getfileinfo", {{"libid", "5"}, {"file_id", "f1"}}, &http), Refused());
  EXPECT_EQ(http, 403);
  // A super administrator passes on a library id that names nothing; the preamble then fails.
  EXPECT_EQ(As("admin", "createfolder", {{"libid", "99"}, {"p_file_id", "root"}, {"name", "x"}}), Fail("资料库错误"));
  EXPECT_EQ(As("dave", "createfolder", {{"libid", "abc"}, {"p_file_id", "root"}, {"name", "x"}}, &http), Refused());
}

// Group grants reach the members of the group and of every group above it; a personal grant
// decides alone.
TEST_F(RightsTest, GroupsWidenDownwardsAndPersonalGrantsDecide) {
  struct Case {
    int groupid, level;
    bool bob, carol;  // may download
  } cases[] = {{11, 3, true, true}, {10, 3, true, false}, {11, 4, false, false}};
  for (const auto& c : cases) {
    Sql("delete from dravo_auth_lib");
    Grant(5, 0, c.groupid, c.level);
    int http = 0;
    As("bob", "getdownlist", {{"libid", "5"}, {"p_file_id", "root"}}, &http);
    EXPECT_EQ(http == 200, c.bob) << c.groupid << "/" << c.level;
    As("carol", "getdownlist", {{"libid", "5"}, {"p_file_id", "root"}}, &http);
    EXPECT_EQ(http == 200, c.carol) << c.groupid << "/" << c.level;
  }
  // A personal level-4 grant beside a group's level 1: viewing only.
  Sql("delete from dravo_auth_lib");
  Grant(5, 0, 10, 1);
  Grant(5, 2, 0, 4);
  int http = 0;
  As("bob", "getdownlist", {{"libid", "5"}, {"p_file_id", "root"}}, &http);
  EXPECT_EQ(http, 403);
  As("bob", "filelist", {{"libid", "5"}, {"p_file_id", "root"}}, &http);
  EXPECT_EQ(http, 200);
  // The favourites view over readable libraries agrees: bob reads 5 (level 4), not 6.
  AddLib({.file_id = "fa", .parent = "root", .name = "a.txt", .type = "file", .path = "/a.txt", .favorite = 1});
  AddLib({.file_id = "fb", .parent = "root", .name = "b.txt", .type = "file", .path = "/b.txt", .libid = 6,
          .favorite = 1});
  Grant(6, 2, 0, 0);
  Grant(6, 0, 10, 1);  // a level-0 personal grant hides the group's level 1
  auto fav = As("bob", "filelist", {{"type", "favorite"}});
  ASSERT_EQ(fav["data"].size(), 1u) << fav;
  EXPECT_EQ(fav["data"][0]["file_id"], "fa");
  EXPECT_EQ(fav["data"][0]["libname"], "alpha");
}

// Grants: one user or one existing group at a time, levels 1 to 4 only; the transfer swaps owner
// and grantee.
TEST_F(RightsTest, GrantsAndTransfer) {
  const json lib = {{"libid", 5}};
  auto with = [&](json extra) {
    json b = lib;
    b.update(extra);
    return b;
  };
  EXPECT_EQ(As("erin", "addlibauth", with({{"uid", 4}})), Ok("添加授权成功"));
  EXPECT_EQ(As("erin", "addlibauth", with({{"uid", 4}, {"auth", 1}})), Fail("授权已存在"));
  EXPECT_EQ(As("erin", "addlibauth", with({{"groupid", 10}})), Ok("添加授权成功"));
  EXPECT_EQ(As("erin", "addlibauth", with({{"groupid", 10}})), Fail("授权已存在"));
  for (const json& bad : {json{{"uid", 77}}, json{{"groupid", 77}}, json{{"uid", 2}, {"groupid", 11}}, json::object()})
    EXPECT_EQ(As("erin", "addlibauth", with(bad)), Fail("参数错误")) << bad;
  auto grants = As("erin", "getlibauthlist", lib);
  ASSERT_EQ(grants["data"].size(), 2u) << grants;
  // Personal grants first.
  EXPECT_EQ(grants["data"][0]["uname"], "dave");
  EXPECT_EQ(grants["data"][0]["auth"], 2);
  EXPECT_EQ(grants["data"][1]["groupname"], "team");
  const int dave_grant = grants["data"][0]["id"], group_grant = grants["data"][1]["id"];
  for (int level : {0, 5, -1})
    EXPECT_EQ(As("erin", "addlibauth", with({{"libauthid", dave_grant}, {"auth", level}})), Fail("参数错误"));
  EXPECT_EQ(As("erin", "addlibauth", with({{"libauthid", dave_grant}, {"auth", 1}})), Ok("修改授权成功"));
  EXPECT_EQ(As("erin", "addlibauth", {{"libid", 6}, {"libauthid", dave_grant}, {"auth", 1}}), Fail("信息错误"));
  int http = 0;
  EXPECT_EQ(As("erin", "addlibauth", {{"libid", "5"}, {"uid", 3}}, &http), Fail("参数错误"));
  EXPECT_EQ(http, 400);
  // A manager may change grants but not transfer. A new grant starts at level 2 whatever level
  // the request names; its level changes afterwards.
  EXPECT_EQ(As("dave", "addlibauth", with({{"uid", 3}, {"auth", 4}})), Ok("添加授权成功"));
  EXPECT_EQ(Rows("select auth from dravo_auth_lib where libid=5 and uid=3")[0]["auth"], 2);
  EXPECT_EQ(As("dave", "addlibauth", with({{"uid", 2}, {"auth", 5}})), Ok("添加授权成功"));
  EXPECT_EQ(Rows("select auth from dravo_auth_lib where libid=5 and uid=2")[0]["auth"], 2);
  const int carol_grant = Rows("select id from dravo_auth_lib where libid=5 and uid=3")[0]["id"];
  EXPECT_EQ(As("dave", "addlibauth", with({{"libauthid", carol_grant}, {"auth", 4}})), Ok("修改授权成功"));
  EXPECT_EQ(Rows("select auth from dravo_auth_lib where libid=5 and uid=3")[0]["auth"], 4);
  EXPECT_EQ(As("dave", "zhuanrang", with({{"libauthid", dave_grant}}), &http), Refused());
  EXPECT_EQ(http, 403);
  EXPECT_EQ(As("erin", "zhuanrang", with({{"libauthid", group_grant}})), Fail("转让用户错误"));
  EXPECT_EQ(As("admin", "zhuanrang", with({{"libauthid", dave_grant}})), Fail("您不是创建人"));
  EXPECT_EQ(As("erin", "zhuanrang", with({{"libauthid", dave_grant}})), Ok("转让成功"));
  EXPECT_EQ(Rows("select uid from dravo_library where id=5")[0]["uid"], 4);
  auto g = Rows("select uid,auth from dravo_auth_lib where id=" + std::to_string(dave_grant))[0];
  EXPECT_EQ(g["uid"], 5);
  EXPECT_EQ(g["auth"], 1);
  // The new owner passes the transfer; the old owner, a manager now, does not.
  EXPECT_EQ(As("erin", "zhuanrang", with({{"libauthid", dave_grant}}), &http), Refused());
  EXPECT_EQ(As("erin", "dellibauth", with({{"libauthid", 999}})), Ok("删除成功"));
  EXPECT_EQ(As("erin", "dellibauth", with({{"libauthid", 0}})), Fail("参数错误"));
}

// The registry: names are one folder of the library folder; uniqueness; edits; deletes keep
// storage and drop every row.
TEST_F(RightsTest, Registry) {
  const auto home = server_->home();
  for (const char* bad : {"..", ".", "a/../../b", "a\\b", "x/y"}) {
    EXPECT_EQ(As("admin", "save", {{"id", 0}, {"name", bad}}), Fail("不能包含特殊字符")) << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(home / "b"));
  EXPECT_EQ(As("admin", "save", {{"id", 0}, {"name", std::string("a\0b", 3)}}), Fail("不能包含特殊字符"));
  EXPECT_EQ(As("admin", "save", {{"id", 0}, {"name", ""}}), Fail("资料库名称不能为空"));
  int http = 0;
  EXPECT_EQ(As("admin", "save", {{"id", "0"}, {"name", "x"}}, &http), Fail("绑定数据失败"));
  EXPECT_EQ(http, 400);
  const auto made = home / "made";
  EXPECT_EQ(As("admin", "save", {{"id", 0}, {"name", "gamma"}, {"path", made.string()}}), Ok("添加资料库成功"));
  EXPECT_TRUE(std::filesystem::is_directory(made));
  EXPECT_EQ(As("admin", "save", {{"id", 0}, {"name", "alpha"}}), Fail("路径或名称已存在"));
  auto gamma = Rows("select id,uid,type,path from dravo_library where name='gamma'")[0];
  EXPECT_EQ(gamma["type"], "local");
  EXPECT_EQ(gamma["uid"], 1);
  EXPECT_EQ(As("erin", "update", {{"id", 5}, {"name", "beta"}}), Fail("路径或名称已存在"));
  EXPECT_EQ(As("erin", "update", {{"id", 5}, {"name", "alpha"}}), Ok("编辑资料库成功"));
  EXPECT_EQ(As("erin", "update", {{"id", 0}, {"name", "delta"}}, &http), Refused());
  EXPECT_EQ(As("dave", "update", {{"id", 5}, {"name", "zeta"}}, &http), Refused());
  // The list: visible libraries by name, paging.
  Grant(6, 4, 0, 4);
  auto list = As("dave", "list", {{"page", 1}, {"limit", 10}});
  ASSERT_EQ(list["data"].size(), 1u) << list;
  EXPECT_EQ(list["data"][0]["name"], "beta");
  EXPECT_EQ(list["data"][0]["mname"], "erin");
  EXPECT_EQ(list["data"][0]["ployname"], "无");
  auto all = As("admin", "list", {{"order_by", "id"}, {"order_direction", "descend"}});
  ASSERT_EQ(all["data"].size(), 3u);
  EXPECT_EQ(all["data"][0]["name"], "gamma");
  EXPECT_EQ(As("admin", "list", {{"page", 2}, {"limit", 2}})["data"].size(), 1u);
  auto info = As("dave", "getinfo", {{"libid", "6"}});
  EXPECT_EQ(info["status"], 1);
  EXPECT_EQ(info["data"]["name"], "beta");
  EXPECT_EQ(As("dave", "getinfo", {{"libid", "5"}}), Fail("没有权限"));
  // Delete [5, 6] as dave, who may delete neither: nothing goes. As erin: both go with their rows.
  AddLib({.file_id = "f1", .parent = "root", .name = "a.txt", .type = "file", .path = "/a.txt"});
  EXPECT_EQ(As("dave", "delete", {{"libids", {5, 6}}}), Ok("删除成功"));
  EXPECT_EQ(Rows("select id from dravo_library where id in (5,6)").size(), 2u);
  EXPECT_EQ(As("erin", "delete", {{"libids", {5}}}), Ok("删除成功"));
  EXPECT_TRUE(Rows("select id from dravo_library where id=5").empty());
  EXPECT_TRUE(Rows("select id from dravo_libfiles where libid=5").empty());
  EXPECT_TRUE(std::filesystem::exists(LibRoot(5) / "a.txt"));
  EXPECT_EQ(As("erin", "delete", {{"libids", json::array()}}), Fail("参数错误"));
  EXPECT_EQ(As("erin", "delete", {{"libids", {"6"}}}), Fail("参数错误"));
}

}  // namespace
}  // namespace dravo::test::library
