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

INSTANTIATE_TEST_SUITE_P(Engines, LengthsTest, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dravo::test
