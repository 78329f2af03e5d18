// The administrators' side of sharing over HTTP: the list of every share with its filters, the
// rule path of that list, cancelling a share, and abuse reports filed, listed, handled and
// deleted, with the effects checked in the database.
#include "people_fixture.h"

namespace dravo::test::shares {
namespace {

// The fixture gives each test five shares, and the expected lists and counts below follow from
// them. The administrator (uid 1) shares personal entries f1 and f2, carol (uid 3) and bob (uid 2)
// each share library entry L1, and uid 4 has a row whose entry does not exist.
class AdminSharesTest : public PeopleTest {
 protected:
  void SetUp() override {
    PeopleTest::SetUp();
    // A skip raised in the base SetUp returns only from that function, so without this check the
    // inserts below would still run.
    if (IsSkipped()) return;
    Add({.file_id = "f1", .parent = "root", .name = "a.txt", .type = "file", .path = "/a.txt", .size = 4});
    Add({.file_id = "f2", .parent = "root", .name = "b.txt", .type = "file", .path = "/b.txt", .size = 5});
    // The link kinds differ on purpose: the type filter later finds f1 (1) as "passcode" and f2
    // (2) as "normal".
    for (const auto& [id, link] : {std::pair<std::string, int>{"f1", 1}, {"f2", 2}}) {
      auto r = As("admin", "/api/file/setshare", {{"fileids", {id}}, {"driveid", "1"}, {"linkshare", link}});
      ASSERT_EQ(r["status"], 1) << r;
    }
    // Bob needs a grant on library 5 before he can share from it, so this row must come before the
    // loop.
    Sql("insert into dravo_auth_lib (libid,uid,groupid,auth) values (5,2,0,2)");
    for (const char* who : {"carol", "bob"}) {
      auto r = As(who, "/api/library/setshare", {{"fileids", {"L1"}}, {"libid", "5"}, {"linkshare", 2}});
      ASSERT_EQ(r["status"], 1) << who << r;
    }
    // Shares made in quick succession could carry equal times, so fixed ones make the order
    // certain: bob's L1 400, carol's L1 300, f2 200, f1 100, the orphan 50. The orphan goes in by
    // SQL because its file_id names no entry.
    Sql("update dravo_share set sharetime=100 where file_id='f1'; update dravo_share set sharetime=200 where "
        "file_id='f2'; update dravo_share set sharetime=300 where uid=3; update dravo_share set sharetime=400 where "
        "uid=2; insert into dravo_share (uid,drive_id,share_id,file_id,linkshare,sharetime) values "
        "(4,9,'goneshare1','gone',3,50)");
  }

  json Admin(const std::string& path, const json& body, int* http = nullptr) const {
    return As("admin", path, body, http);
  }
  // The public share id, which links and reports use. L1 has one share per member, so its callers
  // must pass the uid.
  std::string Sid(const std::string& file_id, int uid = 1) const { return ShareOf(file_id, uid)["share_id"]; }
  // The numeric row id, which cancelling takes and which report rows store.
  long long Id(const std::string& file_id, int uid = 1) const { return ShareOf(file_id, uid)["id"]; }
  // The flag on the personal entry itself: the link kind while shared, 0 once no share is left.
  int FileFlag(const std::string& file_id) const { return Row(file_id)["share"].get<int>(); }

  // Posts through the server directly instead of As, so the report is filed without naming a user.
  json Report(const std::string& sid, const std::string& content, const std::string& leixing = "1") const {
    return server_->Post("/api/addreport", {{"shareid", sid}, {"content", content}, {"leixing", leixing}}).Json();
  }
  // Ordering by id gives filing order, so index 0 is the first report filed.
  json Reports() const { return Rows("select * from dravo_report order by id"); }
};

// Every share of every user, newest first, with the type, user and keyword filters, the sort
// allow-list, paging (limit 0 is 30) and the count of all matching shares.
TEST_F(AdminSharesTest, AllShares) {
  // Returns the share ids in reply order together with the whole reply, so a caller can check
  // order and total from one request. The checks are EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  auto list = [&](const json& req) {
    auto r = Admin("/api/set/share", req);
    EXPECT_EQ(r["status"], 1) << r;
    EXPECT_EQ(r["msg"], "获取成功");
    std::vector<std::string> ids;
    for (const auto& row : r["data"]) ids.push_back(row["share_id"]);
    return std::make_pair(ids, r);
  };
  using V = std::vector<std::string>;
  const V newest = {Sid("L1", 2), Sid("L1", 3), Sid("f2"), Sid("f1"), "goneshare1"};
  auto [ids, r] = list({{"page", 0}, {"limit", 0}});
  EXPECT_EQ(ids, newest);
  EXPECT_EQ(r["total"], 5);
  // The kinds map to linkshare values: "passcode" is 1, "normal" is 2 and "public" is 3, which
  // only the orphan row has.
  EXPECT_EQ(list({{"leixing", "passcode"}}).first, (V{Sid("f1")}));
  EXPECT_EQ(list({{"leixing", "public"}}).first, (V{"goneshare1"}));
  EXPECT_EQ(list({{"uid", "3"}}).first, (V{Sid("L1", 3)}));
  // The word occurs in both the share_id and the file_id of the orphan row, so this does not tell
  // which column matched.
  EXPECT_EQ(list({{"keywords", "gone"}}).first, (V{"goneshare1"}));
  EXPECT_EQ(list({{"order_by", "sharetime"}, {"order_direction", "ascend"}}).first,
            (V{"goneshare1", Sid("f1"), Sid("f2"), Sid("L1", 3), Sid("L1", 2)}));
  // A refused sort column drops the requested direction too: the result is newest first, not
  // ascending.
  EXPECT_EQ(list({{"order_by", "name"}, {"order_direction", "ascend"}}).first, newest) << "not a sort column here";
  // Three shares have linkshare 2, newest first bob's L1, carol's L1 and f2. Page 2 of size 2
  // skips the first two and leaves f2, while the total still counts all three.
  auto [page, paged] = list({{"limit", 2}, {"page", 2}, {"leixing", "normal"}});
  EXPECT_EQ(page, (V{Sid("f2")}));
  EXPECT_EQ(paged["total"], 3);

  // These rows come from the first, unfiltered call, so their indexes follow the order of
  // `newest`.
  const json& lib = r["data"][0];
  EXPECT_EQ(lib["username"], "bob");
  EXPECT_EQ(lib["name"], "one.txt");
  EXPECT_EQ(lib["libid"], "5");
  EXPECT_EQ(lib["groups"], nullptr);
  EXPECT_EQ(lib["users"], nullptr);
  EXPECT_EQ(r["data"][2]["name"], "b.txt");
  EXPECT_EQ(r["data"][2]["size"], "5");
  EXPECT_EQ(r["data"][4]["name"], "") << "a share whose entry is gone is still listed";
  EXPECT_EQ(r["data"][4]["username"], "dave");

  // The page must be a number; as a string it fails the whole request.
  EXPECT_EQ(Admin("/api/set/share", {{"page", "1"}}), Fail("数据获取失败"));
  auto refused = As("bob", "/api/set/share", json::object(), nullptr);
  EXPECT_NE(refused["status"], 1);
}

// The rule of the list is the route's own path: a delegated administrator holding the installed
// rule titled "全部分享" reaches the list, and without it is refused.
TEST_F(AdminSharesTest, ListRuleIsTheRoutePath) {
  EXPECT_EQ(Rows("select backpath from dravo_auth_rule where title='全部分享'"),
            (json::array({{{"backpath", "api/set/share"}}})));
  int http = 0;
  // Refusal is checked before the rule is granted, so the later 200 can only come from that
  // change.
  As("dave", "/api/set/share", json::object(), &http);
  EXPECT_EQ(http, 403);
  // Through the administrator's route: the server's remembered rule sets go with the change.
  ASSERT_EQ(Admin("/api/set/setaccess", {{"gid", "1"}, {"rules", {"68", "97"}}})["status"], 1);
  auto r = As("dave", "/api/set/share", json::object(), &http);
  EXPECT_EQ(http, 200);
  EXPECT_EQ(r["status"], 1) << r;
  // The rule opens the full list, not just dave's own share.
  EXPECT_EQ(r["total"], 5);
}

// Cancelling removes the share whoever owns it; the entry's flag goes when no other share of it
// remains.
TEST_F(AdminSharesTest, Cancel) {
  // The id is accepted as a string here and as a number in the calls below.
  EXPECT_EQ(Admin("/api/set/cancelshare", {{"id", std::to_string(Id("L1", 3))}}),
            (json{{"status", 1}, {"msg", "删除成功"}}));
  EXPECT_TRUE(ShareOf("L1", 3).is_null());
  // The flag follows what is left: bob's share keeps it at 2, and removing that one as well brings
  // it to 0.
  EXPECT_EQ(LibFlag("L1"), 2) << "bob's share of it remains";
  EXPECT_EQ(Admin("/api/set/cancelshare", {{"id", Id("L1", 2)}})["status"], 1);
  EXPECT_EQ(LibFlag("L1"), 0);
  EXPECT_EQ(FileFlag("f1"), 1);
  EXPECT_EQ(Admin("/api/set/cancelshare", {{"id", Id("f1")}})["status"], 1);
  EXPECT_EQ(FileFlag("f1"), 0);
  // Five shares less the three cancelled leaves f2 and the orphan.
  EXPECT_EQ(Scalar("select count(*) as n from dravo_share"), 2);

  // A zero, empty or absent id is a parameter error, distinct from a well-formed id that matches
  // no share.
  for (const json& body : {json{{"id", 0}}, json{{"id", ""}}, json::object()})
    EXPECT_EQ(Admin("/api/set/cancelshare", body), Fail("参数错误")) << body;
  EXPECT_EQ(Admin("/api/set/cancelshare", {{"id", 999}}), Fail("分享信息错误"));
  int http = 0;
  EXPECT_EQ(RawAs("admin", "/api/set/cancelshare", "nope", &http), Fail("绑定数据失败"));
  EXPECT_EQ(http, 400);
  EXPECT_EQ(Scalar("select count(*) as n from dravo_share"), 2);
}

// Anyone may report a share by its public id; the report names the share's owner, entry and row.
TEST_F(AdminSharesTest, FileReports) {
  EXPECT_EQ(Report("nosuchshr0", "x"), Fail("分享信息不存在"));
  EXPECT_EQ(Reports(), json::array());
  const long long before = std::time(nullptr);
  EXPECT_EQ(Report(Sid("f1"), "bad content", "4"), (json{{"status", 1}, {"msg", "举报提交成功"}}));
  EXPECT_EQ(Report(Sid("f1"), std::string(300, 'x') + "尾"), (json{{"status", 1}, {"msg", "举报提交成功"}}));
  // 254 letters and two Chinese characters make 256 characters, so one is dropped. The kept text
  // is 257 bytes in UTF-8, which shows that the limit of 255 counts characters, not bytes.
  EXPECT_EQ(Report(Sid("L1", 3), std::string(254, 'y') + "中文", "6")["status"], 1);
  const json rows = Reports();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["uid"], 1);
  EXPECT_EQ(rows[0]["fileid"], "f1");
  // The report was filed with the public id, but the row stores the share's numeric id.
  EXPECT_EQ(rows[0]["shareid"], Id("f1"));
  EXPECT_EQ(rows[0]["leixing"], 4);
  EXPECT_EQ(rows[0]["content"], "bad content");
  EXPECT_EQ(rows[0]["status"], 1);
  EXPECT_GE(rows[0]["addtime"].get<long long>(), before);
  EXPECT_EQ(rows[1]["content"], std::string(255, 'x')) << "cut to the column's 255 characters";
  EXPECT_EQ(rows[2]["content"], std::string(254, 'y') + "中") << "cut at a character boundary";
  EXPECT_EQ(rows[2]["uid"], 3);

  for (const char* raw : {"nope", R"({"shareid": 5})"}) {
    auto r = server_->Request("POST", "/api/addreport", raw, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 400) << raw;
    EXPECT_EQ(r.Json(), Fail("绑定参数失败")) << raw;
  }
}

// The administrators' list: newest first, filters, the entry's columns for personal entries and
// the library id of the share for library ones, and the count.
TEST_F(AdminSharesTest, ReportList) {
  ASSERT_EQ(Report(Sid("f1"), "first about a", "1")["status"], 1);
  ASSERT_EQ(Report(Sid("f2"), "second", "2")["status"], 1);
  ASSERT_EQ(Report(Sid("L1", 3), "library one", "2")["status"], 1);
  // Status 2 means handled and 1 pending, so the status filter has one report to leave out.
  Sql("update dravo_report set status=2 where content='second'");
  auto list = [&](const json& req) {
    auto r = Admin("/api/zarn/getreportlist", req);
    EXPECT_EQ(r["status"], 1) << r;
    std::vector<std::string> out;
    for (const auto& row : r["data"]) out.push_back(row["content"]);
    return std::make_pair(out, r);
  };
  using V = std::vector<std::string>;
  auto [all, r] = list(json::object());
  EXPECT_EQ(all, (V{"library one", "second", "first about a"}));
  EXPECT_EQ(r["total"], 3);
  EXPECT_EQ(r["msg"], "获取成功");
  // For a library entry the file columns stay empty or 0 even though L1 has a name.
  const json& lib = r["data"][0];
  EXPECT_EQ(lib["libid"], "5");
  EXPECT_EQ(lib["filename"], "");
  EXPECT_EQ(lib["size"], 0);
  EXPECT_EQ(lib["username"], "carol");
  const json& file = r["data"][2];
  EXPECT_EQ(file["filename"], "a.txt");
  EXPECT_EQ(file["filetype"], "file");
  EXPECT_EQ(file["size"], 4);
  EXPECT_EQ(file["libid"], "0");
  EXPECT_EQ(file["shareid"], std::to_string(Id("f1")));

  EXPECT_EQ(list({{"status", "1"}}).first, (V{"library one", "first about a"}));
  EXPECT_EQ(list({{"leixing", "2"}}).first, (V{"library one", "second"}));
  EXPECT_EQ(list({{"uid", "3"}}).first, (V{"library one"}));
  // The spaces around the keyword are trimmed, and the match is on the file name since the
  // report's text is "second".
  EXPECT_EQ(list({{"keywords", " b.txt "}}).first, (V{"second"})) << "the reported file's name";
  EXPECT_EQ(list({{"keywords", "about"}}).first, (V{"first about a"}));
  auto [page, paged] = list({{"page", 2}, {"limit", 2}});
  EXPECT_EQ(page, (V{"first about a"}));
  EXPECT_EQ(paged["total"], 3);
  // Filter values are strings here; a numeric uid fails the request.
  EXPECT_EQ(Admin("/api/zarn/getreportlist", {{"uid", 3}}), Fail("数据获取失败"));
}

// Handling a report cancels the share (the flag stays while another share of the entry remains)
// and/or disables the owner, all at once, and marks it handled; a handled report is not handled
// again, and deleting any report deletes it.
TEST_F(AdminSharesTest, HandleAndDelete) {
  // Reports 0 and 1 concern the same share of f1, 2 is carol's share of L1 and 3 is f2. The cases
  // below depend on this order.
  for (const auto& sid : {Sid("f1"), Sid("f1"), Sid("L1", 3), Sid("f2")}) ASSERT_EQ(Report(sid, "r")["status"], 1);
  const json ids = Rows("select id from dravo_report order by id");
  auto id = [&](int i) { return std::to_string(ids[i]["id"].get<long long>()); };
  auto handle = [&](const std::string& rid, const std::string& cancel, const std::string& disable) {
    return Admin("/api/zarn/savereport", {{"id", rid}, {"cancelshare", cancel}, {"disableuser", disable},
                                          {"deletefile", "0"}, {"content", "r"}});
  };
  const json done = {{"status", 1}, {"msg", "处理完成"}};
  auto status = [&](int i) {
    return Rows("select status from dravo_report where id=" + id(i))[0]["status"].get<int>();
  };

  EXPECT_EQ(handle(id(0), "1", "0"), done);
  EXPECT_TRUE(ShareOf("f1").is_null());
  EXPECT_EQ(FileFlag("f1"), 0);
  EXPECT_EQ(Rows("select status from dravo_users where id=1")[0]["status"], 1);
  EXPECT_EQ(status(0), 2);
  EXPECT_EQ(status(1), 1) << "the second report of the share stays pending";
  EXPECT_EQ(handle(id(0), "1", "0"), Fail("该举报信息已处理"));
  // A share that no longer exists is not an error, so duplicate reports can still be closed.
  EXPECT_EQ(handle(id(1), "1", "0"), done) << "its share is already gone";
  EXPECT_EQ(status(1), 2);

  EXPECT_EQ(handle(id(2), "1", "1"), done);
  EXPECT_TRUE(ShareOf("L1", 3).is_null());
  EXPECT_EQ(LibFlag("L1"), 2) << "bob's share of the entry remains";
  EXPECT_EQ(Rows("select status from dravo_users where id=3")[0]["status"], 0);
  EXPECT_EQ(Scalar("select count(*) as n from dravo_device where uid=3"), 0) << "signed out";

  // With both choices "0" the report is only marked handled; the share and its flag stay.
  EXPECT_EQ(handle(id(3), "0", "0"), done);
  EXPECT_TRUE(ShareOf("f2").is_object());
  EXPECT_EQ(FileFlag("f2"), 2);
  EXPECT_EQ(status(3), 2);

  // Report 3 is already handled, yet the answer is the parameter error: absent fields are checked
  // before the report's state.
  EXPECT_EQ(Admin("/api/zarn/savereport", {{"id", id(3)}, {"cancelshare", "1"}}), Fail("参数错误"));
  EXPECT_EQ(handle("999", "1", "1"), Fail("举报信息错误"));
  int http = 0;
  // Here the id must be a string, while delreport below takes either form.
  EXPECT_EQ(RawAs("admin", "/api/zarn/savereport", R"({"id": 1, "cancelshare": "1", "disableuser": "1"})", &http),
            Fail("绑定数据失败"));
  EXPECT_EQ(http, 400);

  ASSERT_EQ(Report(Sid("f2"), "pending")["status"], 1);
  const std::string pending = std::to_string(Rows("select max(id) as id from dravo_report")[0]["id"].get<long long>());
  // One handled report by string id and one pending by number, so neither state nor form blocks
  // deletion.
  for (const json& rid : {json(id(0)), json(std::stoll(pending))})
    EXPECT_EQ(Admin("/api/zarn/delreport", {{"id", rid}}), (json{{"status", 1}, {"msg", "删除成功"}})) << rid;
  EXPECT_EQ(Scalar("select count(*) as n from dravo_report where id in (" + id(0) + "," + pending + ")"), 0);
  // Four reports plus the pending one, less the two deleted, leaves three.
  EXPECT_EQ(Scalar("select count(*) as n from dravo_report"), 3);
  EXPECT_EQ(Admin("/api/zarn/delreport", {{"id", id(0)}}), Fail("举报信息错误"));
  EXPECT_EQ(Admin("/api/zarn/delreport", {{"id", ""}}), Fail("参数错误"));
  EXPECT_EQ(RawAs("admin", "/api/zarn/delreport", "[1]", &http), Fail("绑定数据失败"));
  EXPECT_EQ(http, 400);
}

}  // namespace
}  // namespace dravo::test::shares
