/*
 * Keeps the open websocket connections and delivers frames to them. Attach queues a registration
 * and starts a reader and a writer thread for the connection; the reader answers client frames or
 * hands chat to the relay, and the writer empties a bounded queue into the socket. Registrations,
 * removals and broadcasts are commands that one hub thread, begun by Start, handles in the order
 * posted, while frames for one client or user go straight into the queues. hub_lock_ guards the
 * connection maps and the clients' sync lists, and a client whose queue is full is dropped rather
 * than waited for.
 */
#include "controller/ws/hub.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>

#include <nlohmann/json.hpp>

#include "drive/logger/logger.h"

namespace dravo::controller::ws {

namespace {

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool IsChatType(const std::string& t) { return t == "chatmsg" || t == "sendzhendong" || t == "chatgroupmsg"; }

}  // namespace

// Empty strings and a zero expiry are left out, so a user with no field set becomes {} and not
// null.
void to_json(nlohmann::json& j, const Userfield& u) {
  j = nlohmann::json::object();
  if (!u.Appopenid.empty()) j["appopenid"] = u.Appopenid;
  if (!u.Mpopenid.empty()) j["mpopenid"] = u.Mpopenid;
  if (!u.Tokenuid.empty()) j["tokenuid"] = u.Tokenuid;
  if (!u.UID.empty()) j["uid"] = u.UID;
  if (!u.Nickname.empty()) j["nickname"] = u.Nickname;
  if (!u.Email.empty()) j["email"] = u.Email;
  if (!u.Avatar.empty()) j["avatar"] = u.Avatar;
  if (u.Expire != 0) j["expire"] = u.Expire;
}

// A capacity of 0 is raised to 1: with 0, Offer would refuse the first frame and the client would
// be dropped at once.
Client::Client(ClientManager& hub, std::string id, std::string deviceid, std::unique_ptr<ws::Socket> socket,
               size_t send_capacity)
    : ID(std::move(id)),
      Deviceid(std::move(deviceid)),
      hub_(hub),
      socket_(std::move(socket)),
      capacity_(send_capacity == 0 ? 1 : send_capacity) {}

Client::~Client() = default;

// False means only that the queue is full, which makes SendToClient drop the client. A closed
// queue swallows the frame and answers true, so a connection already ending is not dropped again.
// With a capacity of 2, a third frame is refused until the writer has taken one out.
bool Client::Offer(const Frame& frame) {
  std::lock_guard<std::mutex> lk(send_mu_);
  if (send_closed_) return true;
  if (send_.size() >= capacity_) return false;
  send_.push_back(frame);
  send_cv_.notify_one();
  return true;
}

// Frames still waiting are discarded. Calling it again changes nothing.
void Client::CloseSend() {
  std::lock_guard<std::mutex> lk(send_mu_);
  send_closed_ = true;
  send_.clear();
  send_cv_.notify_all();
}

bool Client::SendClosed() const {
  std::lock_guard<std::mutex> lk(send_mu_);
  return send_closed_;
}

// The queue is closed first, so that a writer waiting for frames wakes and leaves its loop.
void Client::Abort() {
  CloseSend();
  socket_->Abort();
}

void Client::Read() {
  std::string payload;
  while (socket_->ReadMessage(payload)) {
    // An exception costs only the frame that raised it; it is logged and the next frame is read.
    try {
      Dispatch(payload);
    } catch (const std::exception& e) {
      DLOG_ERROR("websocket frame of user " + ID + " failed: " + e.what());
    }
  }
  hub_.Unregister(shared_from_this());
  socket_->Abort();
}

void Client::Write() {
  for (;;) {
    // The frame is taken out under the lock but written after its release, so a slow peer does not
    // block the threads that call Offer.
    Frame f;
    {
      std::unique_lock<std::mutex> lk(send_mu_);
      send_cv_.wait(lk, [this] { return send_closed_ || !send_.empty(); });
      if (send_closed_) break;
      f = std::move(send_.front());
      send_.pop_front();
    }
    // A failed or timed-out write leaves the stream unusable: end the connection; the reader then
    // unregisters it and the queue closes.
    if (!socket_->WriteText(*f)) socket_->Abort();
  }
  socket_->WriteClose();
  socket_->Abort();
}

void Client::Reply(const Message& m) { hub_.SendToClient(shared_from_this(), MakeFrame(EncodeMessage(m))); }

void Client::Reply(const Message& m, const nlohmann::json& data) {
  hub_.SendToClient(shared_from_this(), MakeFrame(EncodeMessage(m, data)));
}

// Runs on the reader's thread; what it throws is caught and logged in Read.
void Client::Dispatch(const std::string& payload) {
  const InboundFrame in = InboundFrame::Parse(payload);
  const std::string& type = in.Get("type");
  if (type == "ping") {
    bool empty;
    {
      // Synclist belongs to hub_lock_, not to the client's own lock, because GetUserClients reads
      // it from other threads.
      std::shared_lock<std::shared_mutex> lk(hub_.HubLock());
      empty = Synclist.empty();
    }
    nlohmann::json data = {{"login", true}};
    if (empty) data["nosynclist"] = true;
    Message m;
    m.Type = "pong";
    Reply(m, data);
  } else if (IsChatType(type)) {
    hub_.OnChat(shared_from_this(), in);
  } else if (type == "synclist") {
    // Parsed into a local list, so hub_lock_ is held only for the move and the stored list is
    // replaced only when parsing succeeds.
    std::vector<ws::Synclist> list;
    if (ParseSynclistArray(in.Get("synclist"), list)) {
      std::unique_lock<std::shared_mutex> lk(hub_.HubLock());
      Synclist = std::move(list);
    }
    Message m;
    m.Type = "synclistret";
    m.Msg = "success";
    Reply(m);
  } else if (type == "syncinfo" || type == "delsyncinfo") {
    ws::Synclist s;
    if (ParseSynclist(in.Get("syncinfo"), s)) {
      std::unique_lock<std::shared_mutex> lk(hub_.HubLock());
      if (type == "syncinfo") {
        // A folder already in the list keeps its existing entry; the new one is ignored.
        if (std::none_of(Synclist.begin(), Synclist.end(), [&](const ws::Synclist& e) { return e.SameFolder(s); }))
          Synclist.push_back(std::move(s));
      } else {
        std::erase_if(Synclist, [&](const ws::Synclist& e) { return e.SameFolder(s); });
      }
    }
    Message m;
    m.Type = "syncinforet";
    m.Msg = "success";
    Reply(m);
  }
  // Frames of any other type are dropped: a client may not address every connection of the site.
}

ClientManager::ClientManager(HubOptions options) : options_(options) {}

ClientManager::~ClientManager() {
  // Commands queued before Stop are still carried out. Once the thread is joined, no handler can
  // add a client behind the sweep below.
  Post({Op::Stop, nullptr, nullptr});
  if (hub_thread_.joinable()) hub_thread_.join();
  std::vector<ClientPtr> open;
  {
    std::unique_lock<std::shared_mutex> lk(hub_lock_);
    for (auto& [_, c] : clients_) open.push_back(c);
  }
  {
    std::lock_guard<std::mutex> lk(cmd_mu_);
    // Covers connections whose registration was never handled and which are therefore not in
    // clients_. One gathered twice does no harm to its queue, since closing that again has no
    // effect.
    for (auto& cmd : commands_)
      if (cmd.client) open.push_back(cmd.client);
  }
  for (auto& c : open) c->Abort();
  // Tasks are detached and use this hub, so its members must stay alive until the last of them has
  // reported its end.
  std::unique_lock<std::mutex> lk(tasks_mu_);
  tasks_cv_.wait(lk, [this] { return tasks_ == 0; });
}

// Only the first call starts the thread. Commands posted earlier wait in the queue until then.
void ClientManager::Start() {
  if (started_.exchange(true)) return;
  hub_thread_ = std::thread([this] { Run(); });
}

void ClientManager::Post(Command cmd) {
  std::lock_guard<std::mutex> lk(cmd_mu_);
  commands_.push_back(std::move(cmd));
  cmd_cv_.notify_one();
}

void ClientManager::Run() {
  for (;;) {
    // The command is moved out and cmd_mu_ released before its handler runs, so other threads can
    // go on posting during a slow user lookup.
    Command cmd;
    {
      std::unique_lock<std::mutex> lk(cmd_mu_);
      cmd_cv_.wait(lk, [this] { return !commands_.empty(); });
      cmd = std::move(commands_.front());
      commands_.pop_front();
    }
    try {
      switch (cmd.op) {
        case Op::Register:
          HandleRegister(cmd.client);
          break;
        case Op::Unregister:
          HandleUnregister(cmd.client);
          break;
        case Op::Broadcast:
          HandleBroadcast(cmd.frame);
          break;
        case Op::Stop:
          return;
      }
    } catch (const std::exception& e) {
      DLOG_ERROR(std::string("websocket hub: ") + e.what());
    }
  }
}

void ClientManager::TaskStarted() {
  std::lock_guard<std::mutex> lk(tasks_mu_);
  ++tasks_;
}

void ClientManager::TaskEnded() {
  std::lock_guard<std::mutex> lk(tasks_mu_);
  // Notified with tasks_mu_ held, so the waiting destructor cannot go on to destroy the condition
  // variable during the call.
  if (--tasks_ == 0) tasks_cv_.notify_all();
}

ClientPtr ClientManager::Attach(std::string id, std::string deviceid, std::unique_ptr<Socket> socket) {
  auto c = std::make_shared<Client>(*this, std::move(id), std::move(deviceid), std::move(socket),
                                    options_.send_capacity);
  // Posted before the tasks start, so the registration is queued ahead of any removal the reader
  // asks for, even when the peer leaves at once.
  Post({Op::Register, c, nullptr});
  // Each task releases its hold on the connection before telling the hub it has ended, so that
  // the hub's destructor never outlives a task that still reaches it.
  auto task = [this](ClientPtr conn, bool reader) {
    if (reader)
      conn->Read();
    else
      conn->Write();
    conn.reset();
    TaskEnded();
  };
  for (bool reader : {true, false}) {
    // Counted before the thread exists, so the destructor cannot see zero while one is starting.
    // If the start fails, the count is taken back and the connection aborted; when it was the
    // writer that failed, this also tells the running reader's socket to end.
    TaskStarted();
    try {
      std::thread(task, c, reader).detach();
    } catch (const std::system_error& e) {
      TaskEnded();
      DLOG_ERROR(std::string("websocket task could not start: ") + e.what());
      c->Abort();
      Unregister(c);
      break;
    }
  }
  return c;
}

// The connection is entered in the maps before its user is looked up. If the lookup fails it stays
// registered and is told to reconnect, but no online user is recorded and no notice goes out.
void ClientManager::HandleRegister(const ClientPtr& c) {
  {
    std::unique_lock<std::shared_mutex> lk(hub_lock_);
    clients_[c.get()] = c;
    by_user_[c->ID].push_back(c);
    user_devices_[c->ID].push_back(c->Deviceid);
  }
  UserLookup lookup;
  {
    // The hook is copied and then called without a lock, so a slow lookup holds up neither
    // SetUserLookup nor readers of the maps.
    std::lock_guard<std::mutex> lk(hooks_mu_);
    lookup = lookup_;
  }
  HubUser user;
  std::string err;
  bool found = false;
  if (!lookup) {
    err = "the database is not open";
  } else {
    try {
      found = lookup(c->ID, user, err);
    } catch (const std::exception& e) {
      err = e.what();
    }
  }
  if (!found) {
    DLOG_ERROR("websocket user " + c->ID + ": " + err);
    Message m;
    m.Type = "reconnect";
    SendToClient(c, MakeFrame(EncodeMessage(m)));
    return;
  }
  {
    std::unique_lock<std::shared_mutex> lk(hub_lock_);
    Userfield& u = online_users_[c->ID];
    // Starts from a blank entry, so nothing from an earlier connection of the same user survives.
    u = Userfield{};
    u.UID = c->ID;
    u.Nickname = user.Username;
    u.Email = user.Email;
    u.Avatar = user.Avatar;
  }
  Message m;
  m.Sender = c->ID;
  m.Nickname = user.Username;
  m.Avatar = user.Avatar;
  m.Type = "notice";
  m.Msg = "online";
  // Sent for each successful registration, so a user's second tab announces "online" again, while
  // "offline" waits for the last connection to go.
  const Frame f = MakeFrame(EncodeMessage(m));
  for (const auto& other : Snapshot())
    if (other != c) SendToClient(other, f);
}

void ClientManager::HandleUnregister(const ClientPtr& c) {
  bool offline = false;
  {
    std::unique_lock<std::shared_mutex> lk(hub_lock_);
    // Removal can be requested more than once, for instance by Drop and then by the reader as it
    // ends. Only the first request goes on; a second would take away another tab's device entry.
    if (clients_.erase(c.get()) == 0) return;
    if (auto it = by_user_.find(c->ID); it != by_user_.end()) {
      std::erase(it->second, c);
      if (it->second.empty()) by_user_.erase(it);
    }
    // This takes send_mu_ while hub_lock_ is held, so code holding send_mu_ must not ask for
    // hub_lock_.
    c->CloseSend();
    // One entry per registration: removing only this connection's entry keeps a second tab with
    // the same device id counting its user as online.
    auto& devices = user_devices_[c->ID];
    if (auto d = std::find(devices.begin(), devices.end(), c->Deviceid); d != devices.end()) devices.erase(d);
    // With two tabs on device "a" the list is [a, a]: the first removal leaves [a] and the user
    // online, the second empties it and the user goes offline.
    if (devices.empty()) {
      user_devices_.erase(c->ID);
      online_users_.erase(c->ID);
      offline = true;
    }
  }
  if (!offline) return;
  Message m;
  m.Sender = c->ID;
  m.Type = "notice";
  m.Msg = "offline";
  const Frame f = MakeFrame(EncodeMessage(m));
  for (const auto& other : Snapshot()) SendToClient(other, f);
}

void ClientManager::HandleBroadcast(const Frame& f) {
  for (const auto& c : Snapshot()) SendToClient(c, f);
}

// Copies the pointers so that callers send without hub_lock_; the copies keep the clients alive
// meanwhile. One that is closed in between just swallows its frame in Offer.
std::vector<ClientPtr> ClientManager::Snapshot() const {
  std::shared_lock<std::shared_mutex> lk(hub_lock_);
  std::vector<ClientPtr> out;
  out.reserve(clients_.size());
  for (const auto& [_, c] : clients_) out.push_back(c);
  return out;
}

void ClientManager::Drop(const ClientPtr& c) {
  // The queue may have been closed by another thread since Offer refused the frame; the message is
  // then skipped.
  if (!c->SendClosed()) DLOG_INFO("websocket of user " + c->ID + " dropped: it stopped reading its frames");
  c->Abort();
  Unregister(c);
}

void ClientManager::SendToClient(const ClientPtr& c, const Frame& frame) {
  if (!c || !frame) return;
  if (!c->Offer(frame)) Drop(c);
}

std::vector<UserClient> ClientManager::GetUserClients(const std::string& userid) const {
  std::shared_lock<std::shared_mutex> lk(hub_lock_);
  std::vector<UserClient> out;
  auto it = by_user_.find(userid);
  if (it == by_user_.end()) return out;
  out.reserve(it->second.size());
  for (const auto& c : it->second) out.push_back(UserClient{c, c->Deviceid, c->Synclist});
  return out;
}

bool ClientManager::GetOnlineUser(const std::string& userid, Userfield& out) const {
  std::shared_lock<std::shared_mutex> lk(hub_lock_);
  auto it = online_users_.find(userid);
  if (it == online_users_.end()) return false;
  out = it->second;
  return true;
}

// Returns how many connections the user had when looked up, not how many received the frame: those
// closing or dropped by this very call are counted too.
size_t ClientManager::SendToUser(const std::string& userid, const Frame& frame) {
  std::vector<ClientPtr> targets;
  {
    std::shared_lock<std::shared_mutex> lk(hub_lock_);
    if (auto it = by_user_.find(userid); it != by_user_.end()) targets = it->second;
  }
  for (const auto& c : targets) SendToClient(c, frame);
  return targets.size();
}

// Returns before anything is sent. The recipients are those registered when the hub thread reaches
// the command, so a connection whose registration was queued earlier is included.
void ClientManager::Broadcast(const Frame& frame) {
  if (frame) Post({Op::Broadcast, nullptr, frame});
}

void ClientManager::CloseUserClients(const std::string& userid) {
  std::vector<ClientPtr> targets;
  {
    std::shared_lock<std::shared_mutex> lk(hub_lock_);
    if (auto it = by_user_.find(userid); it != by_user_.end()) targets = it->second;
  }
  // The writer sees the closed queue, writes the close message and ends the socket.
  for (const auto& c : targets) {
    c->CloseSend();
    Unregister(c);
  }
}

size_t ClientManager::ConnectionCount() const {
  std::shared_lock<std::shared_mutex> lk(hub_lock_);
  return clients_.size();
}

bool ClientManager::IsRegistered(const ClientPtr& c) const {
  std::shared_lock<std::shared_mutex> lk(hub_lock_);
  return clients_.count(c.get()) != 0;
}

// Holds one entry per connection, so a device id appears twice when two tabs share it.
std::vector<std::string> ClientManager::UserDevices(const std::string& userid) const {
  std::shared_lock<std::shared_mutex> lk(hub_lock_);
  auto it = user_devices_.find(userid);
  return it == user_devices_.end() ? std::vector<std::string>{} : it->second;
}

void ClientManager::SetUserLookup(UserLookup lookup) {
  std::lock_guard<std::mutex> lk(hooks_mu_);
  lookup_ = std::move(lookup);
}

void ClientManager::SetChatRelay(ChatRelay relay) {
  std::lock_guard<std::mutex> lk(hooks_mu_);
  chat_relay_ = std::move(relay);
}

// The relay runs on the reader's thread with no lock held, so it may call back into the hub.
// Without a relay the frame is dropped silently.
void ClientManager::OnChat(const ClientPtr& c, const InboundFrame& frame) {
  ChatRelay relay;
  {
    std::lock_guard<std::mutex> lk(hooks_mu_);
    relay = chat_relay_;
  }
  if (relay) relay(c, frame);
}

// The hub comes back unstarted: registrations and broadcasts stay queued until a caller runs Start
// on it.
ClientManager& Manager() {
  // Never destroyed: reader and writer tasks may still run while the process exits.
  static ClientManager* hub = [] {
    auto* h = new ClientManager();
    h->SetUserLookup(DatabaseUserLookup());
    return h;
  }();
  return *hub;
}

std::vector<UserClient> GetUserClients(const std::string& userid) { return Manager().GetUserClients(userid); }

bool GetOnlineUser(const std::string& userid, Userfield& out) { return Manager().GetOnlineUser(userid, out); }

void SendToClient(const ClientPtr& c, const Frame& frame) {
  // Goes to the hub the client belongs to, which need not be the one from Manager().
  if (c) c->hub().SendToClient(c, frame);
}

void SendToClient(const ClientPtr& c, std::string frame) {
  if (c) c->hub().SendToClient(c, MakeFrame(std::move(frame)));
}

size_t SendToUser(const std::string& userid, const Frame& frame) { return Manager().SendToUser(userid, frame); }

void BroadcastAll(const Frame& frame) { Manager().Broadcast(frame); }

void CloseUserClients(const std::string& userid) { Manager().CloseUserClients(userid); }

void SetChatRelay(ChatRelay relay) { Manager().SetChatRelay(std::move(relay)); }

void SendAria2Progress(const std::string& userid, const nlohmann::json& data) {
  Message m;
  m.Type = "aria2";
  m.Msg = "downloading";
  m.Addtime = NowSeconds();
  SendToUser(userid, MakeFrame(EncodeMessage(m, data)));
}

}  // namespace dravo::controller::ws
