// Docset administration over HTTP for two administrators: the alias rules, the root folders'
// marks through edits and deletes, owners, the list, and parallel saves of one alias.
#include <string>
#include <thread>
#include <vector>

#include "docs_fixture.h"

namespace dravo::test::docs {
namespace {

// The tests post to the server's /api/set routes under one user's token and then read the database
// directly, so a reply and the stored rows are checked separately. SetUp gives bob's group the
// rules it needs and adds two root folders, fa and fb, for docsets to point at. Docset builds a
// valid body and Set sends it. A save replies with a status and a message alone, so IdOf looks the
// new id up by alias for later edits and deletes, and Special reads a folder's mark.
class DocsetTest : public DocsTest {
 protected:
  void SetUp() override {
    DocsTest::SetUp();
    // A skip in the base SetUp returns from that function only, so without this check the
    // statements below would still run.
    if (IsSkipped()) return;
    // bob's group may administer docsets.
    Sql("update dravo_auth_group set rules='26,106,107,108,109' where id=10");
    Add(Entry{"fa", "root", "A", "folder", "/A"});
    Add(Entry{"fb", "root", "B", "folder", "/B"});
  }
  json Set(const std::string& who, const std::string& route, const json& body, int* http = nullptr) const {
    auto r = server_->Post("/api/set/" + route, body, {{"Authorization", "Bearer " + tokens_.at(who)}});
    if (http) *http = r.status;
    return r.Json();
  }
  // Builds a body that a save accepts as it stands. Flags and ids are strings here, since a
  // numeric status fails to bind. The id key is left out when empty, which makes the save an add;
  // with an id it is an edit.
  static json Docset(const std::string& alias, const std::string& fileid, const std::string& id = "") {
    json d = {{"title", "Title " + alias}, {"alias", alias}, {"fileid", fileid}, {"driveid", "1"},
              {"keywords", "kw"}, {"description", "about"}, {"status", "1"}, {"leixing", "0"}, {"passcode", ""}};
    if (!id.empty()) d["id"] = id;
    return d;
  }
  int Special(const std::string& fileid) const { return Row(fileid)["special"]; }
  // Gives an empty string when no row has the alias, which Docset would turn into an add instead
  // of an edit.
  std::string IdOf(const std::string& alias) const {
    auto rows = Rows("select id from dravo_docs where alias=" + Quote(alias));
    return rows.empty() ? "" : std::to_string(rows[0]["id"].get<long long>());
  }
};

// The alias is one path segment and unique; the required keys; a passcode docset needs its
// passcode.
TEST_F(DocsetTest, SaveRules) {
  auto with = [](json d, const std::string& key, const json& v) {
    d[key] = v;
    return d;
  };
  // The order of the last two cases matters: the first of them stores the alias "with space", and
  // the second is refused for the same alias although it names another folder.
  struct Case {
    json body;
    json reply;
    int http;
  } cases[] = {
      {with(Docset("t", "fa"), "title", ""), {{"status", -1}, {"msg", "请填写必选项"}}, 200},
      {with(Docset("t", ""), "fileid", ""), {{"status", -1}, {"msg", "请填写必选项"}}, 200},
      {with(Docset("t", "fa"), "leixing", "1"), {{"status", -1}, {"msg", "请输入密码"}}, 200},
      {Docset("a/b", "fa"), {{"status", -1}, {"msg", "别名不能包含特殊字符"}}, 200},
      {Docset("a\\b", "fa"), {{"status", -1}, {"msg", "别名不能包含特殊字符"}}, 200},
      {Docset(".", "fa"), {{"status", -1}, {"msg", "别名不能包含特殊字符"}}, 200},
      {Docset("..", "fa"), {{"status", -1}, {"msg", "别名不能包含特殊字符"}}, 200},
      {Docset("a\nb", "fa"), {{"status", -1}, {"msg", "别名不能包含特殊字符"}}, 200},
      {with(Docset("t", "fa"), "status", 1), {{"status", -1}, {"msg", "绑定数据失败"}}, 400},
      {Docset("with space", "fa"), {{"status", 1}, {"msg", "添加成功"}}, 200},
      {Docset("with space", "fb"), {{"status", -1}, {"msg", "该别名已存在，请修改"}}, 200},
  };
  for (const auto& k : cases) {
    int http = 0;
    EXPECT_EQ(Set("admin", "savedocs", k.body, &http), k.reply) << k.body.dump();
    EXPECT_EQ(http, k.http) << k.body.dump();
  }
  // Eleven saves, one accepted: the refused ones left no row behind.
  EXPECT_EQ(Rows("select id from dravo_docs").size(), 1u);
  for (const json& id : {json(0), json(""), json(nullptr)}) {
    EXPECT_EQ(Set("admin", "deldocs", {{"id", id}}), json({{"status", -1}, {"msg", "参数错误"}})) << id.dump();
  }
  // An array does not bind to the request at all, hence 400 and another message than the empty ids
  // above get.
  int http = 0;
  EXPECT_EQ(Set("admin", "deldocs", json::array(), &http)["msg"], "绑定数据失败");
  EXPECT_EQ(http, 400);
}

// A folder is marked while a docset of its owner names it: moving a docset unmarks the old
// folder, deleting one of two docsets on a folder keeps the mark, deleting the last drops it.
TEST_F(DocsetTest, RootFolderMarks) {
  ASSERT_EQ(Set("admin", "savedocs", Docset("one", "fa"))["msg"], "添加成功");
  EXPECT_EQ(Special("fa"), 1);
  const std::string one = IdOf("one");
  EXPECT_EQ(Set("admin", "savedocs", Docset("one", "fa", one))["msg"], "编辑成功");
  EXPECT_EQ(Special("fa"), 1) << "saving without a move keeps the mark";
  // Asks for a new alias and a new folder, but only the folder changes: fa loses its mark and fb
  // gets it.
  EXPECT_EQ(Set("admin", "savedocs", Docset("renamed", "fb", one)), json({{"status", 1}, {"msg", "编辑成功"}}));
  EXPECT_EQ(Special("fa"), 0);
  EXPECT_EQ(Special("fb"), 1);
  EXPECT_EQ(IdOf("one"), one) << "an edit keeps the alias";
  ASSERT_EQ(Set("admin", "savedocs", Docset("two", "fb"))["msg"], "添加成功");
  // An alias held by another docset is refused on an edit too, although an edit would not store
  // it.
  EXPECT_EQ(Set("admin", "savedocs", Docset("two", "fb", one))["msg"], "该别名已存在，请修改");
  EXPECT_EQ(Set("admin", "deldocs", {{"id", std::stoll(one)}}), json({{"status", 1}, {"msg", "删除成功"}}));
  EXPECT_EQ(Special("fb"), 1) << "docset two still names the folder";
  EXPECT_EQ(Set("admin", "deldocs", {{"id", IdOf("two")}})["msg"], "删除成功");
  EXPECT_EQ(Special("fb"), 0);
  EXPECT_EQ(Rows("select id from dravo_docs").size(), 0u);
}

// Each administrator acts on their own docsets; the list never carries a passcode, and the
// passcode is not stored as typed.
TEST_F(DocsetTest, OwnersAndList) {
  json secret = Docset("secret", "fa");
  secret["leixing"] = "1";
  secret["passcode"] = "pass123";
  ASSERT_EQ(Set("admin", "savedocs", secret)["msg"], "添加成功");
  ASSERT_EQ(Set("admin", "savedocs", Docset("public", "fb"))["msg"], "添加成功");
  const std::string id = IdOf("secret");
  const std::string stored = Rows("select passcode from dravo_docs where id=" + id)[0]["passcode"];
  EXPECT_EQ(stored.find("pass123"), std::string::npos);
  EXPECT_FALSE(stored.empty());

  EXPECT_EQ(Set("bob", "savedocs", Docset("secret", "fa", id)), json({{"status", -1}, {"msg", "获取信息失败"}}));
  EXPECT_EQ(Set("bob", "deldocs", {{"id", id}}), json({{"status", -1}, {"msg", "信息错误"}}));
  // Aliases are unique across owners: bob is refused because of a docset that his own list does
  // not show.
  EXPECT_EQ(Set("bob", "savedocs", Docset("public", "fa"))["msg"], "该别名已存在，请修改");
  EXPECT_EQ(Set("bob", "docs", json::object())["data"], json::array());
  EXPECT_EQ(Set("dave", "docs", json::object())["status"], 403) << "no docset rule";

  const json list = Set("admin", "docs", {{"page", 1}, {"limit", 100}, {"order_by", "id"}, {"order_direction", "desc"}});
  ASSERT_EQ(list["data"].size(), 2u) << list.dump();
  const json first = list["data"][0];
  EXPECT_EQ(first["alias"], "public");
  EXPECT_EQ(first["filename"], "B");
  EXPECT_EQ(first["filepath"], "/B");
  EXPECT_FALSE(first["drivename"].get<std::string>().empty());
  for (const auto& d : list["data"]) EXPECT_EQ(d["passcode"], "");
  EXPECT_EQ(Set("admin", "docs", {{"order_by", "passcode"}, {"order_direction", "ascend"}})["data"][0]["alias"], "public");
  EXPECT_EQ(Set("admin", "docs", {{"order_by", "alias"}, {"order_direction", "ascend"}})["data"][0]["alias"], "public");
  EXPECT_EQ(Set("admin", "docs", {{"keywords", "secret"}})["data"].size(), 1u);
  EXPECT_EQ(Set("admin", "docs", {{"keywords", "kw"}})["data"], json::array()) << "titles alone are searched";
  // With no order given the newest docset comes first, so page 2 of size 1 holds the older one.
  EXPECT_EQ(Set("admin", "docs", {{"limit", 1}, {"page", 2}})["data"][0]["alias"], "secret");
  // Comes last because the checks above need the drive row. A docset whose drive is gone stays
  // listed, with an empty drive name.
  Sql("delete from dravo_drive where id=1");
  EXPECT_EQ(Set("admin", "docs", json::object())["data"][0]["drivename"], "");
}

// Ten saves of one new alias at once leave one docset.
TEST_F(DocsetTest, ParallelSavesOfOneAlias) {
  // Sized up front: each thread writes its own element, so the vector needs no lock and must not
  // grow while they run.
  std::vector<json> replies(10);
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    // i is captured by value because the loop changes it while threads start. Five saves come from
    // each user, so the alias must stay unique across owners as well.
    threads.emplace_back([&, i] { replies[i] = Set(i % 2 ? "admin" : "bob", "savedocs", Docset("race", "fa")); });
  }
  for (auto& t : threads) t.join();
  int added = 0;
  for (const auto& r : replies) {
    if (r["status"] == 1) ++added;
    else EXPECT_EQ(r["status"], -1) << r.dump();
  }
  EXPECT_EQ(added, 1);
  EXPECT_EQ(Rows("select id from dravo_docs where alias='race'").size(), 1u);
}

}  // namespace
}  // namespace dravo::test::docs
