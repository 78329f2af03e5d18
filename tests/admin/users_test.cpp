// User accounts as administrators and delegated administrators manage them, over HTTP.
#include <filesystem>

#include "admin_test.h"

namespace dravo::test {
namespace {

using nlohmann::json;

std::vector<std::string> Names(const json& list) {
  std::vector<std::string> out;
  for (const auto& u : list) out.push_back(u["username"]);
  return out;
}

// The user list filters by group (descendants by path, /3 never taking /30) and by trimmed
// keywords, pages, orders by allow-listed columns only, and fills memberships and grants.
TEST_F(AdminTest, UserListFilters) {
  const long long g3 = 3, g30 = 30, g3child = 31;
  Sql("insert into dravo_auth_group (id,pid,title,status,rules,level,path) values (3,0,'g3',1,'',0,'/3'),"
      "(30,0,'g30',1,'',0,'/30'),(31,3,'g3child',1,'',1,'/3/31')");
  long long a = AddUser("alpha", {std::to_string(g3)});
  long long b = AddUser("beta", {std::to_string(g3child), "2"});
  AddUser("gamma", {std::to_string(g30)});
  Sql("insert into dravo_expired (uid,driveid,groupid,capacity,addtime,endtime,leixing,status) values (" +
      std::to_string(b) + ",0,2,0,0,4102444800,2,0)," + "(" + std::to_string(a) + ",0," + std::to_string(g3) +
      ",0,0,1000,2,0)");

  json r = Post("/api/set/getuserlist", {{"groupid", std::to_string(g3)}, {"order_by", "username"},
                                         {"order_direction", "ascend"}});
  ASSERT_EQ(r["status"], 1) << r.dump();
  EXPECT_EQ(r["msg"], "获取成功");
  EXPECT_EQ(Names(r["data"]), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(r["total"], 2);
  const json& beta = r["data"][1];
  EXPECT_EQ(beta["groupids"], json::array({std::to_string(g3child), "2"}));
  EXPECT_EQ(beta["isvip"], true);
  EXPECT_EQ(beta["expire"], 4102444800LL);
  EXPECT_EQ(beta["localcapacity"], 10LL << 30);
  EXPECT_FALSE(beta.contains("password"));
  EXPECT_EQ(r["data"][0]["isvip"], false) << "an ended grant does not count";

  struct Case {
    json body;
    std::vector<std::string> names;
    long long total;
  } cases[] = {
      {{{"keywords", "  et  "}}, {"beta"}, 1},
      {{{"keywords", "example.org"}, {"order_by", "id"}, {"order_direction", "ascend"}},
       {"alpha", "beta", "gamma"}, 3},
      {{{"keywords", "a"}, {"page", 2}, {"limit", 1}, {"order_by", "username"}, {"order_direction", "descend"}},
       {"beta"}, 4},
      // An order outside the allow-list falls back to id descending.
      {{{"keywords", "example.org"}, {"order_by", "id desc, (select 1)"}, {"order_direction", "ascend"}},
       {"gamma", "beta", "alpha"}, 3},
      {{{"page", 0}, {"limit", 0}, {"order_by", "id"}, {"order_direction", "ascend"}},
       {"admin", "alpha", "beta", "gamma"}, 4},
  };
  for (const auto& c : cases) {
    r = Post("/api/set/getuserlist", c.body);
    EXPECT_EQ(Names(r["data"]), c.names) << c.body.dump();
    EXPECT_EQ(r["total"], c.total) << c.body.dump();
  }
  EXPECT_EQ(Post("/api/set/getuserlist", {{"groupid", "999"}})["msg"], "获取用户组信息失败");
  r = Post("/api/set/getuserlist", {{"page", "1"}});
  EXPECT_EQ(last_.status, 200);
  EXPECT_EQ(r["msg"], "数据获取失败");
}

// Creation makes the account, its memberships in order and its drive in one unit; every refusal
// leaves nothing behind. The password is taken as typed and signs in.
TEST_F(AdminTest, AddUserCreates) {
  Sql("insert into dravo_ploy (title,name,status,path) values ('off','local',0,'/tmp/off')");
  json base = {{"username", "ann"}, {"email", "ann@example.org"}, {"password", "secret"}, {"groupids", {"1", "2"}},
               {"status", 1}, {"capacity", 10}, {"unit", "KB"}, {"ployid", 1}};
  struct Case {
    const char* key;
    json value;
    const char* msg;
  } refusals[] = {
      {"capacity", 0, "数据不能有空"},     {"username", "", "数据不能有空"},
      {"groupids", json::array(), "数据不能有空"}, {"ployid", 0, "数据不能有空"},
      {"username", "admin", "用户名或者邮箱已存在，请确认"},
      {"ployid", 2, "获取存储策略失败"},   {"groupids", {"1", "999"}, "添加失败"},
  };
  for (const auto& c : refusals) {
    json body = base;
    body[c.key] = c.value;
    EXPECT_EQ(Post("/api/set/adduser", body)["msg"], c.msg) << c.key;
  }
  EXPECT_EQ(Sql("select count(*) from dravo_users"), "1");
  EXPECT_EQ(Sql("select count(*) from dravo_drive"), "1");
  EXPECT_EQ(Sql("select count(*) from dravo_auth_user"), "1");

  EXPECT_EQ(Post("/api/set/adduser", {{"capacity", "10"}})["msg"], "绑定数据失败");
  EXPECT_EQ(last_.status, 400);

  ASSERT_EQ(Post("/api/set/adduser", base)["msg"], "添加用户成功");
  EXPECT_EQ(Sql("select password from dravo_users where username='ann'").rfind("$argon2id$v=19$", 0), 0u);
  EXPECT_EQ(Sql("select d.name||','||d.type||','||d.addby||','||d.capacity from dravo_drive d join dravo_users u "
                "on u.id=d.uid where u.username='ann'"),
            "默认空间,local,admin," + std::to_string(10LL << 20));
  EXPECT_EQ(Sql("select group_concat(a.groupid||':'||a.def||':'||a.status) from dravo_auth_user a join dravo_users "
                "u on u.id=a.uid where u.username='ann'"),
            "1:1:1,2:0:1");
  json login = server_->Post("/api/checklogin", {{"username", "ann"}, {"password", Md5("secret")},
                                                 {"deviceid", "d1"}, {"devicearch", "linux"}, {"devicename", "x"}})
                   .Json();
  EXPECT_EQ(login["status"], 1) << login.dump();
}

// Editing changes address, status and groups; an empty password keeps the stored one; an
// address of another account is refused. Disabling signs the account out at once.
TEST_F(AdminTest, AddUserEditsAndDisables) {
  long long ann = AddUser("ann", {"1"});
  AddUser("bob", {"1"});
  std::string token = Token(ann);
  EXPECT_EQ(PostAs(token, "/api/file/getpublicgroup", json::object())["status"], 1);
  const std::string stored = Sql("select password from dravo_users where id=" + std::to_string(ann));

  json edit = {{"id", ann}, {"email", "bob@example.org"}, {"groupids", {"2"}}, {"status", 1}};
  EXPECT_EQ(Post("/api/set/adduser", edit)["msg"], "邮箱已存在，请确认");
  edit["email"] = "";
  EXPECT_EQ(Post("/api/set/adduser", edit)["msg"], "请输入必填项");
  edit["email"] = "ann@example.org";
  edit["groupids"] = json::array();
  EXPECT_EQ(Post("/api/set/adduser", edit)["msg"], "请输入必填项");
  EXPECT_EQ(Post("/api/set/adduser", {{"id", 999}, {"email", "x@example.org"}, {"groupids", {"1"}}})["msg"],
            "获取用户信息失败");

  edit = {{"id", ann}, {"email", "ann2@example.org"}, {"groupids", {"2", "1"}}, {"status", 1}, {"username", "x"}};
  ASSERT_EQ(Post("/api/set/adduser", edit)["msg"], "编辑用户成功");
  EXPECT_EQ(Sql("select username||','||email||','||password from dravo_users where id=" + std::to_string(ann)),
            "ann,ann2@example.org," + stored);
  EXPECT_EQ(Sql("select group_concat(groupid||':'||def) from dravo_auth_user where uid=" + std::to_string(ann)),
            "2:1,1:0");
  EXPECT_EQ(PostAs(token, "/api/file/getpublicgroup", json::object())["status"], 1) << "an edit keeps sessions";

  edit["status"] = -1;
  edit["password"] = "newpass";
  ASSERT_EQ(Post("/api/set/adduser", edit)["msg"], "编辑用户成功");
  EXPECT_NE(Sql("select password from dravo_users where id=" + std::to_string(ann)), stored);
  EXPECT_EQ(Sql("select password from dravo_users where id=" + std::to_string(ann)).rfind("$argon2id$v=19$", 0), 0u);
  PostAs(token, "/api/file/getpublicgroup", json::object());
  EXPECT_EQ(last_.status, 401);
  EXPECT_EQ(Sql("select count(*) from dravo_device where uid=" + std::to_string(ann)), "0");
}

// Deletion removes drives with their files and shares (renaming or removing local folders), then
// the account; its tokens stop at once. User 1 stays; a user without a drive can go.
TEST_F(AdminTest, DelUser) {
  long long ann = AddUser("ann", {"1"}), bob = AddUser("bob", {"1"}), cat = AddUser("cat", {"1"});
  const std::filesystem::path files = server_->home() / "files";
  for (long long id : {ann, bob}) {
    std::filesystem::create_directories(files / std::to_string(id) / "sub");
    WriteFile(files / std::to_string(id) / "sub/a.txt", "x");
    Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,status) select uid,id,'f" +
        std::to_string(id) + "','root','a.txt','file',1 from dravo_drive where uid=" + std::to_string(id));
    Sql("insert into dravo_share (uid,drive_id,file_id) select uid,id,'f' from dravo_drive where uid=" +
        std::to_string(id));
  }
  Sql("delete from dravo_drive where uid=" + std::to_string(cat));
  std::string token = Token(ann);

  struct Case {
    json body;
    const char* msg;
  } refusals[] = {{{{"id", 0}}, "用户ID错误"}, {{{"id", 1}}, "用户ID为1的用户不可删除"}, {{{"id", 999}}, "获取用户数据错误"}};
  for (const auto& c : refusals) EXPECT_EQ(Post("/api/set/deluser", c.body)["msg"], c.msg) << c.body.dump();
  EXPECT_EQ(Post("/api/set/deluser", {{"id", "2"}})["msg"], "参数错误");
  EXPECT_EQ(last_.status, 400);

  ASSERT_EQ(Post("/api/set/deluser", {{"id", ann}, {"backup", true}})["msg"], "删除用户成功");
  PostAs(token, "/api/file/getpublicgroup", json::object());
  EXPECT_EQ(last_.status, 401);
  bool renamed = false;
  for (const auto& e : std::filesystem::directory_iterator(files)) {
    const std::string name = e.path().filename().string();
    if (name.size() == 19 + 1 + std::to_string(ann).size() && name.substr(20) == std::to_string(ann)) {
      renamed = std::filesystem::exists(e.path() / "sub/a.txt");
    }
  }
  EXPECT_TRUE(renamed) << "the folder is kept under its backup name";
  EXPECT_FALSE(std::filesystem::exists(files / std::to_string(ann)));

  ASSERT_EQ(Post("/api/set/deluser", {{"id", bob}})["msg"], "删除用户成功");
  EXPECT_FALSE(std::filesystem::exists(files / std::to_string(bob)));
  ASSERT_EQ(Post("/api/set/deluser", {{"id", cat}})["msg"], "删除用户成功");

  EXPECT_EQ(Sql("select count(*) from dravo_users"), "1");
  EXPECT_EQ(Sql("select count(*) from dravo_drive"), "1");
  EXPECT_EQ(Sql("select count(*) from dravo_files"), "0");
  EXPECT_EQ(Sql("select count(*) from dravo_share"), "0");
  EXPECT_EQ(Sql("select count(*) from dravo_auth_user"), "1") << "memberships follow their user";
}

// The signed-in user's own password change takes the MD5 form and checks the old password.
TEST_F(AdminTest, ChangePassword) {
  long long ann = AddUser("ann", {"1"});
  std::string token = Token(ann);
  struct Case {
    json body;
    int http;
    const char* msg;
  } cases[] = {
      {{{"oldpassword", Md5("ann-pw")}}, 200, "信息不能有空"},
      {{{"oldpassword", Md5("ann-pw")}, {"password", "a"}, {"repassword", "b"}}, 200, "两次密码输入不一致"},
      {{{"oldpassword", Md5("wrong")}, {"password", Md5("n")}, {"repassword", Md5("n")}}, 200, "原密码不正确"},
      {{{"oldpassword", 5}}, 400, "数据提交错误"},
      {{{"oldpassword", Md5("ann-pw")}, {"password", Md5("n")}, {"repassword", Md5("n")}}, 200, "修改密码成功"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PostAs(token, "/api/custom/changepass", c.body)["msg"], c.msg) << c.body.dump();
    EXPECT_EQ(last_.status, c.http);
  }
  json login = server_->Post("/api/checklogin", {{"username", "ann"}, {"password", Md5("n")}, {"deviceid", "d"},
                                                 {"devicearch", "linux"}, {"devicename", "x"}})
                   .Json();
  EXPECT_EQ(login["status"], 1);
}

// A password change ends the account's other sign-ins and keeps the device that made it; an
// administrator's reset ends them all, from the very next request; an edit without a password
// ends none.
TEST_F(AdminTest, PasswordChangesEndSignIns) {
  struct Case {
    const char* road;
    bool by_account;  // made with the account's own token, else with the administrator's
    const char* route;
    json body;  // "id" is filled in
    const char* msg;
    bool this_device, other_device;  // still signed in afterwards
  } cases[] = {
      {"old password", true, "/api/custom/changepass",
       {{"oldpassword", Md5("u0-pw")}, {"password", Md5("n")}, {"repassword", Md5("n")}}, "修改密码成功", true, false},
      {"administrator's reset", false, "/api/set/adduser",
       {{"email", "u1@example.org"}, {"groupids", {"1"}}, {"status", 1}, {"password", "new"}}, "编辑用户成功", false,
       false},
      {"administrator's edit", false, "/api/set/adduser",
       {{"email", "u2@example.org"}, {"groupids", {"1"}}, {"status", 1}}, "编辑用户成功", true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.road);
    const std::string name = "u" + std::to_string(n++);
    const long long uid = AddUser(name, {"1"});
    const std::string self = Token(uid), other = Token(uid);
    for (const auto& t : {self, other}) ASSERT_EQ(PostAs(t, "/api/file/getpublicgroup", json::object())["status"], 1);
    json body = c.body;
    if (!c.by_account) body["id"] = uid;
    EXPECT_EQ(PostAs(c.by_account ? self : admin_, c.route, body)["msg"], c.msg);
    PostAs(self, "/api/file/getpublicgroup", json::object());
    EXPECT_EQ(last_.status, c.this_device ? 200 : 401);
    PostAs(other, "/api/file/getpublicgroup", json::object());
    EXPECT_EQ(last_.status, c.other_device ? 200 : 401);
    EXPECT_EQ(Post("/api/set/getuserlist", json::object())["status"], 1) << "the administrator stays signed in";
  }
}

class NoPasswordChange : public AdminTest {
 protected:
  void SetUp() override {
    changepasstype_ = 0;
    AdminTest::SetUp();
  }
};

// With changes switched off nothing is looked at.
TEST_F(NoPasswordChange, Refused) {
  EXPECT_EQ(PostAs(admin_, "/api/custom/changepass", json::object())["msg"], "不支持修改方式");
}

// The picker lists id, name and picture of at most 50 enabled users by name; addresses are
// neither shown nor matched by part.
TEST_F(AdminTest, UserPicker) {
  AddUser("zed", {"1"});
  AddUser("amy", {"1"});
  long long off = AddUser("offline", {"1"});
  Sql("update dravo_users set status=-1 where id=" + std::to_string(off));
  for (int i = 0; i < 55; ++i) Sql("insert into dravo_users (username,email,status) values ('u" + std::to_string(100 + i) + "','m" + std::to_string(i) + "@x.org',1)");
  std::string token = Token(std::stoll(Sql("select id from dravo_users where username='amy'")));
  json r = PostAs(token, "/api/file/getpublicuserlist", {{"keywords", " am "}});
  ASSERT_EQ(r["status"], 1);
  ASSERT_EQ(r["data"].size(), 1u);
  EXPECT_EQ(r["data"][0]["username"], "amy");
  EXPECT_EQ(r["data"][0]["email"], "");
  EXPECT_EQ(PostAs(token, "/api/file/getpublicuserlist", {{"keywords", "example"}})["data"].size(), 0u);
  EXPECT_EQ(PostAs(token, "/api/file/getpublicuserlist", {{"keywords", "zed@example.org"}})["data"].size(), 1u);
  r = Post("/api/set/getpublicuserlist", json::object());
  ASSERT_EQ(r["data"].size(), 50u);
  EXPECT_EQ(r["data"][0]["username"], "admin");
  EXPECT_EQ(r["data"][1]["username"], "amy");
  EXPECT_EQ(Post("/api/set/getpublicuserlist", {{"keywords", 1}})["msg"], "参数错误");
  EXPECT_EQ(last_.status, 400);
}

// A delegated administrator passes the guard by its group's rules, never touches user 1 and
// cannot hand out rules it does not hold, through memberships, rule grants or the group tree.
TEST_F(AdminTest, DelegatedAdministrator) {
  long long staff = AddGroup("staff", 0);
  // getuserlist, adduser, deluser, getgrouplist, savegroup, setaccess
  ASSERT_EQ(Post("/api/set/setaccess", {{"gid", std::to_string(staff)}, {"rules", {"1", "6", "7", "4", "12", "15"}}})["msg"],
            "修改权限成功");
  long long sub = AddGroup("sub", staff);
  long long dan = AddUser("dan", {std::to_string(staff)});
  // eve's group holds no rule beyond dan's: dan may manage her.
  long long eve = AddUser("eve", {std::to_string(sub)});
  std::string token = Token(dan);

  json r = PostAs(token, "/api/set/getuserlist", json::object());
  EXPECT_EQ(r["status"], 1);
  PostAs(token, "/api/set/getploylist", json::object());
  EXPECT_EQ(last_.status, 403) << "no rule, no entry";

  struct Case {
    const char* path;
    json body;
    const char* msg;
  } cases[] = {
      {"/api/set/adduser", {{"id", 1}, {"email", "a@example.org"}, {"groupids", {"1"}}, {"status", 1}}, "您没有权限"},
      {"/api/set/deluser", {{"id", 1}}, "用户ID为1的用户不可删除"},
      {"/api/set/adduser", {{"id", eve}, {"email", "eve@example.org"}, {"groupids", {"2"}}, {"status", 1}},
       "您没有权限"},
      {"/api/set/adduser", {{"username", "fay"}, {"email", "fay@example.org"}, {"password", "p"}, {"groupids", {"2"}},
                            {"status", 1}, {"capacity", 1}, {"ployid", 1}}, "您没有权限"},
      {"/api/set/setaccess", {{"gid", std::to_string(sub)}, {"rules", {"1", "5"}}}, "您没有权限"},
      {"/api/set/savegroup", {{"id", sub}, {"title", "sub"}, {"pid", 2}, {"status", 1}}, "您没有权限"},
      {"/api/set/savegroup", {{"title", "under-admins"}, {"pid", 2}, {"status", 1}}, "您没有权限"},
      // Within its own rules it works.
      {"/api/set/setaccess", {{"gid", std::to_string(sub)}, {"rules", {"1", "6"}}}, "修改权限成功"},
      {"/api/set/adduser", {{"id", eve}, {"email", "eve@example.org"}, {"groupids", {std::to_string(sub)}},
                            {"status", 1}}, "编辑用户成功"},
      {"/api/set/deluser", {{"id", eve}}, "删除用户成功"},
  };
  for (const auto& c : cases) EXPECT_EQ(PostAs(token, c.path, c.body)["msg"], c.msg) << c.path << " " << c.body.dump();
  EXPECT_EQ(Sql("select pid from dravo_auth_group where id=" + std::to_string(sub)), std::to_string(staff));
  EXPECT_EQ(Sql("select count(*) from dravo_users where username='fay'"), "0");

  // A rule granted to the group is seen by the guard at once; taken away, it is gone.
  Post("/api/set/setaccess", {{"gid", std::to_string(staff)}, {"rules", {"1", "5"}}});
  EXPECT_EQ(PostAs(token, "/api/set/getploylist", json::object())["status"], 1);
  Post("/api/set/setaccess", {{"gid", std::to_string(staff)}, {"rules", json::array()}});
  PostAs(token, "/api/set/getuserlist", json::object());
  EXPECT_EQ(last_.status, 403);
}

// A delegated administrator edits, resets, disables, moves or deletes only accounts whose groups'
// rules (with their ancestors) are all among its own, and moves them only into such groups; a
// fuller account, even a member of a group it may hand out, and user 1 stay out of its reach.
TEST_F(AdminTest, DelegatedAdministratorReachesOnlyAccountsWithinItsRules) {
  long long staff = AddGroup("staff", 0);
  // getuserlist, adduser, deluser, getgrouplist, savegroup, setaccess
  ASSERT_EQ(Post("/api/set/setaccess", {{"gid", std::to_string(staff)}, {"rules", {"1", "6", "7", "4", "12", "15"}}})["msg"],
            "修改权限成功");
  const std::string within = std::to_string(AddGroup("within", staff));
  const std::string other = std::to_string(AddGroup("other", staff));
  ASSERT_EQ(Post("/api/set/setaccess", {{"gid", within}, {"rules", {"1", "6"}}})["msg"], "修改权限成功");
  // The rules of an ancestor count: "deep" holds none itself.
  const std::string fuller = std::to_string(AddGroup("fuller", 0));
  ASSERT_EQ(Post("/api/set/setaccess", {{"gid", fuller}, {"rules", {"1", "5"}}})["msg"], "修改权限成功");
  const std::string deep = std::to_string(AddGroup("deep", std::stoll(fuller)));
  const std::string token = Token(AddUser("dan", {std::to_string(staff)}));

  struct Kind {
    const char* kind;
    std::vector<std::string> groups;
    bool reachable;
  } kinds[] = {
      {"member of a group within its rules", {within}, true},
      {"member of several such groups", {within, other}, true},
      {"administrators' group member", {"2"}, false},
      {"default group member (rules it lacks)", {"1"}, false},
      {"also in a fuller group", {within, fuller}, false},
      {"in a group below a fuller one", {deep}, false},
  };
  struct Action {
    const char* action;
    bool remove;
    json edit;  // the fields of the edit, beside id and e-mail
    const char* done;
  } actions[] = {
      {"edit", false, {{"status", 1}}, "编辑用户成功"},
      {"reset", false, {{"status", 1}, {"password", "new"}}, "编辑用户成功"},
      {"disable", false, {{"status", 0}}, "编辑用户成功"},
      {"move", false, {{"status", 1}, {"groupids", {other}}}, "编辑用户成功"},
      {"delete", true, json::object(), "删除用户成功"},
  };
  int n = 0;
  for (const auto& k : kinds) {
    for (const auto& a : actions) {
      SCOPED_TRACE(std::string(k.kind) + " / " + a.action);
      const std::string name = "acct" + std::to_string(n++);
      const long long id = AddUser(name, k.groups);
      const std::string before = Sql("select email||','||password||','||status from dravo_users where id=" + std::to_string(id));
      json body = a.edit;
      body["id"] = id;
      if (!a.remove) {
        body["email"] = name + "-new@example.org";
        if (!body.contains("groupids")) body["groupids"] = k.groups;
      }
      EXPECT_EQ(PostAs(token, a.remove ? "/api/set/deluser" : "/api/set/adduser", body)["msg"],
                k.reachable ? a.done : "您没有权限");
      if (!k.reachable) {
        EXPECT_EQ(Sql("select email||','||password||','||status from dravo_users where id=" + std::to_string(id)), before);
      }
    }
  }
  // Disabling a share's owner through an abuse report is an action on that account too.
  ASSERT_EQ(Post("/api/set/setaccess", {{"gid", std::to_string(staff)}, {"rules", {"1", "6", "7", "4", "12", "15", "90", "91"}}})["msg"],
            "修改权限成功");
  for (const auto& k : kinds) {
    SCOPED_TRACE(std::string(k.kind) + " / disable through a report");
    const long long id = AddUser("acct" + std::to_string(n++), k.groups);
    Sql("insert into dravo_report (uid,shareid,leixing,content,addtime,status) values (" + std::to_string(id) + ",0,1,'x',0,0)");
    const std::string report = Sql("select max(id) from dravo_report");
    EXPECT_EQ(PostAs(token, "/api/zarn/savereport", {{"id", report}, {"cancelshare", "0"}, {"disableuser", "1"}})["msg"],
              k.reachable ? "处理完成" : "您没有权限");
    EXPECT_EQ(Sql("select status from dravo_users where id=" + std::to_string(id)), k.reachable ? "0" : "1");
    EXPECT_EQ(Sql("select status from dravo_report where id=" + report), k.reachable ? "2" : "0");
  }
  Sql("insert into dravo_report (uid,shareid,leixing,content,addtime,status) values (1,0,1,'x',0,0)");
  EXPECT_EQ(PostAs(token, "/api/zarn/savereport",
                   {{"id", Sql("select max(id) from dravo_report")}, {"cancelshare", "0"}, {"disableuser", "1"}})["msg"],
            "您没有权限");
  EXPECT_EQ(Sql("select status from dravo_users where id=1"), "1");

  // Reachable accounts go only into groups within its rules.
  const long long amy = AddUser("amy", {within});
  for (const auto& g : {std::string("2"), fuller, deep}) {
    EXPECT_EQ(PostAs(token, "/api/set/adduser",
                     {{"id", amy}, {"email", "amy@example.org"}, {"groupids", {g}}, {"status", 1}})["msg"],
              "您没有权限")
        << g;
  }
  EXPECT_EQ(Sql("select group_concat(groupid) from dravo_auth_user where uid=" + std::to_string(amy)), within);
  // User 1, as today.
  EXPECT_EQ(PostAs(token, "/api/set/adduser", {{"id", 1}, {"email", "a@example.org"}, {"groupids", {within}}, {"status", 1}})["msg"],
            "您没有权限");
  EXPECT_EQ(PostAs(token, "/api/set/deluser", {{"id", 1}})["msg"], "用户ID为1的用户不可删除");
}

}  // namespace
}  // namespace dravo::test
