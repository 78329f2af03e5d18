// Remote download nodes in-process on a private database and the process's hub, against the node
// stand-in on loopback: the wire form of heartbeats and commands, the commands and the rows they
// may change, the supervisor's failures and its one live cycle per node. Stored downloads and
// hostile reports: aria2list_stores_test.cpp.
#include "nodes_fixture.h"

namespace dravo::test::aria2list {
namespace {

// The wire: a heartbeat carries field 2 (the token) only, on a stream whose opening carried the
// token as metadata; a command for all downloads has no `did`; Select of the empty download sends
// "0" with `all` false. A healthy report sets the node's `version`, `fuzai` and `online`.
TEST_F(NodesTest, WireForm) {
  auto o = NodeOptions(Mode::Scripted);
  NodeStandin node(o);
  service::PingResponse healthy;
  healthy.set_online(true);
  healthy.set_connect(true);
  healthy.set_aria2version("1.36.9");
  healthy.set_downloading(4);
  node.Script({healthy}, 1000000);  // the same report all along
  Supervise(Row(1, node, o));
  ASSERT_TRUE(WaitFor([&] { return node.PingWire().size() >= 2 && NodeState(1).Int("online") == 1; }));
  const std::string beat = node.PingWire().front();
  EXPECT_EQ(beat, std::string("\x12") + static_cast<char>(o.token.size()) + o.token);
  EXPECT_EQ(NodeState(1).Text("version"), "1.36.9");
  EXPECT_EQ(NodeState(1).Int("fuzai"), 4);
  EXPECT_EQ(node.Refused(), 0);

  const auto row = *database::GetDB().Get<models::Aria2list>("select * from dravo_aria2 where id=1");
  EXPECT_FALSE(nodes::A2server(row, models::Download{}).Pause("1"));
  EXPECT_FALSE(nodes::A2server(row, models::Download{}).Select("1", {"2", "10"}));
  auto calls = node.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "Pause");
  EXPECT_EQ(calls[0].token, o.token);
  EXPECT_EQ(calls[0].wire, std::string("\x10\x01\x1a\x01" "1", 5));  // all, uid; no did
  service::SelectRequest sel;
  ASSERT_TRUE(sel.ParseFromString(calls[1].wire));
  EXPECT_EQ(sel.did(), "0");
  EXPECT_FALSE(sel.all());
  EXPECT_EQ(std::vector<std::string>(sel.fileids().begin(), sel.fileids().end()),
            (std::vector<std::string>{"2", "10"}));
}

// The commands change exactly the rows of the node's `dids` that belong to the user and the node;
// refusals carry the node's text after the command's own; a wrong token, a failing and a silent
// node fail the command and change nothing; only decimal indexes reach Select.
TEST_F(NodesTest, CommandsTable) {
  auto o = NodeOptions(Mode::Scripted);
  NodeStandin node(o);
  const auto row = Row(1, node, o);
  Row(2, 1, "other");
  const int64_t mine = Download(1, 1, 1), theirs = Download(2, 3, 1), other_node = Download(1, 1, 2),
                local = Download(1, 1, 0);
  auto status = [&](int64_t id) { return Down(id).status; };
  const std::vector<std::string> all_ids = {std::to_string(mine), std::to_string(theirs), std::to_string(other_node),
                                            std::to_string(local), "x1"};
  auto untouched = [&] {
    EXPECT_EQ(status(theirs), 0);
    EXPECT_EQ(status(other_node), 0);
    EXPECT_EQ(status(local), 0);
    EXPECT_EQ(Down(theirs).zcstatus, 3);
  };
  database::GetDB().Exec("update dravo_download set zcstatus=3");

  struct Case {
    const char* name;
    std::function<std::optional<std::string>(nodes::A2server&)> run;
    std::function<void()> check;
  };
  node.SetAnswer(all_ids, false);
  models::Download one;
  one.id = mine;
  const std::vector<Case> ok = {
      {"pause", [](nodes::A2server& a) { return a.Pause("1"); }, [&] { EXPECT_EQ(status(mine), 2); }},
      {"unpause", [](nodes::A2server& a) { return a.Unpause("1"); }, [&] { EXPECT_EQ(status(mine), 1); }},
      {"rezhuancun", [](nodes::A2server& a) { return a.Rezhuancun("1"); }, [&] { EXPECT_EQ(Down(mine).zcstatus, 0); }},
      {"cancel", [](nodes::A2server& a) { return a.Cancel("1"); }, [&] { EXPECT_EQ(status(mine), 5); }},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.name);
    nodes::A2server a(row, one);
    EXPECT_EQ(c.run(a), std::nullopt);
    c.check();
    untouched();
  }
  node.SetAnswer({}, true);
  nodes::A2server all(row, models::Download{});
  EXPECT_EQ(all.Cancel("1"), std::nullopt);
  EXPECT_TRUE(Exists(mine)) << "an empty dids list changes nothing";
  node.SetAnswer(all_ids, true);
  EXPECT_EQ(all.Cancel("1"), std::nullopt);
  EXPECT_FALSE(Exists(mine));
  EXPECT_TRUE(Exists(theirs) && Exists(other_node) && Exists(local));
  untouched();

  // Refusals, errors and silence change nothing.
  const int64_t again = Download(1, 1, 1);
  one.id = again;
  node.SetAnswer({std::to_string(again)}, true);
  node.SetMode(Mode::Refusing);
  node.SetMsg("：磁盘已满");
  nodes::A2server a(row, one);
  EXPECT_EQ(a.Pause("1"), "暂停失败：磁盘已满");
  EXPECT_EQ(a.Unpause("1"), "开始下载失败：磁盘已满");
  EXPECT_EQ(a.Cancel("1"), "取消失败：磁盘已满");
  EXPECT_EQ(a.Rezhuancun("1"), "提交转存失败：磁盘已满");
  EXPECT_EQ(a.Select("1", {"1"}), "选择文件失败：磁盘已满");
  EXPECT_EQ(a.Add(), "添加失败");
  node.SetMode(Mode::Failing);
  EXPECT_EQ(a.Cancel("1"), "node failure");
  auto wrong = row;
  wrong.token = "not-it";
  node.SetMode(Mode::Scripted);
  const int refused = node.Refused();
  EXPECT_TRUE(nodes::A2server(wrong, one).Cancel("1").has_value());
  EXPECT_GT(node.Refused(), refused);
  node.SetMode(Mode::Silent);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(a.Cancel("1").has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1400)) << "ends at the deadline";
  EXPECT_TRUE(Exists(again));
  EXPECT_EQ(status(again), 0);
  const size_t calls = node.Calls().size();
  for (const auto& bad : std::vector<std::vector<std::string>>{{}, {"0"}, {"1,2"}, {"-1"}, {" 1"}, {"1a"}})
    EXPECT_EQ(a.Select("1", bad), "参数错误");
  EXPECT_EQ(node.Calls().size(), calls) << "nothing but decimal indexes reaches the node";
}

// The supervisor's failures: a node that cannot be reached ends the supervisor after five failures
// (online 0) and a connect starts a fresh one; a cut stream, connect false and online false set
// online 0 and lead to a new cycle; two starts leave one live cycle.
TEST_F(NodesTest, FailureTable) {
  auto o = NodeOptions(Mode::Scripted);
  auto gone = std::make_unique<NodeStandin>(o);
  const int dead_port = gone->port();
  gone->Shutdown();
  auto row = Row(1, dead_port, o.token);
  database::GetDB().Exec("update dravo_aria2 set online=1 where id=1");
  Supervise(row);
  ASSERT_TRUE(WaitFor([] { return !nodes::Supervised(1); })) << "five failures end the supervisor";
  EXPECT_EQ(NodeState(1).Int("online"), 0);

  NodeStandin node(o);
  database::GetDB().Exec("update dravo_aria2 set port=? where id=1", std::to_string(node.port()));
  row = *database::GetDB().Get<models::Aria2list>("select * from dravo_aria2 where id=1");
  Supervise(row);
  ASSERT_TRUE(WaitFor([] { return NodeState(1).Int("online") == 1; })) << "a fresh connect";

  const int opened = node.StreamsOpened();
  node.EndStreams();
  ASSERT_TRUE(WaitFor([&] { return node.StreamsOpened() > opened; })) << "a cut stream is dialled again";
  ASSERT_TRUE(WaitFor([] { return NodeState(1).Int("online") == 1; }));

  for (auto [online, connect] : std::vector<std::pair<bool, bool>>{{true, false}, {false, true}}) {
    SCOPED_TRACE(online ? "connect false" : "online false");
    const int before = node.StreamsOpened();
    node.SetHealth(online, connect);
    ASSERT_TRUE(WaitFor([] { return NodeState(1).Int("online") == 0; }));
    ASSERT_TRUE(WaitFor([&] { return node.StreamsOpened() > before + 1; })) << "new cycles follow";
    node.SetHealth(true, true);
    ASSERT_TRUE(WaitFor([] { return NodeState(1).Int("online") == 1; }));
    EXPECT_TRUE(nodes::Supervised(1));
  }

  // Two more starts: never two live streams for the node.
  nodes::NewAria2list(row);
  nodes::NewAria2list(row);
  ASSERT_TRUE(WaitFor([&] { return node.LiveStreams() == 1 && NodeState(1).Int("online") == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(node.LiveStreams(), 1) << "one live cycle after two starts";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // Stopped by id: nothing is written for the node afterwards.
  nodes::StopAria2list(1);
  EXPECT_FALSE(nodes::Supervised(1));
  database::GetDB().Exec("update dravo_aria2 set online=7 where id=1");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(NodeState(1).Int("online"), 7);
  EXPECT_EQ(node.LiveStreams(), 0);
}

}  // namespace
}  // namespace dravo::test::aria2list
