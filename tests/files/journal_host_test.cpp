// A server finishes its own interrupted steps under any host name (a re-created container, a
// moved machine): it is known by the id kept in its program folder. A replay that finds both
// ends of a rename keeps the rows' content and takes in what only the old place holds. Unzip
// jobs are run again by their own server only.
#include <csignal>
#include <filesystem>

#include "support/engine_server_fixture.h"
#include "utils/subprocess.h"

namespace dravo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class JournalHostTest : public EngineServerTest {};

TEST_P(JournalHostTest, RenameIsFinishedUnderAnotherHostName) {
  const auto probe = utils::RunProgram({"/usr/bin/unshare", "--uts", "/usr/bin/hostname", "probe"}, std::chrono::seconds(10));
  if (probe.exit_code != 0) GTEST_SKIP() << "no UTS namespace here: " << probe.err;
  const std::string drive = Sql("select id from dravo_drive where uid=1 order by id limit 1");
  const fs::path root = server_->home() / "files/1";
  fs::create_directories(root / "docs");
  WriteFile(root / "docs/a.txt", "old content");
  WriteFile(root / "docs/b.txt", "older b");
  Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status,size) values "
      "(1," + drive + ",'d1','root','docs','folder','/docs',1,1,0),"
      "(1," + drive + ",'f1','d1','a.txt','file','/docs/a.txt',2,1,11),"
      "(1," + drive + ",'f2','d1','b.txt','file','/docs/b.txt',2,1,7)");
  EXPECT_TRUE(fs::exists(server_->home() / "data/serverid"));

  // The server dies between the commit of a rename and its disk step.
  server_->SetEnv({"DRAVO_CRASH_AT=journal.committed:1"});
  server_->Restart();
  try {
    Post("/api/file/rename", {{"name", "renamed"}, {"driveid", drive}, {"fileid", "d1"}});
  } catch (const std::exception&) {
    // The connection died with the server.
  }
  ASSERT_EQ(server_->WaitExit(std::chrono::seconds(60)), std::optional<int>(128 + SIGKILL)) << server_->Output();
  ASSERT_EQ(Sql("select count(*) from dravo_journal"), "1");
  ASSERT_EQ(Sql("select path from dravo_files where file_id='f1'"), "/renamed/a.txt");
  // Meanwhile the renamed folder got content of its own on disk: b.txt written anew there (its
  // row names the new bytes) and a new file c.txt with its row.
  fs::create_directories(root / "renamed");
  WriteFile(root / "renamed/b.txt", "new b!");
  WriteFile(root / "renamed/c.txt", "c");
  Sql("update dravo_files set size=6 where file_id='f2'");
  Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status,size) values "
      "(1," + drive + ",'f3','d1','c.txt','file','/renamed/c.txt',2,1,1)");

  // It comes back under another host name and finishes its step: rows and disk agree.
  server_->SetEnv({});
  server_->SetLauncher({"/usr/bin/unshare", "--uts", "/bin/sh", "-c", "hostname moved-host && exec \"$0\""});
  server_->Restart();
  EXPECT_EQ(Sql("select count(*) from dravo_journal"), "0") << server_->Output();
  EXPECT_FALSE(fs::exists(root / "docs"));
  EXPECT_EQ(ReadFile(root / "renamed/a.txt"), "old content");
  EXPECT_EQ(ReadFile(root / "renamed/b.txt"), "new b!");
  EXPECT_EQ(ReadFile(root / "renamed/c.txt"), "c");
  const std::pair<std::string, std::string> rows[] = {
      {"f1", "renamed/a.txt"}, {"f2", "renamed/b.txt"}, {"f3", "renamed/c.txt"}};
  for (const auto& [id, path] : rows) {
    EXPECT_EQ(Sql("select path from dravo_files where file_id='" + id + "'"), "/" + path);
    EXPECT_EQ(Sql("select size from dravo_files where file_id='" + id + "'"), std::to_string(fs::file_size(root / path)));
  }
  // A second start under yet another name finds nothing left to do.
  server_->SetLauncher({"/usr/bin/unshare", "--uts", "/bin/sh", "-c", "hostname third-host && exec \"$0\""});
  server_->Restart();
  EXPECT_EQ(Sql("select count(*) from dravo_journal"), "0");
  EXPECT_TRUE(fs::exists(root / "renamed/a.txt"));
}

// An unzip job is run again at start by the server that signed it only: another server of the
// site may be running it at that moment.
TEST_P(JournalHostTest, AnUnzipJobIsRunAgainOnlyByItsOwnServer) {
  const std::string drive = Sql("select id from dravo_drive where uid=1 order by id limit 1");
  const fs::path root = server_->home() / "files/1";
  fs::create_directories(root / "out");
  const auto made = utils::RunProgram(
      {"python3", "-c", "import sys,zipfile; z=zipfile.ZipFile(sys.argv[1],'w'); z.writestr('in.txt','inside'); z.close()",
       (root / "a.zip").string()},
      std::chrono::seconds(30));
  ASSERT_EQ(made.exit_code, 0) << made.err;
  Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status,size) values "
      "(1," + drive + ",'z1','root','a.zip','file','/a.zip',1,1," + std::to_string(fs::file_size(root / "a.zip")) + "),"
      "(1," + drive + ",'o1','root','out','folder','/out',1,1,0)");
  Sql("insert into dravo_journal (batch,server,root,op,src,dst,addtime) values "
      "('unzip-o1','another-server','" + (server_->home() / "files").string() + "','unzip','o1','/a.zip',1)");
  server_->Restart();
  EXPECT_FALSE(fs::exists(root / "out/in.txt"));
  EXPECT_EQ(Sql("select count(*) from dravo_journal where op='unzip'"), "1");
  // Signed by this server, it is run again at its next start.
  Sql("update dravo_journal set server='" + ReadFile(server_->home() / "data/serverid") + "' where op='unzip'");
  server_->Restart();
  EXPECT_EQ(ReadFile(root / "out/in.txt"), "inside") << server_->Output();
  EXPECT_EQ(Sql("select count(*) from dravo_journal where op='unzip'"), "0");
  EXPECT_EQ(Sql("select count(*) from dravo_files where p_file_id='o1' and name='in.txt' and status=1"), "1");
}

INSTANTIATE_TEST_SUITE_P(Engines, JournalHostTest, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dravo::test
