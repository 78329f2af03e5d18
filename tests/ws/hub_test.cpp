#include <atomic>
#include <condition_variable>
#include <mutex>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_socket.h"
#include "hub/hub.h"

namespace dravo::test {
namespace {

using dravo::hub::ClientManager;
using dravo::hub::HubOptions;
using dravo::hub::HubUser;
using nlohmann::json;

class HubTest : public ::testing::Test {
 protected:
  explicit HubTest(HubOptions opt = {}) : own_(opt) {
    hub_.SetUserLookup([this](const std::string& id, HubUser& out, std::string& err) {
      auto it = users_.find(id);
      if (it == users_.end()) {
        err = "no such user";
        return false;
      }
      out = it->second;
      return true;
    });
    hub_.Start();
  }

  std::map<std::string, HubUser> users_ = {{"1", {"alice", "a@x.org", "/a.png"}}, {"2", {"bob", "b@x.org", ""}}};
  TestHub own_;
  ClientManager& hub_ = own_.hub;
};

// A ping is answered with "pong", "login" true, and "nosynclist" while the sync list is empty.
TEST_F(HubTest, PingAnswersPongAndReportsEmptySynclist) {
  auto a = Connect(hub_, "1", "d1");
  a.wire->Send(R"({"type":"ping"})");
  EXPECT_EQ(a.wire->Next(), json::parse(R"({"type":"pong","data":{"login":true,"nosynclist":true}})"));

  a.wire->Send(R"({"type":"synclist","synclist":"[{\"leixing\":\"myfile\",\"driveid\":4,\"folderid\":\"f1\",\"folderpath\":\"/docs\"}]"})");
  EXPECT_EQ(a.wire->Next(), json::parse(R"({"type":"synclistret","message":"success"})"));
  a.wire->Send(R"({"type":"ping"})");
  EXPECT_EQ(a.wire->Next(), json::parse(R"({"type":"pong","data":{"login":true}})"));
}

// "synclist" replaces the list whole; "syncinfo" adds a folder once; "delsyncinfo" removes every
// entry of that folder; text that does not parse leaves the list as it was; each says "success".
TEST_F(HubTest, SyncListFramesEditTheConnectionsList) {
  auto a = Connect(hub_, "1", "d1");
  auto folders = [&] {
    std::vector<std::string> ids;
    // Kept: a loop over a member of the temporary would read the list after it is freed.
    const auto clients = hub_.GetUserClients("1");
    for (const auto& s : clients.at(0).Synclist) ids.push_back(s.Folderid);
    return ids;
  };
  auto frame = [](const std::string& type, const std::string& key, const json& value) {
    return json{{"type", type}, {key, value.dump()}}.dump();
  };
  const json f1 = {{"leixing", "myfile"}, {"driveid", 4}, {"folderid", "f1"}, {"folderpath", "/a"}};
  const json f2 = {{"leixing", "library"}, {"libid", 7}, {"folderid", "f2"}, {"folderpath", "/b"}};
  const json synclistret = {{"type", "synclistret"}, {"message", "success"}};
  const json syncinforet = {{"type", "syncinforet"}, {"message", "success"}};

  struct Step {
    std::string payload;
    json reply;
    std::vector<std::string> after;
  } steps[] = {
      {frame("synclist", "synclist", json::array({f1, f1})), synclistret, {"f1", "f1"}},
      {frame("syncinfo", "syncinfo", f2), syncinforet, {"f1", "f1", "f2"}},
      {frame("syncinfo", "syncinfo", f2), syncinforet, {"f1", "f1", "f2"}},
      {frame("delsyncinfo", "syncinfo", f1), syncinforet, {"f2"}},
      {frame("delsyncinfo", "syncinfo", f1), syncinforet, {"f2"}},
      {R"({"type":"synclist","synclist":"not json"})", synclistret, {"f2"}},
      {frame("synclist", "synclist", json::array({{{"folderid", "x"}, {"driveid", "4"}}})), synclistret, {"f2"}},
      {R"({"type":"syncinfo","syncinfo":"[1,2]"})", syncinforet, {"f2"}},
      {R"({"type":"synclist","synclist":"null"})", synclistret, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.payload);
    a.wire->Send(s.payload);
    EXPECT_EQ(a.wire->Next(), s.reply);
    EXPECT_EQ(folders(), s.after);
  }
  const auto entry = hub_.GetUserClients("1").at(0);
  EXPECT_EQ(entry.Deviceid, "d1");
}

// "online" goes to every other connection (the user's own included) with the user's name and
// avatar, never to the connection that caused it; the online entry carries the user row.
TEST_F(HubTest, RegistrationAnnouncesOnlineToOthers) {
  auto b = Connect(hub_, "2", "db");
  auto a1 = Connect(hub_, "1", "d1");
  const json online = {{"sender", "1"}, {"nickname", "alice"}, {"avatar", "/a.png"}, {"type", "notice"},
                       {"message", "online"}};
  EXPECT_EQ(b.wire->Next(), online);
  auto a2 = Connect(hub_, "1", "d2");
  EXPECT_EQ(b.wire->Next(), online);
  EXPECT_EQ(a1.wire->Next(), online);
  EXPECT_TRUE(a2.wire->Quiet());

  dravo::hub::Userfield u;
  ASSERT_TRUE(hub_.GetOnlineUser("1", u));
  EXPECT_EQ(json(u), json::parse(R"({"uid":"1","nickname":"alice","email":"a@x.org","avatar":"/a.png"})"));
}

class CoalescingHubTest : public HubTest {
 protected:
  static HubOptions Coalescing() {
    HubOptions o;
    o.coalesce = std::chrono::milliseconds(20);
    return o;
  }
  CoalescingHubTest() : HubTest(Coalescing()) {}
};

// With coalescing, the registrations of one pass cost each connection one "online" per user, not
// one per registration (O(N) frames for N opens); whoever would have heard of a registration hears
// of the last one, so everyone registered before it still learns that the user is online.
TEST_F(CoalescingHubTest, BurstOfOpensCostsOneNoticePerUser) {
  auto observer = Connect(hub_, "1", "d1");
  // Once the observer hears of a second connection of its user, the passes before are over.
  auto witness = Connect(hub_, "1", "d2");
  ASSERT_EQ(observer.wire->Next()->at("message"), "online");
  // The hub task is held in the first lookup of user 2: the opens behind it join its pass.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  hub_.SetUserLookup([&](const std::string& id, HubUser& out, std::string&) {
    std::unique_lock<std::mutex> lk(mu);
    if (id == "2" && !held) {
      held = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    }
    out = users_.at(id);
    return true;
  });
  auto first = std::make_shared<FakeWire>();
  ASSERT_TRUE(hub_.Attach("2", "d", std::make_unique<FakeSocket>(first)));
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return held; });
  }
  constexpr int kOpens = 20;
  std::vector<std::shared_ptr<FakeWire>> more;
  for (int i = 0; i < kOpens; ++i) {
    more.push_back(std::make_shared<FakeWire>());
    ASSERT_TRUE(hub_.Attach("2", "d" + std::to_string(i % 4), std::make_unique<FakeSocket>(more.back())));
  }
  {
    std::lock_guard<std::mutex> lk(mu);
    release = true;
    cv.notify_all();
  }
  const json online = {{"sender", "2"}, {"nickname", "bob"}, {"type", "notice"}, {"message", "online"}};
  EXPECT_EQ(observer.wire->Next(), online);
  EXPECT_TRUE(observer.wire->Quiet());
  EXPECT_EQ(first->Next(), online);
  EXPECT_TRUE(first->Quiet());
  for (int i = 0; i + 1 < kOpens; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(more[i]->Next(), online);
    EXPECT_TRUE(more[i]->Quiet());
  }
  EXPECT_TRUE(more.back()->Quiet());
  EXPECT_EQ(hub_.GetUserClients("2").size(), size_t(kOpens + 1));
}

// A user without a live account row stays connected but gets "reconnect" and no online entry.
TEST_F(HubTest, UnknownAccountGetsReconnect) {
  auto b = Connect(hub_, "2", "db");
  auto x = Connect(hub_, "99", "dx");
  EXPECT_EQ(x.wire->Next(), json::parse(R"({"type":"reconnect"})"));
  dravo::hub::Userfield u;
  EXPECT_FALSE(hub_.GetOnlineUser("99", u));
  EXPECT_TRUE(hub_.IsRegistered(x.client));
  EXPECT_TRUE(b.wire->Quiet());
}

// Two tabs sharing one device id: closing one keeps the user online and announces nothing;
// closing the last one removes the online entry and sends "offline" to everyone else.
TEST_F(HubTest, ClosingOneOfTwoTabsKeepsUserOnline) {
  auto b = Connect(hub_, "2", "db");
  auto t1 = Connect(hub_, "1", "same");
  auto t2 = Connect(hub_, "1", "same");
  EXPECT_EQ(hub_.UserDevices("1"), (std::vector<std::string>{"same", "same"}));
  b.wire->Next(), b.wire->Next(), t1.wire->Next();  // the two "online" notices

  t1.wire->Hangup();
  ASSERT_TRUE(WaitFor([&] { return !hub_.IsRegistered(t1.client); }));
  dravo::hub::Userfield u;
  EXPECT_TRUE(hub_.GetOnlineUser("1", u));
  EXPECT_EQ(hub_.UserDevices("1"), (std::vector<std::string>{"same"}));
  EXPECT_TRUE(b.wire->Quiet());
  EXPECT_TRUE(t2.wire->Quiet());

  t2.wire->Hangup();
  EXPECT_EQ(b.wire->Next(), json::parse(R"({"sender":"1","type":"notice","message":"offline"})"));
  EXPECT_FALSE(hub_.GetOnlineUser("1", u));
  EXPECT_TRUE(hub_.UserDevices("1").empty());
}

// Frames of an unknown type (or no JSON at all) are dropped: nobody, the sender included, gets
// anything.
TEST_F(HubTest, UnknownFramesAreDropped) {
  auto a = Connect(hub_, "1", "d1");
  auto b = Connect(hub_, "2", "db");
  a.wire->Next();  // bob online
  for (const char* p : {R"({"type":"hello","message":"to all"})", "not json", R"({"message":"x"})", "[]"})
    a.wire->Send(p);
  a.wire->Send(R"({"type":"ping"})");
  EXPECT_EQ(a.wire->Next()->at("type"), "pong");
  EXPECT_TRUE(b.wire->Quiet());
}

// Chat frames go to the relay on the reader task, with the parsed flat frame.
TEST_F(HubTest, ChatFramesReachTheRelay) {
  std::mutex mu;
  std::vector<std::string> seen;
  hub_.SetChatRelay([&](const dravo::hub::ClientPtr& c, const dravo::hub::InboundFrame& f) {
    std::lock_guard<std::mutex> lk(mu);
    seen.push_back(c->ID + ":" + f.Get("type") + ":" + f.Get("touid") + ":" + f.Get("recenttime"));
  });
  auto a = Connect(hub_, "1", "d1");
  a.wire->Send(R"({"type":"chatmsg","touid":"2","message":"hi","recenttime":5})");
  a.wire->Send(R"({"type":"sendzhendong","touid":"2"})");
  a.wire->Send(R"({"type":"chatgroupmsg","groupid":"3"})");
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lk(mu);
    return seen.size() == 3;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"1:chatmsg:2:", "1:sendzhendong:2:", "1:chatgroupmsg::"}));
}

// Closing a user's connections writes a close message to each, unregisters them and announces
// "offline"; other users stay connected.
TEST_F(HubTest, CloseUserClientsEndsEveryConnectionOfTheUser) {
  auto b = Connect(hub_, "2", "db");
  auto a1 = Connect(hub_, "1", "d1");
  auto a2 = Connect(hub_, "1", "d2");
  b.wire->Next(), b.wire->Next();
  hub_.CloseUserClients("1");
  ASSERT_TRUE(WaitFor([&] { return hub_.ConnectionCount() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return a1.wire->Ended() && a2.wire->Ended(); }));
  EXPECT_TRUE(a1.wire->close_written);
  EXPECT_TRUE(a2.wire->close_written);
  EXPECT_EQ(b.wire->Next(), json::parse(R"({"sender":"1","type":"notice","message":"offline"})"));
  EXPECT_TRUE(hub_.IsRegistered(b.client));
}

// A password change keeps the connections of the device that made it: only the user's other
// devices are closed.
TEST_F(HubTest, CloseUserClientsCanKeepOneDevice) {
  auto keep = Connect(hub_, "1", "d1");
  auto gone = Connect(hub_, "1", "d2");
  keep.wire->Next();  // "online" of the second connection: both are registered
  hub_.CloseUserClients("1", "d1");
  // The socket may end before the registry lets go of it: wait for both.
  ASSERT_TRUE(WaitFor([&] { return !hub_.IsRegistered(gone.client) && gone.wire->Ended(); }));
  EXPECT_TRUE(gone.wire->close_written);
  EXPECT_TRUE(hub_.IsRegistered(keep.client));
  EXPECT_FALSE(keep.wire->Ended());
  EXPECT_EQ(hub_.ConnectionCount(), 1u);
}

// A writer that is busy for a moment is not a peer that stopped reading: thousands of frames
// wait in its queue (bounded by their bytes, far below the bound) and all arrive, in order, once
// it writes again.
TEST_F(HubTest, BusyWriterKeepsThousandsOfQueuedFrames) {
  auto busy = Connect(hub_, "1", "d1");
  {
    std::lock_guard<std::mutex> lk(busy.wire->mu);
    busy.wire->stalled = true;
  }
  constexpr int kFrames = 5000;
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(hub_.SendToUser("1", dravo::hub::MakeFrame(json{{"n", i}}.dump())), 1u);
  EXPECT_FALSE(busy.client->SendClosed());
  // The writer holds one of them at most.
  EXPECT_GE(busy.client->Pending().frames, size_t(kFrames - 1));
  {
    std::lock_guard<std::mutex> lk(busy.wire->mu);
    busy.wire->stalled = false;
    busy.wire->cv.notify_all();
  }
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(busy.wire->Next(30s), (json{{"n", i}})) << i;
  EXPECT_TRUE(hub_.IsRegistered(busy.client));
}

class SmallQueueHubTest : public HubTest {
 protected:
  // A queue of a few small frames.
  SmallQueueHubTest() : HubTest(HubOptions{160, 1 << 20}) {}
};

// A connection that stops reading never makes a sender wait: once its queue is full it is
// dropped, while the other connections of the same user keep getting every frame. The stalled
// peer reads again only when the watchdog gives up on the sender, which fails the test.
TEST_F(SmallQueueHubTest, StalledConnectionIsDroppedWithoutBlockingSenders) {
  auto slow = Connect(hub_, "1", "d1");
  auto fast = Connect(hub_, "1", "d2");
  slow.wire->Next();  // "online" of the second connection
  {
    std::lock_guard<std::mutex> lk(slow.wire->mu);
    slow.wire->stalled = true;
  }
  std::atomic<bool> sent{false}, watchdog_fired{false};
  std::thread watchdog([&] {
    if (WaitFor([&] { return sent.load(); }, 120s)) return;
    watchdog_fired = true;
    std::lock_guard<std::mutex> lk(slow.wire->mu);
    slow.wire->stalled = false;
    slow.wire->cv.notify_all();
  });
  for (int i = 0; i < 20; ++i) {
    EXPECT_GE(hub_.SendToUser("1", dravo::hub::MakeFrame(json{{"n", i}}.dump())), 1u);
    EXPECT_FALSE(watchdog_fired) << "frame " << i << " waited for the stalled peer";
    EXPECT_EQ(fast.wire->Next(30s), (json{{"n", i}})) << i;
  }
  sent = true;
  watchdog.join();
  ASSERT_TRUE(WaitFor([&] { return !hub_.IsRegistered(slow.client); }));
  EXPECT_TRUE(slow.wire->Ended());
  EXPECT_TRUE(slow.client->SendClosed());
  dravo::hub::Userfield u;
  EXPECT_TRUE(hub_.GetOnlineUser("1", u));
}

// A broadcast queues behind a writer that is busy for a moment instead of dropping it.
TEST_F(SmallQueueHubTest, BroadcastWaitsForBusyWriters) {
  auto a = Connect(hub_, "1", "d1");
  auto b = Connect(hub_, "2", "d2");
  a.wire->Next();
  {
    std::lock_guard<std::mutex> lk(a.wire->mu);
    a.wire->stalled = true;
  }
  hub_.Broadcast(dravo::hub::MakeFrame(R"({"type":"notice","message":"hello"})"));
  EXPECT_EQ(b.wire->Next(), json::parse(R"({"type":"notice","message":"hello"})"));
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard<std::mutex> lk(a.wire->mu);
    a.wire->stalled = false;
    a.wire->cv.notify_all();
  }
  EXPECT_EQ(a.wire->Next(), json::parse(R"({"type":"notice","message":"hello"})"));
  EXPECT_TRUE(hub_.IsRegistered(a.client));
}

class LimitedHubTest : public HubTest {
 protected:
  // Queue 1 MiB, inbound 1 MiB, 3 sync folders, 2 connections per user, 1 per device.
  LimitedHubTest() : HubTest(HubOptions{1 << 20, 1 << 20, 3, 2, 1}) {}
};

// A connection holds a bounded sync list: a longer "synclist" leaves the list as it was, and
// "syncinfo" adds nothing past the bound; each still answers "success".
TEST_F(LimitedHubTest, SyncListsAreBounded) {
  auto a = Connect(hub_, "1", "d1");
  auto count = [&] { return hub_.GetUserClients("1").at(0).Synclist.size(); };
  auto list = [](int n) {
    json arr = json::array();
    for (int i = 0; i < n; ++i) arr.push_back({{"leixing", "myfile"}, {"folderid", "f" + std::to_string(i)}});
    return json{{"type", "synclist"}, {"synclist", arr.dump()}}.dump();
  };
  // 150,000 null entries: refused before they are parsed.
  std::string nulls = "[null";
  for (int i = 0; i < 150000; ++i) nulls += ",null";
  nulls += "]";
  struct Case {
    std::string frame;
    size_t entries;
  } cases[] = {
      {list(3), 3},
      {list(4), 3},
      {json{{"type", "synclist"}, {"synclist", nulls}}.dump(), 3},
      {list(2), 2},
      {json{{"type", "syncinfo"}, {"syncinfo", R"({"leixing":"myfile","folderid":"x"})"}}.dump(), 3},
      {json{{"type", "syncinfo"}, {"syncinfo", R"({"leixing":"myfile","folderid":"y"})"}}.dump(), 3},
  };
  for (const auto& c : cases) {
    a.wire->Send(c.frame);
    auto reply = a.wire->Next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->at("message"), "success");
    EXPECT_EQ(count(), c.entries) << c.frame.substr(0, 80);
  }
}

// One user may hold a bounded number of connections, one device fewer; a refused connection is
// closed at once and leaves nothing registered, and a place comes free when a connection ends.
TEST_F(LimitedHubTest, ConnectionsPerUserAndDevice) {
  auto first = Connect(hub_, "1", "d1");
  auto refuse = [&](const std::string& device) {
    auto wire = std::make_shared<FakeWire>();
    auto c = hub_.Attach("1", device, std::make_unique<FakeSocket>(wire));
    EXPECT_EQ(c, nullptr) << device;
    EXPECT_TRUE(wire->Ended()) << device;
  };
  refuse("d1");  // the device holds its one connection
  EXPECT_TRUE(hub_.HasRoom("1", "d2"));
  auto second = Connect(hub_, "1", "d2");
  refuse("d3");  // the user holds two
  EXPECT_FALSE(hub_.HasRoom("1", "d3"));
  EXPECT_EQ(hub_.GetUserClients("1").size(), 2u);
  auto other = Connect(hub_, "2", "d1");
  EXPECT_TRUE(hub_.IsRegistered(other.client));

  first.wire->Hangup();
  ASSERT_TRUE(WaitFor([&] { return hub_.HasRoom("1", "d1"); }));
  EXPECT_TRUE(hub_.IsRegistered(Connect(hub_, "1", "d1").client));
}

// A transport that only counts what it is given: thousands of peers without keeping frames.
class CountingSocket : public dravo::hub::Socket {
 public:
  bool ReadMessage(std::string&) override {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return ended_; });
    return false;
  }
  bool WriteText(const std::string&) override {
    ++written_;
    return true;
  }
  void WriteClose() override {}
  void Abort() override { Hangup(); }
  void Hangup() {
    std::lock_guard<std::mutex> lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::atomic<size_t> written_{0};
};

// Presence under a mass disconnect: 5,000 connections ending at once (each announcing
// "offline" to every connection) leave the hub working, so that a new connection's "online"
// reaches a listener and every connection leaves. How soon is measured by bench/ws/presence.
TEST_F(HubTest, MassDisconnectKeepsPresenceTimely) {
  auto listener = Connect(hub_, "1", "d1");
  constexpr int kPeers = 5000;
  std::vector<CountingSocket*> peers;
  for (int i = 0; i < kPeers; ++i) {
    auto socket = std::make_unique<CountingSocket>();
    peers.push_back(socket.get());
    // Users without an account row: registered, no "online" notice.
    ASSERT_TRUE(hub_.Attach("peer" + std::to_string(i), "d", std::move(socket)));
  }
  ASSERT_TRUE(WaitFor([&] { return hub_.ConnectionCount() == kPeers + 1; }, 60s));

  for (CountingSocket* p : peers) p->Hangup();
  auto newcomer = Connect(hub_, "2", "d2");
  bool online = false;
  while (!online) {
    auto f = listener.wire->Next(60s);
    if (!f) break;
    online = f->value("message", "") == "online" && f->value("sender", "") == "2";
  }
  EXPECT_TRUE(online);
  EXPECT_TRUE(WaitFor([&] { return hub_.ConnectionCount() == 2; }, 120s));
}

// A transport served without threads of its own, as the server's loop serves a websocket: what is
// queued for it is taken at once when it is asked to write. The test plays the loop: it reports
// the peer's hang-up, and later the end of the watch (the read that finds the end).
class EventedSocket : public dravo::hub::Socket {
 public:
  bool ReadMessage(std::string&) override { return false; }
  bool WriteText(const std::string&) override { return false; }
  void WriteClose() override {}
  // As the loop ends the watch of a socket that is shut.
  void Abort() override { End(); }
  bool Evented() const override { return true; }
  void Serve(Hooks hooks) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      hooks_ = std::move(hooks);
    }
    Flush();
  }
  void Flush() override {
    std::lock_guard<std::mutex> lk(mu_);
    if (!hooks_.next) return;
    std::vector<dravo::hub::Outbound> out;
    bool closed = false;
    while (hooks_.next(out, 1 << 20, closed)) {
      for (const auto& o : out) {
        if (!o.burst) texts_.push_back(*o.frame);
        for (size_t i = o.first; o.burst && i < o.last; ++i) texts_.push_back(*o.burst->frames[i]);
      }
      out.clear();
    }
  }
  void HangUp() {
    std::function<void()> hungup;
    {
      std::lock_guard<std::mutex> lk(mu_);
      hungup = hooks_.hungup;
    }
    hungup();
  }
  void End() {
    Hooks hooks;
    {
      std::lock_guard<std::mutex> lk(mu_);
      hooks = std::move(hooks_);
      hooks_ = {};
    }
    if (!hooks.ended) return;  // ended already
    hooks.ended();
    auto released = std::move(hooks.released);
    hooks = {};
    released();
  }
  size_t Taken() {
    std::lock_guard<std::mutex> lk(mu_);
    return texts_.size();
  }

 private:
  std::mutex mu_;
  Hooks hooks_;
  std::vector<std::string> texts_;
};

// A connection whose peer hung up gets nothing more queued, even while it is still registered,
// and leaves the registry before its socket's end comes (held here until the test lets it come);
// those who remain hear of each one that left exactly once, also when the ends come after all.
TEST_F(HubTest, HungUpConnectionsGetNothingAndLeaveAtOnce) {
  constexpr int kPeers = 10;
  for (int i = 0; i < kPeers; ++i) users_["p" + std::to_string(i)] = {"peer" + std::to_string(i), "", ""};
  auto observer = Connect(hub_, "1", "d1");
  std::vector<EventedSocket*> peers;
  std::vector<dravo::hub::ClientPtr> conns;
  for (int i = 0; i < kPeers; ++i) {
    auto socket = std::make_unique<EventedSocket>();
    peers.push_back(socket.get());
    conns.push_back(hub_.Attach("p" + std::to_string(i), "d", std::move(socket)));
  }
  for (int i = 0; i < kPeers; ++i) ASSERT_EQ(observer.wire->Next()->at("message"), "online");

  // The hub task is held in the lookup of a newcomer's registration: the hang-ups' removals wait.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  hub_.SetUserLookup([&](const std::string& id, HubUser& out, std::string&) {
    std::unique_lock<std::mutex> lk(mu);
    if (id == "2") {
      held = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    }
    out = users_.at(id);
    return true;
  });
  auto newcomer = std::make_shared<FakeWire>();
  ASSERT_TRUE(hub_.Attach("2", "d2", std::make_unique<FakeSocket>(newcomer)));
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return held; });
  }
  std::vector<size_t> before;
  for (EventedSocket* p : peers) {
    before.push_back(p->Taken());
    p->HangUp();
  }
  for (int i = 0; i < kPeers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(hub_.IsRegistered(conns[i]));
    EXPECT_EQ(hub_.SendToUser("p" + std::to_string(i), dravo::hub::MakeFrame(R"({"type":"x"})")), 1u);
    EXPECT_EQ(conns[i]->Pending().frames, 0u);
    EXPECT_EQ(peers[i]->Taken(), before[i]);
  }
  {
    std::lock_guard<std::mutex> lk(mu);
    release = true;
    cv.notify_all();
  }

  // Gone with their sockets' ends still to come: the observer and the newcomer remain.
  ASSERT_TRUE(WaitFor([&] { return hub_.ConnectionCount() == 2; }));
  for (auto [wire, online] : {std::pair{observer.wire, 1}, std::pair{newcomer, 0}}) {
    std::map<std::string, int> offline;
    int onlines = 0;
    for (int n = 0; n < kPeers + online; ++n) {
      auto f = wire->Next();
      ASSERT_TRUE(f);
      if (f->at("message") == "online") {
        EXPECT_EQ(*f, json::parse(R"({"sender":"2","nickname":"bob","type":"notice","message":"online"})"));
        ++onlines;
        continue;
      }
      const std::string who = f->value("sender", "");
      EXPECT_EQ(*f, (json{{"sender", who}, {"type", "notice"}, {"message", "offline"}}));
      ++offline[who];
    }
    EXPECT_EQ(onlines, online);
    ASSERT_EQ(offline.size(), size_t(kPeers));
    for (const auto& [who, times] : offline) EXPECT_EQ(times, 1) << who;
  }
  for (int i = 0; i < kPeers; ++i) EXPECT_EQ(peers[i]->Taken(), before[i]) << i;

  for (EventedSocket* p : peers) p->End();
  EXPECT_TRUE(observer.wire->Quiet());
  EXPECT_TRUE(newcomer->Quiet());
  EXPECT_EQ(hub_.ConnectionCount(), 2u);
}

// The envelope leaves out every empty key and keeps the documented key order.
TEST(MessageTest, EnvelopeOmitsEmptyKeys) {
  dravo::hub::Message m;
  EXPECT_EQ(dravo::hub::EncodeMessage(m), "{}");
  m.Sender = "1";
  m.Type = "chatmsg";
  m.Msg = "hi";
  m.Addtime = 1700000000;
  m.Recipient = "2";
  EXPECT_EQ(dravo::hub::EncodeMessage(m, json{{"type", "text"}, {"pid", 3}}),
            R"({"sender":"1","recipient":"2","type":"chatmsg","message":"hi","data":{"pid":3,"type":"text"},"addtime":1700000000})");
  EXPECT_EQ(dravo::hub::EncodeMessage(m, json::object()),
            R"({"sender":"1","recipient":"2","type":"chatmsg","message":"hi","addtime":1700000000})");
}

// Inbound frames read as flat texts: other JSON values and absent keys read as "".
TEST(MessageTest, InboundFrameReadsTextsOnly) {
  auto f = dravo::hub::InboundFrame::Parse(R"({"type":"ping","n":5,"o":{"a":"b"},"s":"x"})");
  EXPECT_EQ(f.Get("type"), "ping");
  EXPECT_EQ(f.Get("n"), "");
  EXPECT_EQ(f.Get("o"), "");
  EXPECT_EQ(f.Get("s"), "x");
  EXPECT_EQ(f.Get("missing"), "");
  EXPECT_TRUE(dravo::hub::InboundFrame::Parse("[\"a\"]").values().empty());
  EXPECT_TRUE(dravo::hub::InboundFrame::Parse("{bad").values().empty());
}

}  // namespace
}  // namespace dravo::test
