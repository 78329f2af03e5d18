// Two servers serving one site (cluster mode): two real processes on one MariaDB database and
// one Redis server, each with a program folder of its own, their local drives on one shared
// folder; the test's client speaks to either.
#include <openssl/evp.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "../ws/ws_client.h"
#include "drive/twofa/twofa.h"
#include "support/mariadb_peer.h"
#include "support/redis_peer.h"
#include "support/server_fixture.h"
#include "utils/utils.h"

namespace dravo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Waits for `done`, polling; false when it is still not true after a generous time (a loaded
// machine), so that a fault fails the test instead of hanging it.
template <class F>
bool Eventually(F done, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

void SetKey(const fs::path& home, const std::string& key, const std::string& value) {
  const std::string text = ReadFile(home / "conf/config.yaml");
  WriteFile(home / "conf/config.yaml",
            std::regex_replace(text, std::regex("(^|\n)" + key + ":[^\n]*"), "$1" + key + ": " + value));
}

std::string Basic(const std::string& user, const std::string& password) {
  const std::string plain = user + ":" + password;
  std::string out(4 * ((plain.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(static_cast<size_t>(n));
  return "Basic " + out;
}

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = &MariadbPeer::Shared();
    if (!peer_->ok()) GTEST_SKIP() << peer_->reason();
    if (!RedisPeer::Shared().ok()) GTEST_SKIP() << RedisPeer::Shared().reason();
    db_ = peer_->CreateDatabase();
    a_ = std::make_unique<DravoServer>();
    auto r = a_->Post("/api/confirminstall",
                      {{"domaintitle", "T"}, {"sqltype", "mysql"}, {"cachetype", "redis"},
                       {"redishost", RedisPeer::Shared().address()}, {"redispassword", ""},
                       {"mysqlhost", peer_->host()}, {"mysqlport", std::to_string(peer_->port())},
                       {"mysqlname", db_}, {"mysqluser", peer_->user()}, {"mysqlpassword", peer_->password()},
                       {"adminname", "admin"}, {"adminpassword", "secret"}});
    ASSERT_EQ(r.Json()["status"], 1) << r.body << a_->Output();
    // The local drives live on the folder both servers see at the same path.
    fs::create_directories(shared_.path() / "1");
    Sql("update dravo_ploy set path=" + Quoted(shared_.path().string()) + " where name='local'");
    Sql("insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) values "
        "(1,'d1',0,'t','web','x',0)");
    drive_ = Sql("select id from dravo_drive where uid=1 order by id limit 1");
    SetKey(a_->home(), "cluster", "true");
    // Chunks are staged on the shared folder too: a client may send them through either server.
    fs::create_directories(shared_.path() / "tmp");
    SetKey(a_->home(), "tmppath", Quoted((shared_.path() / "tmp").string()));
    if (edit_) WriteFile(a_->home() / "conf/config.yaml", edit_(ReadFile(a_->home() / "conf/config.yaml")));
    a_->Restart();
    b_ = std::make_unique<DravoServer>(DravoServer::Options{.site_of = a_->home()});
    token_ = a_->MakeToken("1", "d1");
  }

  std::string Sql(const std::string& sql) const {
    std::string out = peer_->Sql(sql, db_);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  static std::string Quoted(const std::string& s) { return "'" + std::regex_replace(s, std::regex("'"), "''") + "'"; }

  json Post(const DravoServer& s, const std::string& path, const json& body, const std::string& token = "") const {
    return s.Post(path, body, {{"Authorization", "Bearer " + (token.empty() ? token_ : token)}}).Json();
  }
  json Servers(const DravoServer& s) const { return Post(s, "/api/set/getserverlist", json::object())["data"]; }

  // Runs `call(s, i)` for i in [0, n) from n clients at once, i even through A and odd through B;
  // the replies in order.
  std::vector<json> Together(int n, const std::function<json(const DravoServer&, int)>& call) const {
    std::vector<json> out(static_cast<size_t>(n));
    std::vector<std::thread> clients;
    for (int i = 0; i < n; ++i)
      clients.emplace_back([&, i] { out[static_cast<size_t>(i)] = call(i % 2 ? *b_ : *a_, i); });
    for (auto& t : clients) t.join();
    return out;
  }
  // A local upload of `content` as `name` into the top folder, its chunk sent through `s`; the
  // body of its completion.
  json Staged(const DravoServer& s, const std::string& name, const std::string& content) const {
    const std::string hash = utils::Sha1s(content);
    auto r = s.Request("PUT",
                       "/api/file/putfilechunk?hash=" + hash + "&filename=" + name + "&p_file_id=root&driveid=" +
                           drive_ + "&savename=0&len=" + std::to_string(content.size()) + "&md5name=" + utils::Md5(name),
                       content, {{"Authorization", "Bearer " + token_}});
    EXPECT_EQ(r.Json()["status"], 1) << r.body;
    return {{"hash", hash}, {"filename", name}, {"filesize", std::to_string(content.size())}, {"p_file_id", "root"},
            {"driveid", drive_}};
  }
  static int Count(const std::string& text, const std::string& line) {
    int n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }
  static std::string InfoLog(const DravoServer& s) { return ReadFile(s.home() / "logs/info.log"); }

  // A second account with a device row, and a token for it.
  std::string AddUser(const std::string& id, const std::string& name) {
    Sql("insert into dravo_users (id,username,password,email,status,regtime) values (" + id + "," + Quoted(name) +
        ",'x'," + Quoted(name + "@t") + ",1,0)");
    Sql("insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) values (" + id + ",'d" + id +
        "',0,'t','web','x',0)");
    return a_->MakeToken(id, "d" + id);
  }

  // Set by a test's fixture before SetUp: a change of the settings file both servers start with.
  std::function<std::string(std::string)> edit_;

  MariadbPeer* peer_ = nullptr;
  std::string db_, drive_, token_;
  TempDir shared_{"dravo-shared"};
  std::unique_ptr<DravoServer> a_, b_;
};

// Each server registers itself; the first runs the site's scheduled work; a server started on
// the same database without cluster mode is refused as a second server always was.
TEST_F(ClusterTest, ServersRegisterAndOneRunsTheSitesWork) {
  json list;
  ASSERT_TRUE(Eventually([&] {
    list = Servers(*b_);
    return list["cluster"] == true && list["list"].size() == 2 && list["list"][0]["live"] == true &&
           list["list"][1]["live"] == true;
  })) << list.dump();
  int runners = 0, selves = 0;
  for (const auto& s : list["list"]) {
    runners += s["runner"].get<bool>();
    selves += s["self"].get<bool>();
    EXPECT_EQ(s["id"].get<std::string>().size(), 40u);
    EXPECT_NE(s["address"], "");
  }
  EXPECT_EQ(runners, 1);
  EXPECT_EQ(selves, 1);
  EXPECT_EQ(Sql("select count(*) from dravo_servers where runner=1 and id=" +
                Quoted(ReadFile(a_->home() / "data/serverid"))),
            "1");

  try {
    DravoServer alone(DravoServer::Options{.config_yaml = "cluster: false\n", .site_of = a_->home()});
    ADD_FAILURE() << "a server without cluster mode started beside the site";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("数据库正被另一个服务器使用"), std::string::npos) << e.what();
  }
}

// A change through one server reaches the clients of the other: a rename's "filesync" notice,
// presence (a user on A and B is online until both close), and a device taken away closes its
// connections everywhere and is refused by the other server at once.
TEST_F(ClusterTest, NoticesAndRightsReachTheOtherServer) {
  fs::create_directories(shared_.path() / "1/docs");
  WriteFile(shared_.path() / "1/docs/a.txt", "a");
  Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status) values "
      "(1," + drive_ + ",'d1','root','docs','folder','/docs',1,1),"
      "(1," + drive_ + ",'f1','d1','a.txt','file','/docs/a.txt',2,1)");
  WsClient observer(b_->port(), "/ws", token_);
  json list = json::array({{{"leixing", "myfile"}, {"localpath", "/home/u/s"}, {"driveid", std::stoll(drive_)},
                            {"folderid", "s"}, {"folderpath", "/docs"}}});
  observer.Send(json{{"type", "synclist"}, {"synclist", list.dump()}});
  ASSERT_TRUE(observer.NextOfType("synclistret").has_value());

  ASSERT_EQ(Post(*a_, "/api/file/rename", {{"name", "b.txt"}, {"driveid", drive_}, {"fileid", "f1"}})["status"], 1);
  auto sync = observer.NextOfType("filesync", 20000ms);
  ASSERT_TRUE(sync.has_value());
  EXPECT_EQ((*sync)["message"], "rename");
  EXPECT_EQ((*sync)["data"]["path"], "/docs/a.txt");
  EXPECT_EQ((*sync)["data"]["newpath"], "/docs/b.txt");
  EXPECT_TRUE(fs::exists(shared_.path() / "1/docs/b.txt"));

  // Presence is the site's.
  const std::string token2 = AddUser("2", "bob");
  auto on_a = std::make_unique<WsClient>(a_->port(), "/ws", token2);
  auto online = observer.NextOfType("notice", 20000ms);
  ASSERT_TRUE(online.has_value());
  EXPECT_EQ(*online, (json{{"sender", "2"}, {"nickname", "bob"}, {"type", "notice"}, {"message", "online"}}));
  auto on_b = std::make_unique<WsClient>(b_->port(), "/ws", token2);
  online = observer.NextOfType("notice", 20000ms);
  ASSERT_TRUE(online.has_value());
  EXPECT_EQ((*online)["message"], "online");
  on_a.reset();
  on_b.reset();
  // Only once both are closed does the observer hear "offline", once.
  auto offline = observer.NextOfType("notice", 20000ms);
  ASSERT_TRUE(offline.has_value());
  EXPECT_EQ(*offline, (json{{"sender", "2"}, {"type", "notice"}, {"message", "offline"}}));

  // The device deleted through A: its connection on B ends, and B, which has just let the token
  // in (and remembers that for a few seconds), refuses it at once.
  WsClient device_on_b(b_->port(), "/ws", token2);
  ASSERT_EQ(Post(*b_, "/api/device/getdevicelist", json::object(), token2)["status"], 1);
  a_->DeleteDevice(token2, "d2");
  EXPECT_TRUE(device_on_b.WaitClosed(20000ms));
  auto refused = b_->Post("/api/device/getdevicelist", json::object(), {{"Authorization", "Bearer " + token2}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.Json()["msg"], "Token失效");
}

// A WebDAV lock taken through one server refuses a write through the other without its token and
// admits one with it; lifted through the second, the first writes again.
TEST_F(ClusterTest, WebdavLockHoldsOnEveryServer) {
  Sql("insert into dravo_webdav (id,name,uid,driveid,fileid,path,password,addtime) values (1,'dav',1," + drive_ +
      ",'root','','toppass',1000)");
  auto dav = [&](const DravoServer& s, const std::string& method, const std::string& body = "",
                 std::map<std::string, std::string> headers = {}) {
    headers["Authorization"] = Basic("admin", "toppass");
    return s.Request(method, "/webdav/doc.txt", body, headers);
  };
  auto lock = dav(*a_, "LOCK",
                  "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
                  "<D:locktype><D:write/></D:locktype></D:lockinfo>");
  ASSERT_EQ(lock.status, 201) << lock.body;
  const auto at = lock.body.find("<D:href>");
  ASSERT_NE(at, std::string::npos) << lock.body;
  const std::string token = lock.body.substr(at + 8, lock.body.find("</D:href>", at) - at - 8);
  EXPECT_EQ(dav(*b_, "PUT", "words").status, 423);
  EXPECT_EQ(dav(*b_, "PUT", "words", {{"If", "(<" + token + ">)"}}).status, 204);
  EXPECT_EQ(ReadFile(shared_.path() / "1/doc.txt"), "words");
  EXPECT_EQ(dav(*a_, "PUT", "other").status, 423);
  EXPECT_EQ(dav(*b_, "UNLOCK", "", {{"Lock-Token", "<" + token + ">"}}).status, 204);
  EXPECT_EQ(dav(*a_, "PUT", "more").status, 204);
  EXPECT_EQ(ReadFile(shared_.path() / "1/doc.txt"), "more");
}

// The server that holds the site lease is killed between the commit of a rename and its disk
// step: the other one takes the lease within seconds and finishes the dead server's step.
TEST_F(ClusterTest, LeaseHolderKilledMidUnitIsFinishedByTheOther) {
  fs::create_directories(shared_.path() / "1/docs");
  WriteFile(shared_.path() / "1/docs/a.txt", "a");
  Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status) values "
      "(1," + drive_ + ",'d1','root','docs','folder','/docs',1,1),"
      "(1," + drive_ + ",'f1','d1','a.txt','file','/docs/a.txt',2,1)");
  // A holds the lease (it starts while B is down) and dies between the commit of a rename and its
  // disk step.
  const std::string a_id = ReadFile(a_->home() / "data/serverid");
  b_->Stop();
  a_->SetEnv({"DRAVO_CRASH_AT=journal.committed:1"});
  a_->Restart();
  ASSERT_EQ(Sql("select runner from dravo_servers where id=" + Quoted(a_id)), "1");
  b_->Restart();
  try {
    Post(*a_, "/api/file/rename", {{"name", "renamed"}, {"driveid", drive_}, {"fileid", "d1"}});
  } catch (const std::exception&) {
    // The connection died with the server.
  }
  ASSERT_EQ(a_->WaitExit(60s), std::optional<int>(128 + SIGKILL)) << a_->Output();
  EXPECT_EQ(Sql("select path from dravo_files where file_id='f1'"), "/renamed/a.txt");

  const std::string b_id = ReadFile(b_->home() / "data/serverid");
  ASSERT_TRUE(Eventually([&] { return Sql("select count(*) from dravo_journal") == "0"; })) << b_->Output();
  EXPECT_TRUE(fs::exists(shared_.path() / "1/renamed/a.txt"));
  EXPECT_FALSE(fs::exists(shared_.path() / "1/docs"));
  EXPECT_TRUE(Eventually([&] { return Sql("select id from dravo_servers") == b_id; }));
  EXPECT_EQ(Sql("select runner from dravo_servers where id=" + Quoted(b_id)), "1");
  // The site keeps serving through the other server.
  EXPECT_EQ(Post(*b_, "/api/set/getserverlist", json::object())["status"], 1);
}

// New folders, new files and upload completions of one name sent through both servers at once
// make one entry: every folder request answers the one folder's id, and of the others one
// succeeds. An upload's chunk goes through one server and its completion through the other.
TEST_F(ClusterTest, SameNameWritesThroughBothServersMakeOneRow) {
  constexpr int kClients = 6;
  std::set<std::string> ids;
  int added = 0;
  for (const auto& r : Together(kClients, [&](const DravoServer& s, int) {
         return Post(s, "/api/file/create",
                     {{"type", "folder"}, {"name", "same"}, {"driveid", drive_}, {"p_file_id", "root"}});
       })) {
    EXPECT_EQ(r["status"], 1) << r;
    ids.insert(r.value("fileid", ""));
    added += r["msg"] == "添加成功";
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(added, 1);

  int made = 0;
  for (const auto& r : Together(kClients, [&](const DravoServer& s, int) {
         return Post(s, "/api/file/addnewfile", {{"name", "same.md"}, {"p_file_id", "root"}, {"driveid", drive_}});
       })) {
    if (r["status"] == 1) {
      ++made;
    } else {
      EXPECT_EQ(r["msg"], "文件已存在") << r;
    }
  }
  EXPECT_EQ(made, 1);

  std::vector<std::string> contents;
  std::vector<json> bodies;
  for (int i = 0; i < kClients; ++i) {
    contents.push_back(std::string(3000 + static_cast<size_t>(i), static_cast<char>('a' + i)));
    bodies.push_back(Staged(i % 2 ? *a_ : *b_, "same.bin", contents.back()));
  }
  const auto uploads = Together(
      kClients, [&](const DravoServer& s, int i) { return Post(s, "/api/file/complateuploadv2", bodies[static_cast<size_t>(i)]); });
  int won = -1;
  for (int i = 0; i < kClients; ++i) {
    if (uploads[static_cast<size_t>(i)]["status"] != 1) continue;
    EXPECT_EQ(won, -1) << "two uploads of one name succeeded";
    won = i;
  }
  ASSERT_NE(won, -1) << uploads[0];
  EXPECT_EQ(ReadFile(shared_.path() / "1/same.bin"), contents[static_cast<size_t>(won)]);
  for (const char* name : {"same", "same.md", "same.bin"})
    EXPECT_EQ(Sql("select count(*) from dravo_files where name=" + Quoted(name)), "1") << name;
}

// A drive with room for one more upload takes one of the uploads completed through both servers
// at once; the others are refused with the quota's message and leave no row and no byte.
TEST_F(ClusterTest, QuotaHoldsThroughBothServers) {
  constexpr int kClients = 4;
  WriteFile(shared_.path() / "1/big.bin", std::string(6000, 'x'));
  Sql("insert into dravo_files (uid,drive_id,file_id,p_file_id,name,type,path,deep,status,size) values (1," + drive_ +
      ",'big','root','big.bin','file','/big.bin',1,1,6000)");
  Sql("update dravo_drive set capacity=10000,addition=0 where id=" + drive_);
  std::vector<json> bodies;
  for (int i = 0; i < kClients; ++i)
    bodies.push_back(Staged(i % 2 ? *b_ : *a_, "q" + std::to_string(i) + ".bin", std::string(3000, static_cast<char>('a' + i))));
  const auto replies = Together(
      kClients, [&](const DravoServer& s, int i) { return Post(s, "/api/file/complateuploadv2", bodies[static_cast<size_t>(i)]); });
  int ok = 0;
  for (int i = 0; i < kClients; ++i) {
    const auto& r = replies[static_cast<size_t>(i)];
    const fs::path disk = shared_.path() / ("1/q" + std::to_string(i) + ".bin");
    if (r["status"] == 1) {
      ++ok;
      EXPECT_TRUE(fs::exists(disk));
    } else {
      EXPECT_EQ(r["msg"], "存储空间容量不足") << r;
      EXPECT_FALSE(fs::exists(disk));
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(Sql("select count(*) from dravo_files where name like 'q%'"), "1");
}

class ClusterChatTest : public ClusterTest {
 protected:
  ClusterChatTest() {
    edit_ = [](std::string yaml) {
      return std::regex_replace(yaml, std::regex("\\nchat:\\n  enable: [^\\n]*\\n  type: [^\\n]*"),
                                "\nchat:\n  enable: true\n  type: 0");
    };
  }
};

// A chat message sent on a websocket of one server reaches the recipient's connections on both
// servers, once each.
TEST_F(ClusterChatTest, ChatMessageReachesTheOtherServer) {
  const std::string bob = AddUser("2", "bob");
  Sql("insert into dravo_chat_friends (uid,friendid,addtime) values (1,2,1),(2,1,1)");
  WsClient ann_on_a(a_->port(), "/ws", token_);
  WsClient bob_on_b(b_->port(), "/ws", bob);
  WsClient bob_on_a(a_->port(), "/ws", bob);
  for (WsClient* tab : {&ann_on_a, &bob_on_b, &bob_on_a}) {
    // Registered once the hub answers a ping.
    tab->Send(json{{"type", "ping"}});
    ASSERT_TRUE(tab->NextOfType("pong").has_value());
  }
  ann_on_a.Send(json{{"type", "chatmsg"}, {"touid", "2"}, {"message", "hello from A"}});
  for (WsClient* tab : {&bob_on_b, &bob_on_a}) {
    auto got = tab->NextOfType("chatmsg", 20000ms);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)["message"], "hello from A");
    EXPECT_EQ((*got)["sender"], "1");
    // Once: the next frame after it (presence notices aside) is the answer to a ping sent now.
    tab->Send(json{{"type", "ping"}});
    std::optional<json> next;
    do next = tab->Next(); while (next && next->value("type", "") == "notice");
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ((*next)["type"], "pong") << next->dump();
  }
}

// Both servers restarted one after the other while two clients write through both in turn and
// websockets are open: every write answered with success is there afterwards, row and folder;
// the websockets of a server that stops close, those of the other stay.
TEST_F(ClusterTest, RollingRestartLosesNoAcknowledgedWrite) {
  std::mutex mu;
  int ports[2] = {a_->port(), b_->port()};
  std::vector<std::string> acked;
  std::atomic<bool> stop{false};
  auto writer = [&](int w) {
    for (int n = 0; !stop; ++n) {
      int port;
      {
        std::lock_guard<std::mutex> lk(mu);
        port = ports[(n + w) % 2];
      }
      const std::string name = "w" + std::to_string(w) + "-" + std::to_string(n);
      const json body = {{"type", "folder"}, {"name", name}, {"driveid", drive_}, {"p_file_id", "root"}};
      try {
        const auto r = HttpRequest(port, "POST", "/api/file/create", body.dump(),
                                   {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}});
        if (r.status == 200 && r.Json()["status"] == 1) {
          std::lock_guard<std::mutex> lk(mu);
          acked.push_back(name);
        }
      } catch (const std::exception&) {
        // A server between its stop and its start: nothing was acknowledged.
      }
    }
  };
  auto acknowledged = [&] {
    std::lock_guard<std::mutex> lk(mu);
    return acked.size();
  };
  // Waits for a few more acknowledged writes.
  auto more = [&] {
    const size_t from = acknowledged();
    return Eventually([&] { return acknowledged() >= from + 4; });
  };
  std::thread w0(writer, 0), w1(writer, 1);
  for (DravoServer* s : {a_.get(), b_.get()}) {
    ASSERT_TRUE(more());
    DravoServer& other = s == a_.get() ? *b_ : *a_;
    WsClient going(s->port(), "/ws", token_);
    WsClient staying(other.port(), "/ws", token_);
    for (WsClient* tab : {&going, &staying}) {
      tab->Send(json{{"type", "ping"}});
      ASSERT_TRUE(tab->NextOfType("pong").has_value());
    }
    s->Restart();
    {
      std::lock_guard<std::mutex> lk(mu);
      ports[s == a_.get() ? 0 : 1] = s->port();
    }
    EXPECT_TRUE(going.WaitClosed(20000ms));
    staying.Send(json{{"type", "ping"}});
    EXPECT_TRUE(staying.NextOfType("pong").has_value());
  }
  EXPECT_TRUE(more());
  stop = true;
  w0.join();
  w1.join();
  ASSERT_FALSE(acked.empty());
  for (const auto& name : acked) {
    EXPECT_EQ(Sql("select count(*) from dravo_files where name=" + Quoted(name) + " and status=1"), "1") << name;
    EXPECT_TRUE(fs::is_directory(shared_.path() / "1" / name)) << name;
  }
}

class ClusterScanTest : public ClusterTest {
 protected:
  ClusterScanTest() {
    edit_ = [](std::string yaml) {
      return std::regex_replace(yaml, std::regex("(^|\\n)timecycle:[^\\n]*"), "$1timecycle: '@every 1s'");
    };
  }
};

// Only the holder of the site lease runs the scheduled scan; killed, the other server takes the
// lease and the next scan runs there, once.
TEST_F(ClusterScanTest, NextScheduledScanRunsOnceAfterTheHolderDies) {
  WriteFile(shared_.path() / "1/seen-a.txt", "a");
  // The scan names a file before its batch of rows is written: A is killed only once the row is
  // there, else B would rightly add the file A never recorded.
  ASSERT_TRUE(Eventually([&] {
    return Count(InfoLog(*a_), "添加文件: seen-a.txt") == 1 &&
           Sql("select count(*) from dravo_files where name='seen-a.txt'") == "1";
  })) << a_->Output();
  EXPECT_EQ(Count(InfoLog(*b_), "添加文件: "), 0);

  ASSERT_EQ(::kill(a_->pid(), SIGKILL), 0);
  ASSERT_EQ(a_->WaitExit(60s), std::optional<int>(128 + SIGKILL));
  WriteFile(shared_.path() / "1/seen-b.txt", "b");
  ASSERT_TRUE(Eventually([&] { return Count(InfoLog(*b_), "添加文件: seen-b.txt") == 1; })) << b_->Output();
  EXPECT_EQ(Count(InfoLog(*b_), "添加文件: seen-a.txt"), 0);
  for (const char* name : {"seen-a.txt", "seen-b.txt"})
    EXPECT_EQ(Sql("select count(*) from dravo_files where name=" + Quoted(name)), "1") << name;
}

// A setting saved through one server is written to every server's settings file, each keeping
// its own keys; a server that was stopped during the save gets it when it joins again.
TEST_F(ClusterTest, SettingsSavedThroughOneServerReachTheOthers) {
  auto smtp = [](const std::string& host) {
    return json{{"leixing", "smtp"},
                {"params", {{"host", host}, {"port", "465"}, {"user", "u"}, {"email", "a@example"}, {"name", "n"},
                            {"pass", "mail-secret"}}}};
  };
  auto has = [](const DravoServer& s, const std::string& text) {
    return ReadFile(s.home() / "conf/config.yaml").find(text) != std::string::npos;
  };
  b_->Stop();
  SetKey(b_->home(), "per_address", "777");
  ASSERT_TRUE(has(*b_, "per_address: 777"));
  ASSERT_EQ(Post(*a_, "/api/set/savesetting", smtp("smtp.a"))["msg"], "保存成功");
  b_->Restart();
  EXPECT_TRUE(Eventually([&] { return has(*b_, "host: smtp.a"); })) << ReadFile(b_->home() / "conf/config.yaml");
  EXPECT_TRUE(has(*b_, "pass: mail-secret"));
  EXPECT_TRUE(has(*b_, "per_address: 777"));
  EXPECT_TRUE(has(*b_, "cluster: true"));

  ASSERT_EQ(Post(*b_, "/api/set/savesetting", smtp("smtp.b"))["msg"], "保存成功");
  EXPECT_TRUE(Eventually([&] { return has(*a_, "host: smtp.b"); })) << ReadFile(a_->home() / "conf/config.yaml");
  EXPECT_FALSE(has(*a_, "per_address: 777"));
}

// A scan schedule saved through one server is followed by the other at once (the scheduled work
// may run on either), not at its next start.
TEST_F(ClusterTest, ScanScheduleSavedThroughOneServerIsFollowedByTheOther) {
  const json custom = {{"domain_title", "Drive"}, {"domain_url", "https://drive.example"}, {"domain_keywords", "k"},
                       {"domain_description", "d"}, {"domain_icp", "icp"}, {"timecycle", "0 4 * * *"},
                       {"reguser", "1"}, {"office_view_type", "onlyoffice"}, {"office_view_url", "https://ds"},
                       {"office_view_token", "ds-key"}, {"tmppath", "/tmp/dravo-tmp"},
                       {"thumbpath", "/tmp/dravo-thumb"}, {"librarypath", "/tmp/dravo-lib"}, {"backgroundpath", ""},
                       {"chatenable", true}, {"chattype", 1.9}};
  ASSERT_EQ(Post(*a_, "/api/set/savesetting", {{"leixing", "custom"}, {"params", custom}})["msg"], "保存成功");
  const std::string started = "文件扫描计划任务启动成功:0 4 * * *";
  EXPECT_TRUE(Eventually([&] { return Count(InfoLog(*b_), started) == 1; })) << InfoLog(*b_);
  EXPECT_EQ(Count(InfoLog(*a_), started), 1);
}

// A two-step code accepted through one server is refused through the other in its time step.
TEST_F(ClusterTest, TwoStepCodeServesOnceForTheSite) {
  const std::string secret = drive::twofa::NewSecret();
  Sql("update dravo_users set twofa=0,twofatoken=" + Quoted(secret) + " where id=1");
  // Early in a 30-second step, so that both requests fall in it.
  while (std::time(nullptr) % 30 > 20) std::this_thread::sleep_for(200ms);
  std::string code, error;
  ASSERT_TRUE((drive::twofa::Twofa{secret, 30, 6}.TotpAt(std::time(nullptr), code, error))) << error;
  EXPECT_EQ(Post(*a_, "/api/custom/confirm2facode", {{"code", code}}), (json{{"status", 1}, {"msg", "验证成功"}}));
  EXPECT_EQ(Post(*b_, "/api/custom/close2facode", {{"code", code}}), (json{{"status", -1}, {"msg", "验证码错误"}}));
  EXPECT_EQ(Sql("select twofa from dravo_users where id=1"), "1");
}

// A sign-in through one server forgets the account's failures on every server: after four wrong
// passwords through B and the right one through A, one more wrong one through B does not lock the
// account there.
TEST_F(ClusterTest, SignInThroughOneServerForgetsFailuresOnEveryServer) {
  auto login = [](const DravoServer& s, const std::string& password) {
    return s.Post("/api/checklogin", {{"username", "admin"}, {"password", utils::Md5(password)}, {"deviceid", "dev-t"}})
        .Json();
  };
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login(*b_, "wrong")["msg"], "密码错误") << i;
  EXPECT_EQ(login(*a_, "secret")["status"], 1);
  EXPECT_EQ(login(*b_, "wrong")["msg"], "密码错误");
  EXPECT_EQ(login(*b_, "secret")["status"], 1) << "the failures before the sign-in through A still counted on B";
}

}  // namespace
}  // namespace dravo::test
