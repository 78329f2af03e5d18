// Offline downloads over HTTP: two users whose group holds the download rules and one without,
// against the real server, a real aria2c, the node stand-in and a stub HTTP source. Requests and
// their engine, the list, control of local and remote downloads, the daemon test, and the nodes'
// administration; the list and the node routes again on MariaDB.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include "../admin/admin_test.h"
#include "node/aria2_daemon.h"
#include "node/node_standin.h"
#include "support/mysql_server_fixture.h"
#include "support/stub_http_server.h"
#include "support/support.h"
#include "utils/subprocess.h"

namespace dravo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Mode = NodeStandin::Mode;

template <class F>
bool WaitFor(F pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// A JSON-RPC call straight to the daemon.
json Rpc(const Aria2Daemon& d, const std::string& method, json params) {
  params.insert(params.begin(), "token:" + d.secret());
  const std::string body = json{{"jsonrpc", "2.0"}, {"id", "t"}, {"method", method}, {"params", params}}.dump();
  Poco::Net::HTTPClientSession s("127.0.0.1", static_cast<Poco::UInt16>(d.port()));
  Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_POST, "/jsonrpc", Poco::Net::HTTPMessage::HTTP_1_1);
  req.setContentType("application/json");
  req.setContentLength(static_cast<std::streamsize>(body.size()));
  s.sendRequest(req) << body;
  Poco::Net::HTTPResponse resp;
  std::string out;
  Poco::StreamCopier::copyToString(s.receiveResponse(resp), out);
  return json::parse(out, nullptr, false);
}

// The rules of the offline downloads and of the node administration.
const std::vector<std::string> kRules = {"54", "55", "56", "57", "58", "59", "60", "61", "62",
                                         "67", "102", "103", "104", "105"};

class Aria2ApiTest : public AdminTest {
 public:
  static void SetUpTestSuite() {
    home_ = new TempDir("dravo-aria2api");
    daemon_ = Aria2Daemon::Start(home_->path() / "aria2").release();
    source_ = new StubHttpServer([](const StubRequest& r) {
      std::lock_guard<std::mutex> lk(routes_mu_);
      auto it = routes_.find(r.uri);
      if (it != routes_.end()) return it->second(r);
      StubReply none;
      none.status = 404;
      return none;
    });
  }

 protected:
  void SetUp() override {
    if (!daemon_) GTEST_SKIP() << "aria2c is not installed or did not start";
    extra_config_ = "aria2:\n  rpcurl: 'http://127.0.0.1:" + std::to_string(daemon_->port()) + "/rpc'\n  token: '" +
                    daemon_->secret() + "'\n  tmp_dir: '" + (home_->path() / "tmp").string() +
                    "'\n  interval: '1'\n  timeout: '5'\n  options: ''\n";
    AdminTest::SetUp();
    // Saved settings take effect through the daemon test (the server was installed after it started).
    ASSERT_EQ(Post("/api/aria2/testaria2", json::object())["status"], 1) << last_.body;
    const long long g = AddGroup("downloaders", 0);
    Post("/api/set/setaccess", {{"gid", std::to_string(g)}, {"rules", kRules}});
    const long long plain = AddGroup("plain", 0);
    ann_ = AddUser("ann", {std::to_string(g)});
    bob_ = AddUser("bob", {std::to_string(g)});
    carl_ = AddUser("carl", {std::to_string(plain)});
    ann_token_ = Token(ann_);
    bob_token_ = Token(bob_);
    carl_token_ = Token(carl_);
    ann_drive_ = std::stoll(Sql("select id from dravo_drive where uid=" + std::to_string(ann_)));
    bob_drive_ = std::stoll(Sql("select id from dravo_drive where uid=" + std::to_string(bob_)));
    Sql("update dravo_drive set capacity=1000000000");
    // An object-store drive of ann's: its downloads go to a node while one is online.
    Sql("insert into dravo_ploy (id,title,name,status,path,endpoint,bucket) values (9,'s3','s3',1,'keys','127.0.0.1:9','b')");
    Sql("insert into dravo_drive (id,uid,ployid,name,type,capacity) values (90," + std::to_string(ann_) +
        ",9,'store','s3',1000000000)");
  }

  // SQL beside the running server, waiting while it writes.
  std::string Sql(const std::string& sql) {
    auto r = utils::RunProgram({"sqlite3", (server_->home() / "data/dravo.db").string(), ".timeout 20000", sql},
                               std::chrono::seconds(30));
    EXPECT_EQ(r.exit_code, 0) << r.err << sql;
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  json Ann(const std::string& path, const json& body) { return PostAs(ann_token_, path, body); }
  json Bob(const std::string& path, const json& body) { return PostAs(bob_token_, path, body); }
  json AnnRaw(const std::string& path, const std::string& body) {
    last_ = server_->Request("POST", path, body,
                             {{"Authorization", "Bearer " + ann_token_}, {"Content-Type", "application/json"}});
    return last_.Json();
  }
  json AddUrls(const std::string& urls, long long drive = 0, const std::string& pfileid = "root",
               const std::string& dst = "/") {
    return Ann("/api/aria2/add", {{"driveid", std::to_string(drive ? drive : ann_drive_)},
                                  {"url", urls},
                                  {"dst", dst},
                                  {"pfileid", pfileid}});
  }
  std::string Col(long long id, const std::string& col) {
    return Sql("select " + col + " from dravo_download where id=" + std::to_string(id));
  }
  long long LastId() { return std::stoll(Sql("select max(id) from dravo_download")); }
  long long Row(long long uid, int status, int zcstatus, const std::string& gid = "", long long aid = 0,
                const std::string& parent = "", long long drive = 0, const std::string& attrs = "") {
    Sql("insert into dravo_download (uid,driveid,status,zcstatus,gid,aid,parent,attrs,src,addtime) values (" +
        std::to_string(uid) + "," + std::to_string(drive ? drive : (uid == ann_ ? ann_drive_ : bob_drive_)) + "," +
        std::to_string(status) + "," + std::to_string(zcstatus) + ",'" + gid + "'," + std::to_string(aid) + ",'" +
        parent + "','" + attrs + "','http://x/',strftime('%s','now'))");
    return LastId();
  }
  using Source = std::function<StubReply(const StubRequest&)>;
  static void Route(const std::string& path, Source s) {
    std::lock_guard<std::mutex> lk(routes_mu_);
    routes_[path] = std::move(s);
  }
  static void Route(const std::string& path, StubReply r) {
    Route(path, [r](const StubRequest&) { return r; });
  }
  // `content` as a file whose transfer stays under way until `gate` opens (after its first 64 KiB).
  static Source Held(std::string content, const std::shared_ptr<Gate>& gate) {
    auto bytes = std::make_shared<const std::string>(std::move(content));
    return [bytes, gate](const StubRequest& r) { return HeldFile(r, bytes, 64 << 10, gate); };
  }
  NodeStandin::Options NodeOpts(Mode m) {
    NodeStandin::Options o;
    o.mode = m;
    o.token = "node-secret-" + std::to_string(++serial_);
    return o;
  }
  long long NodeRow(const NodeStandin& n, const NodeStandin::Options& o, int online, int fuzai) {
    Sql("insert into dravo_aria2 (title,token,address,port,online,fuzai) values ('n','" + o.token + "','127.0.0.1','" +
        std::to_string(n.port()) + "'," + std::to_string(online) + "," + std::to_string(fuzai) + ")");
    return std::stoll(Sql("select max(id) from dravo_aria2"));
  }

  static TempDir* home_;
  static Aria2Daemon* daemon_;
  static StubHttpServer* source_;
  static std::mutex routes_mu_;
  static std::map<std::string, Source> routes_;
  static int serial_;
  long long ann_ = 0, bob_ = 0, carl_ = 0, ann_drive_ = 0, bob_drive_ = 0;
  std::string ann_token_, bob_token_, carl_token_;
};
TempDir* Aria2ApiTest::home_ = nullptr;
Aria2Daemon* Aria2ApiTest::daemon_ = nullptr;
StubHttpServer* Aria2ApiTest::source_ = nullptr;
std::mutex Aria2ApiTest::routes_mu_;
std::map<std::string, Aria2ApiTest::Source> Aria2ApiTest::routes_;
int Aria2ApiTest::serial_ = 0;

// The routes belong to the users whose group holds their rules.
TEST_F(Aria2ApiTest, RightsByGroup) {
  for (const char* path : {"/api/aria2/list", "/api/aria2/add", "/api/aria2/setpause", "/api/zarn/getaria2list"}) {
    SCOPED_TRACE(path);
    PostAs(carl_token_, path, json::object());
    EXPECT_EQ(last_.status, 403);
    EXPECT_EQ(last_.Json()["msg"], "您没有访问权限");
  }
  EXPECT_EQ(Ann("/api/aria2/list", json::object())["status"], 1);
}

// Lines of an add: an empty line is skipped, a line keeps its "\r", the first failing line ends
// the request with its error and later lines are never tried; a target outside the caller's
// folder or drive is refused.
TEST_F(Aria2ApiTest, AddLines) {
  StubReply ok;
  ok.body = "hello";
  Route("/a.txt", ok);
  Route("/b.txt", ok);
  const std::string a = source_->base() + "/a.txt", b = source_->base() + "/b.txt";
  auto r = AddUrls(a + "\n\n" + b);
  EXPECT_EQ(r["msg"], "添加下载成功") << r.dump();
  EXPECT_EQ(Sql("select src from dravo_download order by id"), a + "\n" + b);
  EXPECT_EQ(Sql("select count(*) from dravo_download where aid=0 and gid<>'' and status in (0,1,2,4)"), "2");
  EXPECT_EQ(AddUrls("\n")["msg"], "添加下载成功");
  EXPECT_EQ(Sql("select count(*) from dravo_download"), "2");

  EXPECT_EQ(AddUrls(a + "\r")["status"], 1);
  const long long cr = LastId();
  EXPECT_EQ(Sql("select hex(src) from dravo_download where id=" + std::to_string(cr)).substr(a.size() * 2), "0D");
  auto st = Rpc(*daemon_, "aria2.tellStatus", {Col(cr, "gid")});
  // aria2 keeps the carriage return (percent-encoded in its own form).
  EXPECT_EQ(st["result"]["files"][0]["uris"][0]["uri"], a + "%0D") << "the engine gets the line as it is";

  // The third line names the daemon's own address: refused by the engine; the fourth is not tried.
  const std::string own = "http://127.0.0.1:" + std::to_string(daemon_->port()) + "/jsonrpc";
  const std::string before = Sql("select count(*) from dravo_download");
  r = AddUrls(a + "?1\n" + a + "?2\n" + own + "\n" + a + "?4");
  EXPECT_EQ(r["status"], -1);
  EXPECT_EQ(r["msg"], "任务创建失败");
  EXPECT_EQ(std::stoi(Sql("select count(*) from dravo_download")), std::stoi(before) + 2);
  EXPECT_EQ(Sql("select count(*) from dravo_download where src like '%?4'"), "0");

  // Another user's folder, a folder that does not exist, a path that is not the folder's, another drive.
  Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status) values (" +
      std::to_string(bob_) + "," + std::to_string(bob_drive_) + ",'bobfolder','root','b','folder','/b',1,1),(" +
      std::to_string(ann_) + "," + std::to_string(ann_drive_) + ",'annfolder','root','films','folder','/films',1,1)");
  const std::string count = Sql("select count(*) from dravo_download");
  EXPECT_EQ(AddUrls(a, 0, "bobfolder", "/b")["msg"], "添加下载失败");
  EXPECT_EQ(AddUrls(a, 0, "nosuch", "/x")["msg"], "添加下载失败");
  EXPECT_EQ(AddUrls(a, 0, "annfolder", "/elsewhere")["msg"], "添加下载失败");
  EXPECT_EQ(AddUrls(a, bob_drive_)["msg"], "获取存储空间失败");
  EXPECT_EQ(Sql("select count(*) from dravo_download"), count);
  EXPECT_EQ(AddUrls(a, 0, "annfolder", "/films")["status"], 1);
  EXPECT_EQ(Col(LastId(), "pfileid") + Col(LastId(), "dst"), "annfolder/films");
  AnnRaw("/api/aria2/add", "not json");
  EXPECT_EQ(last_.Json()["msg"], "添加下载失败");

  // A database write that fails answers the fixed text; the database's own stays in the log.
  Sql("create trigger nodl before insert on dravo_download begin select raise(abort,'sekrit engine text'); end");
  r = AddUrls(a + "?db");
  EXPECT_EQ(r["msg"], "添加下载失败");
  EXPECT_EQ(last_.body.find("sekrit"), std::string::npos);
  Sql("drop trigger nodl");
}

// The engine: a local drive always the local daemon; another drive the online node with the
// lowest load, the local daemon when none is online; a node that refuses leaves a failed row.
TEST_F(Aria2ApiTest, EngineByLoad) {
  StubReply ok;
  ok.body = "x";
  Route("/e.txt", ok);
  const std::string url = source_->base() + "/e.txt";
  auto lo = NodeOpts(Mode::Scripted), hi = NodeOpts(Mode::Scripted);
  NodeStandin light(lo), heavy(hi);
  const long long busy = NodeRow(heavy, hi, 1, 5), idle = NodeRow(light, lo, 1, 1);
  NodeRow(heavy, hi, 0, 0);  // offline

  EXPECT_EQ(AddUrls(url)["status"], 1);
  EXPECT_EQ(Col(LastId(), "aid"), "0") << "a local drive stays local";
  EXPECT_EQ(AddUrls(url, 90)["status"], 1);
  const long long remote = LastId();
  EXPECT_EQ(Col(remote, "aid"), std::to_string(idle));
  ASSERT_EQ(light.Calls().size(), 1u);
  service::AddRequest add;
  ASSERT_TRUE(add.ParseFromString(light.Calls()[0].wire));
  EXPECT_EQ(add.did(), std::to_string(remote));
  EXPECT_EQ(add.uid(), std::to_string(ann_));
  EXPECT_EQ(add.url(), url);
  EXPECT_EQ(add.driveinfo().type(), "s3");
  EXPECT_EQ(add.driveinfo().bucket(), "b");
  EXPECT_EQ(light.Calls()[0].token, lo.token);
  EXPECT_TRUE(heavy.Calls().empty());

  light.SetMode(Mode::Refusing);
  auto r = AddUrls(url, 90);
  EXPECT_EQ(r["msg"], "添加失败");
  EXPECT_EQ(Col(LastId(), "status") + "|" + Col(LastId(), "error"), "3|添加失败") << "no waiting ghost";

  Sql("update dravo_aria2 set online=0");
  EXPECT_EQ(AddUrls(url, 90)["status"], 1);
  EXPECT_EQ(Col(LastId(), "aid"), "0") << "no node online: the local daemon";
  (void)busy;
}

// The list: the caller's rows only, by type, paged, `statusinfo` from `attrs` with every key.
TEST_F(Aria2ApiTest, ListTypesAndPaging) {
  for (int i = 0; i < 55; ++i) Row(ann_, 1, 0);
  const long long done = Row(ann_, 4, 1), pending = Row(ann_, 4, 0), removed = Row(ann_, 5, 0);
  const long long odd = Row(ann_, 3, 0, "", 0, "", 0, "not json");
  Row(bob_, 4, 0);
  Row(bob_, 4, 1);
  Sql("update dravo_download set attrs='{\"gid\":\"g1\",\"bittorrent\":{\"mode\":\"multi\"}}' where id=" +
      std::to_string(done));
  auto ids = [](const json& r) {
    std::set<long long> out;
    for (const auto& d : r["data"]) out.insert(d["id"].get<long long>());
    return out;
  };
  auto r = Ann("/api/aria2/list", {{"type", "done"}});
  ASSERT_EQ(r["msg"], "获取成功");
  EXPECT_EQ(ids(r), std::set<long long>{done});
  EXPECT_FALSE(r.contains("total"));
  const auto& row = r["data"][0];
  EXPECT_EQ(row["attrs"], "");
  EXPECT_EQ(row["statusinfo"]["gid"], "g1");
  EXPECT_EQ(row["statusinfo"]["bittorrent"]["mode"], "multi");
  EXPECT_TRUE(row["statusinfo"].contains("errorMessage"));
  EXPECT_TRUE(row["driveid"].is_string());
  EXPECT_TRUE(row["users"].is_null());
  EXPECT_EQ(row["drivename"], Sql("select name from dravo_drive where id=" + std::to_string(ann_drive_)));

  r = Ann("/api/aria2/list", {{"type", "downloading"}, {"limit", 100}});
  auto got = ids(r);
  EXPECT_EQ(got.size(), 57u);
  EXPECT_TRUE(got.count(pending) && got.count(odd) && !got.count(done) && !got.count(removed));
  for (const auto& d : r["data"]) EXPECT_EQ(d["uid"], ann_) << "never another user's rows";
  for (const auto& d : r["data"])
    if (d["id"] == odd) { EXPECT_EQ(d["statusinfo"]["gid"], "") << "attrs that are not JSON"; }

  EXPECT_EQ(Ann("/api/aria2/list", {{"limit", 0}})["data"].size(), 50u);
  EXPECT_EQ(ids(Ann("/api/aria2/list", {{"page", 0}, {"limit", 7}})), ids(Ann("/api/aria2/list", {{"page", 1}, {"limit", 7}})));
  EXPECT_EQ(Ann("/api/aria2/list", {{"page", 2}, {"limit", 50}})["data"].size(), 9u);
  r = Ann("/api/aria2/list", {{"page", "x"}});
  EXPECT_EQ(r["msg"], "数据获取失败");
  // Removed rows are listed for any other type; ordered by status, then newest first.
  r = Ann("/api/aria2/list", {{"type", "all"}, {"limit", 100}});
  EXPECT_TRUE(ids(r).count(removed));
  EXPECT_EQ(r["data"].back()["id"], removed);
}

// Local control against aria2: pause, resume and cancel one download, checked in the rows and
// in aria2's own status; one refusal in an all variant changes no local row; cancel-all clears
// finished and failed downloads but not one whose transfer is under way, and a `parent` outside the
// download folder (or "/") is never removed; another user's ids change nothing.
TEST_F(Aria2ApiTest, LocalControl) {
  // Both transfers stay under way, across the pauses and resumes, until the test ends.
  OpenAtEnd held;
  Route("/slow.bin", Held(std::string(4 << 20, 'x'), held.gate));
  EXPECT_EQ(AddUrls(source_->base() + "/slow.bin")["status"], 1);
  const long long id = LastId();
  const std::string gid = Col(id, "gid");
  const std::string sid = std::to_string(id);
  auto word = [&] { return Rpc(*daemon_, "aria2.tellStatus", {gid})["result"].value("status", ""); };
  ASSERT_TRUE(WaitFor([&] { return Col(id, "status") == "1"; }));
  EXPECT_EQ(Bob("/api/aria2/setpause", {{"id", sid}})["msg"], "获取信息失败") << "not bob's";
  EXPECT_EQ(Ann("/api/aria2/setpause", {{"id", sid}})["msg"], "暂停成功");
  EXPECT_EQ(Col(id, "status"), "2");
  EXPECT_TRUE(WaitFor([&] { return word() == "paused"; }));
  EXPECT_EQ(Ann("/api/aria2/setpause", {{"id", sid}})["msg"], "获取信息失败") << "paused already";
  EXPECT_EQ(Ann("/api/aria2/setstart", {{"id", sid}})["msg"], "设置成功");
  EXPECT_EQ(Col(id, "status"), "1");
  EXPECT_TRUE(WaitFor([&] { return word() == "active" || word() == "waiting"; }));

  // Pause all with one download the daemon does not know: no local row is written, not even that
  // of a download the daemon did pause (one without a monitor, so that only the handler could).
  Route("/quiet.bin", Held(std::string(4 << 20, 'x'), held.gate));
  const std::string quiet_gid =
      Rpc(*daemon_, "aria2.addUri", {json::array({source_->base() + "/quiet.bin"}),
                                      json{{"dir", (home_->path() / "quiet").string()}}})["result"];
  const long long quiet = Row(ann_, 1, 0, quiet_gid);
  const long long ghost = Row(ann_, 0, 0, "0123456789abcdef");
  EXPECT_EQ(Ann("/api/aria2/setpause", json::object())["msg"], "部分暂停失败");
  EXPECT_EQ(Col(quiet, "status"), "1");
  EXPECT_EQ(Col(ghost, "status"), "0");
  Sql("delete from dravo_download where id=" + std::to_string(ghost));
  EXPECT_TRUE(WaitFor([&] { return Col(id, "status") == "2"; }));
  Rpc(*daemon_, "aria2.unpause", {gid});
  Rpc(*daemon_, "aria2.unpause", {quiet_gid});
  auto active = [&](const std::string& g) {
    return Rpc(*daemon_, "aria2.tellStatus", {g})["result"].value("status", "") == "active";
  };
  EXPECT_TRUE(WaitFor([&] { return Col(id, "status") == "1" && active(gid) && active(quiet_gid); }));
  EXPECT_EQ(Ann("/api/aria2/setpause", json::object())["msg"], "设置成功");
  EXPECT_EQ(Col(id, "status") + Col(quiet, "status"), "22");
  EXPECT_EQ(Ann("/api/aria2/setstart", json::object())["msg"], "设置成功");
  EXPECT_EQ(Col(id, "status") + Col(quiet, "status"), "11");
  Rpc(*daemon_, "aria2.remove", {quiet_gid});
  Sql("delete from dravo_download where id=" + std::to_string(quiet));

  EXPECT_EQ(Ann("/api/aria2/setcancel", {{"id", sid}})["msg"], "任务已删除");
  EXPECT_EQ(Col(id, "status"), "5");
  EXPECT_TRUE(WaitFor([&] { return word() == "removed"; }));

  // Cancel all: the removed row (its result still in aria2), a forgotten one, a failed one whose
  // parent is "/", one outside; a transfer under way and bob's row stay.
  const fs::path outside = home_->path() / ("outside-" + std::to_string(id));
  fs::create_directories(outside);
  WriteFile(outside / "keep.txt", "keep");
  const long long forgotten = Row(ann_, 3, 0, "fedcba9876543210", 0, outside.string());
  const long long root = Row(ann_, 3, 0, "fedcba9876543211", 0, "/");
  const long long busy = Row(ann_, 4, 0, "fedcba9876543212");
  const long long bobs = Row(bob_, 5, 0, "fedcba9876543213");
  EXPECT_EQ(Ann("/api/aria2/setcancel", json::object())["msg"], "设置成功");
  EXPECT_EQ(Sql("select count(*) from dravo_download where id in (" + sid + "," + std::to_string(forgotten) + "," +
                std::to_string(root) + ")"),
            "0");
  EXPECT_EQ(Col(busy, "status"), "4") << "a transfer under way is not cleared";
  EXPECT_EQ(Col(bobs, "status"), "5");
  EXPECT_EQ(Ann("/api/aria2/setcancel", {{"id", std::to_string(busy)}})["msg"], "取消下载失败");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists("/tmp")) << "the file system's root is left alone";

  // Bodies: an empty body, a number as "id".
  AnnRaw("/api/aria2/setpause", "");
  EXPECT_EQ(last_.status, 400);
  EXPECT_EQ(last_.Json()["msg"], "参数错误");
  Ann("/api/aria2/setcancel", {{"id", 5}});
  EXPECT_EQ(last_.status, 400);
  Ann("/api/aria2/retryzhuancun", {{"id", ""}});
  EXPECT_EQ(last_.Json()["msg"], "参数错误");
}

// Torrent files are chosen on an active multi-file torrent: aria2 reads "select-file" back; only
// decimal indexes from 1 are taken.
TEST_F(Aria2ApiTest, SelectTorrentFiles) {
  const std::string a(300000, 'a'), b(300000, 'b');
  // The web seed keeps the torrent under way (also across the restart a choice brings) until the
  // test ends.
  OpenAtEnd held;
  Route("/seed/pack/a.bin", Held(a, held.gate));
  Route("/seed/pack/b.bin", Held(b, held.gate));
  StubReply t;
  t.body = MultiFileTorrent("pack", {{"a.bin", a}, {"b.bin", b}}, source_->base() + "/seed/", "http://127.0.0.1:9/a");
  Route("/pack.torrent", t);
  EXPECT_EQ(AddUrls(source_->base() + "/pack.torrent")["status"], 1);
  const long long id = LastId();
  const std::string sid = std::to_string(id);
  ASSERT_TRUE(WaitFor([&] {
    return Col(id, "type") == "1" && Col(id, "attrs").find("\"multi\"") != std::string::npos &&
           (Col(id, "status") == "1" || Col(id, "status") == "2");
  })) << Col(id, "attrs");
  for (const json& bad : {json::array(), json{"0"}, json{"1,2"}, json{"x"}, json{1}, json{"-1"}}) {
    Ann("/api/aria2/selectfiles", {{"id", sid}, {"fileids", bad}});
    EXPECT_EQ(last_.Json()["msg"], "参数错误") << bad.dump();
  }
  EXPECT_EQ(Ann("/api/aria2/selectfiles", {{"id", sid}, {"fileids", {"2"}}})["msg"], "操作成功");
  auto opt = Rpc(*daemon_, "aria2.getOption", {Col(id, "gid")});
  EXPECT_EQ(opt["result"]["select-file"], "2");
  const long long plain = Row(ann_, 1, 0, "", 0, "", 0, "{\"gid\":\"x\"}");
  EXPECT_EQ(Ann("/api/aria2/selectfiles", {{"id", std::to_string(plain)}, {"fileids", {"1"}}})["msg"],
            "此下载无法选择文件");
  EXPECT_EQ(Bob("/api/aria2/selectfiles", {{"id", sid}, {"fileids", {"1"}}})["msg"], "信息错误");
  Ann("/api/aria2/setcancel", {{"id", sid}});
}

// Two retries of one failed transfer at once start one transfer: the file is stored once.
TEST_F(Aria2ApiTest, TwoRetriesOneTransfer) {
  const fs::path dir = home_->path() / "tmp/downloadtmp" / std::to_string(1700000000000000000LL + ann_);
  fs::create_directories(dir);
  WriteFile(dir / "once.txt", "only once");
  const long long id = Row(ann_, 4, 3, "abcdefabcdefabcd", 0, dir.string());
  auto retry = [&] {
    return PostAs(ann_token_, "/api/aria2/retryzhuancun", {{"id", std::to_string(id)}}).value("msg", "");
  };
  auto one = std::async(std::launch::async, [&] {
    return server_->Post("/api/aria2/retryzhuancun", {{"id", std::to_string(id)}},
                         {{"Authorization", "Bearer " + ann_token_}}).Json().value("msg", "");
  });
  const std::string mine = retry();
  const std::string theirs = one.get();
  EXPECT_EQ((mine == "提交成功") + (theirs == "提交成功"), 1) << mine << " / " << theirs;
  ASSERT_TRUE(WaitFor([&] { return Col(id, "zcstatus") == "1"; })) << Col(id, "error");
  EXPECT_EQ(Sql("select count(*) from dravo_files where name like 'once%'"), "1");
  EXPECT_EQ(retry(), "获取信息失败");
}

// The daemon test at "/rpc" answers the version and connects the shared client at "/jsonrpc";
// a daemon that cannot be reached fails a cancel and deletes no row.
TEST_F(Aria2ApiTest, DaemonTestAndUnreachableDaemon) {
  auto r = Ann("/api/aria2/testaria2", json::object());
  EXPECT_EQ(r["status"], 1) << r.dump();
  EXPECT_EQ(r["msg"], "");
  EXPECT_EQ(r["data"], Rpc(*daemon_, "aria2.getVersion", json::array())["result"]["version"]);

  auto second = Aria2Daemon::Start(home_->path() / "aria2-second");
  ASSERT_TRUE(second);
  const fs::path conf = server_->home() / "conf/config.yaml";
  std::string text = ReadFile(conf);
  const std::string from = "127.0.0.1:" + std::to_string(daemon_->port()), to = "127.0.0.1:" + std::to_string(second->port());
  text.replace(text.find(from), from.size(), to);
  text.replace(text.find(daemon_->secret()), daemon_->secret().size(), second->secret());
  WriteFile(conf, text);
  ASSERT_EQ(Ann("/api/aria2/testaria2", json::object())["status"], 1);
  const long long done = Row(ann_, 3, 0, "0123012301230123");
  ::kill(second->pid(), SIGSTOP);  // the daemon no longer answers
  EXPECT_EQ(Ann("/api/aria2/setcancel", {{"id", std::to_string(done)}})["msg"], "取消下载失败");
  EXPECT_EQ(Ann("/api/aria2/setcancel", json::object())["msg"], "部分删除失败");
  ::kill(second->pid(), SIGCONT);
  EXPECT_EQ(Col(done, "status"), "3") << "no row is deleted";
  // Once it answers again, its "not found" lets the row go.
  EXPECT_EQ(Ann("/api/aria2/setcancel", {{"id", std::to_string(done)}})["msg"], "任务已删除");
  EXPECT_EQ(Sql("select count(*) from dravo_download where id=" + std::to_string(done)), "0");
}

// Remote control: commands go to the download's node while it is online; an offline node fails
// start and pause, and a cancel then deletes the row here.
TEST_F(Aria2ApiTest, RemoteControl) {
  auto o = NodeOpts(Mode::Scripted);
  NodeStandin node(o);
  const long long n = NodeRow(node, o, 1, 0);
  const long long id = Row(ann_, 1, 0, "g", n, "", 90);
  node.SetAnswer({std::to_string(id)}, false);
  EXPECT_EQ(Ann("/api/aria2/setpause", {{"id", std::to_string(id)}})["msg"], "设置成功");
  EXPECT_EQ(Col(id, "status"), "2");
  node.SetMode(Mode::Refusing);
  EXPECT_EQ(Ann("/api/aria2/setstart", {{"id", std::to_string(id)}})["msg"], "开始下载失败");
  EXPECT_EQ(Ann("/api/aria2/setstart", json::object())["msg"], "开始下载失败");
  node.SetMode(Mode::Scripted);
  EXPECT_EQ(Ann("/api/aria2/setstart", json::object())["msg"], "设置成功");
  EXPECT_EQ(Col(id, "status"), "1");
  Sql("update dravo_aria2 set online=0");
  EXPECT_EQ(Ann("/api/aria2/setpause", {{"id", std::to_string(id)}})["msg"], "获取远程节点失败");
  EXPECT_EQ(Ann("/api/aria2/setcancel", {{"id", std::to_string(id)}})["msg"], "删除成功，远程节点错误");
  EXPECT_EQ(Sql("select count(*) from dravo_download where id=" + std::to_string(id)), "0");
}

// The node routes: binding, required members, duplicates, edits that keep the token, the list
// with its total and without any token, delete and connect; a connect replaces the running
// supervisor and a delete stops it, downloads keep their `aid`.
TEST_F(Aria2ApiTest, NodeRoutes) {
  auto o = NodeOpts(Mode::Scripted);
  NodeStandin node(o);
  const std::string port = std::to_string(node.port());
  struct Case {
    json body;
    int http;
    const char* msg;
  } saves[] = {
      {{{"title", "one"}, {"address", "127.0.0.1"}, {"port", 3330}, {"token", "t"}}, 400, "绑定数据失败"},
      {{{"title", "one"}, {"address", "127.0.0.1"}, {"port", "3330"}, {"token", ""}}, 200, "参数错误"},
      {{{"title", ""}, {"address", "127.0.0.1"}, {"port", "3330"}, {"token", "t"}}, 200, "参数错误"},
      {{{"title", "one"}, {"address", "127.0.0.1"}, {"port", port}, {"token", o.token}}, 200, "添加成功"},
      {{{"title", "dup"}, {"address", "127.0.0.1"}, {"port", port}, {"token", "t"}}, 200, "服务器已存在"},
      {{{"title", "two"}, {"address", "127.0.0.1"}, {"port", "3331"}, {"token", "t2"}}, 200, "添加成功"},
      {{{"id", "999"}, {"title", "x"}, {"address", "h"}, {"port", "1"}, {"token", ""}}, 200, "获取信息失败"},
  };
  for (const auto& c : saves) {
    Post("/api/zarn/savearia2", c.body);
    EXPECT_EQ(last_.status, c.http) << c.body.dump();
    EXPECT_EQ(last_.Json()["msg"], c.msg) << c.body.dump();
  }
  const std::string one = Sql("select id from dravo_aria2 where title='one'");
  const std::string two = Sql("select id from dravo_aria2 where title='two'");
  EXPECT_EQ(Post("/api/zarn/savearia2", {{"id", two}, {"title", "two!"}, {"address", "127.0.0.1"}, {"port", "3331"},
                                          {"token", ""}})["msg"],
            "编辑成功");
  EXPECT_EQ(Sql("select title||'|'||token from dravo_aria2 where id=" + two), "two!|t2") << "an empty token keeps it";
  EXPECT_EQ(Post("/api/zarn/savearia2", {{"id", two}, {"title", "two"}, {"address", "127.0.0.1"}, {"port", port},
                                          {"token", ""}})["msg"],
            "服务器已存在");

  auto list = Post("/api/zarn/getaria2list", {{"keywords", "  tw  "}});
  EXPECT_EQ(list["total"], 1);
  ASSERT_EQ(list["data"].size(), 1u);
  EXPECT_EQ(list["data"][0]["title"], "two!");
  for (const char* status : {"1", "2", "3"}) {
    auto l = Post("/api/zarn/getaria2list", {{"status", status}});
    for (const auto& n : l["data"]) EXPECT_EQ(n["token"], "") << "tokens are write-only";
  }
  EXPECT_EQ(Post("/api/zarn/getaria2list", {{"status", "3"}})["total"], 2);
  EXPECT_EQ(Post("/api/zarn/getaria2list", {{"status", "1"}})["total"], 0);

  for (const json& id : {json(0), json(""), json(nullptr), json(false), json::array()}) {
    Post("/api/zarn/delaria2", {{"id", id}});
    EXPECT_EQ(last_.Json()["msg"], "参数错误") << id.dump();
  }
  EXPECT_EQ(Post("/api/zarn/delaria2", {{"id", 4242}})["msg"], "删除成功");
  EXPECT_EQ(Post("/api/zarn/connectaria2", {{"id", "4242"}})["msg"], "获取信息失败");
  Post("/api/zarn/connectaria2", {{"id", 1}});
  EXPECT_EQ(last_.status, 400);

  // Connect twice: one live stream; delete: no stream and the downloads keep their node.
  EXPECT_EQ(Post("/api/zarn/connectaria2", {{"id", one}})["msg"], "提交成功");
  ASSERT_TRUE(WaitFor([&] { return Sql("select online from dravo_aria2 where id=" + one) == "1"; }));
  EXPECT_EQ(Post("/api/zarn/connectaria2", {{"id", one}})["msg"], "提交成功");
  ASSERT_TRUE(WaitFor([&] { return node.StreamsOpened() >= 2 && node.LiveStreams() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(node.LiveStreams(), 1);
  const long long d = Row(ann_, 1, 0, "g", std::stoll(one), "", 90);
  EXPECT_EQ(Post("/api/zarn/delaria2", {{"id", one}})["msg"], "删除成功");
  EXPECT_TRUE(WaitFor([&] { return node.LiveStreams() == 0; }));
  EXPECT_EQ(Col(d, "aid"), one);
  for (const auto& r : {Post("/api/zarn/getaria2list", json::object())}) EXPECT_EQ(r.dump().find(o.token), std::string::npos);
  EXPECT_EQ(server_->Output().find(o.token), std::string::npos) << "the token is never logged";
}

// The same list and node routes on MariaDB.
class Aria2MysqlTest : public MysqlServerTest {};

TEST_F(Aria2MysqlTest, ListAndNodes) {
  Sql("insert into dravo_drive (id,uid,ployid,name,type,capacity) values (50,1,1,'d','local',100)");
  for (int i = 0; i < 12; ++i)
    Sql("insert into dravo_download (uid,driveid,status,zcstatus,src,addtime,attrs,error,pfileid,dst) values (1,50," +
        std::to_string(i % 6) + "," + std::string(i == 4 ? "1" : "0") + ",'u'," + std::to_string(i) + ",'','','root','/')");
  Sql("insert into dravo_download (uid,driveid,status,zcstatus,src,addtime,attrs,error,pfileid,dst) values "
      "(2,50,4,0,'theirs',0,'','','root','/')");
  auto r = Post("/api/aria2/list", {{"type", "downloading"}});
  ASSERT_EQ(r["msg"], "获取成功") << r.dump();
  for (const auto& d : r["data"]) {
    EXPECT_EQ(d["uid"], 1);
    EXPECT_TRUE(d["status"] < 4 || d["zcstatus"] != 1);
  }
  EXPECT_EQ(Post("/api/aria2/list", {{"type", "done"}})["data"].size(), 1u);
  EXPECT_EQ(Post("/api/aria2/list", {{"page", 2}, {"limit", 5}})["data"].size(), 5u);
  EXPECT_EQ(Post("/api/aria2/list", {{"page", 3}, {"limit", 5}})["data"].size(), 2u);

  EXPECT_EQ(Post("/api/zarn/savearia2", {{"title", "m"}, {"address", "h"}, {"port", "1"}, {"token", "tt"}})["msg"],
            "添加成功");
  EXPECT_EQ(Post("/api/zarn/savearia2", {{"title", "m"}, {"address", "h"}, {"port", "1"}, {"token", "tt"}})["msg"],
            "服务器已存在");
  auto l = Post("/api/zarn/getaria2list", {{"keywords", " m "}});
  EXPECT_EQ(l["total"], 1);
  EXPECT_EQ(l["data"][0]["token"], "");
  const std::string id = Sql("select id from dravo_aria2");
  EXPECT_EQ(Post("/api/zarn/savearia2", {{"id", id}, {"title", "m2"}, {"address", "h"}, {"port", "1"}, {"token", ""}})["msg"],
            "编辑成功");
  EXPECT_EQ(Sql("select token from dravo_aria2"), "tt");
  EXPECT_EQ(Post("/api/zarn/delaria2", {{"id", id}})["msg"], "删除成功");

  // A download into a drive that is not local goes to the online node; its control goes there too.
  NodeStandin::Options o;
  o.mode = NodeStandin::Mode::Scripted;
  o.token = "mysql-node-token";
  NodeStandin node(o);
  Sql("insert into dravo_drive (id,uid,ployid,name,type,capacity) values (51,1,1,'s','s3',100)");
  Sql("insert into dravo_aria2 (title,token,address,port,online,fuzai) values ('n','" + o.token + "','127.0.0.1','" +
      std::to_string(node.port()) + "',1,0)");
  auto add = Post("/api/aria2/add", {{"driveid", "51"}, {"url", "http://x/1\nhttp://x/2"}, {"dst", "/"}, {"pfileid", "root"}});
  ASSERT_EQ(add["msg"], "添加下载成功") << add.dump();
  EXPECT_EQ(Sql("select count(*) from dravo_download where driveid=51 and aid>0 and status=0"), "2");
  EXPECT_EQ(node.Calls().size(), 2u);
  const std::string remote = Sql("select max(id) from dravo_download where driveid=51");
  node.SetAnswer({remote}, false);
  EXPECT_EQ(Post("/api/aria2/setpause", {{"id", remote}})["msg"], "设置成功");
  EXPECT_EQ(Sql("select status from dravo_download where id=" + remote), "2");
  // A retry turns the row back once; its transfer then fails again (no folder) and says so.
  Sql("update dravo_download set status=4,zcstatus=3,aid=0 where id=" + remote);
  EXPECT_EQ(Post("/api/aria2/retryzhuancun", {{"id", remote}})["msg"], "提交成功");
  EXPECT_TRUE(WaitFor([&] { return Sql("select zcstatus from dravo_download where id=" + remote) == "3"; }));
  EXPECT_NE(Sql("select error from dravo_download where id=" + remote), "");
}

}  // namespace
}  // namespace dravo::test
