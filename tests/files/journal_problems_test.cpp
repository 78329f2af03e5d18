// A disk step that can never be done (the content it moves gone from the disk) is resolved by the
// journal, not tried again at every start: it is recorded as a storage problem, which the
// administrators' route lists until it is dismissed.
#include <csignal>
#include <filesystem>

#include "support/engine_server_fixture.h"

namespace dravo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class JournalProblemsTest : public EngineServerTest {};

// A rename killed between its commit and its disk step, whose folder is then removed from the disk
// by other means: the next start records the step as a storage problem and drops it; the starts
// after it find nothing to do; the list shows the problem with its step until it is dismissed.
TEST_P(JournalProblemsTest, AStepWhoseContentIsGoneIsShownAndNotRetried) {
  const std::string drive = Sql("select id from dravo_drive where uid=1 order by id limit 1");
  const fs::path root = server_->home() / "files/1";
  fs::create_directories(root / "docs");
  WriteFile(root / "docs/a.txt", "content");
  Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status,size) values "
      "(1," +
      drive +
      ",'d1','root','docs','folder','/docs',1,1,0),"
      "(1," +
      drive + ",'f1','d1','a.txt','file','/docs/a.txt',2,1,7)");
  EXPECT_EQ(Post("/api/set/getstorageproblemlist", json::object()),
            json::parse(R"({"status":1,"msg":"获取成功","data":[],"total":0})"));

  server_->SetEnv({"DRAVO_CRASH_AT=journal.committed:1"});
  server_->Restart();
  try {
    Post("/api/file/rename", {{"name", "renamed"}, {"driveid", drive}, {"fileid", "d1"}});
  } catch (const std::exception&) {
    // The connection died with the server.
  }
  ASSERT_EQ(server_->WaitExit(std::chrono::seconds(60)), std::optional<int>(128 + SIGKILL)) << server_->Output();
  ASSERT_EQ(Sql("select count(*) from dravo_journal"), "1");
  const std::string step = Sql("select root,op,src,dst from dravo_journal");
  // Someone removes the folder from the disk before the server is back.
  fs::remove_all(root / "docs");

  server_->SetEnv({});
  server_->Restart();
  EXPECT_EQ(Sql("select count(*) from dravo_journal"), "0") << server_->Output();
  EXPECT_EQ(Sql("select root,op,src,dst from dravo_storageproblem"), step);
  const json list = Post("/api/set/getstorageproblemlist", {{"page", 1}, {"limit", 10}});
  ASSERT_EQ(list["status"], 1) << list;
  ASSERT_EQ(list["total"], 1) << list;
  ASSERT_EQ(list["data"].size(), 1u) << list;
  json problem = list["data"][0];
  EXPECT_TRUE(problem["addtime"].get<int64_t>() > 0) << problem;
  EXPECT_EQ(problem["server"].get<std::string>().size(), 40u) << problem;
  EXPECT_EQ(problem["server"], ReadFile(server_->home() / "data/serverid").substr(0, 40));
  const std::string id = std::to_string(problem["id"].get<int64_t>());
  problem.erase("addtime");
  problem.erase("server");
  problem.erase("id");
  const std::string journal_root = Sql("select root from dravo_storageproblem");
  EXPECT_EQ(problem, (json{{"root", journal_root},
                           {"op", "rename"},
                           {"src", "/docs"},
                           {"dst", "/renamed"},
                           {"msg", "要移动的内容已不在磁盘上"}}));
  // The rows stay as the unit committed them; the disk has nothing to move.
  EXPECT_EQ(Sql("select path from dravo_files where file_id='f1'"), "/renamed/a.txt");

  // Not tried again: the next start leaves the one problem and finds no step.
  server_->Restart();
  EXPECT_EQ(Sql("select count(*) from dravo_journal"), "0");
  EXPECT_EQ(Sql("select count(*) from dravo_storageproblem"), "1");

  const struct {
    json body;
    json reply;
  } refusals[] = {
      {json::object(), {{"status", -1}, {"msg", "参数错误"}}},
      {{{"id", "x1"}}, {{"status", -1}, {"msg", "参数错误"}}},
  };
  for (const auto& r : refusals) EXPECT_EQ(Post("/api/set/delstorageproblem", r.body), r.reply) << r.body;
  EXPECT_EQ(Post("/api/set/delstorageproblem", {{"id", std::stoll(id)}}),
            json::parse(R"({"status":1,"msg":"删除成功"})"));
  EXPECT_EQ(Post("/api/set/getstorageproblemlist", json::object()),
            json::parse(R"({"status":1,"msg":"获取成功","data":[],"total":0})"));
}

INSTANTIATE_TEST_SUITE_P(Engines, JournalProblemsTest, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dravo::test
