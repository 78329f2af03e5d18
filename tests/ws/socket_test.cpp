#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include "fake_socket.h"
#include "hub/filesync.h"
#include "hub/hub.h"
#include "hub_server.h"
#include "loop_server.h"
#include "ws_client.h"
#include "ws_swarm.h"

namespace dravo::test {
namespace {

namespace hub = dravo::hub;
using nlohmann::json;

// Real websocket connections to a hub served by a loopback POCO server.
class HubSocketTest : public ::testing::Test {
 protected:
  explicit HubSocketTest(hub::HubOptions opt = {}) : own_(opt) {
    hub_.SetUserLookup([](const std::string& id, hub::HubUser& u, std::string&) {
      u.Username = "user" + id;
      return true;
    });
    hub_.Start();
    server_ = std::make_unique<HubServer>(hub_);
  }
  ~HubSocketTest() override { server_.reset(); }

  std::unique_ptr<WsClient> Open(const std::string& uid, const std::string& device, const std::string& proto = "",
                                 int rcvbuf = 0) {
    const size_t before = hub_.UserDevices(uid).size();
    auto c = std::make_unique<WsClient>(server_->port(), "/ws?uid=" + uid + "&device=" + device, proto, rcvbuf);
    WaitFor([&] { return hub_.UserDevices(uid).size() > before; });
    return c;
  }

  void RegisterFolders(WsClient& c, const json& list) {
    c.Send(json{{"type", "synclist"}, {"synclist", list.dump()}});
    ASSERT_TRUE(c.NextOfType("synclistret"));
  }

  TestHub own_;
  hub::ClientManager& hub_ = own_.hub;
  std::unique_ptr<HubServer> server_;
};

// Over a real connection: the offered subprotocol comes back whole, ping gets pong, and closing
// the client removes the connection.
TEST_F(HubSocketTest, PingPongOverRealSocket) {
  auto c = Open("1", "d1", "eyJhbGciOi.token.value");
  EXPECT_EQ(c->response().get("Sec-WebSocket-Protocol", ""), "eyJhbGciOi.token.value");
  c->Send(json{{"type", "ping"}});
  EXPECT_EQ(c->Next(), json::parse(R"({"type":"pong","data":{"login":true,"nosynclist":true}})"));
  auto plain = Open("2", "d2");
  EXPECT_FALSE(plain->response().has("Sec-WebSocket-Protocol"));
  EXPECT_EQ(c->NextOfType("notice")->at("message"), "online");
  plain->socket().shutdown();
  EXPECT_EQ(c->NextOfType("notice"), json::parse(R"({"sender":"2","type":"notice","message":"offline"})"));
  EXPECT_TRUE(WaitFor([&] { return hub_.ConnectionCount() == 1; }));
}

// A request that is not a websocket handshake gets 400 and registers nothing.
TEST_F(HubSocketTest, PlainRequestIsRefused) {
  Poco::Net::HTTPClientSession s("127.0.0.1", static_cast<Poco::UInt16>(server_->port()));
  Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_GET, "/ws?uid=1&device=d1");
  s.sendRequest(req);
  Poco::Net::HTTPResponse resp;
  s.receiveResponse(resp);
  EXPECT_EQ(resp.getStatus(), 400);
  EXPECT_EQ(hub_.ConnectionCount(), 0u);
}

// An inbound message above the size limit ends that connection; fragmented messages are joined.
TEST_F(HubSocketTest, OversizedInboundMessageEndsConnection) {
  auto c = Open("1", "d1");
  const std::string part = R"({"type":"pi)";
  c->socket().sendFrame(part.data(), static_cast<int>(part.size()), Poco::Net::WebSocket::FRAME_OP_TEXT);
  const std::string rest = R"(ng"})";
  c->socket().sendFrame(rest.data(), static_cast<int>(rest.size()),
                        int(Poco::Net::WebSocket::FRAME_FLAG_FIN) | int(Poco::Net::WebSocket::FRAME_OP_CONT));
  EXPECT_EQ(c->NextOfType("pong")->at("data").at("login"), true);

  std::string big = R"({"type":"ping","pad":")" + std::string(hub_.options().max_inbound, 'x') + "\"}";
  try {
    c->Send(big);
  } catch (const Poco::Exception&) {
    // the server may end the connection before the whole message went out
  }
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_TRUE(WaitFor([&] { return hub_.ConnectionCount() == 0; }));
}

class SlowReaderSocketTest : public HubSocketTest {
 protected:
  SlowReaderSocketTest() : HubSocketTest(hub::HubOptions{size_t(1) << 20, 1 << 20}) {}
};

// A "filesync" notice reaches exactly the connections whose sync folder covers the path, and a
// connection that never reads neither delays the notices to the others nor the sender: it is
// dropped once its queue is full. The stalled peer never reads again, so the sender finishing
// every notice and the reader receiving them all proves that nothing waited for it.
TEST_F(SlowReaderSocketTest, FileSyncReachesMatchingConnectionsDespiteStalledPeer) {
  const json docs = {{"leixing", "myfile"}, {"driveid", 4}, {"folderid", "f1"}, {"folderpath", "/docs"},
                     {"localpath", "/home/u/docs"}};
  const json docs2 = {{"leixing", "myfile"}, {"driveid", 4}, {"folderid", "f2"}, {"folderpath", "/docs2"}};
  auto reader = Open("1", "d1");
  auto other_folder = Open("1", "d2");
  auto stalled = Open("1", "d3", "", 4096);
  auto other_user = Open("2", "d4");
  RegisterFolders(*reader, json::array({docs}));
  RegisterFolders(*other_folder, json::array({docs2}));
  RegisterFolders(*stalled, json::array({docs}));
  RegisterFolders(*other_user, json::array({docs}));
  // From here on `stalled` never reads again.

  // The sender keeps at most 16 notices ahead of the reading client, well inside its queue, while
  // the stalled client's queue only grows.
  constexpr int kNotices = 1200;
  std::atomic<int> received{0};
  hub::FileSyncEntry e{"file", "", "a.txt", std::string(16000, 'p'), 3, "/docs/a.txt", "", std::nullopt};
  std::jthread sender([&] {
    for (int i = 0; i < kNotices; ++i) {
      WaitFor([&] { return received >= i - 16; }, std::chrono::milliseconds(60000));
      e.file_id = std::to_string(i);
      hub::SendFileSync(hub_, "1", hub::SyncScope::Drive(4), hub::kFileSyncDownload, e);
    }
  });
  for (int i = 0; i < kNotices; ++i) {
    auto f = reader->NextOfType("filesync", std::chrono::milliseconds(60000));
    ASSERT_TRUE(f) << "notice " << i;
    ASSERT_EQ(f->at("data").at("file_id"), std::to_string(i));
    EXPECT_EQ(f->at("data").at("localpath"), "/home/u/docs");
    ++received;
  }
  sender.join();

  ASSERT_TRUE(WaitFor([&] { return hub_.UserDevices("1").size() == 2; }, std::chrono::milliseconds(5000)));
  other_folder->Send(json{{"type", "ping"}});
  EXPECT_EQ(other_folder->Next()->at("type"), "pong");  // no filesync came before it
  other_user->Send(json{{"type", "ping"}});
  EXPECT_EQ(other_user->Next()->at("type"), "pong");
}

// Websockets served as the program serves them: through the server's loop, from many loopback
// addresses.
class LoopSocketTest : public ::testing::Test {
 protected:
  LoopSocketTest() {
    hub_.SetUserLookup([](const std::string& id, hub::HubUser& u, std::string&) {
      u.Username = "user" + id;
      return true;
    });
    hub_.Start();
    server_ = std::make_unique<LoopHubServer>(hub_);
  }
  ~LoopSocketTest() override { server_.reset(); }

  TestHub own_;
  hub::ClientManager& hub_ = own_.hub;
  std::unique_ptr<LoopHubServer> server_;
};

// Observers stay connected while thousands of users close at once, and each gets an "offline"
// for every one of them. Both have small receive buffers, so that the server's writes to them
// wait every few kilobytes: one reads as fast as it can, the other is busy elsewhere until the
// hub has handled every close, so that its notices wait in its queue at once, thousands of
// frames. The users read everything while they are open and are never dropped.
TEST_F(LoopSocketTest, ReadingObserversKeptThroughCloseBurst) {
  constexpr size_t kUsers = 5000;
  Swarm swarm(server_->port());
  const size_t eager = swarm.Open("observer", "d1", "127.0.0.1", true, 4096);
  ASSERT_TRUE(swarm.PumpUntil([&] { return hub_.ConnectionCount() == 1; }, 30s));
  const size_t busy = swarm.Open("observer", "d2", "127.0.0.1", true, 4096);
  ASSERT_TRUE(swarm.PumpUntil([&] { return hub_.ConnectionCount() == 2; }, 30s));
  for (size_t i = 0; i < kUsers; ++i) {
    swarm.Open("u" + std::to_string(i), "d", SwarmAddress(i, 50));
    // A bounded number of handshakes in flight, as a crowd of browsers would open them.
    if (swarm.pending() >= 128) {
      ASSERT_TRUE(swarm.PumpUntil([&] { return swarm.pending() < 64; }, 60s));
    }
  }
  ASSERT_TRUE(swarm.PumpUntil(
      // The first observer also hears of the second.
      [&] { return (swarm.peer(eager).online == kUsers + 1 && swarm.peer(busy).online == kUsers) || swarm.dropped() > 0; },
      120s))
      << swarm.peer(eager).online << " and " << swarm.peer(busy).online << " \"online\" of " << kUsers;
  ASSERT_EQ(swarm.refused(), 0u);
  ASSERT_EQ(swarm.dropped(), 0u);
  ASSERT_EQ(hub_.ConnectionCount(), kUsers + 2);

  swarm.Hold(busy, true);
  for (size_t i = 0; i < swarm.size(); ++i)
    if (i != eager && i != busy) swarm.Close(i);
  ASSERT_TRUE(swarm.PumpUntil([&] { return hub_.ConnectionCount() <= 2; }, 60s));
  swarm.Hold(busy, false);
  EXPECT_TRUE(swarm.PumpUntil(
      [&] {
        for (size_t o : {eager, busy})
          if (swarm.peer(o).offline < kUsers && swarm.peer(o).state == Swarm::State::kOpen) return false;
        return true;
      },
      120s));
  for (size_t o : {eager, busy}) {
    SCOPED_TRACE(o == eager ? "reading observer" : "busy observer");
    EXPECT_EQ(swarm.peer(o).state, Swarm::State::kOpen);
    EXPECT_EQ(swarm.peer(o).offline, kUsers);
  }
  EXPECT_EQ(hub_.ConnectionCount(), 2u);
}

// A raw client of the websocket: frames built and read by hand over a socket of its own, with a
// receive buffer set before it connects.
class RawWs {
 public:
  RawWs(int port, const std::string& target, int rcvbuf) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) throw std::runtime_error("connect");
    const std::string head = "GET " + target +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (::send(fd_, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size()))
      throw std::runtime_error("send");
    while (in_.find("\r\n\r\n") == std::string::npos)
      if (!Fill()) throw std::runtime_error("no handshake answer");
    if (in_.compare(0, 12, "HTTP/1.1 101") != 0) throw std::runtime_error("refused: " + in_);
    in_.erase(0, in_.find("\r\n\r\n") + 4);
  }
  ~RawWs() { ::close(fd_); }

  // A masked client frame.
  static std::string Frame(int opcode, std::string_view payload) {
    std::string f(1, static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      f.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(payload.size() >> 8));
      f.push_back(static_cast<char>(payload.size() & 0xff));
    }
    const char mask[4] = {0x1b, 0x2c, 0x3d, 0x4e};
    f.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return f;
  }

  // Writes `bytes` without ever blocking for long: false, with part of them unsent, when the
  // socket took nothing more for `stall` (the server stopped reading).
  bool SendBy(const std::string& bytes, std::chrono::milliseconds stall) {
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        at += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(stall.count())) <= 0) return false;
    }
    return true;
  }

  // The next whole server frame: its opcode and payload; false when the connection ended or
  // nothing came within the receive timeout.
  bool Next(int& opcode, std::string& payload) {
    for (;;) {
      if (in_.size() >= 2) {
        const auto* b = reinterpret_cast<const unsigned char*>(in_.data());
        size_t len = b[1] & 0x7f, head = 2;
        if (len == 126 && in_.size() >= 4) {
          len = (size_t(b[2]) << 8) | b[3];
          head = 4;
        } else if (len == 126 || len == 127) {
          len = SIZE_MAX;  // wait for more (a 64-bit length never comes here)
        }
        if (len != SIZE_MAX && in_.size() >= head + len) {
          opcode = b[0] & 0x0f;
          payload = in_.substr(head, len);
          in_.erase(0, head + len);
          return true;
        }
      }
      if (!Fill()) return false;
    }
  }

 private:
  bool Fill() {
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string in_;
};

// A quiet connection gets the server's protocol ping (every 30 s), so that proxies in front
// keep it open; the peer's pong is taken without a word.
TEST_F(LoopSocketTest, QuietConnectionIsPinged) {
  RawWs peer(server_->port(), "/ws?uid=7&device=d", 4096);
  ASSERT_TRUE(WaitFor([&] { return hub_.ConnectionCount() == 1; }, 30s));
  int opcode = 0;
  std::string payload;
  // The client's reads give up every 10 s; it reads again while the connection lives.
  while (opcode != 0x9 && hub_.ConnectionCount() == 1) {
    if (!peer.Next(opcode, payload)) opcode = 0;
  }
  ASSERT_EQ(opcode, 0x9);
  ASSERT_TRUE(peer.SendBy(RawWs::Frame(0xA, payload), 3000ms));
  EXPECT_EQ(hub_.ConnectionCount(), 1u);
}

// A peer that sends protocol pings and never reads is owed one pong at most, for the newest ping:
// whatever the number of pings (here far more pong bytes than the kernel's buffers take), the
// server holds a pong and the hub's reply for it, not a pong per ping. The client paces itself by its own writes and gives up when the server stops
// reading, so nothing here waits on the server's pace; a frame after the pings tells when the
// server has read them all.
TEST_F(LoopSocketTest, UnreadPingsLeaveOnePongPending) {
  RawWs peer(server_->port(), "/ws?uid=7&device=d", 4096);
  ASSERT_TRUE(WaitFor([&] { return hub_.ConnectionCount() == 1; }, 30s));
  constexpr int kPings = 100000;
  // Well inside the server's write timeout, which would end the connection before it is looked at.
  constexpr auto kStall = 3000ms;
  std::string last;
  bool all_sent = true;
  for (int i = 0; i < kPings && all_sent; ++i) {
    std::string payload = "ping " + std::to_string(i);
    payload.resize(125, '.');
    all_sent = peer.SendBy(RawWs::Frame(0x9, payload), kStall);
    if (all_sent) last = payload;
  }
  const json marker = {{"type", "synclist"}, {"synclist", R"([{"leixing":"myfile","folderid":"f"}])"}};
  if (all_sent) all_sent = peer.SendBy(RawWs::Frame(0x1, marker.dump()), kStall);
  if (all_sent) {
    // Everything sent before the marker has been read once the marker is handled.
    ASSERT_TRUE(WaitFor([&] {
      auto cs = hub_.GetUserClients("7");
      return cs.size() == 1 && cs[0].Synclist.size() == 1;
    }, 30s));
  }
  auto clients = hub_.GetUserClients("7");
  ASSERT_EQ(clients.size(), 1u) << "the connection ended before it was looked at";
  const hub::Client::Backlog held = clients[0].Conn->Pending();
  // A pong of 127 bytes waiting, one being written, and the hub's one reply.
  EXPECT_LE(held.socket_bytes + held.bytes, 1024u) << held.socket_bytes << " bytes held by the socket, " << held.frames
                                                    << " frames queued";
  if (!all_sent) return;
  // Read at last: the pong before the hub's reply answers the newest ping.
  int opcode = 0;
  std::string payload, pong;
  while (peer.Next(opcode, payload)) {
    if (opcode == 0xA) pong = payload;
    if (opcode == 0x1 && payload.find("synclistret") != std::string::npos) break;
  }
  EXPECT_EQ(opcode, 0x1);
  EXPECT_EQ(pong, last);
}

// A peer that sends a message and hangs up at once is still heard: its message is handled while
// it counts as online, before it leaves. Each one's "online" and "offline" reach an observer once,
// in the bytes clients read.
TEST_F(LoopSocketTest, MessageBeforeHangupIsHandledFirst) {
  std::mutex mu;
  std::vector<bool> online_when_heard;
  hub_.SetChatRelay([&](const hub::ClientPtr& c, const hub::InboundFrame&) {
    hub::Userfield u;
    const bool online = hub_.GetOnlineUser(c->ID, u);
    std::lock_guard<std::mutex> lk(mu);
    online_when_heard.push_back(online);
  });
  RawWs observer(server_->port(), "/ws?uid=1&device=d", 1 << 16);
  ASSERT_TRUE(WaitFor([&] { return hub_.ConnectionCount() == 1; }, 30s));
  // The next text message the observer gets (the server's pings are passed over).
  const auto text = [&] {
    int opcode = 0;
    std::string payload;
    while (observer.Next(opcode, payload))
      if (opcode == 0x1) return payload;
    return std::string("(none)");
  };
  constexpr int kPeers = 20;
  for (int i = 0; i < kPeers; ++i) {
    SCOPED_TRACE(i);
    const std::string id = std::to_string(100 + i);
    {
      RawWs peer(server_->port(), "/ws?uid=" + id + "&device=d", 1 << 16);
      ASSERT_EQ(text(), R"({"sender":")" + id + R"(","nickname":"user)" + id + R"(","type":"notice","message":"online"})");
      ASSERT_TRUE(peer.SendBy(RawWs::Frame(0x1, R"({"type":"chatmsg","touid":"1","message":"bye"})"), 3000ms));
    }
    ASSERT_EQ(text(), R"({"sender":")" + id + R"(","type":"notice","message":"offline"})");
  }
  ASSERT_TRUE(WaitFor([&] { return hub_.ConnectionCount() == 1; }, 30s));
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(online_when_heard, std::vector<bool>(kPeers, true));
}

}  // namespace
}  // namespace dravo::test
