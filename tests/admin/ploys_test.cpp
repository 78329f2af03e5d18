// Storage policies over HTTP: every kind saved and listed without its secrets, edits that keep
// what they must, the default policy, deletion and thumbnail resets.
#include "admin_test.h"

namespace dravo::test {
namespace {

using nlohmann::json;

// Save and Listed wrap the two endpoints these tests use most, and Col reads the database row
// directly, so a test can compare what was stored with what is sent back. The tests lean on a
// fresh install that already holds one policy, id 1, titled 默认策略, which is why expected counts are
// one higher than the policies a test adds.
class PloysTest : public AdminTest {
 protected:
  // Takes the body by value, so the conversion below leaves the caller's object alone and the same
  // body can be edited and sent again. The reply stays in last_ for later status checks. The
  // forwarded https header is what makes the stored OneDrive redirect address start with https.
  json Save(json body) {
    for (auto it = body.begin(); it != body.end(); ++it) {
      // The endpoint binds its fields as strings, so a number such as 5 goes out as "5". Strings
      // are skipped because dump() would wrap them in a second pair of quotes.
      if (!it.value().is_string()) it.value() = it.value().dump();
    }
    last_ = server_->Post("/api/set/saveploy", body,
                          {{"Authorization", "Bearer " + admin_}, {"X-Forwarded-Proto", "https"}});
    return last_.Json();
  }
  // Both arguments are pasted into the SQL, so col may be a whole expression, such as several
  // columns joined with ||, while title must hold no quote and should match a single row.
  std::string Col(const std::string& col, const std::string& title) {
    return Sql("select " + col + " from dravo_ploy where title='" + title + "'");
  }
  // Asks for 100 rows so that the policies of a test fit on one page. A missing title gives JSON
  // null, and indexing that yields null again, so a comparison with a real value fails instead of
  // crashing.
  json Listed(const std::string& title) {
    json r = Post("/api/set/getploylist", {{"limit", 100}});
    for (const auto& p : r["data"]) {
      if (p["title"] == title) return p;
    }
    return nullptr;
  }
};

// The keys and region derive from the title and the endpoint from the kind: title "s3b" with kind
// "s3" gives AK-s3b, SK-s3b, r-s3b and store.s3.example. Two stores of one kind thus share an
// endpoint but differ in region unless their titles match.
json Store(const std::string& title, const std::string& kind, const std::string& bucket) {
  return {{"title", title}, {"name", kind}, {"status", "1"}, {"path", "root"}, {"thumb", "1"}, {"alc", "private"},
          {"endpoint", "store." + kind + ".example"}, {"accesskeyid", "AK-" + title}, {"accesskeysecret", "SK-" + title},
          {"bucket", bucket}, {"domain", "https://cdn.example"}, {"region", "r-" + title}, {"forcepathstyle", "1"},
          {"disablessl", "0"}};
}

// OneDrive reuses the object-store columns: bucket carries the client ID and accesskeysecret the
// client secret. The refresh token lives in accesskeyid, which this body leaves out.
json OneDrive(const std::string& title, const std::string& type, const std::string& client) {
  return {{"title", title}, {"name", "onedrive"}, {"status", "1"}, {"path", "od"}, {"thumb", "0"}, {"alc", "private"},
          {"onedrivetype", type}, {"accesskeysecret", "client-secret"}, {"bucket", client}, {"oddriver", ""},
          {"region", ""}};
}

// Each kind stores its columns; the list never sends a stored secret: no store or client secret,
// a marker for a OneDrive refresh token, no Upyun anti-leech token.
TEST_F(PloysTest, EveryKindSavedAndListedWithoutSecrets) {
  for (const char* kind : {"s3", "cos", "qiniu", "oss", "obs"}) {
    EXPECT_EQ(Save(Store(kind, kind, std::string("bucket-") + kind))["msg"], "添加策略成功") << kind;
  }
  json up = Store("up", "upyun", "service");
  // For Upyun the region column holds the anti-leech token, so it has to be treated as a secret.
  up["region"] = "leech-token";
  EXPECT_EQ(Save(up)["msg"], "添加策略成功");
  EXPECT_EQ(Save({{"title", "disk"}, {"name", "local"}, {"status", "1"}, {"path", "/srv/disk"}, {"thumb", "1"}})["msg"],
            "添加策略成功");
  EXPECT_EQ(Save(OneDrive("od", "1", "client-1"))["msg"], "添加策略成功");
  EXPECT_EQ(Save(OneDrive("odcn", "2", "client-2"))["msg"], "添加策略成功");

  const std::string base = "https://127.0.0.1:" + std::to_string(server_->port());
  // The body sent store.upyun.example, but the stored endpoint is Upyun's fixed API host.
  EXPECT_EQ(Col("endpoint||'|'||bucket||'|'||accesskeysecret||'|'||region", "up"),
            "v0.api.upyun.com|service|SK-up|leech-token");
  // Type "1" selects the global Microsoft login and Graph hosts, type "2" below the ones for
  // China. The trailing "|" shows that accesskeyid is still empty, as no refresh token has been
  // stored.
  EXPECT_EQ(Col("endpoint||'|'||domain||'|'||odredirect||'|'||accesskeyid", "od"),
            "https://login.microsoftonline.com/common/oauth2/v2.0|https://graph.microsoft.com/v1.0|" + base +
                "/api/callback/onedrive/auth|");
  EXPECT_EQ(Col("endpoint||'|'||domain", "odcn"),
            "https://login.chinacloudapi.cn/common/oauth2|https://microsoftgraph.chinacloudapi.cn/v1.0");
  EXPECT_EQ(Col("endpoint||'|'||accesskeyid||'|'||accesskeysecret||'|'||forcepathstyle||'|'||options", "s3"),
            "store.s3.example|AK-s3|SK-s3|1|");
  // A NULL operand makes a standard SQL || result NULL, so this match also shows that the key and
  // endpoint a local policy lacks are stored as empty text.
  EXPECT_EQ(Col("path||'|'||accesskeyid||'|'||endpoint||'|'||thumb", "disk"), "/srv/disk|||1");

  json r = Post("/api/set/getploylist", {{"limit", 100}});
  ASSERT_EQ(r["status"], 1);
  // Five object stores, Upyun, the local disk and two OneDrive policies make nine, plus the
  // installed default.
  EXPECT_EQ(r["total"], 10);
  for (const auto& p : r["data"]) {
    EXPECT_EQ(p["accesskeysecret"], "") << p["title"];
    // Policies that are not OneDrive are listed as type "2" as well, so "1" appears for "od"
    // alone.
    EXPECT_EQ(p["onedrivetype"], p["title"] == "od" ? "1" : "2") << p["title"];
  }
  EXPECT_EQ(Listed("s3")["accesskeyid"], "AK-s3");
  EXPECT_EQ(Listed("up")["region"], "");
  EXPECT_EQ(Listed("od")["accesskeyid"], "");
  // Written straight to the table because the save body has no field for it. The marker must
  // appear only once a token exists: the line above saw an empty value for the same policy.
  Sql("update dravo_ploy set accesskeyid='refresh-token' where title='od'");
  EXPECT_EQ(Listed("od")["accesskeyid"], "******");
  json def = Listed("默认策略");
  EXPECT_EQ(def["optionsfmt"], json({{"capacity", "50"}, {"def", 1}, {"unit", "MB"}}));
  EXPECT_FALSE(def.contains("odredirect"));
  // A policy without options text still gets the full object, with empty values and def 0, so a
  // reader need not handle a missing key.
  EXPECT_EQ(Listed("s3")["optionsfmt"], json({{"capacity", ""}, {"def", 0}, {"unit", ""}}));

  json picker = Post("/api/set/getpublicploy", json::object());
  EXPECT_EQ(picker["data"].size(), 10u);
  EXPECT_EQ(picker["data"][0]["accesskeysecret"], "");
}

// Refusals of adds, and edits: a OneDrive or Upyun secret left empty keeps the stored one; an
// object store's keys and bucket never change by an edit; titles stay unique on edit only.
TEST_F(PloysTest, SaveRefusalsAndEdits) {
  ASSERT_EQ(Save(Store("s3", "s3", "b1"))["msg"], "添加策略成功");
  ASSERT_EQ(Save(OneDrive("od", "1", "client-1"))["msg"], "添加策略成功");
  json up = Store("up", "upyun", "service");
  up["region"] = "leech-token";
  ASSERT_EQ(Save(up)["msg"], "添加策略成功");
  // The installed policy's own path, reused in the first refusal so that the path clashes while
  // the title "x" is free.
  const std::string files = Sql("select path from dravo_ploy where id=1");
  // Bodies without an id are adds, those with one are edits. The two bucket clashes are refused
  // although the regions differ: r-s3b against the stored r-s3, and r-up2 against leech-token.
  struct Case {
    json body;
    const char* msg;
  } refusals[] = {
      {{{"title", "x"}, {"name", "local"}, {"status", "1"}, {"path", files}}, "路径或名称已存在"},
      {{{"title", "s3"}, {"name", "local"}, {"status", "1"}, {"path", "/srv/new"}}, "路径或名称已存在"},
      {OneDrive("od3", "3", "client-3"), "OneDrive类型错误"},
      {OneDrive("od2", "1", "client-1"), "已存在相同的客户端ID"},
      {Store("up2", "upyun", "service"), "已存在相同地域及bucket"},
      {Store("s3b", "s3", "b1"), "已存在相同地域及bucket"},
      {{{"title", "x"}, {"name", "s3"}, {"status", "1"}}, "数据不能有空"},
      {{{"title", "x"}, {"name", "onedrive"}, {"status", "1"}, {"path", "p"}}, "数据不能有空"},
      {{{"id", "999"}, {"title", "x"}, {"status", "1"}, {"path", "p"}}, "获取策略失败"},
      {{{"id", "1"}, {"title", "s3"}, {"status", "1"}, {"path", "p"}}, "策略名称已存在"},
  };
  for (const auto& c : refusals) EXPECT_EQ(Save(c.body)["msg"], c.msg) << c.body.dump();
  // The default, s3, od and up: no refused add left a row behind.
  EXPECT_EQ(Sql("select count(*) from dravo_ploy"), "4");
  // Sent with Post because Save would turn the 5 into "5", and the binding failure would not
  // occur.
  Post("/api/set/saveploy", {{"title", 5}});
  EXPECT_EQ(last_.status, 400);
  EXPECT_EQ(last_.Json()["msg"], "绑定数据失败");

  // The ids are taken now because "od" is about to be renamed and a second "s3" added, after which
  // a title no longer finds the right row.
  const std::string s3 = Sql("select min(id) from dravo_ploy where title='s3'"), od = Col("id", "od"), upid = Col("id", "up");
  // Changes the bucket, the access key and the domain in one edit; of these just the domain may
  // reach the row.
  json edit = Store("s3", "s3", "changed-bucket");
  edit["id"] = s3;
  edit["accesskeyid"] = "NEW";
  edit["accesskeysecret"] = "";
  edit["domain"] = "https://new.example";
  ASSERT_EQ(Save(edit)["msg"], "编辑策略成功");
  EXPECT_EQ(Sql("select accesskeyid||'|'||accesskeysecret||'|'||bucket||'|'||domain from dravo_ploy where id=" + s3),
            "AK-s3|SK-s3|b1|https://new.example");

  // Unlike an object store's bucket, the client ID can be edited: client-9 replaces client-1. The
  // refresh token set below must survive that change.
  json odedit = OneDrive("od-renamed", "1", "client-9");
  odedit["id"] = od;
  odedit["accesskeysecret"] = "";
  Sql("update dravo_ploy set accesskeyid='refresh' where id=" + od);
  ASSERT_EQ(Save(odedit)["msg"], "编辑策略成功");
  EXPECT_EQ(Sql("select title||'|'||accesskeysecret||'|'||bucket||'|'||accesskeyid from dravo_ploy where id=" + od),
            "od-renamed|client-secret|client-9|refresh");
  odedit["accesskeysecret"] = "new-secret";
  Save(odedit);
  EXPECT_EQ(Sql("select accesskeysecret from dravo_ploy where id=" + od), "new-secret");

  json upedit = Store("up", "upyun", "service");
  upedit["id"] = upid;
  upedit["region"] = "";
  ASSERT_EQ(Save(upedit)["msg"], "编辑策略成功");
  EXPECT_EQ(Sql("select region from dravo_ploy where id=" + upid), "leech-token");
  upedit["region"] = "new-token";
  Save(upedit);
  EXPECT_EQ(Sql("select region from dravo_ploy where id=" + upid), "new-token");

  // Bucket b2 avoids the duplicate-bucket refusal, which leaves the repeated title as the one
  // thing under test.
  json same_title = Store("s3", "s3", "b2");
  EXPECT_EQ(Save(same_title)["msg"], "添加策略成功") << "object-store titles are not checked on add";
  // The same edit succeeded earlier; it is refused now because another policy also bears the title
  // "s3".
  EXPECT_EQ(Save(edit)["msg"], "策略名称已存在");
}

// List conditions and paging: "2" shows disabled policies, anything else all.
TEST_F(PloysTest, ListFilters) {
  Save(Store("s3", "s3", "b1"));
  json off = Store("off", "oss", "b2");
  off["status"] = "0";
  Save(off);
  // Without a valid order the newest policy comes first, so page 2 with limit 1 gives "s3" while
  // total still counts all 3. An unknown order column is dropped along with its direction. Status
  // "1" leaves out the disabled policy and "0" lists all three.
  struct Case {
    json body;
    std::vector<std::string> titles;
    long long total;
  } cases[] = {
      {{{"status", "2"}}, {"off"}, 1},
      {{{"status", "1"}, {"order_by", "id"}, {"order_direction", "ascend"}}, {"默认策略", "s3"}, 2},
      {{{"status", "0"}}, {"off", "s3", "默认策略"}, 3},
      {{{"leixing", "oss"}}, {"off"}, 1},
      {{{"keywords", "s3"}}, {"s3"}, 1},
      {{{"page", 2}, {"limit", 1}}, {"s3"}, 3},
      {{{"order_by", "title;drop"}, {"order_direction", "ascend"}}, {"off", "s3", "默认策略"}, 3},
  };
  for (const auto& c : cases) {
    json r = Post("/api/set/getploylist", c.body);
    std::vector<std::string> titles;
    for (const auto& p : r["data"]) titles.push_back(p["title"]);
    EXPECT_EQ(titles, c.titles) << c.body.dump();
    EXPECT_EQ(r["total"], c.total) << c.body.dump();
  }
  // A numeric status fails to bind, yet the list answers with HTTP 200, where saveploy answers
  // 400.
  EXPECT_EQ(Post("/api/set/getploylist", {{"status", 2}})["msg"], "数据获取失败");
  EXPECT_EQ(last_.status, 200);
  // The picker leaves out the disabled policy, so two of the three remain.
  EXPECT_EQ(Post("/api/set/getpublicploy", json::object())["data"].size(), 2u);
}

// The default mark moves as one change: exactly one policy keeps an options text.
TEST_F(PloysTest, DefaultPolicy) {
  Save(Store("s3", "s3", "b1"));
  const std::string s3 = Col("id", "s3");
  // Capacity 0 falls back to 50, and numbers are stored as text. The order matters: the first case
  // moves the mark to s3, the second moves it back to policy 1.
  struct Case {
    json body;
    const char* options;
  } cases[] = {
      {{{"id", std::stoll(s3)}, {"capacity", 0}, {"unit", "MB"}}, R"({"capacity":"50","def":1,"unit":"MB"})"},
      {{{"id", 1}, {"capacity", 20}, {"unit", "GB"}}, R"({"capacity":"20","def":1,"unit":"GB"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Post("/api/set/setploydef", c.body)["msg"], "设置成功");
    const std::string id = std::to_string(c.body["id"].get<long long>());
    EXPECT_EQ(Sql("select options from dravo_ploy where id=" + id), c.options);
    EXPECT_EQ(Sql("select count(*) from dravo_ploy where options<>''"), "1");
  }
  EXPECT_EQ(Post("/api/set/setploydef", {{"id", 0}})["msg"], "策略ID错误");
  EXPECT_EQ(Post("/api/set/setploydef", {{"id", 99}})["msg"], "获取策略错误");
  Post("/api/set/setploydef", {{"id", "1"}});
  EXPECT_EQ(last_.status, 400);
}

// A policy goes only while another exists and no drive or library stands on it; its capacity
// packs and membership offers go with it.
TEST_F(PloysTest, DeletePolicy) {
  // With a single policy this refusal comes first; once others exist, the same id is refused below
  // because a drive uses it.
  EXPECT_EQ(Post("/api/set/delploy", {{"id", 1}})["msg"], "您至少需要一个存储策略");
  Save(Store("s3", "s3", "b1"));
  Save(Store("oss", "oss", "b2"));
  const std::string s3 = Col("id", "s3"), oss = Col("id", "oss");
  Sql("insert into dravo_library (name,path,ployid,type) values ('lib','',"+ oss + ",'oss')");
  // The pack on policy 1 is the control: it must outlive the deletion of s3.
  Sql("insert into dravo_capacitypack (title,ployid) values ('pack'," + s3 + "),('keep',1)");
  Sql("insert into dravo_vipgroup (title,ployid) values ('vip'," + s3 + ")");
  struct Case {
    json body;
    const char* msg;
  } refusals[] = {{{{"id", 1}}, "有存储空间使用该策略，不可删除"},
                  {{{"id", std::stoll(oss)}}, "有资料库使用该策略，不可删除"},
                  {{{"id", 0}}, "策略ID错误"},
                  {{{"id", 99}}, "获取策略数据错误"}};
  for (const auto& c : refusals) EXPECT_EQ(Post("/api/set/delploy", c.body)["msg"], c.msg) << c.body.dump();
  ASSERT_EQ(Post("/api/set/delploy", {{"id", std::stoll(s3)}})["msg"], "删除策略成功");
  EXPECT_EQ(Sql("select count(*) from dravo_ploy"), "2");
  EXPECT_EQ(Sql("select group_concat(title) from dravo_capacitypack"), "keep");
  EXPECT_EQ(Sql("select count(*) from dravo_vipgroup"), "0");
}

// Thumbnail marks are reset in statements of at most 100 rows, for drives and libraries.
TEST_F(PloysTest, ResetThumbnails) {
  std::string values;
  // Odd rows carry the "unsupport" mark in thumbnail and even rows in url, each with a file name
  // in the other column, so the reset has to clear both columns.
  for (int i = 0; i < 250; ++i) {
    values += std::string(values.empty() ? "" : ",") + "(1,1,'f" + std::to_string(i) + "','root','n','file'," +
              (i % 2 ? "'unsupport','x.jpg'" : "'t.jpg','unsupport'") + ")";
  }
  Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,thumbnail,url) values " + values);
  // A row on drive 77, which resetting policy 1 must not touch; it is the 1 left in the count
  // below.
  Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,thumbnail,url) values "
      "(1,77,'other','root','n','file','unsupport','unsupport')");
  Sql("insert into dravo_library (id,name,path,ployid,type) values (5,'lib','',1,'local')");
  Sql("insert into dravo_libfiles (libid,uid,file_id,p_file_id,name,type,thumbnail,url) values "
      "(5,1,'l1','root','n','file','unsupport','')");
  ASSERT_EQ(Post("/api/set/resetploythumb", {{"id", 1}})["msg"], "重置成功");
  EXPECT_EQ(Sql("select count(*) from dravo_files where thumbnail<>'' or url<>''"), "1");
  EXPECT_EQ(Sql("select count(*) from dravo_libfiles where thumbnail<>''"), "0");
  // The batches are read from the server's output: 250 drive rows give 100, 100 and 50, and the
  // library file gives 1. The newline before that 1 keeps it from matching the end of a longer
  // number.
  const std::string out = server_->Output();
  size_t hundreds = 0;
  for (size_t at = out.find("100 rows affected"); at != std::string::npos; at = out.find("100 rows affected", at + 1)) {
    ++hundreds;
  }
  EXPECT_EQ(hundreds, 2u);
  EXPECT_NE(out.find("50 rows affected"), std::string::npos);
  EXPECT_NE(out.find("\n1 rows affected"), std::string::npos);
  EXPECT_EQ(Post("/api/set/resetploythumb", {{"id", 0}})["msg"], "策略ID错误");
  // An id with no policy still reports success here, while setploydef and delploy refuse it.
  EXPECT_EQ(Post("/api/set/resetploythumb", {{"id", 99}})["msg"], "重置成功");
}

}  // namespace
}  // namespace dravo::test
