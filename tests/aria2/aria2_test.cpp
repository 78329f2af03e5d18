// The local download engine in-process on a private database and the process's hub, against a
// real aria2c started on a free port with a secret of its own: connecting, monitors and their
// notices, torrents led to their content, failures and the drive's room, the transfer into every
// storage kind, name clashes and resumed passes, and downloads that try to reach outside.
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../objstore/standin.h"
#include "../onedrive/graph_standin.h"
#include "../ws/hub_server.h"
#include "../ws/ws_client.h"
#include "controller/apis/aria2/engine/aria2.h"
#include "database/database.h"
#include "database/schema.h"
#include "drive/aria2/caller.h"
#include "hub/hub.h"
#include "support/moto_bucket.h"
#include "support/stub_http_server.h"
#include "support/support.h"
#include "utils/paths.h"
#include "utils/subprocess.h"
#include "utils/utils.h"

namespace dravo::test::aria2 {
namespace {

namespace fs = std::filesystem;
namespace engine = controller::apis::aria2::engine;
using nlohmann::json;
using objstore::Standin;
using objstore::StandinRequest;

std::string Sha1Hex(const std::string& s) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Bytes that differ along the file, so that a misplaced piece shows.
std::string Bytes(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977 + seed) & 0xff);
  return s;
}

std::string Bencode(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// A single-file torrent without tracker whose only source is the web seed `url`.
std::string Torrent(const std::string& name, const std::string& content, const std::string& url) {
  const size_t piece = 16384;
  std::string pieces;
  for (size_t at = 0; at < content.size(); at += piece) {
    unsigned char d[SHA_DIGEST_LENGTH];
    const std::string part = content.substr(at, piece);
    SHA1(reinterpret_cast<const unsigned char*>(part.data()), part.size(), d);
    pieces.append(reinterpret_cast<char*>(d), sizeof d);
  }
  return "d4:infod6:lengthi" + std::to_string(content.size()) + "e4:name" + Bencode(name) + "12:piece lengthi" +
         std::to_string(piece) + "e6:pieces" + Bencode(pieces) + "e8:url-list" + Bencode(url) + "e";
}

template <class F>
bool WaitFor(F pred, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

std::string Quote(const std::string& s) { return MotoBucket::Text(s); }

StubReply Reply(int status, std::string body, std::map<std::string, std::string> headers = {}) {
  StubReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

class Aria2Test : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    if (!HaveProgram("aria2c")) return;
    home_ = new TempDir("dravo-aria2");
    dravo::utils::SetExeDir(home_->path());
    database::Settings s;
    s.sqltype = "sqlite";
    s.sqlite_path = home_->path() / "data/dravo.db";
    ASSERT_FALSE(database::Init(s).has_value());
    database::RunSchemaScript(database::GetDB(), "sqlite");
    unsigned char raw[16];
    ASSERT_TRUE(utils::SecureRandomBytes(raw, sizeof raw));
    for (unsigned char c : raw) secret_ += "0123456789abcdef"[c & 15];
    for (int attempt = 0; attempt < 5 && !aria2c_; ++attempt) {
      rpc_port_ = FreePort();
      utils::Subprocess::Options o;
      o.stdout_path = (home_->path() / "aria2c.log").string();
      o.stderr_path = o.stdout_path;
      o.die_with_parent = true;  // the suite's daemon ends with the test process, however it ends
      auto p = utils::Subprocess::Start(
          {"aria2c", "--no-conf", "--enable-rpc", "--rpc-listen-port=" + std::to_string(rpc_port_),
           "--rpc-secret=" + secret_, "--seed-time=0", "--enable-dht=false", "--enable-dht6=false",
           "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--listen-port=" + std::to_string(FreePort()),
           "--dir=" + (home_->path() / "aria2-default").string(), "--console-log-level=warn"},
          o);
      // aria2c refuses port 0: it must be seen holding the port picked for it.
      if (WaitForOwnPort(p->pid(), rpc_port_, std::chrono::seconds(15))) aria2c_ = p.release();
    }
    ASSERT_NE(aria2c_, nullptr) << "aria2c did not start";
    engine::SetStatusRetryPause(std::chrono::milliseconds(100));
    dravo::hub::Manager().Start();
    hub_server_ = new HubServer(dravo::hub::Manager());
    source_ = new StubHttpServer([](const StubRequest& r) { return Serve(r); });
  }

 protected:
  void SetUp() override {
    if (!aria2c_) GTEST_SKIP() << "aria2c is not installed";
    auto& db = database::GetDB();
    for (const char* t : {"dravo_files", "dravo_download", "dravo_drive", "dravo_ploy", "dravo_users"})
      db.Exec(std::string("delete from ") + t);
    db.Exec("insert into dravo_users (id,username,status) values (1,'admin',1)");
    fs::remove_all(DiskRoot());
    db.Exec("insert into dravo_ploy (id,title,name,status,path) values (1,'local','local',1,?)", DiskRoot().string());
    db.Exec("insert into dravo_drive (id,uid,ployid,name,type,capacity) values (1,1,1,'mine','local',1000000000)");
    WriteConfig(RpcUrl(), secret_);
    engine::Init(true);
    ASSERT_TRUE(Connected());
  }

  static std::string RpcUrl() { return "http://127.0.0.1:" + std::to_string(rpc_port_) + "/jsonrpc"; }
  static fs::path DiskRoot() { return home_->path() / "files"; }

  static void WriteConfig(const std::string& rpcurl, const std::string& token, const std::string& options = "",
                          const std::string& extra = "", const std::string& interval = "1") {
    WriteFile(home_->path() / "conf/config.yaml",
              "aria2:\n  rpcurl: " + Quote(rpcurl) + "\n  token: " + Quote(token) + "\n  options: " + Quote(options) +
                  "\n  interval: " + Quote(interval) + "\n  timeout: '5'\n  tmp_dir: " + Quote((home_->path() / "dl").string()) + "\n" +
                  extra);
  }
  static bool Connected() {
    return engine::WithClient([](engine::RPCService&) {});
  }

  // What the stub source serves: path -> reply.
  static StubReply Serve(const StubRequest& r) {
    std::lock_guard<std::mutex> lk(routes_mu_);
    auto it = routes_.find(r.uri);
    if (it == routes_.end()) return Reply(404, "not found");
    return it->second;
  }
  static void Route(const std::string& path, StubReply reply) {
    std::lock_guard<std::mutex> lk(routes_mu_);
    routes_[path] = std::move(reply);
  }
  static std::string Source(const std::string& path) { return source_->base() + path; }

  // Starts a download of `url` as the add request does: aria2 first, then the row and its monitor.
  static int64_t Add(const std::string& url, int64_t drive = 1, const std::string& pfileid = "root") {
    std::string gid;
    EXPECT_TRUE(engine::WithClient([&](engine::RPCService& c) { gid = c.CreateURI({url}); }));
    EXPECT_FALSE(gid.empty());
    auto id = database::GetDB()
                  .Exec("insert into dravo_download (uid,driveid,status,type,src,gid,pfileid,dst,addtime,aid) values "
                        "(1,?,0,0,?,?,?,'/',?,0)",
                        drive, url, gid, pfileid, static_cast<int64_t>(std::time(nullptr)))
                  .last_insert_id;
    engine::NewMonitor(Row(id));
    return id;
  }
  static models::Download Row(int64_t id) {
    return *database::GetDB().Get<models::Download>("select * from dravo_download where id=?", id);
  }
  // Waits until the download has ended and, when it completed, its transfer too.
  static models::Download Finished(int64_t id) {
    EXPECT_TRUE(WaitFor([&] {
      auto d = Row(id);
      return d.status == 3 || d.status >= 5 || (d.status == 4 && d.zcstatus != 0);
    })) << "download " << id << " did not end";
    return Row(id);
  }

  // A finished download's folder as aria2 would leave it: `files` by relative path.
  static fs::path Stage(const std::map<std::string, std::string>& files) {
    static std::atomic<int> n{1};
    const fs::path dir = fs::path(engine::DownloadRoot()) / std::to_string(1000 + n++);
    fs::create_directories(dir);
    for (const auto& [rel, content] : files) WriteFile(dir / rel, content);
    return dir;
  }
  // Hands a staged folder to the transfer as a finished row and waits for its outcome.
  static models::Download Transfer(const fs::path& dir, int64_t drive = 1, const std::string& pfileid = "root",
                                   int64_t aid = 0) {
    auto id = database::GetDB()
                  .Exec("insert into dravo_download (uid,driveid,status,gid,parent,pfileid,aid) values "
                        "(1,?,4,'feedfacefeedface',?,?,?)",
                        drive, dir.string(), pfileid, aid)
                  .last_insert_id;
    engine::NewZhuancun(Row(id));
    if (aid != 0) return Row(id);
    return Finished(id);
  }
  // The rows of a drive by path.
  static std::map<std::string, database::Row> Files(int64_t drive = 1) {
    std::map<std::string, database::Row> out;
    for (auto& r : database::GetDB().Query("select * from dravo_files where drive_id=? order by id", drive))
      out.emplace(r.Text("path"), r);
    return out;
  }
  static void Sql(const std::string& sql) { database::GetDB().ExecScript(sql); }

  static TempDir* home_;
  static std::string secret_;
  static int rpc_port_;
  static utils::Subprocess* aria2c_;
  static HubServer* hub_server_;
  static StubHttpServer* source_;
  static std::mutex routes_mu_;
  static std::map<std::string, StubReply> routes_;
};
TempDir* Aria2Test::home_ = nullptr;
std::string Aria2Test::secret_;
int Aria2Test::rpc_port_ = 0;
utils::Subprocess* Aria2Test::aria2c_ = nullptr;
HubServer* Aria2Test::hub_server_ = nullptr;
StubHttpServer* Aria2Test::source_ = nullptr;
std::mutex Aria2Test::routes_mu_;
std::map<std::string, StubReply> Aria2Test::routes_;

// Init connects only with a usable address, options and secret; a path is replaced by
// "/jsonrpc"; every failure leaves no usable client behind (the previous one is closed).
TEST_F(Aria2Test, InitConnectsOnlyWithAGoodConfiguration) {
  const std::string port = std::to_string(rpc_port_);
  const struct Case {
    std::string rpcurl, token, options;
    bool connected;
  } cases[] = {
      {"", secret_, "", false},
      {"http://127.0.0.1:" + port + "/some/path?x=1", secret_, "", true},
      {"ws://127.0.0.1:" + port, secret_, R"({"max-connection-per-server":"2"})", true},
      {RpcUrl(), secret_, "[1]", false},
      {RpcUrl(), secret_, "{not json", false},
      {RpcUrl(), secret_ + "x", "", false},
      {"http://127.0.0.1:" + std::to_string(FreePort()) + "/jsonrpc", secret_, "", false},
      {"not a url", secret_, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rpcurl + " " + c.options);
    WriteConfig(RpcUrl(), secret_);
    engine::Init(true);
    ASSERT_TRUE(Connected());
    WriteConfig(c.rpcurl, c.token, c.options);
    engine::Init(true);
    EXPECT_EQ(Connected(), c.connected);
  }
}

// At start the finished local rows go to their transfer whatever the connection does, and the
// unfinished ones get monitors: one whose GID aria2 does not know fails after four reads. Rows of
// a remote node are neither transferred nor watched here.
TEST_F(Aria2Test, StartResumesLocalRowsOnly) {
  const fs::path mine = Stage({{"resumed.txt", "resumed"}});
  const fs::path theirs = Stage({{"node.txt", "node"}});
  Sql("insert into dravo_download (id,uid,driveid,status,gid,parent,pfileid,aid) values "
      "(11,1,1,4,'a1',"  + Quote(mine.string()) + ",'root',0),"
      "(12,1,1,4,'a2'," + Quote(theirs.string()) + ",'root',7),"
      "(13,1,1,1,'0123456789abcdef','','root',0),"
      "(14,1,1,1,'fedcba9876543210','','root',7)");
  engine::Init(false);
  auto done = Finished(11);
  EXPECT_EQ(done.zcstatus, 1);
  EXPECT_EQ(ReadFile(DiskRoot() / "1/resumed.txt"), "resumed");
  EXPECT_FALSE(fs::exists(mine));
  auto failed = Finished(13);
  EXPECT_EQ(failed.status, 3);
  EXPECT_NE(failed.error.find("not found"), std::string::npos) << failed.error;
  EXPECT_EQ(Row(12).zcstatus, 0);
  EXPECT_TRUE(fs::exists(theirs / "node.txt"));
  EXPECT_EQ(Row(14).status, 1);
  EXPECT_EQ(Files().count("/node.txt"), 0u);
}

// A download runs to its transfer: the owner's websocket sees its progress ("zcstatus" 0 while
// it runs) and then the transfer's notice; the file lands in the drive with its row, and the
// download's own folder is gone.
TEST_F(Aria2Test, DownloadReachesTheDriveWithNotices) {
  const std::string content = Bytes(1 << 20);
  // The source sends the first half, then holds the rest until the test has seen the download
  // running (opened at the end also when the test fails).
  OpenAtEnd held;
  const auto gate = held.gate;
  StubReply slow;
  slow.content_length = static_cast<long long>(content.size());
  slow.body_writer = [content, gate](std::ostream& out) {
    const size_t half = content.size() / 2;
    out.write(content.data(), static_cast<std::streamsize>(half));
    out.flush();
    gate->Wait();
    out.write(content.data() + half, static_cast<std::streamsize>(content.size() - half));
    out.flush();
  };
  Route("/slow.bin", slow);
  WsClient ws(hub_server_->port(), "/ws?uid=1&device=d1");
  ASSERT_TRUE(WaitFor([] { return !dravo::hub::Manager().GetUserClients("1").empty(); }));

  const int64_t id = Add(Source("/slow.bin"));
  auto is_running = [](const json& n) {
    return n["data"]["status"] == 1 && n["data"]["zcstatus"] == 0 && n["data"].contains("uplength");
  };
  std::vector<json> notices;
  while (notices.empty() || !is_running(notices.back())) {
    auto m = ws.Next(std::chrono::seconds(60));
    ASSERT_TRUE(m) << "no notice of the download running";
    if (m->value("type", "") == "aria2") notices.push_back(*m);
  }
  gate->Open();
  auto d = Finished(id);
  ASSERT_EQ(d.status, 4) << d.error;
  EXPECT_EQ(d.zcstatus, 1);
  EXPECT_EQ(d.zcpersent, 100);
  EXPECT_EQ(d.totalsize, static_cast<int64_t>(content.size()));
  EXPECT_EQ(ReadFile(DiskRoot() / "1/slow.bin"), content);
  auto rows = Files();
  ASSERT_EQ(rows.count("/slow.bin"), 1u);
  EXPECT_EQ(rows.at("/slow.bin").Text("content_hash"), Sha1Hex(content));
  EXPECT_EQ(rows.at("/slow.bin").Int("size"), static_cast<int64_t>(content.size()));
  EXPECT_EQ(rows.at("/slow.bin").Int("deep"), 1);
  EXPECT_EQ(rows.at("/slow.bin").Int("status"), 1);
  EXPECT_EQ(rows.at("/slow.bin").Text("p_file_id"), "root");
  EXPECT_FALSE(fs::exists(d.parent));
  EXPECT_EQ(fs::path(d.parent).parent_path(), fs::path(engine::DownloadRoot()));

  // The transfer's notice follows the download's own.
  while (notices.back()["data"].value("zcstatus", 0) == 0) {
    auto m = ws.Next(std::chrono::seconds(60));
    ASSERT_TRUE(m) << "no notice of the transfer";
    if (m->value("type", "") == "aria2") notices.push_back(*m);
  }
  ASSERT_GE(notices.size(), 2u);
  bool running = false;
  for (const auto& n : notices) {
    EXPECT_EQ(n["message"], "downloading");
    EXPECT_EQ(n["data"]["id"], id);
    running = running || is_running(n);
  }
  EXPECT_TRUE(running) << notices.front().dump();
  const json& last = notices.back()["data"];
  EXPECT_EQ(last["zcstatus"], 1);
  EXPECT_EQ(last["status"], 4);
  EXPECT_EQ(last["upspeed"], "0");
  EXPECT_EQ(last["total"], static_cast<int64_t>(content.size()));
  EXPECT_FALSE(last.contains("uplength"));
}

// A torrent with only a web seed: aria2 follows the .torrent into its content under a new GID
// (type 1), and the content's bytes land in the drive.
TEST_F(Aria2Test, TorrentFollowsIntoItsContent) {
  const std::string content = Bytes(300000, 7);
  Route("/seed/movie.bin", Reply(200, content));
  Route("/t.torrent", Reply(200, Torrent("movie.bin", content, Source("/seed/movie.bin")),
                            {{"Content-Type", "application/x-bittorrent"}}));
  const int64_t id = Add(Source("/t.torrent"));
  const std::string first_gid = Row(id).gid;
  auto d = Finished(id);
  ASSERT_EQ(d.status, 4) << d.error;
  EXPECT_EQ(d.zcstatus, 1) << d.error;
  EXPECT_EQ(d.type, 1);
  EXPECT_NE(d.gid, first_gid);
  EXPECT_EQ(ReadFile(DiskRoot() / "1/movie.bin"), content);
  EXPECT_EQ(Files().at("/movie.bin").Text("content_hash"), Sha1Hex(content));
  EXPECT_FALSE(fs::exists(d.parent));
}

// Failed downloads and the drive's room: a 404 fails with aria2's message; the room is capacity
// plus addition minus what the drive holds, a download that fits exactly goes through and one
// byte more is refused, its folder removed.
TEST_F(Aria2Test, FailuresAndTheDrivesRoom) {
  Route("/ten.bin", Reply(200, std::string(10000, 'x')));
  Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,size,path,deep,status) values "
      "(1,1,'held','root','held.bin','file',500,'/held.bin',1,1)");
  const struct Case {
    std::string path;
    int64_t capacity, addition;
    int status;
    std::string error;
  } cases[] = {
      {"/missing.bin", 1000000, 0, 3, ""},
      {"/ten.bin", 6000, 4500, 4, ""},
      {"/ten.bin", 6000, 4499, 3, "存储空间容量不足"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.addition));
    database::GetDB().Exec("update dravo_drive set capacity=?,addition=? where id=1", c.capacity, c.addition);
    fs::remove(DiskRoot() / "1/ten.bin");
    database::GetDB().Exec("delete from dravo_files where file_id<>'held'");
    auto d = Finished(Add(Source(c.path)));
    EXPECT_EQ(d.status, c.status) << d.error;
    if (c.status == 3) {
      EXPECT_FALSE(d.error.empty());
      if (!c.error.empty()) {
        EXPECT_EQ(d.error, c.error);
      }
      EXPECT_FALSE(fs::exists(d.parent));
      EXPECT_FALSE(fs::exists(DiskRoot() / "1/ten.bin"));
    } else {
      EXPECT_EQ(d.zcstatus, 1);
      EXPECT_EQ(ReadFile(DiskRoot() / "1/ten.bin"), std::string(10000, 'x'));
    }
  }
}

// aria2's events wake a monitor: with reads hours apart, the first read happens at once and the
// completion is seen through the event that aria2 sends. The source holds the last part until
// the row shows the download running, so that the completion cannot come before that first read.
TEST_F(Aria2Test, EventsBringTheNextReadForward) {
  WriteConfig(RpcUrl(), secret_, "", "", "3600");
  const std::string content = Bytes(200000, 4);
  OpenAtEnd held;
  const auto gate = held.gate;
  StubReply slow;
  slow.content_length = static_cast<long long>(content.size());
  slow.body_writer = [content, gate](std::ostream& out) {
    out.write(content.data(), 1000);
    out.flush();
    gate->Wait();
    out.write(content.data() + 1000, static_cast<std::streamsize>(content.size() - 1000));
    out.flush();
  };
  Route("/late.bin", slow);
  const int64_t id = Add(Source("/late.bin"));
  ASSERT_TRUE(WaitFor([&] { return Row(id).status == 1; })) << "the download was never read running";
  gate->Open();
  auto d = Finished(id);
  EXPECT_EQ(d.status, 4) << d.error;
  EXPECT_EQ(d.zcstatus, 1) << d.error;
  EXPECT_EQ(ReadFile(DiskRoot() / "1/late.bin"), content);
}

// The transfer measures the room again with the files' real sizes; a row that cannot be written
// fails the transfer, puts its file back into the download's folder (which stays), and the retry
// completes what is left.
TEST_F(Aria2Test, TransferFailuresKeepTheFolderForTheRetry) {
  database::GetDB().Exec("update dravo_drive set capacity=10 where id=1");
  const fs::path big = Stage({{"eleven.txt", "eleven char"}});
  auto refused = Transfer(big);
  EXPECT_EQ(refused.zcstatus, 3);
  EXPECT_EQ(refused.error, "存储空间容量不足");
  EXPECT_TRUE(fs::exists(big / "eleven.txt"));
  EXPECT_TRUE(Files().empty());

  database::GetDB().Exec("update dravo_drive set capacity=1000000 where id=1");
  Sql("create trigger refuse_one before insert on dravo_files when new.name='fail.txt' "
      "begin select raise(abort, 'refused'); end");
  const fs::path dir = Stage({{"a.txt", "a"}, {"sub/fail.txt", "f"}});
  auto failed = Transfer(dir);
  Sql("drop trigger refuse_one");
  EXPECT_EQ(failed.zcstatus, 3);
  EXPECT_NE(failed.error.find("refused"), std::string::npos) << failed.error;
  EXPECT_EQ(ReadFile(dir / "sub/fail.txt"), "f");
  EXPECT_FALSE(fs::exists(DiskRoot() / "1/sub/fail.txt"));
  EXPECT_EQ(ReadFile(DiskRoot() / "1/a.txt"), "a");

  database::GetDB().Exec("update dravo_download set zcstatus=0 where id=?", failed.id);
  engine::NewZhuancun(Row(failed.id));
  auto retried = Finished(failed.id);
  EXPECT_EQ(retried.zcstatus, 1) << retried.error;
  EXPECT_EQ(ReadFile(DiskRoot() / "1/sub/fail.txt"), "f");
  auto rows = Files();
  EXPECT_EQ(rows.count("/a.txt"), 1u);
  EXPECT_EQ(rows.count("/sub"), 1u);
  EXPECT_EQ(rows.count("/sub/fail.txt"), 1u);
  EXPECT_FALSE(fs::exists(dir));
}

// The files of a torrent left out of the choice stay out of the drive, though aria2 left parts
// of them in the folder, and their bytes count against no room; files aria2 does not list (a
// folder of its own) go as ever.
TEST_F(Aria2Test, FilesLeftOutOfATorrentStayOut) {
  database::GetDB().Exec("update dravo_drive set capacity=10 where id=1");
  const fs::path dir = Stage({{"pack/a.bin", "aaaa"}, {"pack/b.bin", "partial b"}, {"pack/sub/c.bin", "partial c"},
                              {"note.txt", "n"}});
  nlohmann::json files = nlohmann::json::array();
  for (const auto& [rel, selected] : std::vector<std::pair<std::string, std::string>>{
           {"pack/a.bin", "true"}, {"pack/b.bin", "false"}, {"pack/sub/c.bin", "false"}})
    files.push_back({{"index", std::to_string(files.size() + 1)}, {"path", (dir / rel).string()}, {"selected", selected}});
  auto id = database::GetDB()
                .Exec("insert into dravo_download (uid,driveid,status,type,gid,parent,pfileid,aid,attrs) values "
                      "(1,1,4,1,'feedfacefeedface',?,'root',0,?)",
                      dir.string(), nlohmann::json{{"dir", dir.string()}, {"files", files}}.dump())
                .last_insert_id;
  engine::NewZhuancun(Row(id));
  auto d = Finished(id);
  ASSERT_EQ(d.zcstatus, 1) << d.error;
  auto rows = Files();
  EXPECT_EQ(ReadFile(DiskRoot() / "1/pack/a.bin"), "aaaa");
  EXPECT_EQ(rows.count("/pack/a.bin"), 1u);
  EXPECT_EQ(rows.count("/note.txt"), 1u);
  EXPECT_EQ(rows.count("/pack/b.bin"), 0u);
  EXPECT_EQ(rows.count("/pack/sub/c.bin"), 0u);
  EXPECT_FALSE(fs::exists(DiskRoot() / "1/pack/b.bin"));
  EXPECT_FALSE(fs::exists(dir)) << "the folder goes with what was left out";
}

// The transfer into each object store: new content under the policy's dated keys in 5 MiB parts
// (Upyun in stages), two equal files in one object, OSS reporting its parts into the row.
TEST_F(Aria2Test, ObjectStoresTakeTheTransfer) {
  std::string why;
  MotoBucket bucket;
  const bool moto = bucket.Open("aria2", why);
  std::mutex seen_mu;
  std::vector<double> oss_progress;  // the row's zcpersent as each OSS part arrives
  auto signed_only = [](std::function<void(const StandinRequest&)> watch = {}) {
    return std::make_unique<Standin>(
        [watch](const StandinRequest& r) -> std::string {
          if (watch) watch(r);
          return r.headers.count("authorization") ? "" : "unsigned";
        },
        [](const StandinRequest& r) { return r.decoded_path.substr(std::string("/bkt/").size()); });
  };
  auto oss = signed_only([&](const StandinRequest& r) {
    if (r.method != "PUT" || r.raw_query.find("partNumber") == std::string::npos) return;
    auto row = database::GetDB().QueryOne("select zcpersent from dravo_download where driveid=2 and zcstatus=0");
    std::lock_guard<std::mutex> lk(seen_mu);
    oss_progress.push_back(row ? row->Double("zcpersent") : -1);
  });
  auto obs = signed_only(), upyun = signed_only();
  Sql("insert into dravo_ploy (id,title,name,status,path,endpoint,accesskeyid,accesskeysecret,bucket) values "
      "(2,'oss','oss',1,'osp'," + Quote(oss->origin()) + ",'ak','sk','bkt'),"
      "(3,'obs','obs',1,'obp'," + Quote(obs->origin()) + ",'ak','sk','bkt'),"
      "(4,'upyun','upyun',1,'upp'," + Quote(upyun->origin()) + ",'op','pw','bkt');"
      "insert into dravo_drive (id,uid,ployid,name,type,capacity) values (2,1,2,'o','oss',100000000),"
      "(3,1,3,'b','obs',100000000),(4,1,4,'u','upyun',100000000)");
  if (moto) {
    Sql(bucket.PloySql(5, "s3p"));
    Sql(MotoBucket::DrivesSql(5, {{5, 1, "s3", 100000000}}));
  }
  const std::string big = Bytes(12582912, 3), same = "the same content";
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  const std::string dated = "/" + std::to_string(tm.tm_year + 1900) + "/" + std::to_string(tm.tm_mon + 1) + "/" +
                            std::to_string(tm.tm_mday) + "/";
  const struct Case {
    int drive;
    const char* prefix;
    Standin* store;
  } cases[] = {{2, "osp", oss.get()}, {3, "obp", obs.get()}, {4, "upp", upyun.get()}, {5, "s3p", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drive);
    if (c.drive == 5 && !moto) {
      ADD_FAILURE() << "moto_server: " << why;
      continue;
    }
    auto d = Transfer(Stage({{"big.bin", big}, {"small/a.txt", same}, {"small/b.txt", same}}), c.drive);
    ASSERT_EQ(d.zcstatus, 1) << d.error;
    EXPECT_FALSE(fs::exists(d.parent));
    auto rows = Files(c.drive);
    ASSERT_EQ(rows.size(), 4u);
    const std::string key = rows.at("/big.bin").Text("object");
    EXPECT_EQ(key.rfind(std::string(c.prefix) + dated, 0), 0u) << key;
    EXPECT_EQ(key.substr(key.size() - 8), "_big.bin");
    EXPECT_EQ(rows.at("/small").Text("type"), "folder");
    EXPECT_EQ(rows.at("/small").Text("object"), "");
    EXPECT_EQ(rows.at("/small/a.txt").Text("object"), rows.at("/small/b.txt").Text("object"));
    EXPECT_EQ(rows.at("/small/b.txt").Int("deep"), 2);
    const std::string small = rows.at("/small/a.txt").Text("object");
    if (c.store) {
      EXPECT_EQ(c.store->Content(key), big);
      EXPECT_EQ(c.store->Content(small), same);
      EXPECT_EQ(c.store->Rejected(), 0);
    } else {
      EXPECT_EQ(bucket.Object(key), big);
      EXPECT_EQ(bucket.Object(small), same);
    }
  }
  EXPECT_EQ(upyun->StagedParts(), 3);
  std::lock_guard<std::mutex> lk(seen_mu);
  EXPECT_EQ(oss_progress, (std::vector<double>{0, 41, 83}));
}

// OneDrive: folders made in the drive, new content uploaded, equal content copied by Graph (the
// copy awaited) into its own item.
TEST_F(Aria2Test, OneDriveTakesTheTransfer) {
  onedrive::GraphStandin graph;
  graph.SetRefreshToken("rt-0");
  WriteConfig(RpcUrl(), secret_, "", "onedrive:\n  global_login: " + graph.origin() + "\n");
  Sql("insert into dravo_ploy (id,title,name,status,path,endpoint,domain,bucket,accesskeysecret,accesskeyid) "
      "values (6,'od','onedrive',1,'files'," + Quote(graph.origin()) + "," + Quote(graph.graph()) +
      ",'app-1','secret','rt-0');"
      "insert into dravo_drive (id,uid,ployid,name,type,capacity) values (6,1,6,'od','onedrive',100000000)");
  const std::string big = Bytes(6000000, 5);
  auto d = Transfer(Stage({{"a.txt", "same"}, {"d/b.txt", "same"}, {"d/big.bin", big}}), 6);
  ASSERT_EQ(d.zcstatus, 1) << d.error;
  EXPECT_EQ(graph.Content("files/1/a.txt"), "same");
  EXPECT_EQ(graph.Content("files/1/d/b.txt"), "same");
  EXPECT_EQ(graph.Content("files/1/d/big.bin"), big);
  EXPECT_TRUE(graph.IsFolder("files/1/d"));
  auto rows = Files(6);
  EXPECT_EQ(rows.at("/d").Text("object"), "files/1/d");
  EXPECT_EQ(rows.at("/d/b.txt").Text("object"), "files/1/d/b.txt");
  EXPECT_EQ(graph.TokensLeaked(), 0);

  // A policy of another kind under a drive that says "onedrive" fails the transfer.
  Sql("update dravo_ploy set name='local' where id=6");
  auto other = Transfer(Stage({{"x.txt", "x"}}), 6);
  EXPECT_EQ(other.zcstatus, 3);
  EXPECT_TRUE(fs::exists(other.parent));
}

// Names already taken: the same content under the same name is passed over (a resumed pass),
// other content gets the tree's clash-free name, a file lying on disk without a row is never
// replaced, an existing folder takes the content, a folder whose name a file holds takes the
// clash-free name, and a target that is gone counts as the top.
TEST_F(Aria2Test, ClashesAndResumedPasses) {
  fs::create_directories(DiskRoot() / "1/docs");
  WriteFile(DiskRoot() / "1/clash", "a file");
  Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,size,path,deep,status,content_hash) values "
      "(1,1,'c1','root','clash','file',6,'/clash',1,1," + Quote(Sha1Hex("a file")) + ")");
  WriteFile(DiskRoot() / "1/docs/same.txt", "same");
  WriteFile(DiskRoot() / "1/docs/other.txt", "old");
  WriteFile(DiskRoot() / "1/docs/stray.txt", "stray");
  Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,size,path,deep,status,content_hash) values "
      "(1,1,'docs','root','docs','folder',0,'/docs',1,1,''),"
      "(1,1,'s1','docs','same.txt','file',4,'/docs/same.txt',2,1," + Quote(Sha1Hex("same")) + "),"
      "(1,1,'o1','docs','other.txt','file',3,'/docs/other.txt',2,1," + Quote(Sha1Hex("old")) + ")");
  auto d = Transfer(Stage({{"docs/same.txt", "same"}, {"docs/other.txt", "new"}, {"docs/stray.txt", "mine"},
                           {"top.txt", "top"}, {"clash/in.txt", "in"}}),
                    1, "gone");
  ASSERT_EQ(d.zcstatus, 1) << d.error;
  auto rows = Files();
  EXPECT_EQ(rows.at("/clash").Text("type"), "file");
  EXPECT_EQ(ReadFile(DiskRoot() / "1/clash"), "a file");
  int clash_folders = 0;
  for (const auto& [path, r] : rows) {
    if (r.Text("type") != "folder" || path.rfind("/clash_", 0) != 0) continue;
    ++clash_folders;
    EXPECT_EQ(rows.at(path + "/in.txt").Text("p_file_id"), r.Text("file_id"));
    EXPECT_EQ(ReadFile(DiskRoot() / "1" / (path.substr(1) + "/in.txt")), "in");
  }
  EXPECT_EQ(clash_folders, 1);
  EXPECT_EQ(ReadFile(DiskRoot() / "1/docs/other.txt"), "old");
  EXPECT_EQ(ReadFile(DiskRoot() / "1/docs/stray.txt"), "stray");
  EXPECT_EQ(ReadFile(DiskRoot() / "1/top.txt"), "top");
  EXPECT_EQ(rows.at("/top.txt").Text("p_file_id"), "root");
  int same = 0, renamed_other = 0, renamed_stray = 0;
  for (const auto& [path, r] : rows) {
    if (r.Text("name") == "same.txt") ++same;
    if (path.rfind("/docs/other_", 0) == 0) {
      ++renamed_other;
      EXPECT_EQ(ReadFile(DiskRoot() / "1" / path.substr(1)), "new");
      EXPECT_EQ(r.Text("p_file_id"), "docs");
    }
    if (r.Text("content_hash") == Sha1Hex("mine")) {
      ++renamed_stray;
      EXPECT_NE(path, "/docs/stray.txt");
      EXPECT_EQ(ReadFile(DiskRoot() / "1" / path.substr(1)), "mine");
    }
  }
  EXPECT_EQ(same, 1);
  EXPECT_EQ(renamed_other, 1);
  EXPECT_EQ(renamed_stray, 1);
  EXPECT_EQ(rows.count("/docs/docs"), 0u);
}

// A local drive on another file system: the content is copied (and hashed in that read), the
// download's folder still goes.
TEST_F(Aria2Test, CopiesAcrossFileSystems) {
  struct stat here{}, there{};
  if (::stat("/dev/shm", &there) != 0 || ::stat(home_->path().c_str(), &here) != 0 || here.st_dev == there.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  const fs::path other = fs::path("/dev/shm") / ("dravo-aria2-" + std::to_string(::getpid()));
  Sql("insert into dravo_ploy (id,title,name,status,path) values (8,'shm','local',1," + Quote(other.string()) +
      ");insert into dravo_drive (id,uid,ployid,name,type,capacity) values (8,1,8,'shm','local',100000000)");
  const std::string content = Bytes(3000000, 9);
  auto d = Transfer(Stage({{"sub/c.bin", content}}), 8);
  EXPECT_EQ(d.zcstatus, 1) << d.error;
  EXPECT_EQ(ReadFile(other / "1/sub/c.bin"), content);
  EXPECT_EQ(Files(8).at("/sub/c.bin").Text("content_hash"), Sha1Hex(content));
  EXPECT_FALSE(fs::exists(d.parent));
  fs::remove_all(other);
}

// Downloads that try to reach outside their own folder: a global "dir" does not move the folder,
// a link planted in the folder is neither followed nor taken, a name with "\" is refused, a
// remote node's row is left to its node, and a link to the daemon's own RPC address is refused.
TEST_F(Aria2Test, HostileDownloadsStayInside) {
  const fs::path shared = home_->path() / "shared";
  WriteConfig(RpcUrl(), secret_, R"({"dir":")" + shared.string() + R"("})");
  engine::Init(true);
  ASSERT_TRUE(Connected());
  Route("/plain.txt", Reply(200, "plain"));
  auto d = Finished(Add(Source("/plain.txt")));
  EXPECT_EQ(d.zcstatus, 1) << d.error;
  EXPECT_EQ(fs::path(d.parent).parent_path(), fs::path(engine::DownloadRoot()));
  EXPECT_FALSE(fs::exists(shared));

  const std::string passwd = ReadFile("/etc/passwd");
  const fs::path planted = Stage({{"real.txt", "real"}});
  fs::create_symlink("/etc/passwd", planted / "passwd");
  fs::create_directory_symlink("/etc", planted / "etc");
  auto t = Transfer(planted);
  EXPECT_EQ(t.zcstatus, 1) << t.error;
  auto rows = Files();
  EXPECT_EQ(rows.count("/passwd"), 0u);
  EXPECT_EQ(rows.count("/etc"), 0u);
  EXPECT_EQ(rows.count("/real.txt"), 1u);
  EXPECT_FALSE(fs::exists(DiskRoot() / "1/passwd"));
  EXPECT_EQ(ReadFile("/etc/passwd"), passwd);

  Route("/a%5Cb.txt", Reply(200, "bad"));
  auto bad = Finished(Add(Source("/a%5Cb.txt")));
  EXPECT_EQ(bad.status, 3);
  EXPECT_EQ(bad.error, "文件名错误");
  EXPECT_FALSE(fs::exists(bad.parent));
  EXPECT_EQ(Files().count("/a\\b.txt"), 0u);

  const fs::path node = Stage({{"node.txt", "node"}});
  auto n = Transfer(node, 1, "root", 7);
  engine::NewMonitor(n);
  auto local = Transfer(Stage({{"after.txt", "after"}}));
  EXPECT_EQ(local.zcstatus, 1);
  EXPECT_EQ(Row(n.id).zcstatus, 0);
  EXPECT_TRUE(fs::exists(node / "node.txt"));

  const std::string port = std::to_string(rpc_port_);
  for (const std::string& own : {"http://127.0.0.1:" + port + "/jsonrpc?method=aria2.changeGlobalOption",
                                 "http://localhost:" + port + "/jsonrpc", "http://[::1]:" + port + "/"}) {
    SCOPED_TRACE(own);
    EXPECT_TRUE(engine::WithClient([&](engine::RPCService& c) {
      EXPECT_THROW(c.CreateURI({own}), engine::RpcError);
    }));
  }
}

}  // namespace
}  // namespace dravo::test::aria2
