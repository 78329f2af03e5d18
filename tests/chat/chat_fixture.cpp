/*
 * Runs a server against a local HTTPS relay and drives it over HTTP, web sockets and direct SQL.
 * SetUpServer builds the relay first, since the server's settings name its certificate and
 * address, then sets the chat mode and makes the users. Pushes from the server land in the relay's
 * mutex-guarded list, which tests poll. To know that earlier work is done, the helpers wait for an
 * answered ping or a marker push.
 */
#include "chat_fixture.h"

#include <regex>
#include <thread>

#include "utils/subprocess.h"

namespace dravo::test {

using nlohmann::json;
using namespace std::chrono_literals;

Relay::Relay() {
  // The handler uses mu_, got_ and gate_ through this. standin_ is declared after them, so it is
  // destroyed first, while they still exist.
  standin_ = std::make_unique<HttpsStandin>([this](const StubRequest& r) {
    {
      // Recorded before the answer is chosen, so a stalled request counts too. The lock ends with
      // this block; held across gate_.Wait() it would block Requests() until the release.
      std::lock_guard<std::mutex> lk(mu_);
      got_.push_back(r);
    }
    StubReply out;
    switch (mode_.load()) {
      case kOk:
        out.body = R"({"status":1,"version":"2.6.1","data":"","msg":"ok","try":0})";
        break;
      case kStatus500:
        out.status = 500;
        out.body = "broken";
        break;
      case kGarbage:
        out.body = "<html>not json";
        break;
      case kStall:
        gate_.Wait();
        out.body = "{}";
        break;
    }
    return out;
  });
}

std::vector<StubRequest> Relay::Requests() {
  std::lock_guard<std::mutex> lk(mu_);
  return got_;
}

bool Relay::WaitFor(size_t n, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (Requests().size() >= n) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void ChatTest::SetUpServer(bool mysql) {
  relay_ = std::make_unique<Relay>();
  DravoServer::Options opts;
  opts.env = {"SSL_CERT_FILE=" + relay_->ca_file().string()};
  if (!mysql) {
    opts.install = true;
    server_ = std::make_unique<DravoServer>(opts);
  } else {
    peer_ = &MariadbPeer::Shared();
    // GTEST_SKIP returns from this function only, leaving server_ null. A SetUp override that goes
    // on to use the server has to check IsSkipped() first.
    if (!peer_->ok()) GTEST_SKIP() << peer_->reason();
    db_ = peer_->CreateDatabase();
    server_ = std::make_unique<DravoServer>(opts);
    auto r = server_->Post("/api/confirminstall", {{"domaintitle", "T"}, {"sqltype", "mysql"}, {"cachetype", "memery"},
                                                   {"mysqlhost", peer_->host()},
                                                   {"mysqlport", std::to_string(peer_->port())},
                                                   {"mysqlname", db_}, {"mysqluser", peer_->user()},
                                                   {"mysqlpassword", peer_->password()}, {"adminname", "admin"},
                                                   {"adminpassword", "secret"}});
    ASSERT_EQ(r.Json()["status"], 1) << r.body << server_->Output();
  }
  ChatMode(0);
  WriteFile(server_->home() / "conf/push.yaml", "url: " + relay_->base() + "\n");
  ann_ = AddUser("ann");
  bob_ = AddUser("bob");
  cat_ = AddUser("cat");
}

void ChatTest::TearDown() {
  // The gate opens before the server goes, so a push still waiting for a stalled answer can
  // finish.
  if (relay_) relay_->Release();
  server_.reset();
}

// Goes to MariaDB when peer_ is set, else to the server's SQLite file. Trailing newlines are cut,
// so a printed "5\n" comes back as "5" and can be compared or given to std::stoll.
std::string ChatTest::Sql(const std::string& sql) {
  std::string out;
  if (peer_) {
    out = peer_->Sql(sql, db_);
  } else {
    auto r = utils::RunProgram({"sqlite3", (server_->home() / "data/dravo.db").string(), sql}, std::chrono::seconds(20));
    EXPECT_EQ(r.exit_code, 0) << r.err << "\n" << sql;
    out = r.out;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Reads the new id back by username and issues a token for the device inserted here, "devann" for
// ann. Names must be unique and free of quotes, since they go into the SQL text as they are.
ChatUser ChatTest::AddUser(const std::string& name, int status) {
  Sql("insert into dravo_users (username,nickname,email,avatar,status) values ('" + name + "','" + name + " nick','" +
      name + "@example.org','/avatar/" + name + ".png'," + std::to_string(status) + ")");
  ChatUser u;
  u.name = name;
  u.id = std::stoll(Sql("select id from dravo_users where username='" + name + "'"));
  Sql("insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) values (" + std::to_string(u.id) +
      ",'dev" + name + "',0,'t','web','x',0)");
  u.token = server_->MakeToken(std::to_string(u.id), "dev" + name);
  return u;
}

void ChatTest::SetSetting(const std::string& section, const std::string& key, const std::string& value) {
  const auto conf = server_->home() / "conf/config.yaml";
  std::string yaml = ReadFile(conf);
  // Group 1 holds everything from the section line up to the value. Skipped lines must start with
  // two spaces, so the match cannot run on into the next section. In the replacement, a $ inside
  // the value would be read as a format sign.
  const std::regex re("(\\n" + section + ":\\n(?:  [^\\n]*\\n)*?  " + key + ": )[^\\n]*");
  std::string changed = std::regex_replace(yaml, re, "$1\"" + value + "\"", std::regex_constants::format_first_only);
  // A missing section is appended with its key. A missing key in a present section is not added,
  // and writing the identical quoted value changes nothing, so both fail the assertion below.
  if (changed == yaml && yaml.find("\n" + section + ":\n") == std::string::npos)
    changed = yaml + "\n" + section + ":\n  " + key + ": \"" + value + "\"\n";
  ASSERT_NE(changed, yaml) << section << "." << key << "\n" << yaml;
  WriteFile(conf, changed);
}

void ChatTest::ChatMode(int type, bool enable) {
  const auto conf = server_->home() / "conf/config.yaml";
  std::string yaml = ReadFile(conf);
  // Matches only when enable and type are the first two lines under chat, in that order.
  yaml = std::regex_replace(yaml, std::regex("\\nchat:\\n  enable: [^\\n]*\\n  type: [^\\n]*"),
                            std::string("\nchat:\n  enable: ") + (enable ? "true" : "false") +
                                "\n  type: " + std::to_string(type));
  // Unlike in SetSetting, an unchanged file is fine here, as the wanted mode may already be set.
  ASSERT_NE(yaml.find(std::string("\nchat:\n  enable: ") + (enable ? "true" : "false")), std::string::npos) << yaml;
  WriteFile(conf, yaml);
  // A settings file changed within its own second is parsed afresh on every read.
}

HttpReply ChatTest::Post(const ChatUser& u, const std::string& path, const json& body) {
  return server_->Post(path, body, {{"Authorization", "Bearer " + u.token}});
}

HttpReply ChatTest::PostRaw(const ChatUser& u, const std::string& path, const std::string& body) {
  return server_->Request("POST", path, body,
                          {{"Authorization", "Bearer " + u.token}, {"Content-Type", "application/json"}});
}

HttpReply ChatTest::Get(const ChatUser& u, const std::string& target, const std::map<std::string, std::string>& headers) {
  auto h = headers;
  h["Authorization"] = "Bearer " + u.token;
  return server_->Get(target, h);
}

std::unique_ptr<WsClient> ChatTest::Tab(const ChatUser& u) {
  auto tab = std::make_unique<WsClient>(server_->port(), "/ws?token=" + u.token);
  // Registered once the hub answers a ping (frames are only handled after registration).
  tab->Send(json{{"type", "ping"}});
  // ASSERT_TRUE needs a void function, so a missing pong is recorded as a failure and the tab is
  // still returned.
  EXPECT_TRUE(tab->NextOfType("pong").has_value());
  return tab;
}

void ChatTest::Befriend(const ChatUser& a, const ChatUser& b) {
  Sql("insert into dravo_chat_friends (uid,friendid,addtime) values (" + std::to_string(a.id) + "," +
      std::to_string(b.id) + ",1),(" + std::to_string(b.id) + "," + std::to_string(a.id) + ",1)");
}

void ChatTest::Register(const ChatUser& u) {
  auto r = Post(u, "/api/custom/setpushalias", {{"deviceid", "phone-" + u.name}});
  ASSERT_EQ(r.Json(), json({{"status", 1}, {"msg", "缓存成功"}})) << r.body;
}

std::optional<json> ChatTest::NextChat(WsClient& tab, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    // Each wait gets just the time left, so a stream of notices cannot stretch the total. A pong
    // is returned like a chat frame, which ExpectNothingBefore depends on.
    auto f = tab.Next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    if (!f) return std::nullopt;
    if (f->value("type", "") == "notice") continue;
    return f;
  }
  return std::nullopt;
}

void ChatTest::ExpectNothingBefore(WsClient& tab) {
  tab.Send(json{{"type", "ping"}});
  auto f = NextChat(tab);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)["type"], "pong") << f->dump();
}

void ChatTest::ExpectPushesEnd(WsClient& sender, size_t n) {
  ExpectNothingBefore(sender);
  const ChatUser marker = AddUser("marker" + std::to_string(++markers_));
  Befriend(cat_, marker);
  Register(marker);
  auto to = Tab(marker);
  auto from = Tab(cat_);
  from->Send(json{{"type", "chatmsg"}, {"touid", std::to_string(marker.id)}, {"message", "marker"}});
  ASSERT_TRUE(NextChat(*to).has_value()) << "the marker message did not arrive";
  ASSERT_TRUE(relay_->WaitFor(n + 1)) << "the marker push did not arrive";
  const auto got = relay_->Requests();
  // The list is zero-based: with n = 2 the expected pushes are got[0] and got[1], and got[2] has
  // to be the marker, recognised by cat as its sender.
  EXPECT_EQ(json::parse(got[n].body).value("nickname", ""), "cat") << "a push more than " << n << " came first";
  EXPECT_EQ(got.size(), n + 1);
}

std::string ChatTest::DomainCode() {
  return server_->Post("/api/getdomaincode", json::object()).Json().value("domaincode", "");
}

// The fields come first, in key order, and the file part last. The boundary must not occur in a
// value or in the content, or the body would split there.
std::string ChatTest::Form(const std::string& boundary, const std::map<std::string, std::string>& fields,
                           const std::string& filename, const std::string& content) {
  std::string body;
  for (const auto& [k, v] : fields)
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
          "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
  return body;
}

}  // namespace dravo::test
