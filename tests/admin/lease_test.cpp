// One server per database: while a server runs, a second one started on its database (copied
// settings, or a second process on the same folder) refuses to start and names the first; the
// lease of a killed server lapses by itself.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "support/engine_server_fixture.h"

namespace dravo::test {
namespace {

namespace fs = std::filesystem;

class LeaseTest : public EngineServerTest {
 protected:
  // A second server on the first one's database: its settings, and on SQLite its data folder.
  void ShareDatabase(DravoServer& other) const {
    for (const char* f : {"conf/config.yaml", "conf/install.lock"})
      fs::copy_file(server_->home() / f, other.home() / f, fs::copy_options::overwrite_existing);
    if (!peer_) {
      fs::remove_all(other.home() / "data");
      fs::create_directory_symlink(server_->home() / "data", other.home() / "data");
    }
  }
  static std::string Host() {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    return host;
  }
  // The refusal a server prints when `holder` holds the database, up to the time.
  static std::string Refusal(const DravoServer& holder) {
    return "数据库正被另一个服务器使用: 主机 " + Host() + ", 程序目录 " + fs::canonical(holder.home()).string() + ", 自 ";
  }
};

TEST_P(LeaseTest, SecondServerRefusesUntilTheFirstIsGone) {
  DravoServer other;
  ShareDatabase(other);
  EXPECT_THROW(other.Restart(), std::runtime_error);
  EXPECT_EQ(other.WaitExit(std::chrono::seconds(30)), std::optional<int>(1));
  EXPECT_NE(other.Output().find(Refusal(*server_)), std::string::npos) << other.Output();
  // The first one still serves.
  EXPECT_EQ(Post("/api/file/getdrivelist", nlohmann::json::object())["status"], 1);

  // Killed, it leaves its lease behind; the lease lapses with the process.
  ASSERT_EQ(::kill(server_->pid(), SIGKILL), 0);
  ASSERT_EQ(server_->WaitExit(std::chrono::seconds(30)), std::optional<int>(128 + SIGKILL));
  other.Restart();
  EXPECT_EQ(other.Post("/api/file/getdrivelist", nlohmann::json::object(), {{"Authorization", "Bearer " + token_}})
                .Json()["status"], 1);
  // Now the first one is the second.
  EXPECT_THROW(server_->Restart(), std::runtime_error);
  EXPECT_NE(server_->Output().find(Refusal(other)), std::string::npos) << server_->Output();
  // An orderly stop gives the lease back at once.
  other.Stop();
  server_->Restart();
  EXPECT_EQ(Post("/api/file/getdrivelist", nlohmann::json::object())["status"], 1);
}

// The database restarts under a running server (here: every connection of the server is ended
// from the database's side, its lease's too). The server takes its lease again before it serves
// again, so a second server started after that is refused; a second server that got in first
// leaves the first one stopping with one message on its console and in its error log.
TEST_P(LeaseTest, LeaseFollowsTheDatabaseLink) {
  if (!peer_) GTEST_SKIP() << "the SQLite lease is a lock on a file, which no link loses";
  const auto end_links = [&] {
    const std::string ids = Sql("select id from information_schema.processlist where db=" + Quoted(db_) +
                                " and id<>connection_id()");
    std::istringstream in(ids);
    for (std::string id; std::getline(in, id);) Sql("kill " + id);
  };
  // Requests until one is served (the first ones meet the ended links), at most `tries`.
  const auto serve = [&](int tries) {
    for (int i = 0; i < tries; ++i) {
      try {
        auto r = server_->Post("/api/file/getdrivelist", nlohmann::json::object(), {{"Authorization", "Bearer " + token_}});
        if (r.status == 200 && r.Json()["status"] == 1) return true;
      } catch (const std::exception&) {
        // A connection the stopping server closes unanswered.
      }
      if (server_->WaitExit(std::chrono::milliseconds(0))) return false;
    }
    return false;
  };

  end_links();
  ASSERT_TRUE(serve(100)) << server_->Output();
  DravoServer other;
  ShareDatabase(other);
  EXPECT_THROW(other.Restart(), std::runtime_error);
  EXPECT_NE(other.Output().find(Refusal(*server_)), std::string::npos) << other.Output();

  // The second server starts in the window before the first one's next request: the first is
  // held still meanwhile.
  ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
  end_links();
  other.Restart();
  ASSERT_EQ(::kill(server_->pid(), SIGCONT), 0);
  EXPECT_FALSE(serve(100));
  ASSERT_TRUE(server_->WaitExit(std::chrono::seconds(60)).has_value());
  const std::string lost = "数据库租约已失去: 另一个服务器持有该数据库, 本服务器停止服务";
  const std::string out = server_->Output();
  EXPECT_NE(out.find(lost), std::string::npos) << out;
  EXPECT_EQ(out.find(lost), out.rfind(lost)) << "one message:\n" << out;
  EXPECT_NE(ReadFile(server_->home() / "logs/error.log").find(lost), std::string::npos);
  EXPECT_EQ(other.Post("/api/file/getdrivelist", nlohmann::json::object(), {{"Authorization", "Bearer " + token_}})
                .Json()["status"], 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, LeaseTest, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace dravo::test
