// The group tree and its rule grants, over HTTP.
#include "admin_test.h"

namespace dravo::test {
namespace {

using nlohmann::json;

class GroupsTest : public AdminTest {
 protected:
  std::string Row(long long id) {
    return Sql("select pid||'|'||level||'|'||path from dravo_auth_group where id=" + std::to_string(id));
  }
  json Save(const json& body) { return Post("/api/set/savegroup", body); }
};

// Creation stores level and path from the parent; a move re-paths and re-levels the whole
// subtree; a group never moves below itself or its descendants, and groups 1 and 2 stay at the top.
TEST_F(GroupsTest, CreateAndMove) {
  long long a = AddGroup("a", 0);
  long long b = AddGroup("b", a);
  long long c = AddGroup("c", b);
  long long other = AddGroup("other", 0);
  EXPECT_EQ(Row(a), "0|0|/" + std::to_string(a));
  EXPECT_EQ(Row(c), std::to_string(b) + "|2|/" + std::to_string(a) + "/" + std::to_string(b) + "/" + std::to_string(c));

  // b with its child c moves to the top, then below `other`.
  json r = Save({{"id", b}, {"title", "b2"}, {"pid", 0}, {"status", 1}});
  EXPECT_EQ(r["msg"], "更新成功");
  EXPECT_EQ(r["id"], b);
  EXPECT_EQ(Row(b), "0|0|/" + std::to_string(b));
  EXPECT_EQ(Row(c), std::to_string(b) + "|1|/" + std::to_string(b) + "/" + std::to_string(c));
  ASSERT_EQ(Save({{"id", b}, {"title", "b2"}, {"pid", other}, {"status", 1}})["msg"], "更新成功");
  const std::string bpath = "/" + std::to_string(other) + "/" + std::to_string(b);
  EXPECT_EQ(Row(b), std::to_string(other) + "|1|" + bpath);
  EXPECT_EQ(Row(c), std::to_string(b) + "|2|" + bpath + "/" + std::to_string(c));
  EXPECT_EQ(Row(a), "0|0|/" + std::to_string(a)) << "a group outside the subtree is untouched";

  struct Case {
    json body;
    const char* msg;
  } refusals[] = {
      {{{"id", b}, {"title", "b"}, {"pid", c}}, "父级角色不能是子级角色"},
      {{{"id", b}, {"title", "b"}, {"pid", b}}, "父级角色不能是子级角色"},
      {{{"id", 1}, {"title", "默认分组"}, {"pid", a}}, "默认组不能移动"},
      {{{"id", 2}, {"title", "管理员"}, {"pid", a}}, "默认组不能移动"},
      {{{"title", ""}, {"pid", 0}}, "数据不能有空"},
      {{{"title", "x"}, {"pid", 999}}, "父级角色不存在"},
      {{{"id", 999}, {"title", "x"}, {"pid", 0}}, "信息错误"},
  };
  for (const auto& rc : refusals) EXPECT_EQ(Save(rc.body)["msg"], rc.msg) << rc.body.dump();
  EXPECT_EQ(Row(b), std::to_string(other) + "|1|" + bpath);
  EXPECT_EQ(Row(1), "0|0|/1");
  EXPECT_EQ(Save({{"id", 1}, {"title", "默认"}, {"pid", 0}, {"status", 1}})["msg"], "更新成功");
  Save({{"title", 5}});
  EXPECT_EQ(last_.status, 400);
}

// Deleting a group removes its whole subtree by path prefix (not /30 for /3), with the
// memberships; groups 1 and 2 stay.
TEST_F(GroupsTest, DeleteSubtree) {
  Sql("insert into dravo_auth_group (id,pid,title,status,rules,level,path) values (3,0,'g3',1,'',0,'/3'),"
      "(30,0,'g30',1,'',0,'/30'),(31,3,'g31',1,'',1,'/3/31'),(32,31,'g32',1,'',2,'/3/31/32')");
  long long ann = AddUser("ann", {"32", "30"});
  struct Case {
    json body;
    const char* msg;
  } refusals[] = {{{{"id", 1}}, "不能删除默认组"}, {{{"id", 2}}, "不能删除默认组"}, {{{"id", 0}}, "ID错误"},
                  {{{"id", 99}}, "ID错误"}};
  for (const auto& c : refusals) EXPECT_EQ(Post("/api/set/delgroup", c.body)["msg"], c.msg);
  Post("/api/set/delgroup", {{"id", "3"}});
  EXPECT_EQ(last_.status, 400);
  ASSERT_EQ(Post("/api/set/delgroup", {{"id", 3}})["msg"], "删除成功");
  EXPECT_EQ(Sql("select group_concat(id) from (select id from dravo_auth_group order by id)"), "1,2,30");
  EXPECT_EQ(Sql("select group_concat(groupid) from dravo_auth_user where uid=" + std::to_string(ann)), "30");
}

// The tree lists children under parents with `level` as the depth whatever is stored; the picker
// leaves out disabled groups and everything beneath them.
TEST_F(GroupsTest, TreesAndPicker) {
  Sql("insert into dravo_auth_group (id,pid,title,status,rules,level,path) values (3,0,'g3',1,'9',7,'/3'),"
      "(4,3,'g4',0,'',7,'/3/4'),(5,4,'g5',1,'',7,'/3/4/5'),(6,3,'g6',1,'',1,'/3/6')");
  json r = Post("/api/set/getgrouplist", json::object());
  ASSERT_EQ(r["status"], 1);
  ASSERT_EQ(r["data"].size(), 3u);
  const json& g3 = r["data"][2];
  EXPECT_EQ(g3["id"], 3);
  EXPECT_EQ(g3["level"], 0);
  EXPECT_EQ(g3["rules"], "");
  EXPECT_EQ(g3["path"], "/3");
  ASSERT_EQ(g3["children"].size(), 2u);
  EXPECT_EQ(g3["children"][0]["children"][0]["id"], 5);
  EXPECT_EQ(g3["children"][0]["children"][0]["level"], 2);
  EXPECT_TRUE(g3["children"][1]["children"].is_null());
  EXPECT_TRUE(r["data"][0]["children"].is_null());

  long long ann = AddUser("ann", {"1"});
  r = PostAs(Token(ann), "/api/file/getpublicgroup", json::object());
  ASSERT_EQ(r["data"].size(), 3u);
  const json& p3 = r["data"][2];
  EXPECT_EQ(p3["path"], "");
  ASSERT_EQ(p3["children"].size(), 1u);
  EXPECT_EQ(p3["children"][0]["id"], 6);
  EXPECT_EQ(Post("/api/set/getpublicgroup", json::object())["data"].size(), 3u);
}

// Rule grants are stored in the order sent; the rule tree is ordered by sort and carries the
// group's grant text.
TEST_F(GroupsTest, AccessLists) {
  long long g = AddGroup("g", 0);
  const std::string gid = std::to_string(g);
  struct Case {
    json rules;
    std::string stored;
  } cases[] = {{json::array({"3", "1", "2"}), "3,1,2"}, {json::array(), ""}, {nullptr, ""}};
  for (const auto& c : cases) {
    json body = {{"gid", gid}};
    if (!c.rules.is_null()) body["rules"] = c.rules;
    EXPECT_EQ(Post("/api/set/setaccess", body)["msg"], "修改权限成功");
    EXPECT_EQ(Sql("select rules from dravo_auth_group where id=" + gid), c.stored);
  }
  struct Refusal {
    json body;
    int http;
    const char* msg;
  } refusals[] = {{{{"gid", ""}}, 200, "用户组错误"},
                  {{{"gid", "999"}}, 200, "用户组错误"},
                  {{{"gid", 5}}, 400, "绑定数据失败"},
                  {{{"gid", gid}, {"rules", {1, 2}}}, 400, "绑定数据失败"}};
  for (const auto& c : refusals) {
    EXPECT_EQ(Post("/api/set/setaccess", c.body)["msg"], c.msg) << c.body.dump();
    EXPECT_EQ(last_.status, c.http);
  }

  Post("/api/set/setaccess", {{"gid", gid}, {"rules", {"5", "10"}}});
  json r = Post("/api/set/getaccesslist", {{"id", g}});
  ASSERT_EQ(r["status"], 1) << r.dump();
  EXPECT_EQ(r["rules"], "5,10");
  ASSERT_GT(r["data"].size(), 3u);
  // Top-level rules by descending sort: 存储策略 (90) before 存储空间 (80) before 用户管理 (70).
  std::vector<std::string> order;
  for (const auto& node : r["data"]) {
    if (node["id"] == 5 || node["id"] == 2 || node["id"] == 1) order.push_back(node["title"]);
    EXPECT_EQ(node["key"], std::to_string(node["id"].get<long long>()));
    EXPECT_EQ(node["level"], 0);
    if (node["id"] == 5) { EXPECT_EQ(node["children"][0]["level"], 1); }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"存储策略", "存储空间", "用户管理"}));
  EXPECT_EQ(Post("/api/set/getaccesslist", {{"id", 0}})["msg"], "用户组错误");
  EXPECT_EQ(Post("/api/set/getaccesslist", {{"id", 999}})["msg"], "获取权限错误");
}

}  // namespace
}  // namespace dravo::test
