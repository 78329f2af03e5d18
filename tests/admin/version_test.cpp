// Going back to an older program: a database that a newer version has written is refused at the
// start, on either engine, and left as it is.
#include <string>

#include "support/engine_server_fixture.h"

namespace dravo::test {
namespace {

class NewerDataTest : public EngineServerTest {};

TEST_P(NewerDataTest, AnOlderProgramRefusesToStart) {
  server_->Stop();
  Sql("update dravo_fields set value='2.7.0' where field='schema_version'");
  const std::string before = Sql("select count(*) from dravo_users");
  EXPECT_THROW(server_->Restart(), std::runtime_error);
  EXPECT_EQ(server_->WaitExit(std::chrono::seconds(30)), std::optional<int>(1));
  EXPECT_NE(server_->Output().find("数据库版本 2.7.0 比本程序 2.6.1 新: 请用 2.7.0 或更新的程序启动"), std::string::npos)
      << server_->Output();
  EXPECT_EQ(Sql("select value from dravo_fields where field='schema_version'"), "2.7.0");
  EXPECT_EQ(Sql("select count(*) from dravo_users"), before);
  EXPECT_NE(ReadFile(server_->home() / "logs/error.log").find("数据库版本 2.7.0"), std::string::npos);

  // The version this program wrote starts it again.
  Sql("update dravo_fields set value='2.6.1' where field='schema_version'");
  server_->Restart();
  EXPECT_EQ(Post("/api/file/getdrivelist", nlohmann::json::object())["status"], 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, NewerDataTest, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dravo::test
