// Remote download nodes in-process on a private database and the process's hub, against the node
// stand-in on loopback: the wire form of heartbeats and commands, the commands and the rows they
// may change, the supervisor's failures and its one live cycle per node, a download the node runs
// on its own aria2c and stores into a local and an S3 drive, and hostile reports.
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../ws/hub_server.h"
#include "../ws/ws_client.h"
#include "controller/access/drive.h"
#include "controller/database/database.h"
#include "controller/database/schema.h"
#include "controller/util/paths.h"
#include "controller/ws/hub.h"
#include "drive/aria2list/a2server.h"
#include "drive/aria2list/aria2list.h"
#include "node/aria2_daemon.h"
#include "node/node_standin.h"
#include "support/moto_bucket.h"
#include "support/stub_http_server.h"
#include "support/support.h"

namespace dravo::test::aria2list {
namespace {

namespace fs = std::filesystem;
namespace database = controller::database;
namespace nodes = drive::aria2list;
using nlohmann::json;
using Mode = NodeStandin::Mode;

template <class F>
bool WaitFor(F pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

std::string Sha1Hex(const std::string& s) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string out;
  for (unsigned char c : d) {
    out += "0123456789abcdef"[c >> 4];
    out += "0123456789abcdef"[c & 15];
  }
  return out;
}

class NodesTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    home_ = new TempDir("dravo-nodes");
    controller::util::SetExeDir(home_->path());
    WriteFile(home_->path() / "conf/config.yaml", "port: '3030'\n");
    database::Settings s;
    s.sqltype = "sqlite";
    s.sqlite_path = home_->path() / "data/dravo.db";
    ASSERT_FALSE(database::Init(s).has_value());
    database::RunSchemaScript(database::GetDB(), "sqlite");
    nodes::SetSupervisorTiming(std::chrono::milliseconds(150), std::chrono::milliseconds(150));
    nodes::SetCallDeadline(std::chrono::milliseconds(1500));
    controller::ws::Manager().Start();
    hub_server_ = new HubServer(controller::ws::Manager());
    aria2_ = Aria2Daemon::Start(home_->path() / "node-aria2").release();
    source_ = new StubHttpServer([](const StubRequest& r) { return Serve(r); });
  }

 protected:
  void SetUp() override {
    auto& db = database::GetDB();
    for (const char* t : {"dravo_files", "dravo_download", "dravo_drive", "dravo_ploy", "dravo_users", "dravo_aria2"})
      db.Exec(std::string("delete from ") + t);
    db.ExecScript("drop trigger if exists boom");
    db.Exec("insert into dravo_users (id,username,status) values (1,'one',1),(2,'two',1)");
    db.Exec("insert into dravo_ploy (id,title,name,status,path) values (1,'local','local',1,?)", DiskRoot().string());
    db.Exec("insert into dravo_drive (id,uid,ployid,name,type,capacity) values (1,1,1,'mine','local',1000000000),"
            "(3,2,1,'theirs','local',1000000000)");
  }
  void TearDown() override {
    for (int64_t id : started_) nodes::StopAria2list(id);
    started_.clear();
  }

  static fs::path DiskRoot() { return home_->path() / "files"; }

  NodeStandin::Options NodeOptions(Mode mode) {
    NodeStandin::Options o;
    o.mode = mode;
    o.token = "tok-" + std::to_string(++serial_);
    o.work = home_->path() / ("node" + std::to_string(serial_));
    if (aria2_) {
      o.aria2_url = aria2_->url();
      o.aria2_secret = aria2_->secret();
    }
    return o;
  }
  // A node row for `node` (or for `port` with `token`).
  models::Aria2list Row(int64_t id, int port, const std::string& token) {
    database::GetDB().Exec("insert into dravo_aria2 (id,title,token,address,port) values (?,?,?,'127.0.0.1',?)", id,
                           "node" + std::to_string(id), token, std::to_string(port));
    return *database::GetDB().Get<models::Aria2list>("select * from dravo_aria2 where id=?", id);
  }
  models::Aria2list Row(int64_t id, NodeStandin& n, const NodeStandin::Options& o) { return Row(id, n.port(), o.token); }
  void Supervise(const models::Aria2list& row) {
    started_.push_back(row.id);
    nodes::NewAria2list(row);
  }
  static database::Row NodeState(int64_t id) {
    return *database::GetDB().QueryOne("select * from dravo_aria2 where id=?", id);
  }
  static int64_t Download(int64_t uid, int64_t drive, int64_t aid, int64_t status = 0, int64_t zcstatus = 0,
                          const std::string& pfileid = "root") {
    return database::GetDB()
        .Exec("insert into dravo_download (uid,driveid,status,src,pfileid,dst,aid,zcstatus) values "
              "(?,?,?,'http://x/','" + pfileid + "','/',?,?)",
              uid, drive, status, aid, zcstatus)
        .last_insert_id;
  }
  static models::Download Down(int64_t id) {
    auto d = database::GetDB().Get<models::Download>("select * from dravo_download where id=?", id);
    return d ? *d : models::Download{};
  }
  static bool Exists(int64_t id) {
    return database::GetDB().QueryOne("select id from dravo_download where id=?", id).has_value();
  }
  static std::map<std::string, database::Row> Files(int64_t drive) {
    std::map<std::string, database::Row> out;
    for (auto& r : database::GetDB().Query("select * from dravo_files where drive_id=? order by id", drive))
      out.emplace(r.Text("path"), r);
    return out;
  }

  static StubReply Serve(const StubRequest& r) {
    std::lock_guard<std::mutex> lk(routes_mu_);
    auto it = routes_.find(r.uri);
    StubReply out;
    if (it == routes_.end()) {
      out.status = 404;
      out.body = "not found";
      return out;
    }
    return it->second;
  }
  static void Route(const std::string& path, const std::string& body) {
    std::lock_guard<std::mutex> lk(routes_mu_);
    StubReply r;
    r.body = body;
    routes_[path] = r;
  }

  static TempDir* home_;
  static HubServer* hub_server_;
  static Aria2Daemon* aria2_;
  static StubHttpServer* source_;
  static std::mutex routes_mu_;
  static std::map<std::string, StubReply> routes_;
  static int serial_;
  std::vector<int64_t> started_;
};
TempDir* NodesTest::home_ = nullptr;
HubServer* NodesTest::hub_server_ = nullptr;
Aria2Daemon* NodesTest::aria2_ = nullptr;
StubHttpServer* NodesTest::source_ = nullptr;
std::mutex NodesTest::routes_mu_;
std::map<std::string, StubReply> NodesTest::routes_;
int NodesTest::serial_ = 0;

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

// A multi-file torrent the node fetches with its own aria2c and stores into a local drive and an
// S3 drive: registered once below the chosen folder (folders, files, hashes, sizes, objects), each
// stored report acknowledged twice, notices on the owner's websocket, and a clash stamped.
TEST_F(NodesTest, NodeStoresAndServerRegisters) {
  if (!aria2_) GTEST_SKIP() << "aria2c is not installed";
  MotoBucket bucket;
  std::string why;
  if (!bucket.Open("nodes", why)) GTEST_SKIP() << why;
  database::GetDB().ExecScript(bucket.PloySql(2, "s3root"));
  database::GetDB().ExecScript(MotoBucket::DrivesSql(2, {{2, 1, bucket.name()}}));
  database::GetDB().Exec("update dravo_drive set capacity=1000000000 where id=2");
  const std::string a = "alpha content\n", b(20000, 'b');
  Route("/seed/pack/a.txt", a);
  Route("/seed/pack/sub/b.bin", b);
  Route("/pack.torrent",
        MultiFileTorrent("pack", {{"a.txt", a}, {"sub/b.bin", b}}, source_->base() + "/seed/", "http://127.0.0.1:9/a"));
  // The S3 drive already holds a folder named "pack" in its top.
  database::GetDB().Exec(
      "insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status) values "
      "(1,2,'f0000000000000000000000000000000000000aa','root','pack','folder','/pack',1,1)");

  auto o = NodeOptions(Mode::Serving);
  NodeStandin node(o);
  const auto row = Row(1, node, o);
  WsClient ws(hub_server_->port(), "/ws?uid=1&device=d1");
  ASSERT_TRUE(WaitFor([] { return !controller::ws::Manager().GetUserClients("1").empty(); }));
  Supervise(row);

  for (int64_t drive : {1, 2}) {
    SCOPED_TRACE("drive " + std::to_string(drive));
    const int64_t id = Download(1, drive, 1);
    database::GetDB().Exec("update dravo_download set src=? where id=?", source_->base() + "/pack.torrent", id);
    auto target = controller::access::LoadDrive(1, drive);
    ASSERT_TRUE(target);
    ASSERT_EQ(nodes::A2server(row, Down(id), *target).Add(), std::nullopt);
    ASSERT_TRUE(WaitFor([&] { return Down(id).zcstatus == 1; })) << Down(id).error;
    const auto d = Down(id);
    EXPECT_EQ(d.status, 4);
    EXPECT_EQ(d.aid, 1);
    EXPECT_GT(d.updatetime, 0);
    ASSERT_TRUE(WaitFor([&] { return node.Acks(d.gid) >= 2; }));
    EXPECT_TRUE(WaitFor([&] { return node.Acks(d.gid) == 2 * node.StoredReports(d.gid); }))
        << "two acknowledgements per stored report: " << node.Acks(d.gid) << " for " << node.StoredReports(d.gid);

    auto rows = Files(drive);
    std::string top = "/pack";
    if (drive == 2) {
      EXPECT_EQ(rows.count("/pack"), 1u) << "the earlier folder stays alone";
      for (const auto& [path, r] : rows)
        if (path != "/pack" && r.Int("deep") == 1) top = path;
      EXPECT_TRUE(std::regex_match(top, std::regex("/pack_\\d{8}_\\d{6}"))) << top;
      EXPECT_EQ(rows.size(), 5u);
    } else {
      EXPECT_EQ(rows.size(), 4u) << "registered once";
    }
    ASSERT_EQ(rows.count(top), 1u);
    ASSERT_EQ(rows.count(top + "/a.txt"), 1u);
    ASSERT_EQ(rows.count(top + "/sub"), 1u);
    ASSERT_EQ(rows.count(top + "/sub/b.bin"), 1u);
    const auto& fa = rows.at(top + "/a.txt");
    const auto& fb = rows.at(top + "/sub/b.bin");
    EXPECT_EQ(rows.at(top).Text("type"), "folder");
    EXPECT_EQ(rows.at(top).Text("p_file_id"), "root");
    EXPECT_EQ(rows.at(top + "/sub").Text("p_file_id"), rows.at(top).Text("file_id"));
    EXPECT_EQ(fb.Text("p_file_id"), rows.at(top + "/sub").Text("file_id"));
    EXPECT_EQ(fb.Int("deep"), 3);
    EXPECT_EQ(fa.Text("content_hash"), Sha1Hex(a));
    EXPECT_EQ(fb.Text("content_hash"), Sha1Hex(b));
    EXPECT_EQ(fb.Int("size"), static_cast<int64_t>(b.size()));
    EXPECT_EQ(fa.Text("content_hash_name"), "sha1");
    EXPECT_EQ(fa.Text("content_type"), "application/octet-stream");
    EXPECT_EQ(fa.Text("category"), "doc");
    if (drive == 1) {
      EXPECT_EQ(fa.Text("object"), (DiskRoot() / "1/pack/a.txt").string());
      EXPECT_EQ(ReadFile(fa.Text("object")), a);
    } else {
      EXPECT_EQ(fb.Text("object").rfind("s3root/", 0), 0u) << fb.Text("object");
      const std::string got = (home_->path() / "got.bin").string();
      bucket.client().GetObject(bucket.name(), fb.Text("object"), got);
      EXPECT_EQ(ReadFile(got), b);
    }
  }
  bool seen = false;
  while (auto m = ws.NextOfType("aria2", std::chrono::milliseconds(2000))) {
    if ((*m)["data"].value("zcstatus", 0) == 1) seen = true;
    if (seen) break;
  }
  EXPECT_TRUE(seen) << "the owner is told of the stored download";
}

// Hostile reports: a report changes only its own node's rows and registers into the row's user,
// drive and folder; a list that breaks the rules registers nothing and is not acknowledged; a
// full drive cancels that download and drops the rest of its report; a folder that fails rolls the download back; a status
// that is not one digit leaves the row's alone; a download reported again adds no rows.
TEST_F(NodesTest, HostileReports) {
  auto o = NodeOptions(Mode::Scripted);
  NodeStandin node(o);
  const auto row = Row(1, node, o);
  Row(2, 1, "other");
  auto& db = database::GetDB();
  db.Exec("update dravo_drive set capacity=1000 where id=1");
  const int64_t mine = Download(1, 1, 1), theirs_node = Download(1, 1, 2), local = Download(1, 1, 0),
                full = Download(1, 1, 1), after_full = Download(1, 1, 1), broken = Download(1, 1, 1),
                boom = Download(1, 1, 1), digits = Download(1, 1, 1, 2), marker = Download(1, 1, 1);
  const std::string p = "/node/d";
  auto file = [&](const std::string& name, const std::string& object, const std::string& hash = std::string(40, 'a'),
                  int64_t size = 10, const std::string& kind = "file") {
    return json{{"name", name}, {"folder", kind}, {"object", object}, {"filehash", hash}, {"size", size},
                {"path", p + "/" + name}};
  };
  const std::string mine_prefix = (DiskRoot() / "1").string() + "/";
  auto dl = [&](int64_t did, const std::string& gid, const std::string& status, int zc, json list = json::array(),
                int64_t total = 10, int uid = 1) {
    service::Download d;
    d.set_did(std::to_string(did));
    d.set_gid(gid);
    d.set_status(status);
    d.set_zcstatus(zc);
    d.set_totalsize(total);
    d.set_uid(uid);
    d.set_driveid("3");
    d.set_pfileid("root");
    d.set_parent(p);
    d.set_filelist(list.dump());
    return d;
  };
  auto report = [](std::vector<service::Download> ds) {
    service::PingResponse r;
    r.set_online(true);
    r.set_connect(true);
    for (auto& d : ds) *r.add_download() = d;
    return r;
  };
  db.ExecScript("create trigger boom before insert on dravo_files when new.name='boom' begin select raise(abort,'boom'); end");
  const std::vector<std::pair<const char*, json>> bad_lists = {
      {"dot dot", json::array({file("..", mine_prefix + "x")})},
      {"slash", json::array({file("a/b", mine_prefix + "x")})},
      {"backslash", json::array({file("a\\b", mine_prefix + "x")})},
      {"outside", json::array({file("x", (DiskRoot() / "2/x").string())})},
      {"climbing", json::array({file("x", mine_prefix + "../2/x")})},
      {"hash", json::array({file("x", mine_prefix + "x", "NOTAHASH")})},
      {"size", json::array({file("x", mine_prefix + "x", std::string(40, 'a'), -1)})},
      {"not json", json("[{")},
  };
  std::vector<service::PingResponse> script;
  script.push_back(report({dl(theirs_node, "g-other-node", "5", 0), dl(local, "g-local", "5", 0)}));
  // The report names user 2 and drive 3; the row's own user, drive and folder are used.
  script.push_back(report({dl(mine, "g-mine", "4", 1, json::array({file("ok.txt", mine_prefix + "ok.txt")}), 10, 2)}));
  int n = 0;
  for (const auto& [name, list] : bad_lists)
    script.push_back(report({dl(broken, "g-broken-" + std::to_string(n++), "4", 1, list)}));
  script.push_back(report({dl(full, "g-full", "4", 1, json::array({file("big", mine_prefix + "big")}), 5000),
                           dl(after_full, "g-after", "1", 0)}));
  script.push_back(report({dl(boom, "g-boom", "4", 1,
                              json::array({file("boom", "", "", 0, "folder"), file("in.txt", mine_prefix + "in.txt")}))}));
  script.push_back(report({dl(digits, "g-digits", "44", 0), dl(digits, "g-digits", "7", 0)}));
  script.push_back(report({dl(mine, "g-mine", "4", 1, json::array({file("ok.txt", mine_prefix + "ok.txt")}))}));
  script.push_back(report({dl(marker, "g-marker", "5", 0)}));
  node.Script(script, 2);
  WsClient ws1(hub_server_->port(), "/ws?uid=1&device=d1");
  WsClient ws2(hub_server_->port(), "/ws?uid=2&device=d2");
  ASSERT_TRUE(WaitFor([] { return !controller::ws::Manager().GetUserClients("1").empty(); }));
  ASSERT_TRUE(WaitFor([] { return !controller::ws::Manager().GetUserClients("2").empty(); }));
  Supervise(row);
  ASSERT_TRUE(WaitFor([&] { return node.Acks("g-marker") > 0; }));

  EXPECT_EQ(Down(theirs_node).status, 0) << "another node's row";
  EXPECT_EQ(Down(local).status, 0) << "a local row";
  EXPECT_EQ(node.Acks("g-other-node") + node.Acks("g-local"), 0);

  auto rows = Files(1);
  ASSERT_EQ(rows.count("/ok.txt"), 1u) << "registered into the row's drive";
  EXPECT_EQ(rows.at("/ok.txt").Int("uid"), 1);
  EXPECT_TRUE(Files(3).empty()) << "never into the report's drive";
  EXPECT_EQ(Down(mine).zcstatus, 1);
  EXPECT_EQ(node.Acks("g-mine"), 2 * node.StoredReports("g-mine")) << "two per stored report";
  EXPECT_GE(node.StoredReports("g-mine"), 2);
  EXPECT_EQ(rows.size(), 1u) << "reported again: no new rows; broken lists and the failed folder: none";

  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(bad_lists[i].first);
    EXPECT_EQ(node.Acks("g-broken-" + std::to_string(i)), 0);
  }
  EXPECT_EQ(Down(broken).zcstatus, 0);

  EXPECT_EQ(node.Acks("g-full"), 0);
  EXPECT_NE(Down(full).zcstatus, 1);
  bool cancelled = false;
  for (const auto& c : node.Calls())
    if (c.method == "Cancel" && c.text.find("did: \"" + std::to_string(full) + "\"") != std::string::npos)
      cancelled = true;
  EXPECT_TRUE(cancelled) << "the full drive's download is cancelled on the node";
  EXPECT_EQ(Down(after_full).status, 0) << "the report's later downloads are not mirrored";
  EXPECT_EQ(Down(after_full).gid, "");
  EXPECT_EQ(node.Acks("g-after"), 0);
  // Nor announced: the owner hears of every download up to the marker but the full one and
  // those after it.
  bool marker_heard = false;
  while (auto m = ws1.NextOfType("aria2", std::chrono::milliseconds(5000))) {
    const std::string id = (*m)["data"].value("id", "");
    EXPECT_NE(id, std::to_string(full));
    EXPECT_NE(id, std::to_string(after_full));
    if (id == std::to_string(marker)) {
      marker_heard = true;
      break;
    }
  }
  EXPECT_TRUE(marker_heard);

  EXPECT_EQ(node.Acks("g-boom"), 0) << "a failed folder withholds the acknowledgement";
  EXPECT_EQ(Down(boom).zcstatus, 0) << "and rolls back";
  EXPECT_EQ(Down(digits).status, 2) << "a status that is not one digit 0-5";
  EXPECT_EQ(node.Acks("g-digits"), 0);
  EXPECT_FALSE(ws2.NextOfType("aria2", std::chrono::milliseconds(300))) << "user 2 hears nothing of user 1's rows";
}

}  // namespace
}  // namespace dravo::test::aria2list
