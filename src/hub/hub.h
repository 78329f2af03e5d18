#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "hub/message.h"

namespace dravo::tasks {
class Pool;
}

namespace dravo::hub {

class Bus;
class ClientManager;
struct FileSyncEntry;
struct SyncScope;

// The bytes a connection may have waiting for its writer. Generous: a reader that keeps up is
// never near it even through the largest burst of presence notices (a few hundred kilobytes per
// thousand users); a peer that stopped reading is ended sooner by the write timeout of its socket.
inline constexpr size_t kSendQueueBytes = size_t(8) << 20;
// What one entry of the queue (a frame, or a run of a burst) counts beside its bytes (its place in
// the queue).
inline constexpr size_t kQueuedFrameCost = 32;

// The transport under one connection. ReadMessage and the writes are called from different
// threads (the reader and the writer task); Abort may be called from any thread.
class Socket {
 public:
  virtual ~Socket() = default;
  // Blocks for the next whole message (text or binary); false when the connection ended: the peer
  // closed, a network error, a malformed frame, or a message larger than the inbound limit.
  virtual bool ReadMessage(std::string& out) = 0;
  // One text message; false when the write failed.
  virtual bool WriteText(const std::string& frame) = 0;
  // A close message with an empty payload.
  virtual void WriteClose() = 0;
  // Ends the connection at once and wakes a reader or writer blocked in it.
  virtual void Abort() = 0;

  // A socket that runs its connection without threads of its own (the server's loop waits for
  // it): the hub then calls Serve instead of starting the reader and writer tasks.
  virtual bool Evented() const { return false; }
  struct Hooks {
    // Each whole message, in order, never two at once, on a pool thread.
    std::function<void(const std::string&)> message;
    // Moves the next entries to write into `out`, in order, up to about `max_bytes` (one at least
    // while any waits); false when none waits now, with `closed` set when the queue closed (the
    // close message then goes out and the connection ends).
    std::function<bool(std::vector<Outbound>& out, size_t max_bytes, bool& closed)> next;
    // The peer hung up (its end of the stream came with nothing left unread, or a write failed):
    // the queue closes at once, so that nothing more is queued for it, and the hub removes the
    // connection with the other removals waiting, before its next notices go out. The socket's
    // own end follows as usual (`ended`). Any thread; never under the connection's own lock.
    std::function<void()> hungup;
    // Once, when the connection ended; then `released`, after the hooks are let go.
    std::function<void()> ended;
    std::function<void()> released;
  };
  // Starts serving; when that cannot be, the connection ends at once (the hooks' end runs).
  virtual void Serve(Hooks) {}
  // Frames were queued or the queue closed: `next` is asked soon. Never called under the
  // connection's own lock.
  virtual void Flush() {}
  // Bytes the socket holds that are not written yet (frames taken from the queue, pongs).
  virtual size_t PendingBytes() const { return 0; }
};

// One connection of a signed-in user. Shared by the registry, its reader and writer tasks and
// every sender that took it from the registry.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(ClientManager& hub, std::string id, std::string deviceid, std::unique_ptr<hub::Socket> socket,
         size_t send_queue_bytes);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string ID;        // the token's "id" claim
  const std::string Tokenuid;  // stays empty
  const std::string Deviceid;  // the token's "device" claim
  const std::string From = "from";

  // The reader task: once the hub has registered the connection (or it ended first), reads until
  // the connection ends, then hands the connection to Unregister. A frame is never handled before
  // the connection is in the registry, so that a client answered "synclistret" already receives
  // the notices of its sync folders.
  void Read();
  // The writer task: writes queued frames until the outbound queue closes, then the close message.
  void Write();

  // Queues a frame for the writer. False when the queue holds its bound of bytes already (the
  // frame is not queued); a frame offered to a closed queue is dropped and counts as taken.
  bool Offer(const Frame& frame);
  // Queues several frames at once, in order. They are taken whole while the queue is below its
  // bound, so that a burst does not drop a healthy reader; false, with nothing queued, when it is
  // full.
  bool OfferMany(const std::vector<Frame>& frames);
  // The frames waiting for the writer and their bytes (with kQueuedFrameCost each), beside what
  // the socket itself still holds to write.
  struct Backlog {
    size_t frames = 0, bytes = 0, socket_bytes = 0;
  };
  Backlog Pending() const;
  // Closes the outbound queue; queued frames not yet written are dropped. Idempotent.
  void CloseSend();
  bool SendClosed() const;
  // Closes the queue and tears the socket down at once (a peer that stopped reading).
  void Abort();
  // The hub this connection is registered with.
  ClientManager& hub() const { return hub_; }

 private:
  friend class ClientManager;
  void Dispatch(const std::string& payload);
  void Reply(const Message& m);
  void Reply(const Message& m, const nlohmann::json& data);
  // Called by the hub once it has handled the connection's registration.
  void MarkRegistered();
  // The `hungup` hook of an evented socket.
  void HungUp();
  // An evented socket starts serving once the connection is registered or closed.
  void MaybeServe();

  // Under send_mu_: queues `o`; true when the socket must be told (the queue was drained since).
  bool PushLocked(Outbound o);
  Outbound PopLocked();
  void DropQueueLocked();

  ClientManager& hub_;
  std::unique_ptr<hub::Socket> socket_;
  const size_t limit_;
  mutable std::mutex send_mu_;
  std::condition_variable send_cv_;
  // `Send`, the outbound queue, bounded by bytes: the entries from `head_` on. A pass of the hub
  // queues one entry (a run of its burst) however many notices it has. Slots are used again once
  // it drains, so that a burst costs a few allocations, not one per handful of frames.
  std::vector<Outbound> send_;
  size_t head_ = 0;
  static constexpr size_t kKeptSlots = 64;
  size_t queued_bytes_ = 0;
  size_t queued_frames_ = 0;
  // The socket was asked to write and has not found the queue empty since: frames queued meanwhile
  // go out with the ones it was asked for, without asking again.
  bool flush_asked_ = false;
  bool send_closed_ = false;
  bool hung_up_ = false;  // the peer hung up: its socket ends without being asked to write
  std::condition_variable ready_cv_;  // the reader waits here for `registered_`
  bool registered_ = false;
  bool serving_ = false;  // an evented socket's Serve was called

  // The sync folders registered on this connection; guarded by the hub's HubLock.
  std::vector<hub::Synclist> Synclist;
  // The hub's event number at registration: the presence notices after it reach this
  // connection. Written and read by the hub task only.
  uint64_t registered_at_ = 0;
};

using ClientPtr = std::shared_ptr<Client>;

// An online user, as the chat lists and the chat relay see it.
struct Userfield {
  std::string Appopenid;  // "appopenid"
  std::string Mpopenid;   // "mpopenid"
  std::string Tokenuid;   // "tokenuid"
  std::string UID;        // "uid"
  std::string Nickname;   // "nickname": the account's user name
  std::string Email;      // "email"
  std::string Avatar;     // "avatar"
  int64_t Expire = 0;     // "expire"
};

void to_json(nlohmann::json& j, const Userfield& u);

// One connection of a user as GetUserClients hands it out.
struct UserClient {
  ClientPtr Conn;
  std::string Deviceid;
  std::vector<hub::Synclist> Synclist;  // a copy taken under HubLock
};

// The user row the hub reads when a connection registers.
struct HubUser {
  std::string Username, Email, Avatar;
};

// Reads the live account (status 1) of a user id; false with `err` set when there is none or the
// read failed.
using UserLookup = std::function<bool(const std::string& id, HubUser& out, std::string& err)>;

// Reads the user row from the shared database handle; fails while the database is not open.
UserLookup DatabaseUserLookup();

// Handles an inbound chat frame ("chatmsg", "sendzhendong", "chatgroupmsg") on the connection's
// reader task.
using ChatRelay = std::function<void(const ClientPtr& c, const InboundFrame& frame)>;

struct HubOptions {
  // Bytes a connection may have waiting for its writer; a connection whose queue is full is
  // dropped rather than letting its sender wait.
  size_t send_queue_bytes = kSendQueueBytes;
  // Largest inbound message in bytes; a larger one ends the connection.
  size_t max_inbound = 1 << 20;
  // Sync folders one connection may register; a longer "synclist" leaves the list as it was and
  // "syncinfo" adds nothing more.
  size_t max_sync_entries = 1000;
  // Open connections of one user, and of one device of a user; a connection beyond them is
  // refused.
  size_t max_per_user = 64;
  size_t max_per_device = 16;
  // How long a pass of the hub task that has presence notices gathers more before they go out;
  // the repeats among them then go out once (a burst of N registrations costs each connection one
  // notice per user, so O(N) in all, not one per registration). Zero: every notice goes out as
  // made. The process's hub waits 20 ms.
  std::chrono::milliseconds coalesce{0};
  // The pool that runs the reader and writer task of each connection, each on a thread of its own
  // (they last as long as the connection); nullptr: the process's pool.
  tasks::Pool* pool = nullptr;
};

// The websocket hub: the registry of live connections, the online users and their devices, and
// the hub task that registers and removes connections and announces presence. The process has
// one (Manager()); tests make their own.
class ClientManager {
 public:
  explicit ClientManager(HubOptions options = {});
  // Shutdown().
  ~ClientManager();
  ClientManager(const ClientManager&) = delete;
  ClientManager& operator=(const ClientManager&) = delete;

  // Starts the hub task; later calls do nothing, and so does a call after Shutdown() (a stop that
  // came while the server was starting).
  void Start();
  // Stops the hub task, ends every connection and waits for their reader and writer tasks (the
  // server's stop, before the task pool drains). Later calls do nothing.
  void Shutdown();

  // Makes a connection for a verified user on an upgraded socket, hands it to Register and starts
  // its reader and writer tasks. nullptr, with the socket closed, when the user or the device
  // already holds as many connections as allowed.
  ClientPtr Attach(std::string id, std::string deviceid, std::unique_ptr<Socket> socket);
  // Whether a connection of the user and device would be taken now (checked before an upgrade).
  bool HasRoom(const std::string& id, const std::string& deviceid) const;

  // The registered connections of a user, each with a copy of its sync folders.
  std::vector<UserClient> GetUserClients(const std::string& userid) const;
  // The online entry of a user; false when the user is not online.
  bool GetOnlineUser(const std::string& userid, Userfield& out) const;
  // Queues a frame for one connection without waiting. A frame for a closed connection is dropped;
  // a connection whose queue is full is dropped (closed and unregistered). Safe from any thread
  // that does not hold HubLock.
  void SendToClient(const ClientPtr& c, const Frame& frame);
  // One frame to every registered connection of a user; returns how many were addressed.
  size_t SendToUser(const std::string& userid, const Frame& frame);
  // One frame, encoded once, to every registered connection of the users in `userids` except
  // those of `except` (when not empty), in one pass under HubLock, so that no frame is handed to a
  // connection being removed. Returns how many connections of each user were addressed (users
  // without one are absent).
  std::unordered_map<std::string, size_t> SendToUsers(const std::vector<std::string>& userids, const Frame& frame,
                                                     const std::string& except = "");
  // One frame to every registered connection, through the hub task.
  void Broadcast(const Frame& frame);
  // Closes every connection of a user (password change, disabled account): each gets a close
  // message and leaves the registry. Connections of `keep_device` (when not empty) stay.
  void CloseUserClients(const std::string& userid, const std::string& keep_device = "");
  // The same for the connections opened with a token of one device of the user (device deletion).
  void CloseDeviceClients(const std::string& userid, const std::string& deviceid);

  size_t ConnectionCount() const;
  bool IsRegistered(const ClientPtr& c) const;
  // UserDevices[userid], in registration order.
  std::vector<std::string> UserDevices(const std::string& userid) const;

  void SetUserLookup(UserLookup lookup);
  void SetChatRelay(ChatRelay relay);
  const HubOptions& options() const { return options_; }

  // Cluster mode: this hub and those of the site's other servers hear each other over `bus`.
  // Every frame addressed to users, devices, sync folders or the site then also reaches the
  // connections held by the other servers, and presence is the site's: a user is online while a
  // connection of theirs is open on any server. `server` is this server's id; `secret` the key
  // the site's servers share: every message is signed with it, and one that is not, that is
  // stale or that comes again is dropped. The bus is stopped by Shutdown.
  void JoinSite(std::unique_ptr<Bus> bus, std::string server, const std::string& secret);
  bool InSite() const;
  // The servers whose heartbeat is fresh (this one's id may be among them): the presence of any
  // other server is dropped, with "offline" for the users it alone had.
  void SetLiveServers(const std::vector<std::string>& live);
  // Tells the other servers that what they remember under `kind` and `key` changed; their
  // handlers (SetInvalidationHandler) drop it. Nothing outside cluster mode.
  void PublishInvalidation(const std::string& kind, const std::string& key);
  void SetInvalidationHandler(std::function<void(const std::string& kind, const std::string& key)> handler);
  // The "filesync" notice of a change to the other servers, whose hubs match it against the sync
  // folders of their own connections of the user.
  void RelayFileSync(const std::string& userid, const SyncScope& scope, const std::string& message,
                     const FileSyncEntry& entry);

  // The one lock over the registry, the online users, the devices and every connection's sync
  // list. Held shared for lookups; never held while waiting on anything else.
  std::shared_mutex& HubLock() const { return hub_lock_; }

 private:
  friend class Client;
  enum class Op { Register, Unregister, Broadcast, Stop, Remote };
  struct Command {
    Op op;
    ClientPtr client;
    Frame frame;
    // Remote: a message of another server (or, from SetLiveServers, the servers still live).
    std::shared_ptr<const nlohmann::json> remote = nullptr;
  };
  // What another server holds of one user: its entry and how many connections.
  struct RemoteUser {
    Userfield user;
    size_t connections = 0;
  };

  // A presence notice or broadcast of one pass: it reaches the connections registered before
  // event `seq` and still registered when the pass ends (one that left meanwhile would have
  // dropped it), except `except`.
  struct Notice {
    Frame frame;
    uint64_t seq;
    const Client* except;
    // The user a presence notice is about; empty for a broadcast. With HubOptions::coalesce, a
    // presence notice that the next one about the same user in the pass repeats word for word is
    // left out: whoever would have got it gets that one.
    std::string presence = {};
  };


  // Rounds of commands one pass of the hub task handles before it delivers their notices.
  static constexpr int kRoundsPerPass = 8;

  void Post(Command cmd);
  void Run();
  // Handles the commands of one round; `stop` once the hub is told to stop (the commands after
  // it go back to the queue).
  void HandleBatch(std::deque<Command>& batch, std::vector<Notice>& notices, bool& stop);
  void HandleRegister(const ClientPtr& c, std::vector<Notice>& notices);
  void HandleUnregister(const ClientPtr& c, std::vector<Notice>& notices);
  // Hands the notices of one pass to their connections: one pass over the registry, one burst
  // for all of them, one queue entry per connection (two around a notice it caused).
  void Deliver(std::vector<Notice>& notices);
  void ReleaseRoom(const Client& c);
  void Unregister(const ClientPtr& c) { Post({Op::Unregister, c, nullptr}); }
  // Drops a connection whose queue is full.
  void Drop(const ClientPtr& c);
  std::vector<ClientPtr> Snapshot() const;
  void OnChat(const ClientPtr& c, const InboundFrame& frame);
  // Cluster mode (site.cpp). Publish signs and queues one message; Heard checks one message of
  // the bus and acts on it; HandleRemote runs on the hub task for what changes presence.
  void Publish(nlohmann::json message);
  void Heard(const std::string& payload);
  void Joined();
  // The settings file saved here, to the other servers; one saved by another server, written
  // here when it is newer than the last one saved or written here (by its time, then by its
  // server's id, so that every server ends on the same file).
  void RelaySettings(const std::string& text);
  void HeardSettings(const nlohmann::json& m);
  void HandleRemote(const nlohmann::json& m, std::vector<Notice>& notices);
  void PublishPresence(const std::string& userid, size_t connections, bool registered, const Userfield* user);
  nlohmann::json StateLocked() const;
  // Under hub_lock_: whether the user is online here or on another server.
  bool OnlineLocked(const std::string& userid) const;
  // Under hub_lock_: drops one server's presence, with "offline" for the users it alone had.
  void DropServerLocked(const std::string& server, std::vector<Notice>& notices);
  // Local only: the operations below without their remote leg.
  std::unordered_map<std::string, size_t> SendToUsersHere(const std::vector<std::string>& userids, const Frame& frame,
                                                         const std::string& except);
  // The user's connections here, but those of `keep_device` (when not empty); with `only_device`,
  // those of that device only.
  void CloseHere(const std::string& userid, const std::string& keep_device, const std::string* only_device);
  void TaskStarted();
  void TaskEnded();

  const HubOptions options_;
  mutable std::shared_mutex hub_lock_;
  // Guarded by hub_lock_; written by the hub task only.
  std::unordered_map<Client*, ClientPtr> clients_;                   // `Clients`
  std::unordered_map<std::string, std::vector<ClientPtr>> by_user_;  // the registry by user id
  std::unordered_map<std::string, Userfield> online_users_;          // `OnlineUsers`
  std::unordered_map<std::string, std::vector<std::string>> user_devices_;  // `UserDevices`
  uint64_t seq_ = 0;  // events handled by the hub task

  // Open connections per user and per (user, device), from Attach to the end of the reader.
  mutable std::mutex room_mu_;
  std::unordered_map<std::string, size_t> per_user_;
  std::unordered_map<std::string, size_t> per_device_;

  std::mutex cmd_mu_;
  std::condition_variable cmd_cv_;
  std::deque<Command> commands_;  // `Register`, `Unregister` and `Broadcast`, in arrival order
  // The hub task is the hub's own thread, joined by Shutdown: it lives exactly as long as the
  // registry it serves (tests make hubs of their own).
  std::thread hub_thread_;
  // Guards the two flags, and hub_thread_ until shut_ is set (no Start() writes it after that).
  std::mutex life_mu_;
  bool started_ = false;
  bool shut_ = false;

  mutable std::mutex hooks_mu_;
  UserLookup lookup_;
  ChatRelay chat_relay_;

  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  size_t tasks_ = 0;

  // Cluster mode. remote_ is guarded by hub_lock_ and written by the hub task only.
  std::unordered_map<std::string, std::unordered_map<std::string, RemoteUser>> remote_;  // by server, by user
  // Lists of live servers in a row that lacked a server with presence here (hub task only): one
  // list may have been read before a server that has just joined wrote its row.
  std::unordered_map<std::string, int> absent_;
  std::unique_ptr<Bus> bus_;  // set once by JoinSite, before any message is heard
  std::atomic<bool> in_site_{false};
  std::string server_, key_, boot_;
  std::atomic<uint64_t> sent_{0};
  std::mutex heard_mu_;
  std::unordered_map<std::string, uint64_t> heard_;  // the last number heard from each server's run
  std::function<void(const std::string&, const std::string&)> invalidate_;  // under hooks_mu_
  // The newest settings file saved on the site that this server knows of: its time, the server
  // that saved it and its sealed text, offered again to a server that (re)joins.
  std::mutex settings_mu_;
  int64_t settings_at_ = 0;
  std::string settings_by_, settings_sealed_;
};

// The process's hub.
ClientManager& Manager();

// The operations of the process's hub that the rest of the system addresses frames through
// (SendToClient goes to the hub the connection belongs to).
std::vector<UserClient> GetUserClients(const std::string& userid);
bool GetOnlineUser(const std::string& userid, Userfield& out);
void SendToClient(const ClientPtr& c, const Frame& frame);
void SendToClient(const ClientPtr& c, std::string frame);
size_t SendToUser(const std::string& userid, const Frame& frame);
std::unordered_map<std::string, size_t> SendToUsers(const std::vector<std::string>& userids, const Frame& frame,
                                                   const std::string& except = "");
void BroadcastAll(const Frame& frame);
void CloseUserClients(const std::string& userid, const std::string& keep_device = "");
void CloseDeviceClients(const std::string& userid, const std::string& deviceid);
// Sets the handler of inbound chat frames (the chat relay); without one they are dropped.
void SetChatRelay(ChatRelay relay);

// The "aria2" progress notice to every connection of the download's owner; `data` is the
// download's progress.
void SendAria2Progress(const std::string& userid, const nlohmann::json& data);

}  // namespace dravo::hub
