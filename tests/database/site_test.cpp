// Cluster mode on MariaDB: a server joins the site as a follower while another holds the site
// lease, takes the lease within seconds of that one's end, and as the runner hands over the
// interrupted steps of a server of the registry whose own lock has lapsed. One site membership per
// process: this binary holds this one case.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "database/connection.h"
#include "database/lease.h"
#include "engines.h"
#include "tasks/tasks.h"

namespace dravo::test {
namespace {

namespace db = database;
using namespace std::chrono_literals;

template <class F>
bool Eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(SiteLease, FollowerTakesOverTheLeaseAndTheGoneServersSteps) {
  MariadbPeer& peer = MariadbPeer::Shared();
  if (!peer.ok()) GTEST_SKIP() << peer.reason();
  db::Settings s;
  s.sqltype = "mysql";
  s.host = peer.host();
  s.port = std::to_string(peer.port());
  s.user = peer.user();
  s.password = peer.password();
  s.name = peer.CreateDatabase();
  auto handle = db::DB::Open(s);
  handle->Exec("create table dravo_fields (id int auto_increment primary key, field varchar(255), value text, "
               "addtime bigint)");
  // Another server of the site holds the lease (and said so in the holder's row).
  auto other = db::OpenMysql(s);
  ASSERT_EQ(db::AsInt(other->Query("SELECT GET_LOCK(CONCAT('dravo-lease:', SHA1(DATABASE())), 0)", {}).at(0).at(0)), 1);
  handle->Exec("insert into dravo_fields (field,value,addtime) values ('server_lease',?,0)",
               std::string(R"({"host":"h","folder":"/f","pid":1,"since":0,"cluster":true})"));

  ASSERT_EQ(db::JoinSite(s, *handle, "me", "host:1"), std::nullopt);
  EXPECT_TRUE(db::InCluster());
  EXPECT_FALSE(db::RunsScheduledWork());
  // A server of the registry that is gone: its lock is free.
  handle->Exec("insert into dravo_servers (id,address,started,heartbeat,runner) values ('gone','g:1',0,0,0)");

  std::atomic<int> became{0};
  std::mutex mu;
  std::vector<std::string> gone, live;
  db::SiteHooks hooks;
  hooks.became_runner = [&] { ++became; };
  hooks.server_gone = [&](const std::string& id) {
    std::lock_guard<std::mutex> lk(mu);
    gone.push_back(id);
  };
  hooks.live_servers = [&](const std::vector<std::string>& l) {
    std::lock_guard<std::mutex> lk(mu);
    live = l;
  };
  db::SetSiteAddress("host:2");
  db::WatchSite(hooks);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    return live == std::vector<std::string>{"me"};
  }));
  EXPECT_EQ(became, 0);
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_TRUE(gone.empty());  // only the runner takes over
  }

  other.reset();  // the runner's end
  ASSERT_TRUE(Eventually([&] { return db::RunsScheduledWork(); }));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    return gone == std::vector<std::string>{"gone"};
  }));
  EXPECT_EQ(became, 1);
  const auto servers = db::SiteServers(*handle);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].id, "me");
  EXPECT_EQ(servers[0].address, "host:2");
  EXPECT_TRUE(servers[0].runner);
  EXPECT_GT(servers[0].heartbeat, 0);
  EXPECT_NE(handle->QueryOne("select value from dravo_fields where field='server_lease'")->Text("value").find(
                "\"cluster\":true"),
            std::string::npos);
  tasks::Background().Stop(std::chrono::seconds(5));
}

}  // namespace
}  // namespace dravo::test
