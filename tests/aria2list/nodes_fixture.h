// The node tests' fixture: a private database, the process's hub, an aria2c for the node
// stand-in and a stub HTTP source, shared by the cases of a process.
#pragma once

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../ws/hub_server.h"
#include "../ws/ws_client.h"
#include "controller/apis/aria2/nodes/a2server.h"
#include "controller/apis/aria2/nodes/aria2list.h"
#include "database/database.h"
#include "database/schema.h"
#include "files/access/drive.h"
#include "hub/hub.h"
#include "node/aria2_daemon.h"
#include "node/node_standin.h"
#include "support/stub_http_server.h"
#include "support/support.h"
#include "utils/paths.h"

namespace dravo::test::aria2list {

namespace fs = std::filesystem;
namespace nodes = controller::apis::aria2::nodes;
using nlohmann::json;
using Mode = NodeStandin::Mode;

// Polls every 20 ms on the steady clock, so changes of the system time do not alter the limit. The
// predicate runs on the test's own thread.
template <class F>
bool WaitFor(F pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, for a condition that came true during the final sleep.
  return pred();
}

inline std::string Sha1Hex(const std::string& s) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string out;
  for (unsigned char c : d) {
    // The high four bits come first, then the low four, in lower case: the byte 0x3f becomes "3f".
    out += "0123456789abcdef"[c >> 4];
    out += "0123456789abcdef"[c & 15];
  }
  return out;
}

// The servers, the database and home_ are static and serve the whole suite, while started_ belongs
// to one case. Cases are kept apart by SetUp, which clears the rows, and TearDown, which stops the
// supervisors.
class NodesTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    home_ = new TempDir("dravo-nodes");
    // This comes before the database and the hub are set up, so that paths taken from the
    // program's folder fall inside the temporary one.
    dravo::utils::SetExeDir(home_->path());
    WriteFile(home_->path() / "conf/config.yaml", "port: '3030'\n");
    database::Settings s;
    s.sqltype = "sqlite";
    s.sqlite_path = home_->path() / "data/dravo.db";
    ASSERT_FALSE(database::Init(s).has_value());
    database::RunSchemaScript(database::GetDB(), "sqlite");
    // Short pauses let the five failures of a dead node pass well within WaitFor's limit. The call
    // deadline of 1500 ms is tied to CommandsTable, which expects a silent node to take at least
    // 1400 ms.
    nodes::SetSupervisorTiming(std::chrono::milliseconds(150), std::chrono::milliseconds(150));
    nodes::SetCallDeadline(std::chrono::milliseconds(1500));
    dravo::hub::Manager().Start();
    hub_server_ = new HubServer(dravo::hub::Manager());
    // A null result stays null through release(), and cases that need the daemon test aria2_ and
    // skip.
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
    // Both drives use the one local storage row. Id 2 is left free for a case that adds its own
    // drive.
    db.Exec("insert into dravo_drive (id,uid,ployid,name,type,capacity) values (1,1,1,'mine','local',1000000000),"
            "(3,2,1,'theirs','local',1000000000)");
  }
  void TearDown() override {
    // Cases reuse node id 1, so a supervisor left running could write into the next case's rows.
    for (int64_t id : started_) nodes::StopAria2list(id);
    started_.clear();
  }

  static fs::path DiskRoot() { return home_->path() / "files"; }

  NodeStandin::Options NodeOptions(Mode mode) {
    NodeStandin::Options o;
    o.mode = mode;
    // Each call takes a new serial, so two nodes never share a token or a work folder: the first
    // gets tok-1 and node1.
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
    // The row is read back so that the model also holds the columns the insert leaves to their
    // defaults.
    return *database::GetDB().Get<models::Aria2list>("select * from dravo_aria2 where id=?", id);
  }
  models::Aria2list Row(int64_t id, NodeStandin& n, const NodeStandin::Options& o) { return Row(id, n.port(), o.token); }
  void Supervise(const models::Aria2list& row) {
    // Nodes started through here are stopped by TearDown; one started directly with NewAria2list
    // is stopped only if its id was recorded before.
    started_.push_back(row.id);
    nodes::NewAria2list(row);
  }
  static database::Row NodeState(int64_t id) {
    return *database::GetDB().QueryOne("select * from dravo_aria2 where id=?", id);
  }
  // Returns the new row's id. The source is a placeholder, and an `aid` of 0 makes a local
  // download.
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
    // A missing row gives a default Download instead of failing, so use Exists where absence
    // itself matters.
    return d ? *d : models::Download{};
  }
  static bool Exists(int64_t id) {
    return database::GetDB().QueryOne("select id from dravo_download where id=?", id).has_value();
  }
  static std::map<std::string, database::Row> Files(int64_t drive) {
    std::map<std::string, database::Row> out;
    // emplace keeps the first row of a path, so if two rows share one, the lower id stays and the
    // map's size counts them once.
    for (auto& r : database::GetDB().Query("select * from dravo_files where drive_id=? order by id", drive))
      out.emplace(r.Text("path"), r);
    return out;
  }

  static StubReply Serve(const StubRequest& r) {
    // The stub server calls this while a test may still be adding routes, hence the lock. The
    // reply is copied out before the lock is released.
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
  // A second call for a path replaces its body. Routes are static and SetUp does not clear them,
  // so they stay for later cases.
  static void Route(const std::string& path, const std::string& body) {
    std::lock_guard<std::mutex> lk(routes_mu_);
    StubReply r;
    r.body = body;
    routes_[path] = r;
  }

  static inline TempDir* home_ = nullptr;
  static inline HubServer* hub_server_ = nullptr;
  static inline Aria2Daemon* aria2_ = nullptr;
  static inline StubHttpServer* source_ = nullptr;
  static inline std::mutex routes_mu_;
  static inline std::map<std::string, StubReply> routes_;
  static inline int serial_ = 0;
  std::vector<int64_t> started_;
};

}  // namespace dravo::test::aria2list
