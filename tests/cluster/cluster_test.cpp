// Two servers serving one site (cluster mode): two real processes on one MariaDB database and
// one Redis server, each with a program folder of its own, their local drives on one shared
// folder; the test's client speaks to either.
#include <openssl/evp.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "../ws/ws_client.h"
#include "support/mariadb_peer.h"
#include "support/redis_peer.h"
#include "support/server_fixture.h"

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

  // A second account with a device row, and a token for it.
  std::string AddUser(const std::string& id, const std::string& name) {
    Sql("insert into dravo_users (id,username,password,email,status,regtime) values (" + id + "," + Quoted(name) +
        ",'x'," + Quoted(name + "@t") + ",1,0)");
    Sql("insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) values (" + id + ",'d" + id +
        "',0,'t','web','x',0)");
    return a_->MakeToken(id, "d" + id);
  }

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

}  // namespace
}  // namespace dravo::test
