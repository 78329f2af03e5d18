// Two servers on one MariaDB database, each with its own program folder and disk: a server that
// starts finishes only the disk steps it recorded itself, never another server's, and takes over
// steps recorded before rows named their server.
#include <csignal>
#include <filesystem>

#include "support/mysql_server_fixture.h"

namespace dravo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class JournalServers : public MysqlServerTest {};

TEST_F(JournalServers, EachServerFinishesOnlyItsOwnSteps) {
  // The second server shares the first one's settings (database, key) and has a folder of its own.
  DravoServer other;
  for (const char* f : {"conf/config.yaml", "conf/install.lock"})
    fs::copy_file(server_->home() / f, other.home() / f, fs::copy_options::overwrite_existing);
  const std::string drive = Sql("select id from dravo_drive where uid=1 order by id limit 1");
  ASSERT_FALSE(drive.empty());
  // The same entry on both disks: a step replayed by the wrong server would move its own copy.
  for (const DravoServer* s : {server_.get(), &other}) {
    fs::create_directories(s->home() / "files/1/docs");
    WriteFile(s->home() / "files/1/docs/a.txt", "a");
  }
  Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status) values "
      "(1," + drive + ",'d1','root','docs','folder','/docs',1,1),"
      "(1," + drive + ",'f1','d1','a.txt','file','/docs/a.txt',2,1)");

  // The first server dies between the commit of a rename and its disk step.
  server_->SetEnv({"DRAVO_CRASH_AT=journal.committed:1"});
  server_->Restart();
  try {
    Post("/api/file/rename", {{"name", "renamed"}, {"driveid", drive}, {"fileid", "d1"}});
  } catch (const std::exception&) {
    // The connection died with the server.
  }
  ASSERT_EQ(server_->WaitExit(std::chrono::seconds(60)), std::optional<int>(128 + SIGKILL)) << server_->Output();
  ASSERT_EQ(Sql("select count(*) from dravo_journal"), "1");
  EXPECT_EQ(Sql("select path from dravo_files where file_id='f1'"), "/renamed/a.txt");

  // A step left by an older program, before rows named their server: the next start takes it.
  const fs::path legacy = other.home() / "legacy";
  fs::create_directories(legacy);
  Sql("insert into dravo_journal (batch,root,op,src,dst,addtime) values ('old-1'," +
      std::string("'") + legacy.string() + "','mkdir','made','',0)");

  // The other server starts: it finishes the unsigned step and leaves the first server's alone.
  other.Restart();
  EXPECT_TRUE(fs::is_directory(legacy / "made"));
  EXPECT_EQ(Sql("select count(*) from dravo_journal"), "1");
  EXPECT_EQ(Sql("select count(*) from dravo_journal where batch='old-1'"), "0");
  for (const DravoServer* s : {server_.get(), &other}) {
    EXPECT_TRUE(fs::exists(s->home() / "files/1/docs/a.txt")) << s->home();
    EXPECT_FALSE(fs::exists(s->home() / "files/1/renamed")) << s->home();
  }

  // The first server comes back (the other one gone: one server per database at a time) and
  // finishes its own rename.
  other.Stop();
  server_->SetEnv({});
  server_->Restart();
  EXPECT_EQ(Sql("select count(*) from dravo_journal"), "0");
  EXPECT_TRUE(fs::exists(server_->home() / "files/1/renamed/a.txt"));
  EXPECT_FALSE(fs::exists(server_->home() / "files/1/docs"));
  EXPECT_TRUE(fs::exists(other.home() / "files/1/docs/a.txt"));
}

}  // namespace
}  // namespace dravo::test
