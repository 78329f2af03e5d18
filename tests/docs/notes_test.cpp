// Personal notes over HTTP: month bounds, keywords, paging and order, saves and deletes of the
// caller's own notes only.
#include <ctime>
#include <string>

#include "docs_fixture.h"

namespace dravo::test::docs {
namespace {

// Notes are saved as admin and bob through /api/notes, and the list replies and the dravo_notes
// rows are compared with what was sent. Notes makes one request under a user's token, and Titles
// cuts a list reply down to its titles, so one comparison covers both selection and order.
// LocalDay gives the expected addtime of a day: local midnight, with year and month shifted to the
// bases of tm and daylight saving left to mktime. The test process and the server must therefore
// agree on the time zone.
long long LocalDay(int y, int m, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_isdst = -1;
  return static_cast<long long>(std::mktime(&tm));
}

class NotesTest : public DocsTest {
 protected:
  json Notes(const std::string& who, const std::string& route, const json& body, int* http = nullptr) const {
    auto r = server_->Post("/api/notes/" + route, body, {{"Authorization", "Bearer " + tokens_.at(who)}});
    if (http) *http = r.status;
    return r.Json();
  }
  // The "?" stands for a note without the title key, so that it differs from an empty title.
  std::vector<std::string> Titles(const json& reply) const {
    std::vector<std::string> out;
    for (const auto& n : reply["data"]) out.push_back(n.value("title", "?"));
    return out;
  }
};

// A month lists the notes of its days, [its first day, the next month's first day); titles
// alone are searched; newest day first, then the higher id.
TEST_F(NotesTest, MonthsKeywordsAndOrder) {
  // The saving order sets the ids: "feb leap again" is saved last and shares its day with "feb
  // leap", so it must come first of the two.
  for (const auto& [title, day] : std::vector<std::pair<std::string, std::string>>{
           {"jan end", "2024-01-31"}, {"feb first", "2024-02-01"}, {"feb leap", "2024-02-29"},
           {"mar first", "2024-03-01"}, {"feb leap again", "2024-02-29"}}) {
    ASSERT_EQ(Notes("admin", "savenote", {{"title", title}, {"content", "text of " + title}, {"addtimefmt", day}}),
              json({{"status", 1}, {"msg", "添加成功"}}));
  }
  // Falls inside the month asked for next, so it would show up if the list ignored the owner.
  Notes("bob", "savenote", {{"title", "bob feb"}, {"content", "x"}, {"addtimefmt", "2024-02-10"}});
  EXPECT_EQ(Titles(Notes("admin", "list", {{"month", "2024-02"}})),
            (std::vector<std::string>{"feb leap again", "feb leap", "feb first"}));
  EXPECT_EQ(Titles(Notes("admin", "list", {{"month", "2024-03"}})), (std::vector<std::string>{"mar first"}));
  EXPECT_EQ(Notes("admin", "list", {{"month", "2024-13"}})["data"], json::array());
  // No month is given, so the match runs over all of them.
  EXPECT_EQ(Titles(Notes("admin", "list", {{"keywords", "first"}})), (std::vector<std::string>{"mar first", "feb first"}));
  EXPECT_EQ(Notes("admin", "list", {{"keywords", "text of"}})["data"], json::array()) << "the text is not searched";
  const json all = Notes("admin", "list", json::object());
  ASSERT_EQ(all["data"].size(), 5u);
  EXPECT_EQ(all["msg"], "获取成功");
  const json first = all["data"][0];
  EXPECT_EQ(first["addtime"], LocalDay(2024, 3, 1));
  EXPECT_FALSE(first.contains("uid") || first.contains("edittime") || first.contains("feel")) << first.dump();
  // Five notes in pages of two make 2, 2 and 1, the last page holding the oldest.
  EXPECT_EQ(Notes("admin", "list", {{"page", 2}, {"limit", 2}})["data"].size(), 2u);
  EXPECT_EQ(Titles(Notes("admin", "list", {{"page", 3}, {"limit", 2}})), (std::vector<std::string>{"jan end"}));
  // A limit of 0 does not empty the list.
  EXPECT_EQ(Notes("admin", "list", {{"limit", 0}})["data"].size(), 5u);
  EXPECT_EQ(Notes("admin", "list", {{"page", "1"}}), json({{"status", -1}, {"msg", "数据获取失败"}}));
}

// Saves and deletes reach the caller's notes only; the day comes from "addtimefmt", which must
// be a real day.
TEST_F(NotesTest, SavesAndDeletes) {
  ASSERT_EQ(Notes("bob", "savenote", {{"content", "only text"}, {"addtimefmt", "2024-05-06"}})["status"], 1);
  const json listed = Notes("bob", "list", json::object())["data"][0];
  EXPECT_EQ(listed["title"], "") << "the title is always written";
  EXPECT_FALSE(listed.contains("feel"));
  EXPECT_EQ(listed["addtime"], LocalDay(2024, 5, 6));
  const long long id = listed["id"];
  // The whole row is kept, so a refused save that touched any column would show in the comparison
  // after the cases.
  const json before = Rows("select * from dravo_notes where id=" + std::to_string(id))[0];

  // A value of the wrong type fails to bind and gives 400, while a missing or impossible one gives
  // 200 with a refusal in the body. The first two cases name bob's note under admin's token.
  struct Case {
    std::string who, route;
    json body;
    json reply;
    int http;
  } cases[] = {
      {"admin", "savenote", {{"id", id}, {"content", "hijack"}, {"addtimefmt", "2024-05-06"}}, {{"status", -1}, {"msg", "信息错误"}}, 200},
      {"admin", "deletenote", {{"id", id}}, {{"status", -1}, {"msg", "信息错误"}}, 200},
      {"bob", "savenote", {{"content", ""}, {"addtimefmt", "2024-05-06"}}, {{"status", -1}, {"msg", "内容不能有空"}}, 200},
      {"bob", "savenote", {{"content", "x"}}, {{"status", -1}, {"msg", "数据提交错误"}}, 200},
      {"bob", "savenote", {{"content", "x"}, {"addtimefmt", "2024-02-30"}}, {{"status", -1}, {"msg", "数据提交错误"}}, 200},
      {"bob", "savenote", {{"content", "x"}, {"addtimefmt", "junk"}}, {{"status", -1}, {"msg", "数据提交错误"}}, 200},
      {"bob", "savenote", {{"content", 5}}, {{"status", -1}, {"msg", "数据提交错误"}}, 400},
      {"bob", "deletenote", {{"id", "x"}}, {{"status", -1}, {"msg", "数据提交错误"}}, 400},
      {"bob", "deletenote", json::object(), {{"status", -1}, {"msg", "数据提交错误"}}, 200},
  };
  for (const auto& k : cases) {
    int http = 0;
    EXPECT_EQ(Notes(k.who, k.route, k.body, &http), k.reply) << k.who << " " << k.route << " " << k.body.dump();
    EXPECT_EQ(http, k.http) << k.body.dump();
  }
  EXPECT_EQ(Rows("select * from dravo_notes where id=" + std::to_string(id))[0], before) << "another user changed nothing";

  // Set far back, because the save and the edit can fall within one second and an unchanged time
  // would look the same.
  Sql("update dravo_notes set edittime=1 where id=" + std::to_string(id));
  // The uid in the body must not move the note to another user: the row below still has uid 2.
  EXPECT_EQ(Notes("bob", "savenote", {{"id", id}, {"title", "t"}, {"content", "edited"}, {"feel", 3}, {"uid", "1"},
                                      {"addtimefmt", "2024-05-07"}}),
            json({{"status", 1}, {"msg", "修改成功"}}));
  const json row = Rows("select * from dravo_notes where id=" + std::to_string(id))[0];
  EXPECT_EQ(row["uid"], 2);
  EXPECT_EQ(row["content"], "edited");
  EXPECT_EQ(row["feel"], 3);
  EXPECT_EQ(row["addtime"], LocalDay(2024, 5, 7));
  EXPECT_GT(row["edittime"].get<long long>(), 1);
  EXPECT_EQ(Rows("select id from dravo_notes where uid=2").size(), 1u) << "the edit kept the note";
  EXPECT_EQ(Notes("bob", "deletenote", {{"id", id}}), json({{"status", 1}, {"msg", "删除成功"}}));
  EXPECT_EQ(Rows("select id from dravo_notes where uid=2").size(), 0u);
}

}  // namespace
}  // namespace dravo::test::docs
