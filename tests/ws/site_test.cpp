// The hubs of two servers of one site, joined by an in-memory bus that carries their messages in
// order as Redis publish/subscribe would: frames reach the other server's connections, presence
// is the site's, and a message that is not signed with the site's secret, or comes again, is
// dropped.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_socket.h"
#include "hub/bus.h"
#include "hub/filesync.h"
#include "hub/hub.h"

namespace dravo::test {
namespace {

using dravo::hub::ClientManager;
using dravo::hub::HubUser;
using dravo::hub::MakeFrame;
using nlohmann::json;

// One channel: what any bus publishes reaches every bus listening, in order, on the channel's
// own thread.
class Channel {
 public:
  Channel() : thread_([this] { Run(); }) {}
  ~Channel() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }
  void Post(std::function<void()> f) {
    std::lock_guard<std::mutex> lk(mu_);
    queue_.push_back(std::move(f));
    cv_.notify_all();
  }
  void Publish(const std::string& payload) {
    Post([this, payload] {
      std::lock_guard<std::mutex> deliver(deliver_mu_);
      std::vector<std::function<void(const std::string&)>> to;
      {
        std::lock_guard<std::mutex> lk(mu_);
        published_.push_back(payload);
        for (auto& [_, h] : listeners_) to.push_back(h);
      }
      for (auto& h : to) h(payload);
    });
  }
  // `joined` runs on the channel's thread once the listener hears.
  int Listen(std::function<void(const std::string&)> heard, std::function<void()> joined) {
    int id;
    {
      std::lock_guard<std::mutex> lk(mu_);
      id = ++next_;
      listeners_[id] = std::move(heard);
    }
    Post([this, id, joined = std::move(joined)] {
      std::lock_guard<std::mutex> deliver(deliver_mu_);
      bool listening;
      {
        std::lock_guard<std::mutex> lk(mu_);
        listening = listeners_.count(id) > 0;
      }
      if (listening && joined) joined();
    });
    return id;
  }
  // Once it returns, the listener is called no more.
  void Leave(int id) {
    std::lock_guard<std::mutex> deliver(deliver_mu_);
    std::lock_guard<std::mutex> lk(mu_);
    listeners_.erase(id);
  }
  std::vector<std::string> Published() {
    std::lock_guard<std::mutex> lk(mu_);
    return published_;
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        f = std::move(queue_.front());
        queue_.pop_front();
      }
      f();
    }
  }
  std::mutex deliver_mu_;  // held while listeners are called
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::map<int, std::function<void(const std::string&)>> listeners_;
  std::vector<std::string> published_;
  int next_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

class MemoryBus final : public dravo::hub::Bus {
 public:
  explicit MemoryBus(Channel& ch) : ch_(ch) {}
  ~MemoryBus() override { Stop(); }
  void Publish(std::string payload) override { ch_.Publish(payload); }
  void Start(std::function<void(const std::string&)> heard, std::function<void()> joined) override {
    id_ = ch_.Listen(std::move(heard), std::move(joined));
  }
  void Stop() override {
    if (id_) ch_.Leave(id_);
    id_ = 0;
  }

 private:
  Channel& ch_;
  int id_ = 0;
};

class SiteHubTest : public ::testing::Test {
 protected:
  SiteHubTest() {
    for (auto* h : {&a_.hub, &b_.hub}) {
      h->SetUserLookup([this](const std::string& id, HubUser& out, std::string& err) {
        auto it = users_.find(id);
        if (it == users_.end()) {
          err = "no such user";
          return false;
        }
        out = it->second;
        return true;
      });
      h->Start();
    }
    a_.hub.JoinSite(std::make_unique<MemoryBus>(channel_), "server-a", "site secret");
    b_.hub.JoinSite(std::make_unique<MemoryBus>(channel_), "server-b", "site secret");
  }

  std::map<std::string, HubUser> users_ = {{"1", {"alice", "a@x.org", "/a.png"}}, {"2", {"bob", "b@x.org", ""}}};
  Channel channel_;  // outlives the hubs, whose stop leaves it
  TestHub a_, b_;
};

const json kBobOnline = {{"sender", "2"}, {"nickname", "bob"}, {"type", "notice"}, {"message", "online"}};
const json kBobOffline = {{"sender", "2"}, {"type", "notice"}, {"message", "offline"}};

// Presence is the site's: a user connected to A and B is online on both until both close, and
// "offline" comes once, when the last one does; frames for a user and a sync folder's notice reach
// the connections on the other server.
bool KnowsOnline(ClientManager& hub, const std::string& id) {
  return WaitFor([&] {
    dravo::hub::Userfield u;
    return hub.GetOnlineUser(id, u);
  });
}

TEST_F(SiteHubTest, PresenceAndFramesSpanTheServers) {
  auto observer = Connect(b_.hub, "1", "d1");
  // A has heard of the observer (to none of its connections) before user 2 comes.
  ASSERT_TRUE(KnowsOnline(a_.hub, "1"));
  auto on_a = Connect(a_.hub, "2", "d2");
  EXPECT_EQ(observer.wire->Next(), kBobOnline);
  ASSERT_TRUE(WaitFor([&] {
    dravo::hub::Userfield u;
    return b_.hub.GetOnlineUser("2", u) && u.Nickname == "bob";
  }));
  auto on_b = Connect(b_.hub, "2", "d3");
  EXPECT_EQ(observer.wire->Next(), kBobOnline);
  EXPECT_EQ(on_a.wire->Next(), kBobOnline);  // the user's own other connection, on the other server

  on_a.wire->Hangup();
  ASSERT_TRUE(WaitFor([&] { return !a_.hub.IsRegistered(on_a.client); }));
  EXPECT_TRUE(observer.wire->Quiet());
  on_b.wire->Hangup();
  EXPECT_EQ(observer.wire->Next(), kBobOffline);
  EXPECT_TRUE(observer.wire->Quiet());

  // A frame for user 1 sent through A, which holds no connection of it, and the count of the
  // connections it reached on the site.
  auto addressed = a_.hub.SendToUsers({"1"}, MakeFrame(R"({"type":"probe"})"));
  EXPECT_EQ(addressed["1"], 1u);
  EXPECT_EQ(observer.wire->Next(), json::parse(R"({"type":"probe"})"));

  observer.wire->Send(R"({"type":"synclist","synclist":"[{\"leixing\":\"myfile\",\"driveid\":4,\"folderid\":\"f\",\"folderpath\":\"/docs\"}]"})");
  ASSERT_EQ(observer.wire->Next(), json::parse(R"({"type":"synclistret","message":"success"})"));
  dravo::hub::FileSyncEntry entry;
  entry.type = "file";
  entry.path = "/docs/a.txt";
  entry.newpath = "/docs/b.txt";
  EXPECT_EQ(dravo::hub::SendFileSync(a_.hub, "1", dravo::hub::SyncScope::Drive(4),
                                         dravo::hub::kFileSyncRename, entry),
            0u);
  auto sync = observer.wire->Next();
  ASSERT_TRUE(sync);
  EXPECT_EQ((*sync)["message"], "rename");
  EXPECT_EQ((*sync)["data"]["newpath"], "/docs/b.txt");
  EXPECT_EQ((*sync)["data"]["syncfolderid"], "f");

  // The device's connections close on every server.
  a_.hub.CloseDeviceClients("1", "d1");
  EXPECT_TRUE(WaitFor([&] { return !b_.hub.IsRegistered(observer.client); }));
}

// A server that stops beating leaves presence with "offline" for the users only it had; one list
// of live servers without it is not enough (it may predate its row).
TEST_F(SiteHubTest, ServerWithoutHeartbeatLeavesPresence) {
  auto observer = Connect(b_.hub, "1", "d1");
  ASSERT_TRUE(KnowsOnline(a_.hub, "1"));
  auto on_a = Connect(a_.hub, "2", "d2");
  ASSERT_EQ(observer.wire->Next(), kBobOnline);
  b_.hub.SetLiveServers({"server-b"});
  EXPECT_TRUE(observer.wire->Quiet());
  b_.hub.SetLiveServers({"server-b"});
  EXPECT_EQ(observer.wire->Next(), kBobOffline);
  dravo::hub::Userfield u;
  EXPECT_FALSE(b_.hub.GetOnlineUser("2", u));
}

// A server that stops says so: its users go offline on the others at once, not at the end of
// its heartbeat.
TEST_F(SiteHubTest, StoppingServerLeavesPresenceAtOnce) {
  auto observer = Connect(b_.hub, "1", "d1");
  ASSERT_TRUE(KnowsOnline(a_.hub, "1"));
  auto on_a = Connect(a_.hub, "2", "d2");
  ASSERT_EQ(observer.wire->Next(), kBobOnline);
  a_.hub.Shutdown();
  EXPECT_EQ(observer.wire->Next(), kBobOffline);
}

// Only the site's servers are believed: a message signed with another key, and one of the site's
// messages written on the channel again, are dropped.
TEST_F(SiteHubTest, ForgedAndReplayedMessagesAreDropped) {
  auto observer = Connect(b_.hub, "1", "d1");
  ASSERT_TRUE(KnowsOnline(a_.hub, "1"));
  TestHub stranger;
  stranger.hub.JoinSite(std::make_unique<MemoryBus>(channel_), "server-x", "another secret");
  stranger.hub.SendToUsers({"1"}, MakeFrame(R"({"type":"forged"})"));
  a_.hub.SendToUsers({"1"}, MakeFrame(R"({"type":"real"})"));
  EXPECT_EQ(observer.wire->Next(), json::parse(R"({"type":"real"})"));
  std::string real;
  for (const auto& p : channel_.Published())
    if (p.find("real") != std::string::npos) real = p;
  ASSERT_FALSE(real.empty());
  channel_.Publish(real);
  a_.hub.SendToUsers({"1"}, MakeFrame(R"({"type":"after"})"));
  EXPECT_EQ(observer.wire->Next(), json::parse(R"({"type":"after"})"));
  EXPECT_TRUE(observer.wire->Quiet());
}

}  // namespace
}  // namespace dravo::test
