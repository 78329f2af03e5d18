#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "https_standin.h"
#include "support/mariadb_peer.h"
#include "support/server_fixture.h"
#include "support/support.h"
#include "ws_client.h"

namespace dravo::test {

// The push relay stand-in: records every request it gets and answers as `mode` says.
class Relay {
 public:
  enum Mode { kOk, kStatus500, kGarbage, kStall };
  Relay();
  std::string base() const { return standin_->base(); }
  std::filesystem::path ca_file() const { return standin_->ca_file(); }
  void SetMode(Mode m) { mode_ = m; }
  // Lets the stalled answers go.
  void Release() { gate_.Open(); }
  std::vector<StubRequest> Requests();
  // Waits until at least `n` requests came in; false when they did not within the time.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

 private:
  std::mutex mu_;
  std::vector<StubRequest> got_;
  std::atomic<Mode> mode_{kOk};
  Gate gate_;
  std::unique_ptr<HttpsStandin> standin_;
};

struct ChatUser {
  int64_t id = 0;
  std::string name, token;
};

// A server with chat switched on in friends mode and the relay set, and three users besides the
// administrator: ann, bob and cat. On SQLite unless `mysql` is set (MariaDB; skipped when it
// cannot start).
class ChatTest : public ::testing::Test {
 protected:
  void SetUpServer(bool mysql);
  void SetUp() override { SetUpServer(false); }
  void TearDown() override;

  std::string Sql(const std::string& sql);
  ChatUser AddUser(const std::string& name, int status = 1);
  // Sets `section.key` of the settings file (read afresh on every request).
  void SetSetting(const std::string& section, const std::string& key, const std::string& value);
  void ChatMode(int type, bool enable = true);

  HttpReply Post(const ChatUser& u, const std::string& path, const nlohmann::json& body);
  HttpReply PostRaw(const ChatUser& u, const std::string& path, const std::string& body);
  HttpReply Get(const ChatUser& u, const std::string& target, const std::map<std::string, std::string>& headers = {});
  std::unique_ptr<WsClient> Tab(const ChatUser& u);
  // Makes two users friends (both rows).
  void Befriend(const ChatUser& a, const ChatUser& b);
  // Registers the user's phone.
  void Register(const ChatUser& u);
  // The next frame of a tab that is not a presence notice; nullopt when none comes.
  static std::optional<nlohmann::json> NextChat(WsClient& tab, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // A ping answered by "pong" before anything else proves the tab got nothing before it.
  static void ExpectNothingBefore(WsClient& tab);
  // What `sender` sent before brought exactly `n` pushes: once its frames are handled (its ping
  // answered), a marker push from cat to a user made here is queued behind anything they queued,
  // and the relay gets the notices one after another, so the marker arriving as push n+1 means
  // none was still on its way. Needs chat on and the relay's address set.
  void ExpectPushesEnd(WsClient& sender, size_t n);
  // The domain code as the server publishes it.
  std::string DomainCode();
  // The multipart body of an upload.
  static std::string Form(const std::string& boundary, const std::map<std::string, std::string>& fields,
                          const std::string& filename, const std::string& content);

  std::unique_ptr<Relay> relay_;
  std::unique_ptr<DravoServer> server_;
  MariadbPeer* peer_ = nullptr;
  std::string db_;
  ChatUser ann_, bob_, cat_;
  int markers_ = 0;
};

}  // namespace dravo::test
