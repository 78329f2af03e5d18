#include "hub/hub.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "hub/bus.h"
#include "log/logger.h"
#include "settings/cluster.h"
#include "tasks/tasks.h"

namespace dravo::hub {

namespace {

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool IsChatType(const std::string& t) { return t == "chatmsg" || t == "sendzhendong" || t == "chatgroupmsg"; }

}  // namespace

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

Client::Client(ClientManager& hub, std::string id, std::string deviceid, std::unique_ptr<hub::Socket> socket,
               size_t send_queue_bytes)
    : ID(std::move(id)),
      Deviceid(std::move(deviceid)),
      hub_(hub),
      socket_(std::move(socket)),
      limit_(send_queue_bytes == 0 ? 1 : send_queue_bytes) {}

Client::~Client() = default;

bool Client::PushLocked(Outbound o) {
  queued_bytes_ += o.Bytes() + kQueuedFrameCost;
  queued_frames_ += o.Frames();
  send_.push_back(std::move(o));
  return !std::exchange(flush_asked_, true);
}

Outbound Client::PopLocked() {
  Outbound f = std::move(send_[head_++]);
  queued_bytes_ -= f.Bytes() + kQueuedFrameCost;
  queued_frames_ -= f.Frames();
  if (head_ == send_.size()) {
    // Drained: the slots are used again, and a queue grown by a burst gives its room back.
    head_ = 0;
    if (send_.capacity() > kKeptSlots) {
      std::vector<Outbound>().swap(send_);
    } else {
      send_.clear();
    }
  } else if (head_ >= kKeptSlots && head_ * 2 >= send_.size()) {
    // A queue that never drains keeps no taken slots beyond as many as it holds.
    send_.erase(send_.begin(), send_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  return f;
}

void Client::DropQueueLocked() {
  std::vector<Outbound>().swap(send_);
  head_ = 0;
  queued_bytes_ = 0;
  queued_frames_ = 0;
}

bool Client::Offer(const Frame& frame) {
  bool flush;
  {
    std::lock_guard<std::mutex> lk(send_mu_);
    if (send_closed_) return true;
    if (queued_bytes_ >= limit_) return false;
    flush = PushLocked({frame, nullptr, 0, 0});
    send_cv_.notify_one();
  }
  if (flush) socket_->Flush();
  return true;
}

bool Client::OfferMany(const std::vector<Frame>& frames) {
  bool flush = false;
  {
    std::lock_guard<std::mutex> lk(send_mu_);
    if (send_closed_ || frames.empty()) return true;
    if (queued_bytes_ >= limit_) return false;
    for (const Frame& f : frames) flush |= PushLocked({f, nullptr, 0, 0});
    send_cv_.notify_one();
  }
  if (flush) socket_->Flush();
  return true;
}

Client::Backlog Client::Pending() const {
  Backlog b;
  {
    std::lock_guard<std::mutex> lk(send_mu_);
    b.frames = queued_frames_;
    b.bytes = queued_bytes_;
  }
  b.socket_bytes = socket_->PendingBytes();
  return b;
}

void Client::CloseSend() {
  bool tell;
  {
    std::lock_guard<std::mutex> lk(send_mu_);
    send_closed_ = true;
    // A socket whose peer hung up ends on its own: it is not asked to write the close message.
    tell = !hung_up_;
    DropQueueLocked();
    send_cv_.notify_all();
    ready_cv_.notify_all();
  }
  MaybeServe();
  if (tell) socket_->Flush();
}

void Client::HungUp() {
  {
    std::lock_guard<std::mutex> lk(send_mu_);
    // Closed already: its removal was asked for when that happened.
    if (send_closed_) return;
    send_closed_ = true;
    hung_up_ = true;
    DropQueueLocked();
    send_cv_.notify_all();
  }
  hub_.Unregister(shared_from_this());
}

void Client::MarkRegistered() {
  {
    std::lock_guard<std::mutex> lk(send_mu_);
    registered_ = true;
    ready_cv_.notify_all();
  }
  MaybeServe();
}

void Client::MaybeServe() {
  if (!socket_->Evented()) return;
  {
    std::lock_guard<std::mutex> lk(send_mu_);
    if (serving_ || !(registered_ || send_closed_)) return;
    serving_ = true;
  }
  // The hooks hold the connection until it ends, as the reader task does; the hub learns of the
  // end only after they let go of it.
  ClientPtr self = shared_from_this();
  ClientManager* hub = &hub_;
  Socket::Hooks hooks;
  hooks.message = [self](const std::string& payload) {
    try {
      self->Dispatch(payload);
    } catch (const std::exception& e) {
      DLOG_ERROR("websocket frame of user " + self->ID + " failed: " + e.what());
    }
  };
  hooks.next = [self](std::vector<Outbound>& out, size_t max_bytes, bool& closed) {
    std::lock_guard<std::mutex> lk(self->send_mu_);
    closed = self->send_closed_;
    if (closed || self->head_ == self->send_.size()) {
      // Drained: the next frame queued asks the socket to write again.
      self->flush_asked_ = false;
      return false;
    }
    size_t taken = 0;
    while (self->head_ < self->send_.size() && taken < max_bytes) {
      out.push_back(self->PopLocked());
      taken += out.back().Bytes();
    }
    return true;
  };
  hooks.hungup = [self] { self->HungUp(); };
  hooks.ended = [self] {
    self->hub_.Unregister(self);
    self->socket_->Abort();
    self->hub_.ReleaseRoom(*self);
  };
  hooks.released = [hub] { hub->TaskEnded(); };
  self.reset();
  socket_->Serve(std::move(hooks));
}

bool Client::SendClosed() const {
  std::lock_guard<std::mutex> lk(send_mu_);
  return send_closed_;
}

void Client::Abort() {
  CloseSend();
  socket_->Abort();
}

void Client::Read() {
  {
    std::unique_lock<std::mutex> lk(send_mu_);
    ready_cv_.wait(lk, [this] { return registered_ || send_closed_; });
  }
  std::string payload;
  while (socket_->ReadMessage(payload)) {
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
    Outbound o;
    {
      std::unique_lock<std::mutex> lk(send_mu_);
      send_cv_.wait(lk, [this] { return send_closed_ || head_ < send_.size(); });
      if (send_closed_) break;
      o = PopLocked();
    }
    // A failed or timed-out write leaves the stream unusable: end the connection; the reader then
    // unregisters it and the queue closes.
    if (!o.burst) {
      if (!socket_->WriteText(*o.frame)) socket_->Abort();
      continue;
    }
    for (size_t i = o.first; i < o.last; ++i)
      if (!socket_->WriteText(*o.burst->frames[i])) {
        socket_->Abort();
        break;
      }
  }
  socket_->WriteClose();
  socket_->Abort();
}

void Client::Reply(const Message& m) { hub_.SendToClient(shared_from_this(), MakeFrame(EncodeMessage(m))); }

void Client::Reply(const Message& m, const nlohmann::json& data) {
  hub_.SendToClient(shared_from_this(), MakeFrame(EncodeMessage(m, data)));
}

void Client::Dispatch(const std::string& payload) {
  const InboundFrame in = InboundFrame::Parse(payload);
  const std::string& type = in.Get("type");
  if (type == "ping") {
    bool empty;
    {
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
    std::vector<hub::Synclist> list;
    if (ParseSynclistArray(in.Get("synclist"), list, hub_.options().max_sync_entries)) {
      std::unique_lock<std::shared_mutex> lk(hub_.HubLock());
      Synclist = std::move(list);
    }
    Message m;
    m.Type = "synclistret";
    m.Msg = "success";
    Reply(m);
  } else if (type == "syncinfo" || type == "delsyncinfo") {
    hub::Synclist s;
    if (ParseSynclist(in.Get("syncinfo"), s)) {
      std::unique_lock<std::shared_mutex> lk(hub_.HubLock());
      if (type == "syncinfo") {
        if (Synclist.size() < hub_.options().max_sync_entries &&
            std::none_of(Synclist.begin(), Synclist.end(), [&](const hub::Synclist& e) { return e.SameFolder(s); }))
          Synclist.push_back(std::move(s));
      } else {
        std::erase_if(Synclist, [&](const hub::Synclist& e) { return e.SameFolder(s); });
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

ClientManager::~ClientManager() { Shutdown(); }

void ClientManager::Shutdown() {
  {
    // A Start() on another thread (the server's start, beside a stop) has made its thread or
    // never will.
    std::lock_guard<std::mutex> lk(life_mu_);
    if (shut_) return;
    shut_ = true;
  }
  // The other servers drop this one's presence at once (its connections end with it), and
  // nothing more is heard from them once the hub stops.
  if (bus_) {
    settings::SetSettingsRelay(nullptr);
    Publish({{"k", "st"}, {"users", nlohmann::json::array()}});
    bus_->Stop();
  }
  Post({Op::Stop, nullptr, nullptr});
  if (hub_thread_.joinable()) hub_thread_.join();
  std::vector<ClientPtr> open;
  {
    std::unique_lock<std::shared_mutex> lk(hub_lock_);
    for (auto& [_, c] : clients_) open.push_back(c);
  }
  {
    std::lock_guard<std::mutex> lk(cmd_mu_);
    for (auto& cmd : commands_)
      if (cmd.client) open.push_back(cmd.client);
  }
  for (auto& c : open) c->Abort();
  std::unique_lock<std::mutex> lk(tasks_mu_);
  tasks_cv_.wait(lk, [this] { return tasks_ == 0; });
}

void ClientManager::Start() {
  std::lock_guard<std::mutex> lk(life_mu_);
  if (started_ || shut_) return;
  started_ = true;
  hub_thread_ = std::thread([this] { Run(); });
}

void ClientManager::Post(Command cmd) {
  std::lock_guard<std::mutex> lk(cmd_mu_);
  commands_.push_back(std::move(cmd));
  cmd_cv_.notify_one();
}

void ClientManager::Run() {
  for (;;) {
    // Everything waiting is handled in one pass: a burst of removals (a network failure, a
    // restart of a proxy) costs one walk over the registry for its notices, not one per removal.
    std::deque<Command> batch;
    {
      std::unique_lock<std::mutex> lk(cmd_mu_);
      cmd_cv_.wait(lk, [this] { return !commands_.empty(); });
      batch.swap(commands_);
    }
    std::vector<Notice> notices;
    bool stop = false;
    // What arrives while a batch is handled joins the pass before its notices go out: the
    // removals of a burst then leave the registry before the walk that announces them, instead of
    // each walk reaching the connections about to leave (a few rounds at most, so that a steady
    // stream of commands does not hold the notices back).
    for (int round = 0; round < kRoundsPerPass; ++round) {
      if (round > 0) {
        std::lock_guard<std::mutex> lk(cmd_mu_);
        if (commands_.empty()) break;
        batch.clear();
        batch.swap(commands_);
      }
      HandleBatch(batch, notices, stop);
      if (stop) break;
    }
    // Presence notices wait a moment for the registrations and removals that follow them, so
    // that the repeats among them go out once (opening N connections then costs O(N) notices).
    const auto until = std::chrono::steady_clock::now() + options_.coalesce;
    while (!stop && options_.coalesce.count() > 0 && std::chrono::steady_clock::now() < until &&
           std::any_of(notices.begin(), notices.end(), [](const Notice& n) { return !n.presence.empty(); })) {
      {
        std::unique_lock<std::mutex> lk(cmd_mu_);
        if (!cmd_cv_.wait_until(lk, until, [this] { return !commands_.empty(); })) break;
        batch.clear();
        batch.swap(commands_);
      }
      HandleBatch(batch, notices, stop);
    }
    try {
      Deliver(notices);
    } catch (const std::exception& e) {
      DLOG_ERROR(std::string("websocket hub: ") + e.what());
    }
    if (stop) return;
  }
}

void ClientManager::HandleBatch(std::deque<Command>& batch, std::vector<Notice>& notices, bool& stop) {
  for (auto it = batch.begin(); it != batch.end(); ++it) {
    Command& cmd = *it;
    if (stop) {
      // Left for the destructor, which ends the connections still waiting to register.
      std::lock_guard<std::mutex> lk(cmd_mu_);
      commands_.insert(commands_.begin(), std::make_move_iterator(it), std::make_move_iterator(batch.end()));
      break;
    }
    try {
      switch (cmd.op) {
        case Op::Register: {
          // Even a registration that failed half-way lets the reader go on (it then ends the
          // connection as usual).
          struct Ready {
            Client& c;
            ~Ready() { c.MarkRegistered(); }
          } ready{*cmd.client};
          HandleRegister(cmd.client, notices);
          break;
        }
        case Op::Unregister:
          HandleUnregister(cmd.client, notices);
          break;
        case Op::Broadcast:
          notices.push_back({cmd.frame, ++seq_, nullptr});
          break;
        case Op::Stop:
          stop = true;
          break;
        case Op::Remote:
          HandleRemote(*cmd.remote, notices);
          break;
      }
    } catch (const std::exception& e) {
      DLOG_ERROR(std::string("websocket hub: ") + e.what());
    }
  }
}

void ClientManager::Deliver(std::vector<Notice>& notices) {
  if (notices.empty()) return;
  if (options_.coalesce.count() > 0) {
    // From the last back: a presence notice that the next one about the same user repeats goes.
    std::unordered_map<std::string_view, const Frame*> next;
    std::vector<bool> drop(notices.size(), false);
    for (size_t i = notices.size(); i-- > 0;) {
      const Notice& n = notices[i];
      if (n.presence.empty()) continue;
      auto [it, fresh] = next.emplace(n.presence, &n.frame);
      if (!fresh && **it->second == *n.frame) {
        drop[i] = true;
      } else {
        it->second = &n.frame;
      }
    }
    size_t kept = 0;
    for (size_t i = 0; i < notices.size(); ++i)
      if (!drop[i]) {
        if (kept != i) notices[kept] = std::move(notices[i]);
        ++kept;
      }
    notices.resize(kept);
  }
  // The notices are encoded for the wire once, in one burst that every connection shares: each
  // takes its share of it (the notices after its registration, less the one it caused) as one
  // entry of its queue under its own lock, and its socket is asked to write once for all of them
  // (not at all while an earlier ask is still pending). A connection whose queue is closed (its
  // peer hung up, or its removal is on its way) gets nothing.
  auto burst = std::make_shared<Burst>();
  size_t bytes = 0;
  for (const Notice& n : notices) bytes += n.frame->size() + 10;
  burst->wire.reserve(bytes);
  burst->frames.reserve(notices.size());
  burst->ends.reserve(notices.size());
  std::unordered_map<const Client*, size_t> caused;
  for (size_t i = 0; i < notices.size(); ++i) {
    burst->Add(notices[i].frame);
    if (notices[i].except) caused[notices[i].except] = i;
  }
  const size_t count = notices.size();
  for (const ClientPtr& c : Snapshot()) {
    // In the order of their events: those up to its registration are not for it.
    const size_t first = static_cast<size_t>(
        std::partition_point(notices.begin(), notices.end(),
                             [&](const Notice& n) { return n.seq <= c->registered_at_; }) -
        notices.begin());
    if (first == count) continue;
    size_t skip = count;
    if (auto it = caused.find(c.get()); it != caused.end() && it->second >= first) skip = it->second;
    if (first == skip && skip + 1 == count) continue;  // only the notice it caused
    bool flush = false, full = false;
    {
      std::lock_guard<std::mutex> lk(c->send_mu_);
      if (c->send_closed_) continue;
      if (c->queued_bytes_ >= c->limit_) {
        full = true;
      } else {
        if (first < skip) flush |= c->PushLocked({nullptr, burst, first, skip});
        if (skip + 1 < count) flush |= c->PushLocked({nullptr, burst, std::max(first, skip + 1), count});
        c->send_cv_.notify_one();
      }
    }
    if (flush) c->socket_->Flush();
    if (full) Drop(c);
  }
}

void ClientManager::TaskStarted() {
  std::lock_guard<std::mutex> lk(tasks_mu_);
  ++tasks_;
}

void ClientManager::TaskEnded() {
  std::lock_guard<std::mutex> lk(tasks_mu_);
  if (--tasks_ == 0) tasks_cv_.notify_all();
}

bool ClientManager::HasRoom(const std::string& id, const std::string& deviceid) const {
  std::lock_guard<std::mutex> lk(room_mu_);
  auto u = per_user_.find(id);
  auto d = per_device_.find(id + '\n' + deviceid);
  return (u == per_user_.end() || u->second < options_.max_per_user) &&
         (d == per_device_.end() || d->second < options_.max_per_device);
}

void ClientManager::ReleaseRoom(const Client& c) {
  std::lock_guard<std::mutex> lk(room_mu_);
  if (auto u = per_user_.find(c.ID); u != per_user_.end() && --u->second == 0) per_user_.erase(u);
  if (auto d = per_device_.find(c.ID + '\n' + c.Deviceid); d != per_device_.end() && --d->second == 0)
    per_device_.erase(d);
}

ClientPtr ClientManager::Attach(std::string id, std::string deviceid, std::unique_ptr<Socket> socket) {
  {
    std::lock_guard<std::mutex> lk(room_mu_);
    size_t& user = per_user_[id];
    size_t& device = per_device_[id + '\n' + deviceid];
    if (user >= options_.max_per_user || device >= options_.max_per_device) {
      if (user == 0) per_user_.erase(id);
      if (device == 0) per_device_.erase(id + '\n' + deviceid);
      DLOG_INFO("websocket of user " + id + " refused: too many connections");
      socket->WriteClose();
      socket->Abort();
      return nullptr;
    }
    ++user;
    ++device;
  }
  auto c = std::make_shared<Client>(*this, std::move(id), std::move(deviceid), std::move(socket),
                                    options_.send_queue_bytes);
  if (c->socket_->Evented()) {
    // No tasks: the socket serves the connection once it is registered (MaybeServe), and its end
    // counts as the end of one task.
    TaskStarted();
    Post({Op::Register, c, nullptr});
    return c;
  }
  Post({Op::Register, c, nullptr});
  // Each task releases its hold on the connection before telling the hub it has ended, so that
  // the hub's destructor never outlives a task that still reaches it. The reader's end is the
  // connection's end: its place among the user's connections is given back then.
  auto task = [this](ClientPtr conn, bool reader) {
    if (reader) {
      conn->Read();
      ReleaseRoom(*conn);
    } else {
      conn->Write();
    }
    conn.reset();
    TaskEnded();
  };
  tasks::Pool& pool = options_.pool ? *options_.pool : tasks::Background();
  for (bool r : {true, false}) {
    TaskStarted();
    const std::string name = std::string(r ? "websocket reader " : "websocket writer ") + c->ID + "/" + c->Deviceid;
    // The task's copy of the connection moves into it, so that it is released with the task's own.
    if (!pool.Spawn(name, [task, conn = c, r](const tasks::StopToken&) mutable { task(std::move(conn), r); })) {
      TaskEnded();
      if (r) ReleaseRoom(*c);
      c->Abort();
      Unregister(c);
      break;
    }
  }
  return c;
}

void ClientManager::HandleRegister(const ClientPtr& c, std::vector<Notice>& notices) {
  c->registered_at_ = ++seq_;
  {
    std::unique_lock<std::shared_mutex> lk(hub_lock_);
    clients_[c.get()] = c;
    by_user_[c->ID].push_back(c);
    user_devices_[c->ID].push_back(c->Deviceid);
  }
  UserLookup lookup;
  {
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
    u = Userfield{};
    u.UID = c->ID;
    u.Nickname = user.Username;
    u.Email = user.Email;
    u.Avatar = user.Avatar;
    if (in_site_) {
      auto it = by_user_.find(c->ID);
      PublishPresence(c->ID, it == by_user_.end() ? 0 : it->second.size(), true, &u);
    }
  }
  Message m;
  m.Sender = c->ID;
  m.Nickname = user.Username;
  m.Avatar = user.Avatar;
  m.Type = "notice";
  m.Msg = "online";
  notices.push_back({MakeFrame(EncodeMessage(m)), ++seq_, c.get(), c->ID});
}

void ClientManager::HandleUnregister(const ClientPtr& c, std::vector<Notice>& notices) {
  bool offline = false;
  {
    std::unique_lock<std::shared_mutex> lk(hub_lock_);
    if (clients_.erase(c.get()) == 0) return;
    if (auto it = by_user_.find(c->ID); it != by_user_.end()) {
      std::erase(it->second, c);
      if (it->second.empty()) by_user_.erase(it);
    }
    c->CloseSend();
    // One entry per registration: removing only this connection's entry keeps a second tab with
    // the same device id counting its user as online.
    auto& devices = user_devices_[c->ID];
    if (auto d = std::find(devices.begin(), devices.end(), c->Deviceid); d != devices.end()) devices.erase(d);
    if (devices.empty()) {
      user_devices_.erase(c->ID);
      online_users_.erase(c->ID);
      // A user still connected to another server of the site stays online.
      offline = !OnlineLocked(c->ID);
    }
    if (in_site_) {
      auto it = by_user_.find(c->ID);
      PublishPresence(c->ID, it == by_user_.end() ? 0 : it->second.size(), false, nullptr);
    }
  }
  if (!offline) return;
  Message m;
  m.Sender = c->ID;
  m.Type = "notice";
  m.Msg = "offline";
  notices.push_back({MakeFrame(EncodeMessage(m)), ++seq_, nullptr, c->ID});
}

std::vector<ClientPtr> ClientManager::Snapshot() const {
  std::shared_lock<std::shared_mutex> lk(hub_lock_);
  std::vector<ClientPtr> out;
  out.reserve(clients_.size());
  for (const auto& [_, c] : clients_) out.push_back(c);
  return out;
}

void ClientManager::Drop(const ClientPtr& c) {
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
  if (it != online_users_.end()) {
    out = it->second;
    return true;
  }
  for (const auto& [_, users] : remote_)
    if (auto r = users.find(userid); r != users.end()) {
      out = r->second.user;
      return true;
    }
  return false;
}

size_t ClientManager::SendToUser(const std::string& userid, const Frame& frame) {
  if (in_site_) {
    auto addressed = SendToUsers({userid}, frame);
    return addressed.count(userid) ? addressed[userid] : 0;
  }
  std::vector<ClientPtr> targets;
  {
    std::shared_lock<std::shared_mutex> lk(hub_lock_);
    if (auto it = by_user_.find(userid); it != by_user_.end()) targets = it->second;
  }
  for (const auto& c : targets) SendToClient(c, frame);
  return targets.size();
}

std::unordered_map<std::string, size_t> ClientManager::SendToUsers(const std::vector<std::string>& userids,
                                                                  const Frame& frame, const std::string& except) {
  auto addressed = SendToUsersHere(userids, frame, except);
  if (!in_site_ || !frame) return addressed;
  Publish({{"k", "u"}, {"us", userids}, {"e", except}, {"fr", *frame}});
  // The connections the other servers hold count too (as their presence last said).
  std::shared_lock<std::shared_mutex> lk(hub_lock_);
  for (const std::string& id : userids) {
    if (!except.empty() && id == except) continue;
    for (const auto& [_, users] : remote_)
      if (auto r = users.find(id); r != users.end()) addressed[id] += r->second.connections;
  }
  return addressed;
}

std::unordered_map<std::string, size_t> ClientManager::SendToUsersHere(const std::vector<std::string>& userids,
                                                                      const Frame& frame, const std::string& except) {
  std::unordered_map<std::string, size_t> addressed;
  if (!frame) return addressed;
  std::vector<ClientPtr> full;
  {
    std::shared_lock<std::shared_mutex> lk(hub_lock_);
    for (const std::string& id : userids) {
      if ((!except.empty() && id == except) || addressed.count(id)) continue;
      auto it = by_user_.find(id);
      if (it == by_user_.end()) continue;
      addressed[id] = it->second.size();
      for (const auto& c : it->second)
        if (!c->Offer(frame)) full.push_back(c);
    }
  }
  // Dropping posts to the hub task, which takes HubLock itself.
  for (const auto& c : full) Drop(c);
  return addressed;
}

void ClientManager::Broadcast(const Frame& frame) {
  if (!frame) return;
  Post({Op::Broadcast, nullptr, frame});
  if (in_site_) Publish({{"k", "bc"}, {"fr", *frame}});
}

void ClientManager::CloseUserClients(const std::string& userid, const std::string& keep_device) {
  CloseHere(userid, keep_device, nullptr);
  if (in_site_) Publish({{"k", "cu"}, {"u", userid}, {"keep", keep_device}});
}

void ClientManager::CloseDeviceClients(const std::string& userid, const std::string& deviceid) {
  CloseHere(userid, "", &deviceid);
  if (in_site_) Publish({{"k", "cd"}, {"u", userid}, {"d", deviceid}});
}

void ClientManager::CloseHere(const std::string& userid, const std::string& keep_device,
                              const std::string* only_device) {
  std::vector<ClientPtr> targets;
  {
    std::shared_lock<std::shared_mutex> lk(hub_lock_);
    if (auto it = by_user_.find(userid); it != by_user_.end())
      for (const auto& c : it->second)
        if ((!only_device || c->Deviceid == *only_device) && (keep_device.empty() || c->Deviceid != keep_device))
          targets.push_back(c);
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

void ClientManager::OnChat(const ClientPtr& c, const InboundFrame& frame) {
  ChatRelay relay;
  {
    std::lock_guard<std::mutex> lk(hooks_mu_);
    relay = chat_relay_;
  }
  if (relay) relay(c, frame);
}

ClientManager& Manager() {
  // Never destroyed: reader and writer tasks may still run while the process exits.
  static ClientManager* hub = [] {
    HubOptions options;
    options.coalesce = std::chrono::milliseconds(20);
    auto* h = new ClientManager(options);
    h->SetUserLookup(DatabaseUserLookup());
    return h;
  }();
  return *hub;
}

std::vector<UserClient> GetUserClients(const std::string& userid) { return Manager().GetUserClients(userid); }

bool GetOnlineUser(const std::string& userid, Userfield& out) { return Manager().GetOnlineUser(userid, out); }

void SendToClient(const ClientPtr& c, const Frame& frame) {
  if (c) c->hub().SendToClient(c, frame);
}

void SendToClient(const ClientPtr& c, std::string frame) {
  if (c) c->hub().SendToClient(c, MakeFrame(std::move(frame)));
}

size_t SendToUser(const std::string& userid, const Frame& frame) { return Manager().SendToUser(userid, frame); }

std::unordered_map<std::string, size_t> SendToUsers(const std::vector<std::string>& userids, const Frame& frame,
                                                   const std::string& except) {
  return Manager().SendToUsers(userids, frame, except);
}

void BroadcastAll(const Frame& frame) { Manager().Broadcast(frame); }

void CloseUserClients(const std::string& userid, const std::string& keep_device) {
  Manager().CloseUserClients(userid, keep_device);
}

void CloseDeviceClients(const std::string& userid, const std::string& deviceid) {
  Manager().CloseDeviceClients(userid, deviceid);
}

void SetChatRelay(ChatRelay relay) { Manager().SetChatRelay(std::move(relay)); }

void SendAria2Progress(const std::string& userid, const nlohmann::json& data) {
  Message m;
  m.Type = "aria2";
  m.Msg = "downloading";
  m.Addtime = NowSeconds();
  SendToUser(userid, MakeFrame(EncodeMessage(m, data)));
}

}  // namespace dravo::hub
