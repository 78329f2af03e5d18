// Texts longer than their columns, on both engines: SQLite would store them and MySQL refuse
// them with its own error; the server refuses them alike, before anything is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/engine_server_fixture.h"

namespace dravo::test {
namespace {

using nlohmann::json;

// `n` CJK characters (three bytes each in UTF-8).
std::string Cjk(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "库";
  return out;
}

class LengthsTest : public EngineServerTest {};

// Each over-long text gets one refusal naming its limit in characters, and leaves no row and no
// library folder; a text exactly as long as its column, counted in characters, is stored.
TEST_P(LengthsTest, OverLongTextsAreRefusedBeforeAnythingIsWritten) {
  const std::filesystem::path libraries = server_->home() / "library";
  auto user = [](const std::string& name, const std::string& email) {
    return json{{"username", name}, {"email", email}, {"password", "pw"}, {"groupids", {"1"}}, {"status", 1},
                {"capacity", 1}, {"unit", "GB"}, {"ployid", 1}};
  };
  struct Case {
    std::string route;
    json body;
    std::string msg, count;
  } cases[] = {
      {"/api/library/save", {{"name", Cjk(21)}}, "资料库名称不能超过20个字符", "select count(*) from dravo_library"},
      {"/api/library/save", {{"name", std::string(40, 'n')}}, "资料库名称不能超过20个字符",
       "select count(*) from dravo_library"},
      {"/api/file/addwebdav", {{"name", std::string(40, 'w')}, {"driveid", "1"}, {"fileid", "root"}},
       "账号名称不能超过30个字符", "select count(*) from dravo_webdav"},
      {"/api/set/adduser", user(std::string(40, 'u'), "u@example.org"), "用户名不能超过32个字符",
       "select count(*) from dravo_users"},
      {"/api/set/adduser", user("u", std::string(95, 'e') + "@x.org"), "邮箱不能超过100个字符",
       "select count(*) from dravo_users"},
      {"/api/set/savegroup", {{"title", std::string(60, 'g')}, {"pid", 0}, {"status", 1}}, "分组名称不能超过20个字符",
       "select count(*) from dravo_auth_group"},
      {"/api/album/savegroup", {{"title", std::string(101, 'a')}}, "分组名称不能超过100个字符",
       "select count(*) from dravo_album_group"},
  };
  for (const auto& k : cases) {
    const std::string before = Sql(k.count);
    EXPECT_EQ(Post(k.route, k.body), json({{"status", -1}, {"msg", k.msg}})) << k.route << " " << k.body.dump();
    EXPECT_EQ(Sql(k.count), before) << k.route;
  }
  EXPECT_TRUE(!std::filesystem::exists(libraries) || std::filesystem::is_empty(libraries));

  // At the limit, in characters: twenty CJK characters (sixty bytes) make a library.
  EXPECT_EQ(Post("/api/library/save", {{"name", Cjk(20)}}), json({{"status", 1}, {"msg", "添加资料库成功"}}));
  EXPECT_EQ(Sql("select name from dravo_library"), Cjk(20));
  EXPECT_TRUE(std::filesystem::is_directory(libraries / Cjk(20)));
  EXPECT_EQ(Post("/api/set/savegroup", {{"title", std::string(20, 'g')}, {"pid", 0}, {"status", 1}})["msg"], "添加成功");
}

// Texts whose length the user chooses and that the columns hold alike on both engines: the path
// of a WebDAV account on a deep folder, a note title at its limit; a longer note title is refused
// naming the limit, and no reply carries the database's own text.
TEST_P(LengthsTest, ChosenTextsFitOrAreRefusedNamingTheLimit) {
  const std::string drive = Sql("select id from dravo_drive where uid=1 order by id limit 1");
  std::string parent = "root";
  for (int i = 0; i < 2; ++i) {
    auto r = Post("/api/file/create", {{"type", "folder"}, {"name", std::string(200, static_cast<char>('a' + i))},
                                       {"driveid", drive}, {"p_file_id", parent}});
    ASSERT_EQ(r["status"], 1) << r;
    parent = Sql("select file_id from dravo_files where name=" + Quoted(std::string(200, static_cast<char>('a' + i))));
  }
  auto r = Post("/api/file/addwebdav", {{"name", "deep"}, {"driveid", drive}, {"fileid", parent}});
  EXPECT_EQ(r["status"], 1) << r;
  EXPECT_EQ(Sql("select length(path) from dravo_webdav where name='deep'"), "402");

  const json note = {{"content", "c"}, {"addtimefmt", "2024-05-01"}, {"feel", 1}};
  json over = note, fits = note;
  over["title"] = std::string(60, 't');
  fits["title"] = Cjk(50);
  EXPECT_EQ(Post("/api/notes/savenote", over), json({{"status", -1}, {"msg", "标题不能超过50个字符"}}));
  EXPECT_EQ(Sql("select count(*) from dravo_notes"), "0");
  EXPECT_EQ(Post("/api/notes/savenote", fits), json({{"status", 1}, {"msg", "添加成功"}}));
  EXPECT_EQ(Sql("select title from dravo_notes"), Cjk(50));

  // A failing write answers the fixed text; the database's own stays in the log.
  ASSERT_EQ(Post("/api/library/save", {{"name", "lib"}})["status"], 1);
  const std::string lib = Sql("select id from dravo_library where name='lib'");
  Sql(GetParam() == "mysql"
          ? "create trigger refuse before insert on dravo_libfiles for each row signal sqlstate '45000' set "
            "message_text='refused by the database'"
          : "create trigger refuse before insert on dravo_libfiles begin select raise(abort, 'refused by the database'); end");
  EXPECT_EQ(Post("/api/library/createfolder", {{"name", "f"}, {"libid", lib}, {"p_file_id", "root"}}),
            json({{"status", -1}, {"msg", "添加失败"}}));
}

INSTANTIATE_TEST_SUITE_P(Engines, LengthsTest, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dravo::test
