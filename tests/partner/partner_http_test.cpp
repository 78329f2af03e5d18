// The partner interface spoken over HTTP by a partner client that signs its requests: the
// middleware's refusals, the session check, users, tokens and device rows, project tokens confined
// to their folder in the signed-in routes, project folders on local disk and OneDrive, and the
// partner's redemptions and purchases.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accounts/slapd_peer.h"
#include "onedrive/graph_standin.h"
#include "support/server_fixture.h"
#include "utils/password.h"
#include "utils/subprocess.h"
#include "utils/utils.h"

namespace dravo::test {
namespace {

using nlohmann::json;

// Drives a freshly installed server over HTTP as the partner would, then reads the SQLite file,
// the disk or a directory or drive peer to see what each call left behind. The fixture boots one
// server per test, and a test that needs another configuration boots a second one in its place.
// Signed calls go through Raw and Partner, session checks through Check, and signed-in routes
// through As with a bearer token. Sql bridges the two sides: it plants rows the interface cannot
// create and reads back stored state. Messages are compared literally, because several refusals
// share status -1 and differ in their text alone.
constexpr const char* kKey = "partner-key";
constexpr const char* kSecret = "partner-secret";

// Whole seconds since the Unix epoch, the unit of the signed date and of the time columns these
// tests write and compare.
long long Now() { return static_cast<long long>(std::time(nullptr)); }

// The signature is the SHA-1 of key, secret and decimal date joined without separators. Path and
// other body fields do not enter it, so one value serves every route called with that date.
std::string Sign(long long date, const std::string& secret = kSecret) {
  return utils::Sha1s(std::string(kKey) + secret + std::to_string(date));
}

// Builds the application's section of the configuration. It ends in a newline so that other
// top-level sections can be appended to it, as the LDAP and OneDrive tests do. The ployid chooses
// the storage policy on which the partner's users get their drive.
std::string ThirdYaml(int ployid = 1, const std::string& secret = kSecret, int leixing = 1) {
  return "thirdapp:\n  ployid: " + std::to_string(ployid) + "\n  title: Partner App\n  keyid: " + kKey +
         "\n  keysecret: \"" + secret + "\"\n  leixing: " + std::to_string(leixing) + "\n";
}

// Fixture shared by all the tests: it owns the server and offers small helpers for each kind of
// caller. The helpers pass ids around as text because they are pasted into SQL. JSON bodies need
// them converted back with stoll, since a uid sent as text is refused.
class PartnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every database check runs the sqlite3 program, so without it no test can be judged. The skip
    // returns before Boot and leaves server_ null, which TearDown has to allow for.
    if (!HaveProgram("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
    Boot(ThirdYaml());
  }
  // The server's output is printed for failed tests only. The null check covers tests skipped in
  // SetUp, for which TearDown still runs.
  void TearDown() override {
    if (HasFailure() && server_) std::cerr << "--- server output ---\n" << server_->Output() << "\n";
  }
  // Installs and starts a server with the given configuration. On a second call the new server is
  // fully constructed before the assignment destroys the old one, so the two exist together for a
  // moment. Tokens and ids taken from the earlier server should not be carried over.
  void Boot(const std::string& yaml) {
    DravoServer::Options opts;
    opts.install = true;
    opts.config_yaml = yaml;
    server_ = std::make_unique<DravoServer>(opts);
  }

  // Runs one statement in a separate sqlite3 process against the live database file and returns
  // its output without the trailing line ends. Tests join columns with ||','|| to get one
  // comparable string. In SQLite a NULL operand makes the whole joined value NULL, which arrives
  // here as an empty string.
  std::string Sql(const std::string& sql) const {
    auto r = utils::RunProgram({"sqlite3", (server_->home() / "data/dravo.db").string(), sql}, std::chrono::seconds(20));
    // EXPECT is used because the fatal ASSERT macros return without a value and do not compile in
    // a function that returns one. After a failed statement the test goes on with whatever output
    // there was.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  // A signed partner request (sign in the query) and its reply.
  HttpReply Raw(const std::string& path, json body, long long date = 0) const {
    // Zero stands for the current time. The date is fixed once, before signing, so the hash and
    // the body carry the same second even if the clock ticks in between.
    if (date == 0) date = Now();
    // Key and date are written over whatever the caller supplied. The body must be an object,
    // because indexing a JSON array by a string throws.
    body["keyid"] = kKey;
    body["date"] = date;
    return server_->Post(path + "?sign=" + Sign(date), body);
  }
  // Returns the parsed reply whatever the HTTP status, so a middleware refusal shows up here as
  // status 401 in the JSON.
  json Partner(const std::string& path, json body = json::object()) const { return Raw(path, std::move(body)).Json(); }

  // Creates an account through the partner interface and returns its id as text. The password is
  // the name followed by -pw, so alice gets alice-pw.
  std::string NewUser(const std::string& name) const {
    json r = Partner("/bapi/user/createuser", {{"username", name}, {"password", name + "-pw"}});
    EXPECT_EQ(r["status"], 1) << r.dump();
    return std::to_string(r["data"]["id"].get<long long>());
  }
  // Asks for a token that covers the user's own drive. When the reply has no data, value() yields
  // an empty string and the test continues after the recorded failure.
  std::string UserToken(const std::string& uid) const {
    json r = Partner("/bapi/user/getusertoken", {{"uid", std::stoll(uid)}});
    EXPECT_EQ(r["status"], 1) << r.dump();
    return r.value("data", "");
  }
  // Creates a folder for the user and returns its file id. By default it lies in the root and
  // carries the project mark; passing 0 for special makes an ordinary folder.
  std::string Folder(const std::string& uid, const std::string& name, const std::string& parent = "root",
                     int special = 1) const {
    json r = Partner("/bapi/file/createfolder",
                     {{"uid", std::stoll(uid)}, {"name", name}, {"p_file_id", parent}, {"special", special}});
    EXPECT_EQ(r["status"], 1) << r.dump();
    // Status 1 alone does not prove a creation, since an existing folder of that name also answers
    // 1, with another message and no id.
    EXPECT_EQ(r["msg"], "添加成功") << r.dump();
    return r.value("data", "");
  }
  // The embedded page's session check: sign in the query, the user's token in the header.
  json Check(const std::string& token, const std::string& project, const std::string& route = "/api/third/checktoken") const {
    // Read once, so that the signed date and the date in the body agree.
    const long long date = Now();
    // The Authorization header belongs to the user's token here, so the signature has to travel in
    // the query, and the middleware must prefer it there over the header.
    return server_
        ->Post(route + "?sign=" + Sign(date), {{"keyid", kKey}, {"date", date}, {"projectfileid", project}},
               {{"Authorization", "Bearer " + token}})
        .Json();
  }
  // Calls a signed-in route with the token alone. No signature is added, because these routes know
  // the caller by the token.
  HttpReply As(const std::string& token, const std::string& path, const json& body) const {
    return server_->Post(path, body, {{"Authorization", "Bearer " + token}});
  }
  // Finds the user's drive on policy 1. The result is empty once a test has moved the drive to
  // another policy, so the id must be read before that.
  std::string DriveOf(const std::string& uid) const { return Sql("select id from dravo_drive where uid=" + uid + " and ployid=1"); }

  // Null when SetUp skipped the test; otherwise the server of the latest Boot.
  std::unique_ptr<DravoServer> server_;
};

// Requests that fail the signature never reach a handler: HTTP 401, {"status":401,"msg":...} and
// the realm header, wherever the sign travels, a body that does not bind included.
TEST_F(PartnerTest, MiddlewareRefusesEveryBadSignature) {
  // One instant serves the whole table, so all its requests have to be sent while this date is
  // still accepted. The stale and future cases lie 400 seconds to either side of it.
  const long long now = Now();
  const json ok_body = {{"keyid", kKey}, {"date", now}};
  const std::string sign = Sign(now);
  std::string upper = sign;
  // The cast to unsigned char is needed because toupper is undefined for negative values. Only the
  // hex letters change, which shows that the comparison is case-sensitive.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Each row changes one thing from a passing request. The stale and future rows are signed
  // correctly for their own date, so it is the age that is refused, while the bad sign belongs to
  // a date one second off the one in the body. The rows with text in a numeric field carry a
  // matching signature and still fail, because the body does not bind. The msg field is not used
  // for rows that expect 200.
  struct Case {
    std::string name, query;
    json body;
    std::map<std::string, std::string> headers;
    int http;
    std::string msg;
  } cases[] = {
      {"sign in the query", "?sign=" + sign, ok_body, {}, 200, ""},
      {"sign in the cookie", "", ok_body, {{"Cookie", "sign=" + sign}}, 200, ""},
      {"sign in the header", "", ok_body, {{"Authorization", "Bearer " + sign}}, 200, ""},
      {"no sign", "", ok_body, {}, 401, "auth header is empty"},
      {"header not Bearer", "", ok_body, {{"Authorization", "Basic " + sign}}, 401, "auth header is invalid"},
      {"bad sign", "?sign=" + Sign(now + 1), ok_body, {}, 401, "Sign错误"},
      {"upper-case sign", "?sign=" + upper, ok_body, {}, 401, "Sign错误"},
      {"another secret", "?sign=" + Sign(now, "other"), ok_body, {}, 401, "Sign错误"},
      {"stale date", "?sign=" + Sign(now - 400), {{"keyid", kKey}, {"date", now - 400}}, {}, 401, "Sign错误"},
      {"future date", "?sign=" + Sign(now + 400), {{"keyid", kKey}, {"date", now + 400}}, {}, 401, "Sign错误"},
      {"no keyid", "?sign=" + sign, {{"date", now}}, {}, 401, "缺少Keyid"},
      {"no date", "?sign=" + sign, {{"keyid", kKey}}, {}, 401, "缺少date参数"},
      {"another keyid", "?sign=" + sign, {{"keyid", "other"}, {"date", now}}, {}, 401, "获取应用错误"},
      {"uid as text", "?sign=" + sign, {{"keyid", kKey}, {"date", now}, {"uid", "7"}}, {}, 401, "参数错误"},
      {"date as text", "?sign=" + sign, {{"keyid", kKey}, {"date", std::to_string(now)}}, {}, 401, "参数错误"},
      {"not an object", "?sign=" + sign, json::array({1}), {}, 401, "参数错误"},
  };
  for (const auto& c : cases) {
    // The same table is run against a partner route and the embedded page's route, since both must
    // stand behind the same checks.
    for (const char* route : {"/bapi/user/checkauth", "/api/third/checktoken"}) {
      auto r = server_->Post(route + c.query, c.body, c.headers);
      EXPECT_EQ(r.status, c.http) << c.name << " " << route << ": " << r.body;
      // Passing the middleware is all that a 200 proves. Only checkauth has a fixed reply; the
      // session check goes on to judge a token and a project that these requests do not supply
      // properly, so its body is not compared.
      if (c.http == 200) {
        if (std::string(route) == "/bapi/user/checkauth") {
          EXPECT_EQ(r.Json(), json({{"status", 1}, {"msg", "验证成功"}, {"leixing", 1}})) << c.name;
        }
        continue;
      }
      // The whole object is compared, so an additional key in a refusal would also fail the test.
      EXPECT_EQ(r.Json(), json({{"status", 401}, {"msg", c.msg}})) << c.name << " " << route;
      EXPECT_EQ(r.Header("WWW-Authenticate"), "JWT realm=DRAVO") << c.name;
    }
  }
}

// An application without a secret signs nothing: every request is refused.
TEST_F(PartnerTest, EmptySecretRefusesEveryRequest) {
  // Replaces the server from SetUp with one whose application has no secret.
  Boot(ThirdYaml(1, ""));
  const long long now = Now();
  // The request is signed with the same secret the configuration was given, so the hash would
  // match. The expected message is therefore that of the application lookup, not that of a wrong
  // signature.
  auto r = server_->Post("/bapi/user/checkauth?sign=" + Sign(now, ""), {{"keyid", kKey}, {"date", now}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.Json(), json({{"status", 401}, {"msg", "获取应用错误"}}));
}

// The handlers serve applications of kind 1; CheckAuth answers whatever the kind.
TEST_F(PartnerTest, OtherKindsAreRefused) {
  Boot(ThirdYaml(1, kSecret, 2));
  // Key and secret are unchanged, so the signature holds for the other kind too, and checkauth
  // reports that kind in leixing.
  EXPECT_EQ(Partner("/bapi/user/checkauth"), json({{"status", 1}, {"msg", "验证成功"}, {"leixing", 2}}));
  // The bodies are incomplete on purpose: createuser gets no name, for instance, yet the answer is
  // the kind's refusal. The kind is thus checked before the parameters.
  for (const char* route : {"/bapi/checktoken", "/bapi/user/getuserinfo", "/bapi/user/createuser", "/bapi/user/joinproject"})
    EXPECT_EQ(Partner(route, {{"uid", 1}, {"projectfileid", "root"}}), json({{"status", -1}, {"msg", "应用类型错误"}}))
        << route;
  // The folder, code and purchase routes refuse the kind with a different message from the account
  // routes, so they are listed apart.
  for (const char* route : {"/bapi/file/getfilelist", "/bapi/file/createfolder", "/bapi/file/deletefolder",
                            "/bapi/file/cancelbindfolder", "/bapi/user/checkcdkey", "/bapi/user/buystorage",
                            "/bapi/user/buyvip"})
    EXPECT_EQ(Partner(route, {{"uid", 1}}), json({{"status", -1}, {"msg", "暂不支持"}})) << route;
}

// The session check: user and project tokens, each refusal in its place, and the reply of a
// passing check.
TEST_F(PartnerTest, SessionCheckOfUserAndProjectTokens) {
  const std::string alice = NewUser("alice"), bob = NewUser("bob");
  const std::string project = Folder(alice, "Project");
  // Only the row is planted, with no file on disk. That is enough for the session check, which has
  // to tell a file from a folder.
  Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,status,path,deep) values (" + alice + "," +
      DriveOf(alice) + ",'afile','root','a.txt','file',1,'/a.txt',1)");
  // The \n becomes a real line break inside the SQL literal. The reply further down must show the
  // two lines as two paragraphs.
  Sql("insert into dravo_notice (title,content,addtime,status) values ('N','line1\nline2',1,1)");
  const std::string token = UserToken(alice);

  // The name root stands for the whole drive and is accepted with the user's own token.
  json r = Check(token, "root");
  ASSERT_EQ(r["status"], 1) << r.dump();
  EXPECT_EQ(r["msg"], "获取成功");
  EXPECT_EQ(r["data"]["username"], "alice");
  ASSERT_EQ(r["drivelist"].size(), 1u);
  // The reply holds the id as a number while sqlite3 prints text, so the number is converted
  // before comparing.
  EXPECT_EQ(std::to_string(r["drivelist"][0]["id"].get<long long>()), DriveOf(alice));
  EXPECT_EQ(r["notice"]["content"], "<p>line1</p><p>line2</p>");
  EXPECT_EQ(r["reguser"], "0");
  EXPECT_TRUE(r["canaria2"].is_boolean());
  // The partner's own route answers the same check, this time for a folder instead of the root.
  EXPECT_EQ(Check(token, project, "/bapi/checktoken")["status"], 1);

  // A project token of bob for alice's folder passes only while bob's grant exists.
  json pt = Partner("/bapi/user/getprojecttoken", {{"uid", std::stoll(bob)}, {"fileid", project}});
  ASSERT_EQ(pt["status"], 1) << pt.dump();
  // The token is issued before any grant exists, and it already names the drive of the folder's
  // owner. The grant is judged when the token is used.
  EXPECT_EQ(pt["driveid"], DriveOf(alice));
  EXPECT_EQ(Check(pt["data"], project)["msg"], "您没有权限2");
  // The token made before the grant begins to pass now, without being issued again.
  ASSERT_EQ(Partner("/bapi/user/joinproject", {{"uid", std::stoll(bob)}, {"fileid", project}, {"auth", "readonly"}})["status"], 1);
  r = Check(pt["data"], project);
  ASSERT_EQ(r["status"], 1) << r.dump();
  // The identity stays bob while the drive is alice's: a project token keeps the person and the
  // storage owner apart.
  EXPECT_EQ(r["data"]["username"], "bob");
  EXPECT_EQ(std::to_string(r["drivelist"][0]["id"].get<long long>()), DriveOf(alice));
  // Removing the grant shuts the same token out at once. Leaving a second time is reported as
  // nothing to unbind, so it is not silently accepted.
  ASSERT_EQ(Partner("/bapi/user/leaveproject", {{"uid", std::stoll(bob)}, {"fileid", project}})["status"], 1);
  EXPECT_EQ(Check(pt["data"], project)["msg"], "您没有权限2");
  EXPECT_EQ(Partner("/bapi/user/leaveproject", {{"uid", std::stoll(bob)}, {"fileid", project}})["msg"],
            "该用户关联项目不存在，无需解绑");

  const std::string bob_token = UserToken(bob);
  const std::string carol = NewUser("carol"), carol_token = UserToken(carol);
  // The digit at the end of the message tells which step refused: 1 for the token, 2 for the
  // missing grant, 3 for the folder. The first MakeToken row leaves out the last argument that the
  // expired row has, and both end at step 1. Bob's own token on alice's folder ends at step 3, not
  // 2, because it is not a project token.
  struct Case {
    std::string name, token, project, msg;
  } cases[] = {
      {"no project", token, "", "参数错误"},
      {"ordinary sign-in token", server_->MakeToken(alice, kKey), "root", "您没有权限1"},
      {"expired token", server_->MakeToken(alice, kKey, -10, alice), "root", "您没有权限1"},
      {"no token", "", "root", "您没有权限1"},
      {"a file, not a folder", token, "afile", "您没有权限3"},
      {"no such entry", token, "nothing", "您没有权限3"},
      {"another owner's folder", bob_token, project, "您没有权限3"},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.token, c.project), json({{"status", -1}, {"msg", c.msg}})) << c.name;

  // No drive on the application's policy.
  Sql("update dravo_drive set ployid=99 where uid=" + carol);
  // Carol's token was made before her drive moved to policy 99, so the token still holds and the
  // refusal comes from the drive lookup.
  EXPECT_EQ(Check(carol_token, "root"), json({{"status", -1}, {"msg", "获取空间失败"}}));
  // A disabled account's token no longer counts; nor does one whose device row is gone.
  const std::string dave = NewUser("dave"), dave_token = UserToken(dave);
  // Dave's token is taken while the account is active, so the refusal must come from a fresh look
  // at the account and not from the token's own content.
  Sql("update dravo_users set status=0 where id=" + dave);
  EXPECT_EQ(Check(dave_token, "root"), json({{"status", -1}, {"msg", "您没有权限1"}}));
  const std::string erin = NewUser("erin"), erin_token = UserToken(erin);
  // The token itself is untouched and has not expired; deleting its device row is enough to end
  // it.
  Sql("delete from dravo_device where uid=" + erin);
  EXPECT_EQ(Check(erin_token, "root"), json({{"status", -1}, {"msg", "您没有权限1"}}));
}

// Run-out grants are taken back by the session check, once, however many checks run at once.
TEST_F(PartnerTest, RunOutGrantsAreTakenBackOnceByParallelChecks) {
  const std::string alice = NewUser("alice"), token = UserToken(alice), drive = DriveOf(alice);
  const long long now = Now();
  // The 3000 is the sum of the three grants planted below, 1000 + 1500 + 500, so each withdrawal
  // can be read off the remainder.
  Sql("update dravo_drive set addition=3000 where id=" + drive);
  Sql("insert into dravo_auth_group (id,pid,title,status,path) values (40,0,'VIP',1,'40')");
  Sql("insert into dravo_auth_user (uid,groupid,status,def) values (" + alice + ",40,1,0)");
  // Two grants ended a second ago, a pack of 1000 and a membership of group 40 with 1500. The
  // third, a pack of 500, runs for another hour and must survive the check.
  Sql("insert into dravo_expired (uid,driveid,groupid,capacity,addtime,endtime,leixing,status) values (" + alice + "," +
      drive + ",0,1000,1," + std::to_string(now - 1) + ",1,0),(" + alice + "," + drive + ",40,1500,1," +
      std::to_string(now - 1) + ",2,0),(" + alice + "," + drive + ",0,500,1," + std::to_string(now + 3600) + ",1,0)");
  std::vector<std::thread> threads;
  std::atomic<int> passed{0};
  for (int i = 0; i < 10; ++i)
    threads.emplace_back([&] {
      // The threads share the fixture but build their own requests; the counter is atomic because
      // several may raise it at once.
      if (Check(token, "root")["status"] == 1) ++passed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 10);
  // 3000 - 1000 - 1500 leaves 500. If two checks took back the same grant, the value would fall
  // below that.
  EXPECT_EQ(Sql("select addition from dravo_drive where id=" + drive), "500");
  // The inner query fixes the order by id, since group_concat alone promises none. The result
  // reads as ended, ended, running.
  EXPECT_EQ(Sql("select group_concat(status) from (select status from dravo_expired where uid=" + alice + " order by id)"), "1,1,0");
  EXPECT_EQ(Sql("select count(*) from dravo_auth_user where uid=" + alice + " and groupid=40"), "0");
}

// Tokens: one device row per user and application key, no token for a disabled account or a
// super administrator, nor for a user without a drive on the application's policy.
TEST_F(PartnerTest, TokensAndDeviceRows) {
  const std::string alice = NewUser("alice");
  const std::string first = UserToken(alice);
  // The device row is dated a minute back: the second token's use shows as a later lasttime.
  Sql("update dravo_device set addtime=addtime-60,lasttime=lasttime-60 where uid=" + alice + " and deviceid='" + kKey +
      "'");
  // The request is spelled out here because UserToken returns the token alone and the test also
  // needs driveid and expire.
  json r = Partner("/bapi/user/getusertoken", {{"uid", std::stoll(alice)}});
  ASSERT_EQ(r["status"], 1);
  EXPECT_EQ(r["driveid"], DriveOf(alice));
  EXPECT_GT(r["expire"].get<long long>(), Now() + 3600);
  // The count of 1 shows that the second token reused the row. The final 1 is the comparison
  // lasttime>addtime, which would be 0 if both fell in the same second, hence the shift by a
  // minute above.
  EXPECT_EQ(Sql("select count(*)||','||name||','||leixing||','||arch||','||(lasttime>addtime) from dravo_device where uid=" +
                alice + " and deviceid='" + kKey + "'"),
            "1,Partner App,web,web,1");
  // Both tokens work in the signed-in routes.
  for (const auto& t : {first, r["data"].get<std::string>()})
    EXPECT_EQ(As(t, "/api/file/getdrivelist", json::object()).Json()["status"], 1);

  EXPECT_EQ(Partner("/bapi/user/getusertoken", {{"uid", 0}})["msg"], "参数错误");
  // Account 1 is the administrator made by the installation. It is refused for its role, with
  // another message than the invalid uid 0 above.
  EXPECT_EQ(Partner("/bapi/user/getusertoken", {{"uid", 1}})["msg"], "您没有权限");
  // The folder is a real one, so the refusal concerns the account and not the folder.
  EXPECT_EQ(Partner("/bapi/user/getprojecttoken", {{"uid", 1}, {"fileid", Folder(alice, "P")}})["msg"], "您没有权限");
  // The folder has to be named by fileid; projectfileid, the key used by the session check, counts
  // as a missing parameter here.
  EXPECT_EQ(Partner("/bapi/user/getprojecttoken", {{"uid", std::stoll(alice)}, {"projectfileid", "x"}})["msg"], "参数错误");
  EXPECT_EQ(Partner("/bapi/user/getprojecttoken", {{"uid", std::stoll(alice)}, {"fileid", "nothing"}})["msg"],
            "文件夹不存在");
  const std::string bob = NewUser("bob");
  Sql("update dravo_users set status=0 where id=" + bob);
  EXPECT_EQ(Partner("/bapi/user/getusertoken", {{"uid", std::stoll(bob)}})["msg"], "用户不存在或者禁用");
  Sql("update dravo_drive set ployid=99 where uid=" + bob);
  // Bob is still disabled, yet the answer is now about the drive: the drive lookup comes before
  // the account's status. A change of that order would show here.
  EXPECT_EQ(Partner("/bapi/user/getusertoken", {{"uid", std::stoll(bob)}})["msg"], "获取空间失败");
  // Refused requests must not leave a device row behind, neither for the administrator nor for
  // bob.
  EXPECT_EQ(Sql("select count(*) from dravo_device where uid in (1," + bob + ") and deviceid='" + kKey + "'"), "0");

  // User information whatever the status.
  r = Partner("/bapi/user/getuserinfo", {{"uid", std::stoll(bob)}});
  EXPECT_EQ(r["data"]["username"], "bob");
  // Whatever form the stored password has, it must not leave the server with the user's
  // information.
  EXPECT_FALSE(r["data"].contains("password"));
  EXPECT_EQ(Partner("/bapi/user/getuserinfo", {{"uid", 999}})["msg"], "信息不存在");
  EXPECT_EQ(Partner("/bapi/user/getusedcapacity", {{"uid", std::stoll(alice)}}),
            json({{"status", 1}, {"msg", "获取成功"}, {"data", 0}}));
}

// Accounts: registration's name rule both ways, the application's policy and its capacity, the
// stored password, and password changes only of accounts that exist and are not administrators.
TEST_F(PartnerTest, CreateUserAndChangePassword) {
  // The policy's capacity of 10 GB must become bytes on the new drive: 10 * 1024 * 1024 * 1024 =
  // 10737418240, as expected below.
  Sql("update dravo_ploy set options='{\"capacity\":\"10\",\"unit\":\"GB\",\"def\":1}' where id=1");
  json r = Partner("/bapi/user/createuser",
                   {{"username", "alice"}, {"password", "pw1"}, {"email", "alice@example.org"}, {"mobile", "13800000001"}});
  ASSERT_EQ(r["status"], 1) << r.dump();
  EXPECT_EQ(r["msg"], "添加成功");
  const std::string alice = std::to_string(r["data"]["id"].get<long long>());
  EXPECT_EQ(Sql("select name||','||type||','||addby||','||capacity||','||def from dravo_drive where uid=" + alice),
            "默认空间,local,api,10737418240,1");
  // The new account is placed in group 1 as an active, default member.
  EXPECT_EQ(Sql("select groupid||','||status||','||def from dravo_auth_user where uid=" + alice), "1,1,1");
  // The partner sends the plain password, whereas the browser's sign-in sends its MD5. What is
  // stored must therefore match the MD5 of pw1, or the account could not sign in.
  EXPECT_EQ(utils::CheckPassword(utils::Md5s("pw1"), Sql("select password from dravo_users where id=" + alice), ""),
            utils::PasswordMatch::kRight);
  // The account signs in like any other.
  EXPECT_EQ(server_->Post("/api/checklogin", {{"username", "alice"}, {"password", utils::Md5s("pw1")}}).Json()["status"], 1);

  // Names, mail addresses and mobile numbers share one sign-in field, so a value may not repeat
  // across them: alice's address is refused as a user name, and her name is refused as an address.
  // The number starting with 154 fails on its form, before any question of duplicates.
  struct Case {
    json body;
    std::string msg;
  } cases[] = {
      {{{"username", ""}, {"password", "x"}}, "用户名密码不能有空"},
      {{{"username", "alice"}, {"password", "x"}}, "用户名已存在，请确认"},
      {{{"username", "alice@example.org"}, {"password", "x"}}, "用户名已存在，请确认"},
      {{{"username", "13800000001"}, {"password", "x"}}, "用户名已存在，请确认"},
      {{{"username", "b"}, {"password", "x"}, {"email", "alice"}}, "邮箱已存在，请确认"},
      {{{"username", "b"}, {"password", "x"}, {"email", "alice@example.org"}}, "邮箱已存在，请确认"},
      {{{"username", "b"}, {"password", "x"}, {"mobile", "15400000000"}}, "请输入正确的手机号码"},
      {{{"username", "b"}, {"password", "x"}, {"mobile", "13800000001"}}, "手机号已存在，请确认"},
  };
  for (const auto& c : cases) EXPECT_EQ(Partner("/bapi/user/createuser", c.body)["msg"], c.msg) << c.body.dump();
  // The administrator from the installation and alice; none of the refused bodies left an account.
  EXPECT_EQ(Sql("select count(*) from dravo_users"), "2");

  // A disabled application policy: nothing remains.
  Sql("update dravo_ploy set status=0 where id=1");
  EXPECT_EQ(Partner("/bapi/user/createuser", {{"username", "c"}, {"password", "x"}})["msg"], "获取存储策略失败");
  // The failure lies in the policy and not in the name, so it must not leave an account without a
  // drive.
  EXPECT_EQ(Sql("select count(*) from dravo_users where username='c'"), "0");

  // Policy 1 is still disabled at this point. That stops new accounts, while alice's existing
  // drive goes on serving tokens.
  const std::string before = UserToken(alice);
  // Proves that the token works before the change, so the 401 after it can be put down to the new
  // password.
  ASSERT_EQ(As(before, "/api/file/getdrivelist", json::object()).status, 200);
  EXPECT_EQ(Partner("/bapi/user/changepassword", {{"uid", std::stoll(alice)}, {"password", "pw2"}}),
            json({{"status", 1}, {"msg", "修改密码成功"}}));
  // A password the partner sets ends the sign-ins made with the old one.
  EXPECT_EQ(As(before, "/api/file/getdrivelist", json::object()).status, 401);
  EXPECT_EQ(utils::CheckPassword(utils::Md5s("pw2"), Sql("select password from dravo_users where id=" + alice), ""),
            utils::PasswordMatch::kRight);
  // An unknown account must be reported as a failure, since an update that touches no row raises
  // no error by itself. Account 1 is refused for its role.
  EXPECT_EQ(Partner("/bapi/user/changepassword", {{"uid", 999}, {"password", "pw2"}})["msg"], "修改密码失败");
  EXPECT_EQ(Partner("/bapi/user/changepassword", {{"uid", 1}, {"password", "pw2"}})["msg"], "您没有权限");
  EXPECT_EQ(Partner("/bapi/user/changepassword", {{"uid", std::stoll(alice)}})["msg"], "参数错误");
}

// Two creations of one name at the same moment make one account.
TEST_F(PartnerTest, ParallelCreationsOfOneNameMakeOneAccount) {
  std::vector<std::thread> threads;
  std::atomic<int> made{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // The mail addresses differ from thread to thread, so the user name is the one thing that
      // can clash.
      json r = Partner("/bapi/user/createuser", {{"username", "same"}, {"password", "x"}, {"email", "e" + std::to_string(i)}});
      if (r["status"] == 1) ++made;
      else EXPECT_EQ(r["msg"], "用户名已存在，请确认");
    });
  for (auto& t : threads) t.join();
  // Seven of the eight must lose with the ordinary duplicate message. The count in the database
  // then confirms that no loser left a row.
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(Sql("select count(*) from dravo_users where username='same'"), "1");
}

// A project token acts as the folder's owner inside the folder only, within its grant's routes.
TEST_F(PartnerTest, ProjectTokensStayInTheirProject) {
  const std::string alice = NewUser("alice"), bob = NewUser("bob"), drive = DriveOf(alice);
  // Inner lies within the project and Outside beside it, both owned by alice, so ownership alone
  // cannot decide what the token may reach.
  const std::string project = Folder(alice, "Project"), inner = Folder(alice, "Inner", project, 0),
                    outside = Folder(alice, "Outside", "root", 0);
  // Bob's own folder, which the project token must not open either: while he uses it he acts on
  // alice's drive.
  const std::string other = Folder(bob, "BobsOwn");
  json pt = Partner("/bapi/user/getprojecttoken", {{"uid", std::stoll(bob)}, {"fileid", project}});
  const std::string token = pt["data"];
  // Rewrites the grant of the same pair with another word. The token stays the same throughout the
  // test, so each change of rights must take effect without a new one.
  auto join = [&](const std::string& auth) {
    return Partner("/bapi/user/joinproject", {{"uid", std::stoll(bob)}, {"fileid", project}, {"auth", auth}});
  };
  // The grant's word and folder are checked; one row per pair.
  EXPECT_EQ(join("readOnly")["msg"], "参数错误");
  EXPECT_EQ(Partner("/bapi/user/joinproject", {{"uid", std::stoll(bob)}, {"fileid", "nothing"}})["msg"], "文件夹不存在");
  ASSERT_EQ(join("readonly")["status"], 1);
  ASSERT_EQ(join("readonly")["status"], 1);
  EXPECT_EQ(Sql("select count(*)||','||auth from dravo_auth_folder where uid=" + bob), "1,readonly");

  // Adds the project and the owner's drive to every body. These keys state the scope in which the
  // request is made; the entry it acts on comes from the other keys.
  auto call = [&](const std::string& path, json body) {
    body["projectfileid"] = project;
    body["driveid"] = drive;
    return As(token, path, body);
  };
  auto refused = [](const HttpReply& r) { return r.status == 403; };
  // readonly: lists inside; nothing outside by any key; no changes.
  EXPECT_EQ(call("/api/file/list", {{"p_file_id", project}}).Json()["status"], 1);
  EXPECT_EQ(call("/api/file/list", {{"p_file_id", inner}}).Json()["status"], 1);
  // The third body names no folder, which would mean the root. The last one names the project, but
  // its category would list across the whole drive, so it has to be refused in spite of the
  // permitted folder.
  for (const json& body : {json{{"p_file_id", outside}}, json{{"p_file_id", "root"}}, json::object(),
                           json{{"p_file_id", other}}, json{{"p_file_id", project}, {"category", "doc"}}}) {
    auto r = call("/api/file/list", body);
    EXPECT_EQ(r.status, 403) << body.dump();
    EXPECT_EQ(r.Json(), json({{"status", 403}, {"msg", "您没有权限"}})) << body.dump();
  }
  EXPECT_EQ(call("/api/file/get", {{"file_id", outside}}).status, 403);
  EXPECT_EQ(call("/api/file/get", {{"file_id", inner}}).Json()["status"], 1);
  // Inner lies inside the project, so it is the readonly grant and not the place that refuses the
  // rename.
  EXPECT_TRUE(refused(call("/api/file/rename", {{"fileid", inner}, {"name", "X"}})));
  // A project that is no live folder of the owner any more opens nothing, not even itself.
  Sql("update dravo_files set status=0 where file_id='" + project + "'");
  // The row is only marked as trashed for this one call and then restored, because the later steps
  // need the project again.
  EXPECT_EQ(call("/api/file/list", {{"p_file_id", project}}).status, 403);
  Sql("update dravo_files set status=1 where file_id='" + project + "'");

  // nodelete: creation and rename inside, no delete.
  ASSERT_EQ(join("nodelete")["status"], 1);
  // Renaming and creating succeed inside the project and fail outside it. Deleting is refused even
  // inside, which separates this grant from the full one.
  EXPECT_EQ(call("/api/file/rename", {{"fileid", inner}, {"name", "Inner2"}}).Json()["status"], 1);
  EXPECT_EQ(call("/api/file/rename", {{"fileid", outside}, {"name", "O2"}}).status, 403);
  EXPECT_EQ(call("/api/file/create", {{"type", "folder"}, {"name", "N"}, {"p_file_id", project}}).Json()["status"], 1);
  EXPECT_EQ(call("/api/file/create", {{"type", "folder"}, {"name", "N"}, {"p_file_id", "root"}}).status, 403);
  EXPECT_TRUE(refused(call("/api/file/delete", {{"fileids", {inner}}})));

  // every route: still only entries inside, by every key (moves' targets, lists of ids, shares).
  ASSERT_EQ(join("")["status"], 1);
  // With the grant unrestricted, only the place of the entries can refuse. In the first row inner
  // alone would be allowed, but one id from outside must stop the whole request. The two moves
  // cover each direction: out of the project and into it.
  struct Case {
    std::string path;
    json body;
  } outside_cases[] = {
      {"/api/file/delete", {{"fileids", {inner, outside}}}},
      {"/api/file/filesmoveto", {{"file_ids", {inner}}, {"to_file_id", outside}}},
      {"/api/file/filesmoveto", {{"file_ids", {outside}}, {"to_file_id", project}}},
      {"/api/file/setfavorite", {{"fileids", {outside}}, {"favorite", 1}}},
      {"/api/file/create", {{"type", "folder"}, {"name", "M"}, {"p_file_id", outside}}},
  };
  for (const auto& c : outside_cases) EXPECT_EQ(call(c.path, c.body).status, 403) << c.path << " " << c.body.dump();
  // The owner's account, devices and drive-wide changes are not the project's.
  for (const char* path : {"/api/device/getdevicelist", "/api/custom/changepass", "/api/chat/getgrouplist",
                           "/api/file/cleartrash", "/api/file/addwebdav", "/api/file/search", "/api/file/favlist",
                           "/api/file/sharelist", "/api/file/appsharelist", "/api/file/getfolderlist"})
    EXPECT_EQ(call(path, json::object()).status, 403) << path;
  // The folder tree of the project itself is the project's.
  EXPECT_EQ(call("/api/file/getfolderlist", {{"p_file_id", project}}).Json()["status"], 1);
  // Query keys and route parameters count too.
  EXPECT_EQ(server_->Get("/api/file/down/" + outside + "?projectfileid=" + project, {{"Authorization", "Bearer " + token}}).status,
            403);
  // A refusal has to come before any change, so outside is still live after all the attempts
  // above.
  EXPECT_EQ(Sql("select status from dravo_files where file_id='" + outside + "'"), "1");
  // Inner can still be deleted now, and its row then turns to status 0. The same call was refused
  // under nodelete.
  json r = call("/api/file/delete", {{"fileids", {inner}}}).Json();
  EXPECT_EQ(r["status"], 1) << r.dump();
  EXPECT_EQ(Sql("select status from dravo_files where file_id='" + inner + "'"), "0");
}

// Project folders on local disk: creation with its refusals, the list, deletion into the trash
// with clash names and re-pathed contents, unbinding.
TEST_F(PartnerTest, ProjectFoldersOnLocalDisk) {
  const std::string alice = NewUser("alice"), bob = NewUser("bob");
  const long long a = std::stoll(alice);
  // On the local policy a drive is a directory named after the user id, and the paths in the rows
  // are relative to it.
  const std::filesystem::path root = server_->home() / "files" / alice;
  const std::string plan = Folder(alice, "Plan"), sub = Folder(alice, "Sub", plan, 0);
  EXPECT_TRUE(std::filesystem::is_directory(root / "Plan" / "Sub"));
  // Sub lies two levels below the root, and its path is built from its parent's. It was made with
  // special 0, so it carries no project mark, unlike Plan.
  EXPECT_EQ(Sql("select deep||','||path||','||special from dravo_files where file_id='" + sub + "'"), "2,/Plan/Sub,0");
  EXPECT_EQ(Sql("select special from dravo_files where file_id='" + plan + "'"), "1");
  // The entry f1 is a live file inside Plan. The entry f2 is in the trash but still has root as
  // its parent, so it serves both the name clash and the check that lists leave out trashed
  // entries.
  Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,status,path,deep,size,category,updatetime) values (" +
      alice + "," + DriveOf(alice) + ",'f1','" + plan + "','notes.txt','file',1,'/Plan/notes.txt',2,10,'doc',5),(" + alice +
      "," + DriveOf(alice) + ",'f2','root','old.txt','file',0,'/trash/old.txt',0,1,'doc',6)");

  // An existing folder answers status 1, but a file of that name answers -1 with the same text,
  // and a trashed file whose parent is still root blocks the name as well. The row with the zero
  // byte gives the length 3 explicitly, because the string would otherwise end after the a.
  struct Case {
    json body;
    int status;
    std::string msg;
  } cases[] = {
      {{{"name", "Plan"}, {"p_file_id", "root"}}, 1, "文件夹已存在"},
      {{{"name", "notes.txt"}, {"p_file_id", plan}}, -1, "文件夹已存在"},
      {{{"name", "old.txt"}, {"p_file_id", "root"}}, -1, "文件夹已存在"},
      {{{"name", ""}, {"p_file_id", "root"}}, -1, "参数错误"},
      {{{"name", "x"}}, -1, "参数错误"},
      {{{"name", "a/b"}, {"p_file_id", "root"}}, -1, "不能包含特殊字符"},
      {{{"name", "a\\b"}, {"p_file_id", "root"}}, -1, "不能包含特殊字符"},
      {{{"name", "."}, {"p_file_id", "root"}}, -1, "不能包含特殊字符"},
      {{{"name", ".."}, {"p_file_id", "root"}}, -1, "不能包含特殊字符"},
      {{{"name", std::string("a\x01z")}, {"p_file_id", "root"}}, -1, "不能包含特殊字符"},
      {{{"name", std::string("a\0z", 3)}, {"p_file_id", "root"}}, -1, "不能包含特殊字符"},
      {{{"name", "trash"}, {"p_file_id", "root"}}, -1, "名称不能为trash"},
      {{{"name", "x"}, {"p_file_id", "f1"}}, -1, "获取数据失败"},
      {{{"name", "x"}, {"p_file_id", "nothing"}}, -1, "获取数据失败"},
  };
  // Each case is copied, because the uid is known only at run time and is added to the body here.
  for (auto c : cases) {
    c.body["uid"] = a;
    // Comparing the whole reply also shows that the answer for an existing folder gives no id.
    EXPECT_EQ(Partner("/bapi/file/createfolder", c.body), json({{"status", c.status}, {"msg", c.msg}})) << c.body.dump();
  }
  EXPECT_EQ(Partner("/bapi/file/createfolder", {{"uid", 999}, {"name", "x"}, {"p_file_id", "root"}})["msg"], "获取空间失败");

  // The list: children of a folder, folders first; a category across the drive; the sort allow-list.
  json r = Partner("/bapi/file/getfilelist", {{"uid", a}, {"p_file_id", plan}});
  ASSERT_EQ(r["status"], 1) << r.dump();
  ASSERT_EQ(r["data"].size(), 2u);
  // Folders come before files, whatever their names.
  EXPECT_EQ(r["data"][0]["name"], "Sub");
  EXPECT_EQ(r["data"][1]["name"], "notes.txt");
  EXPECT_FALSE(r.contains("total"));
  // Both planted files are of category doc, but only f1 is live, so one entry remains.
  EXPECT_EQ(Partner("/bapi/file/getfilelist", {{"uid", a}, {"category", "doc"}})["data"].size(), 1u);
  // An unknown folder gives an empty array and not null or an error, so a client can loop over
  // data without a check.
  EXPECT_EQ(Partner("/bapi/file/getfilelist", {{"uid", a}, {"p_file_id", "nothing"}})["data"], json::array());
  // Without folder or category the root is listed. It holds Plan alone, since old.txt is in the
  // trash.
  EXPECT_EQ(Partner("/bapi/file/getfilelist", {{"uid", a}})["data"].size(), 1u);
  r = Partner("/bapi/file/getfilelist", {{"uid", a}, {"p_file_id", plan}, {"order_by", "size"}, {"order_direction", "descend"}});
  EXPECT_EQ(r["status"], 1);
  // A column name cannot be bound as an SQL parameter, so order_by has to be matched against fixed
  // names. Anything else is refused, the empty string included, and no default order is used in
  // its place.
  for (const char* bad : {"id", "size;drop table dravo_files", ""})
    EXPECT_EQ(Partner("/bapi/file/getfilelist", {{"uid", a}, {"order_by", bad}, {"order_direction", "ascend"}}),
              json({{"status", -1}, {"msg", "获取失败"}}))
        << bad;
  EXPECT_EQ(Partner("/bapi/file/getfilelist", {{"uid", 999}})["msg"], "获取空间失败");

  // Delete: Plan moves to the trash with its contents; a second Plan gets a stamped name.
  ASSERT_EQ(Partner("/bapi/file/deletefolder", {{"uid", a}, {"fileid", plan}}), json({{"status", 1}, {"msg", "删除成功"}}));
  EXPECT_TRUE(std::filesystem::is_directory(root / "trash" / "Plan" / "Sub"));
  EXPECT_FALSE(std::filesystem::exists(root / "Plan"));
  // The deleted folder is hung under trash at depth 0 and loses its project mark. That leaves the
  // name Plan free in the root for the next creation.
  EXPECT_EQ(Sql("select status||','||p_file_id||','||deep||','||path||','||special from dravo_files where file_id='" + plan + "'"),
            "0,trash,0,/trash/Plan,0");
  // The contents follow by a change of prefix, /Plan/Sub becoming /trash/Plan/Sub. Sub sorts
  // before notes.txt because SQLite compares bytes by default and capitals come first.
  EXPECT_EQ(Sql("select status||','||path from dravo_files where file_id in ('" + sub + "','f1') order by path"),
            "0,/trash/Plan/Sub\n0,/trash/Plan/notes.txt");
  const std::string plan2 = Folder(alice, "Plan");
  // The share is planted so that the deletion can be seen to remove it together with the folder.
  Sql("insert into dravo_share (uid,drive_id,file_id,share_id) values (" + alice + "," + DriveOf(alice) + ",'" + plan2 +
      "','sh1')");
  ASSERT_EQ(Partner("/bapi/file/deletefolder", {{"uid", a}, {"fileid", plan2}})["status"], 1);
  const std::string stamped = Sql("select name from dravo_files where file_id='" + plan2 + "'");
  EXPECT_EQ(stamped.rfind("Plan_", 0), 0u) << stamped;
  // The stamp depends on the server's clock, so only its form is checked: Plan_ is 5 characters,
  // the date 8, the underscore 1 and the time 6, which makes 20.
  EXPECT_EQ(stamped.size(), std::string("Plan_20240501_130205").size());
  EXPECT_TRUE(std::filesystem::is_directory(root / "trash" / stamped));
  EXPECT_EQ(Sql("select count(*) from dravo_share where share_id='sh1'"), "0");

  // A folder already in the trash finds its own entry there as a clash: it stays in the trash
  // under a stamped name, on disk and in its rows.
  ASSERT_EQ(Partner("/bapi/file/deletefolder", {{"uid", a}, {"fileid", plan}}), json({{"status", 1}, {"msg", "删除成功"}}));
  const std::string again = Sql("select name from dravo_files where file_id='" + plan + "'");
  EXPECT_EQ(again.rfind("Plan_", 0), 0u) << again;
  // Both folders now lie side by side in the trash, so their names have to differ.
  EXPECT_NE(again, stamped);
  EXPECT_TRUE(std::filesystem::is_directory(root / "trash" / again / "Sub"));
  // The directory was renamed within the trash and not copied, so nothing is left under the old
  // name.
  EXPECT_FALSE(std::filesystem::exists(root / "trash" / "Plan"));
  EXPECT_EQ(Sql("select status||','||p_file_id||','||path from dravo_files where file_id='" + plan + "'"),
            "0,trash,/trash/" + again);
  // The paths of the contents must change a second time, now from /trash/Plan to the stamped name.
  EXPECT_EQ(Sql("select path from dravo_files where file_id in ('" + sub + "','f1') order by path"),
            "/trash/" + again + "/Sub\n/trash/" + again + "/notes.txt");

  // Only a folder of the application drive: a file, another user's folder; unbinding also
  // refuses a trashed one.
  const std::string bobs = Folder(bob, "Plan");
  // The deletion above accepted a folder from the trash, so f1 is refused for being a file and not
  // for its status. Bob's folder is live and fails because it is on another user's drive.
  for (const json& body : {json{{"uid", a}, {"fileid", "f1"}}, json{{"uid", a}, {"fileid", bobs}}}) {
    EXPECT_EQ(Partner("/bapi/file/deletefolder", body)["msg"], "文件夹不存在") << body.dump();
    EXPECT_EQ(Partner("/bapi/file/cancelbindfolder", body)["msg"], "文件夹不存在") << body.dump();
  }
  EXPECT_EQ(Partner("/bapi/file/cancelbindfolder", {{"uid", a}, {"fileid", plan}})["msg"], "文件夹不存在");
  // The refused calls must leave bob's folder as it was, in its row as well as on disk.
  EXPECT_EQ(Sql("select status||','||name from dravo_files where file_id='" + bobs + "'"), "1,Plan");
  EXPECT_TRUE(std::filesystem::is_directory(server_->home() / "files" / bob / "Plan"));
  EXPECT_EQ(Partner("/bapi/file/deletefolder", {{"uid", a}})["msg"], "参数错误");

  // Unbinding clears the mark of that folder alone.
  const std::string keep = Folder(alice, "Keep"), child = Folder(alice, "Child", keep, 1);
  EXPECT_EQ(Partner("/bapi/file/cancelbindfolder", {{"uid", a}, {"fileid", keep}}), json({{"status", 1}, {"msg", "设置成功"}}));
  EXPECT_EQ(Sql("select special from dravo_files where file_id='" + keep + "'"), "0");
  // Child was created with its own mark, which must survive when the folder above it is unbound.
  EXPECT_EQ(Sql("select special from dravo_files where file_id='" + child + "'"), "1");
  // Unbinding a folder that has no mark any more succeeds as well, so the call can be repeated.
  EXPECT_EQ(Partner("/bapi/file/cancelbindfolder", {{"uid", a}, {"fileid", keep}})["status"], 1);
}

// Redemptions and purchases: grants on the offer's policy, renewals that add one term each, one
// drive for twenty purchases at once, and no grant for an account that does not exist.
TEST_F(PartnerTest, RedeemCodesAndPurchases) {
  const std::string alice = NewUser("alice"), bob = NewUser("bob");
  const long long a = std::stoll(alice), b = std::stoll(bob);
  // Bytes in one GiB, as a 64-bit value because the sizes below exceed 32 bits.
  constexpr long long kGiB = 1LL << 30;
  // The offers grant on policy 2, while the users have their drives on policy 1. The first grant
  // therefore has to create a second drive.
  Sql("insert into dravo_ploy (id,title,name,status,path,options) values (2,'Second','local',1,'./files2','{}')");
  // Pack lasts 5400 seconds, deliberately not a whole number of hours, and gives 1000 bytes. Off
  // has status 0 and must be treated as not on offer.
  Sql("insert into dravo_capacitypack (id,title,expire,size,price,ployid,status) values (1,'Pack',5400,1000,9.9,2,1),"
      "(2,'Off',3600,1,1,2,0)");
  Sql("insert into dravo_auth_group (id,pid,title,status,path) values (50,0,'Gold',1,'50'),(51,0,'Silver',1,'51')");
  Sql("insert into dravo_vipgroup (id,title,groupid,expire,price,ployid,size,status) values (1,'Gold',50,86400,30,2," +
      std::to_string(10 * kGiB) + ",1),(2,'Silver',51,86400,10,2,0,1)");
  Sql("insert into dravo_cdkey (id,sn,cpid,vipid,status) values (1,'CODE1',1,0,1)");

  // The attempts with CODE1 fail on the account or on a missing code and must not use it up, since
  // it is redeemed successfully afterwards. Storage offer 2 exists but is switched off, and gets
  // the same message as membership 9, which does not exist.
  struct Case {
    std::string path;
    json body;
    std::string msg;
  } refusals[] = {
      {"/bapi/user/checkcdkey", {{"uid", 0}, {"cdkey", "CODE1"}}, "绑定参数错误"},
      {"/bapi/user/checkcdkey", {{"uid", 999}, {"cdkey", "CODE1"}}, "绑定参数错误"},
      {"/bapi/user/checkcdkey", {{"uid", a}}, "绑定参数错误"},
      {"/bapi/user/checkcdkey", {{"uid", a}, {"cdkey", "NOPE"}}, "兑换码错误"},
      {"/bapi/user/buystorage", {{"uid", 999}, {"storageid", 1}}, "参数错误"},
      {"/bapi/user/buystorage", {{"uid", a}, {"storageid", 0}}, "参数错误"},
      {"/bapi/user/buystorage", {{"uid", a}, {"storageid", 2}}, "获取数据失败"},
      {"/bapi/user/buyvip", {{"uid", 999}, {"vipid", 1}}, "参数错误"},
      {"/bapi/user/buyvip", {{"uid", a}, {"vipid", 9}}, "获取数据失败"},
  };
  for (const auto& c : refusals) EXPECT_EQ(Partner(c.path, c.body), json({{"status", -1}, {"msg", c.msg}})) << c.path << c.body.dump();
  EXPECT_EQ(Sql("select count(*) from dravo_order"), "0");

  EXPECT_EQ(Partner("/bapi/user/checkcdkey", {{"uid", a}, {"cdkey", "CODE1"}}),
            json({{"status", 1}, {"msg", "容量包:「Pack」兑换成功"}}));
  // A redeemed code records who used it and moves to status 2. Trying it again gives the same
  // answer as an unknown code.
  EXPECT_EQ(Sql("select useby||','||status from dravo_cdkey where id=1"), alice + ",2");
  EXPECT_EQ(Partner("/bapi/user/checkcdkey", {{"uid", a}, {"cdkey", "CODE1"}})["msg"], "兑换码错误");

  // A pack: a new drive on the pack's policy, the order born paid, the end cut to whole hours.
  const long long before = Now();
  EXPECT_EQ(Partner("/bapi/user/buystorage", {{"uid", a}, {"storageid", 1}}), json({{"status", 1}, {"msg", "购买成功"}}));
  // The redeemed code and the purchase each gave 1000 bytes, and both landed on one drive, so the
  // sum is 2000.
  EXPECT_EQ(Sql("select count(*)||','||sum(addition)||','||min(addby) from dravo_drive where uid=" + alice + " and ployid=2"),
            "1,2000,back");
  // The purchase is recorded with status 2 at the price of the pack. The expected text ends in a
  // comma because traceno is empty.
  EXPECT_EQ(Sql("select paytype||','||status||','||amount||','||subject||','||traceno from dravo_order where paytype='third'"),
            "third,2,9.9,购买容量包：Pack,");
  // 5400 seconds are one and a half hours, cut to 3600. The server reads its clock somewhere
  // between before and the later Now(), so the end is checked between two bounds and not for one
  // value.
  const long long end = std::stoll(Sql("select max(endtime) from dravo_expired where uid=" + alice + " and leixing=1"));
  EXPECT_GE(end, before + 3600);
  EXPECT_LE(end, Now() + 3600);

  // Twenty purchases at once for a user without a drive on the policy: one drive holds them all.
  std::vector<std::thread> threads;
  std::atomic<int> bought{0};
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&] {
      if (Partner("/bapi/user/buystorage", {{"uid", b}, {"storageid", 1}})["status"] == 1) ++bought;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bought.load(), 20);
  // Twenty packs of 1000 make 20000 on a single drive. A smaller sum would mean a lost update, and
  // a second row would mean that two purchases each created a drive.
  EXPECT_EQ(Sql("select count(*)||','||sum(addition) from dravo_drive where uid=" + bob + " and ployid=2"), "1,20000");
  // Packs are not merged: each purchase keeps its own row with its own end, so that each can run
  // out separately.
  EXPECT_EQ(Sql("select count(*) from dravo_expired where uid=" + bob), "20");

  // A membership, then a renewal after the offer grew: one row, its end one term later, the
  // drive holding the offer's current size once.
  ASSERT_EQ(Partner("/bapi/user/buyvip", {{"uid", a}, {"vipid", 1}})["msg"], "购买成功");
  const std::string drive2 = Sql("select id from dravo_drive where uid=" + alice + " and ployid=2");
  // The membership's 10 GiB are added to the same policy 2 drive, beside the 2000 bytes of the two
  // packs.
  EXPECT_EQ(Sql("select addition from dravo_drive where id=" + drive2), std::to_string(2000 + 10 * kGiB));
  // The end after the first purchase is the reference point for all the renewals below.
  const long long first_end = std::stoll(Sql("select endtime from dravo_expired where uid=" + alice + " and leixing=2"));
  EXPECT_EQ(Sql("select count(*) from dravo_auth_user where uid=" + alice + " and groupid=50"), "1");
  // The offer doubles between two purchases, which shows whether a renewal uses the current size
  // or the one first granted.
  Sql("update dravo_vipgroup set size=" + std::to_string(20 * kGiB) + " where id=1");
  ASSERT_EQ(Partner("/bapi/user/buyvip", {{"uid", a}, {"vipid", 1}})["msg"], "购买成功");
  // The renewal replaces the old 10 GiB by 20 GiB; adding them up would give 30. The 2000 bytes of
  // the packs are untouched.
  EXPECT_EQ(Sql("select addition from dravo_drive where id=" + drive2), std::to_string(2000 + 20 * kGiB));
  // The difference of 86400 shows that a renewal counts from the old end and not from the moment
  // of purchase, so time already paid for is kept.
  EXPECT_EQ(Sql("select count(*)||','||capacity||','||(endtime-" + std::to_string(first_end) +
                ") from dravo_expired where uid=" + alice + " and leixing=2"),
            "1," + std::to_string(20 * kGiB) + ",86400");
  // Two renewals at once add two terms.
  threads.clear();
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] { EXPECT_EQ(Partner("/bapi/user/buyvip", {{"uid", a}, {"vipid", 1}})["msg"], "购买成功"); });
  for (auto& t : threads) t.join();
  // Three renewals have followed the first purchase by now, one above and two at once: 3 * 86400 =
  // 259200. A lost update would leave 172800.
  EXPECT_EQ(Sql("select count(*)||','||(endtime-" + std::to_string(first_end) + ") from dravo_expired where uid=" + alice +
                " and leixing=2"),
            "1,259200");
  EXPECT_EQ(Sql("select addition from dravo_drive where id=" + drive2), std::to_string(2000 + 20 * kGiB));
  EXPECT_EQ(Sql("select count(*) from dravo_auth_user where uid=" + alice + " and groupid=50"), "1");
  // Another group while one runs.
  EXPECT_EQ(Partner("/bapi/user/buyvip", {{"uid", a}, {"vipid", 2}})["msg"], "您已是付费用户,系统暂不支持升级购买");
  // One pack, the first membership, one renewal and the two parallel ones make five orders. The
  // refused change to Silver adds none.
  EXPECT_EQ(Sql("select count(*) from dravo_order where paytype='third' and uid='" + alice + "'"), "5");
}

// The catalogue lists are served to the partner too.
TEST_F(PartnerTest, CatalogueListsBehindTheSignature) {
  // One pack is planted on the application's own policy, with status 1 so that it is on offer.
  Sql("insert into dravo_capacitypack (id,title,expire,size,price,ployid,status) values (1,'Pack',3600,1,1,1,1)");
  json r = Partner("/bapi/user/getstoragelist");
  EXPECT_EQ(r["status"], 1) << r.dump();
  EXPECT_EQ(Partner("/bapi/user/getviplist")["status"], 1);
  // The same list without a signature is stopped by the middleware.
  EXPECT_EQ(server_->Post("/bapi/user/getstoragelist", json::object()).status, 401);
}

// The LDAP branch of password changes against slapd.
constexpr const char* kPeople =
    "dn: uid=alice,ou=people,dc=example,dc=org\nobjectClass: inetOrgPerson\nuid: alice\ncn: Alice\nsn: A\n"
    "mail: alice@example.org\nuserPassword: alicepw\n\n";

// Gives a separate top-level section to append to ThirdYaml. The attribute names map the account's
// fields to those of the directory entry above, and changepassword decides whether the server may
// write to the directory.
std::string LdapYaml(int port, bool changepassword) {
  return "ldap:\n  enable: true\n  changepassword: " + std::string(changepassword ? "true" : "false") +
         "\n  host: \"127.0.0.1\"\n  port: \"" + std::to_string(port) +
         "\"\n  basedn: \"ou=people,dc=example,dc=org\"\n  admindn: \"cn=admin,dc=example,dc=org\"\n"
         "  adminpw: adminsecret\n  attributes:\n    unamekey: uid\n    namekey: cn\n    emailkey: mail\n"
         "    mobilekey: mobile\n    passwordkey: userPassword\n";
}

// Runs through the two settings of changepassword and then an unreachable directory. In each step
// the local password and the directory's must change together or not at all.
TEST_F(PartnerTest, PasswordOfDirectoryAccounts) {
  SlapdPeer slapd(kPeople, {});
  // The test is skipped, not failed, where no directory server can be started.
  if (!slapd.ok()) GTEST_SKIP() << slapd.reason();
  Boot(ThirdYaml() + LdapYaml(slapd.port(), false));
  const std::string alice = NewUser("alice");
  const long long a = std::stoll(alice);
  // The row that links the account to a directory entry is planted by hand, since the partner
  // interface created a plain local account. This link is what leads a password change to the
  // directory.
  Sql("insert into dravo_user_ldap (uid,dn) values (" + alice + ",'uid=alice,ou=people,dc=example,dc=org')");
  const std::string stored = Sql("select password from dravo_users where id=" + alice);
  EXPECT_EQ(Partner("/bapi/user/changepassword", {{"uid", a}, {"password", "newpw"}})["msg"], "LDAP不支持修改密码");
  // The refusal must leave the local password alone too, otherwise it would part from the one in
  // the directory.
  EXPECT_EQ(Sql("select password from dravo_users where id=" + alice), stored);

  // Starts a new server with directory changes allowed, against the same running slapd, so the
  // entry's state carries over while the account is created anew.
  Boot(ThirdYaml() + LdapYaml(slapd.port(), true));
  const std::string carol = NewUser("carol");
  // The local account carol is linked to the entry of alice on purpose: the link decides which
  // entry is changed, not the user name. The sign-in below therefore uses alice.
  Sql("insert into dravo_user_ldap (uid,dn) values (" + carol + ",'uid=alice,ou=people,dc=example,dc=org')");
  EXPECT_EQ(Partner("/bapi/user/changepassword", {{"uid", std::stoll(carol)}, {"password", "newpw"}}),
            json({{"status", 1}, {"msg", "修改密码成功"}}));
  // The local copy is stored in the usual form, checked through the MD5 of the new password.
  EXPECT_EQ(utils::CheckPassword(utils::Md5s("newpw"), Sql("select password from dravo_users where id=" + carol), ""),
            utils::PasswordMatch::kRight);
  // The directory now holds the MD5 form: a directory sign-in with the new password passes.
  json r = server_->Post("/api/checklogin", {{"username", "alice"}, {"password", "newpw"}, {"deviceid", "pc"}}).Json();
  EXPECT_EQ(r["status"], 1) << r.dump();
  EXPECT_NE(slapd.Read("uid=alice,ou=people,dc=example,dc=org", "userPassword"), "");

  // A directory that cannot be reached leaves both passwords as they are.
  slapd.Stop();
  const std::string before = Sql("select password from dravo_users where id=" + carol);
  // With the directory stopped the change has to fail as a whole. The local password may not be
  // replaced when the directory has not taken the new one.
  r = Partner("/bapi/user/changepassword", {{"uid", std::stoll(carol)}, {"password", "third"}});
  EXPECT_EQ(r["status"], -1);
  EXPECT_EQ(Sql("select password from dravo_users where id=" + carol), before);
}

// Project folders on a OneDrive application policy: the account's folder, folder creation on the
// service, and the move into the trash after the commit.
TEST_F(PartnerTest, ProjectFoldersOnOneDrive) {
  onedrive::GraphStandin graph;
  graph.SetRefreshToken("rt-0");
  // The application is tied to policy 2, which does not exist yet. The row is inserted right after
  // the start and must be there before the first user is created.
  Boot(ThirdYaml(2) + "onedrive:\n  global_login: " + graph.origin() + "\n");
  Sql("insert into dravo_ploy (id,title,name,status,path,endpoint,domain,bucket,accesskeysecret,accesskeyid,options) "
      "values (2,'OD','onedrive',1,'files','" + graph.origin() + "','" + graph.graph() +
      "','app-1','secret','rt-0','{\"capacity\":\"1\",\"unit\":\"GB\"}')");
  const std::string alice = NewUser("alice");
  const long long a = std::stoll(alice);
  // Creating the user also creates a folder for the account on the service, below the policy's
  // path and named after the user id.
  EXPECT_TRUE(graph.IsFolder("files/" + alice));
  // The policy's 1 GB becomes 1024 * 1024 * 1024 = 1073741824 bytes, and the drive takes the type
  // of its policy.
  EXPECT_EQ(Sql("select type||','||capacity from dravo_drive where uid=" + alice), "onedrive,1073741824");
  const std::string plan = Folder(alice, "Plan");
  const std::string sub = Folder(alice, "Sub", plan);
  EXPECT_TRUE(graph.IsFolder("files/" + alice + "/Plan/Sub"));
  // The object column holds the full path on the service, including the policy's path and the user
  // id, whereas path is relative to the drive.
  EXPECT_EQ(Sql("select object from dravo_files where file_id='" + sub + "'"), "files/" + alice + "/Plan/Sub");
  EXPECT_EQ(Partner("/bapi/file/createfolder", {{"uid", a}, {"name", "Plan"}, {"p_file_id", "root"}}),
            json({{"status", 1}, {"msg", "文件夹已存在"}}));

  ASSERT_EQ(Partner("/bapi/file/deletefolder", {{"uid", a}, {"fileid", plan}})["status"], 1);
  // The row shows the trash as soon as the call returns, even though the folder on the service may
  // not have moved yet.
  EXPECT_EQ(Sql("select status||','||path from dravo_files where file_id='" + plan + "'"), "0,/trash/Plan");
  // The move runs on its own task after the commit.
  for (int i = 0; i < 200 && !graph.IsFolder("files/" + alice + "/trash/Plan"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The wait above lasts at most 200 * 50 ms, or ten seconds. If the move has not happened by
  // then, this check fails instead of the test hanging.
  EXPECT_TRUE(graph.IsFolder("files/" + alice + "/trash/Plan/Sub"));
  EXPECT_FALSE(graph.Exists("files/" + alice + "/Plan"));
  // The object column is brought up to date after the move on the service, so seeing the folder
  // there does not mean that the row has followed. It needs a wait of its own.
  for (int i = 0; i < 200 && Sql("select object from dravo_files where file_id='" + plan + "'") !=
                                 "files/" + alice + "/trash/Plan";
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Sql("select object from dravo_files where file_id='" + plan + "'"), "files/" + alice + "/trash/Plan");
  // There is no separate wait for Sub, so the rows of the contents must be updated no later than
  // that of the folder itself.
  EXPECT_EQ(Sql("select object from dravo_files where file_id='" + sub + "'"), "files/" + alice + "/trash/Plan/Sub");
  EXPECT_EQ(graph.TokensLeaked(), 0);
}

}  // namespace
}  // namespace dravo::test
