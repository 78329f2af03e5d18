// The hub's side of cluster mode: the messages it exchanges with the hubs of the site's other
// servers, and the presence they hold.
#include <algorithm>
#include <chrono>
#include <exception>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "hub/bus.h"
#include "hub/filesync.h"
#include "hub/hub.h"
#include "log/logger.h"
#include "settings/cluster.h"
#include "settings/config.h"
#include "utils/util.h"
#include "utils/utils.h"

namespace dravo::hub {
namespace {

// A message older than this (by its sender's clock) is not believed: a replay of one seen on the
// channel long ago.
constexpr int64_t kStaleMs = 5 * 60 * 1000;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Goes through every byte even after a mismatch, so the time taken does not tell how much of a
// signature matched. Only a difference in length returns early.
bool SameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The short keys are the wire format shared by the "p" and "st" messages; UserFrom reads the same
// names back and leaves the connection count to its caller.
nlohmann::json UserJson(const Userfield& u, size_t connections) {
  return {{"u", u.UID}, {"c", connections}, {"nick", u.Nickname}, {"email", u.Email}, {"avatar", u.Avatar}};
}

Userfield UserFrom(const nlohmann::json& j) {
  Userfield u;
  u.UID = j.value("u", "");
  u.Nickname = j.value("nick", "");
  u.Email = j.value("email", "");
  u.Avatar = j.value("avatar", "");
  return u;
}

}  // namespace

// Does nothing without a bus or when one is already set. The name, key, run id and bus are all in
// place before Start, because its callbacks sign, check and publish with them.
void ClientManager::JoinSite(std::unique_ptr<Bus> bus, std::string server, const std::string& secret) {
  if (!bus || bus_) return;
  server_ = std::move(server);
  // A key of its own, so that a message of the bus is never a valid signature of anything else.
  key_ = utils::HmacSha1(secret, "dravo site bus");
  boot_ = utils::GetRandomString(16);
  bus_ = std::move(bus);
  in_site_ = true;
  settings::SetSettingsRelay([this](const std::string& text) { RelaySettings(text); });
  bus_->Start([this](const std::string& payload) { Heard(payload); }, [this] { Joined(); });
}

bool ClientManager::InSite() const { return in_site_; }

// Stamps the message with the sender's name, run id, running number and time, then signs the exact
// bytes that are sent: hex signature, newline, body. Heard splits at the first newline, which hex
// digits can never contain. Fields set here overwrite the caller's "f", "b", "n" and "t", so
// message kinds must not use those keys.
void ClientManager::Publish(nlohmann::json message) {
  if (!bus_) return;
  message["f"] = server_;
  message["b"] = boot_;
  message["n"] = ++sent_;
  message["t"] = NowMs();
  const std::string body = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  bus_->Publish(utils::HexLower(utils::HmacSha1(key_, body)) + "\n" + body);
}

void ClientManager::Heard(const std::string& payload) {
  const size_t nl = payload.find('\n');
  if (nl == std::string::npos) return;
  const std::string_view mac(payload.data(), nl);
  const std::string_view body(payload.data() + nl + 1, payload.size() - nl - 1);
  // Only the site's servers know the key: anything else written on the channel is dropped.
  if (!SameBytes(mac, utils::HexLower(utils::HmacSha1(key_, body)))) {
    DLOG_WARNING("集群消息签名不符, 已丢弃");
    return;
  }
  auto m = nlohmann::json::parse(body, nullptr, false);
  if (!m.is_object()) return;
  const std::string from = m.value("f", "");
  // A server's own messages are ignored if the channel delivers them back to it.
  if (from.empty() || from == server_) return;
  const int64_t t = m.value("t", int64_t{0});
  // A message without a time reads as 0 and is dropped here as well.
  if (t < NowMs() - kStaleMs) return;
  {
    // Each run of a server numbers its messages: one heard again is dropped.
    std::lock_guard<std::mutex> lk(heard_mu_);
    // The run id is part of the key, so a restarted server can number from the start again. After
    // number 6 of a run, another 6 or a 5 is dropped; a missing number reads as 0 and never
    // passes.
    uint64_t& last = heard_[from + '/' + m.value("b", "")];
    const uint64_t n = m.value("n", uint64_t{0});
    if (n <= last) return;
    last = n;
  }
  const std::string kind = m.value("k", "");
  if (kind == "u") {
    std::vector<std::string> users;
    // A missing "us" becomes null here, and looping over null does nothing.
    for (const auto& u : m["us"])
      if (u.is_string()) users.push_back(u.get<std::string>());
    SendToUsersHere(users, MakeFrame(m.value("fr", "")), m.value("e", ""));
  } else if (kind == "fs") {
    const auto& e = m["entry"];
    if (!e.is_object()) return;
    FileSyncEntry entry;
    entry.type = e.value("type", "");
    entry.file_id = e.value("file_id", "");
    entry.name = e.value("name", "");
    entry.content_hash = e.value("content_hash", "");
    entry.size = e.value("size", int64_t{0});
    entry.path = e.value("path", "");
    entry.newpath = e.value("newpath", "");
    // Stays unset when the key is absent or not a text, matching RelayFileSync, which writes it
    // only when it has a value.
    if (e.contains("size_text") && e["size_text"].is_string()) entry.size_text = e["size_text"].get<std::string>();
    const SyncScope scope{m.value("lib", false), m.value("id", int64_t{0})};
    SendFileSyncHere(*this, m.value("u", ""), scope, m.value("msg", ""), entry);
  } else if (kind == "bc") {
    const std::string frame = m.value("fr", "");
    if (!frame.empty()) Post({Op::Broadcast, nullptr, MakeFrame(frame)});
  } else if (kind == "cu") {
    CloseHere(m.value("u", ""), m.value("keep", ""), nullptr);
  } else if (kind == "cd") {
    const std::string device = m.value("d", "");
    CloseHere(m.value("u", ""), "", &device);
  } else if (kind == "inv") {
    std::function<void(const std::string&, const std::string&)> handler;
    {
      std::lock_guard<std::mutex> lk(hooks_mu_);
      // The handler is copied under the lock and called after it is released, so it may itself set
      // a new handler without deadlocking.
      handler = invalidate_;
    }
    if (handler) handler(m.value("what", ""), m.value("key", ""));
  } else if (kind == "cfg") {
    HeardSettings(m);
  } else if (kind == "hi") {
    // A server that (re)joined asks for everyone's presence, and gets the newest settings saved
    // while it was away.
    nlohmann::json settings;
    {
      std::lock_guard<std::mutex> lk(settings_mu_);
      // A stamp of 0 means no settings were saved or heard in this run, so there is nothing to
      // pass on. The sealed text goes out with its original stamp and writer, so a server that
      // already has it ignores it.
      if (settings_at_ > 0)
        settings = {{"k", "cfg"}, {"at", settings_at_}, {"by", settings_by_}, {"s", settings_sealed_}};
    }
    if (!settings.is_null()) Publish(std::move(settings));
    nlohmann::json state;
    {
      std::shared_lock<std::shared_mutex> lk(hub_lock_);
      state = StateLocked();
    }
    Publish(std::move(state));
  } else if (kind == "p" || kind == "st") {
    // The kind was copied out earlier, so the message can be moved into the shared value without
    // another copy.
    Post({Op::Remote, nullptr, nullptr, std::make_shared<const nlohmann::json>(std::move(m))});
  }
}

void ClientManager::Joined() {
  // Whatever was said while the link was down is lost: the others tell their presence again, and
  // this one tells its own.
  Publish({{"k", "hi"}});
  nlohmann::json state;
  {
    std::shared_lock<std::shared_mutex> lk(hub_lock_);
    state = StateLocked();
  }
  Publish(std::move(state));
}

// The caller must hold hub_lock_; shared is enough. An online user with no entry in by_user_ is
// sent with 0 connections, which the "st" reader in HandleRemote skips.
nlohmann::json ClientManager::StateLocked() const {
  nlohmann::json users = nlohmann::json::array();
  for (const auto& [id, u] : online_users_) {
    auto it = by_user_.find(id);
    users.push_back(UserJson(u, it == by_user_.end() ? 0 : it->second.size()));
  }
  return {{"k", "st"}, {"users", std::move(users)}};
}

// Sends the user's current number of connections, not a change to it. Without a user record only
// the id and count go out, and the receiver keeps the name and avatar it already has.
void ClientManager::PublishPresence(const std::string& userid, size_t connections, bool registered,
                                    const Userfield* user) {
  nlohmann::json m = user ? UserJson(*user, connections) : nlohmann::json{{"u", userid}, {"c", connections}};
  m["k"] = "p";
  m["reg"] = registered;
  Publish(std::move(m));
}

// True when the user is held here or by any other server in remote_. The caller must hold
// hub_lock_.
bool ClientManager::OnlineLocked(const std::string& userid) const {
  if (online_users_.count(userid)) return true;
  for (const auto& [_, users] : remote_)
    if (users.count(userid)) return true;
  return false;
}

namespace {

// An offline notice leaves nickname and avatar empty, so the encoder omits them and only sender,
// type and message remain.
Frame PresenceFrame(const Userfield& u, bool online) {
  Message m;
  m.Sender = u.UID;
  m.Type = "notice";
  if (online) {
    m.Nickname = u.Nickname;
    m.Avatar = u.Avatar;
    m.Msg = "online";
  } else {
    m.Msg = "offline";
  }
  return MakeFrame(EncodeMessage(m));
}

}  // namespace

// The caller must hold hub_lock_ exclusively, since remote_ and seq_ change.
void ClientManager::DropServerLocked(const std::string& server, std::vector<Notice>& notices) {
  auto it = remote_.find(server);
  if (it == remote_.end()) return;
  // The users are taken out of remote_ before the check below; otherwise OnlineLocked would still
  // find them on the dropped server and no offline notice would be made.
  auto users = std::move(it->second);
  remote_.erase(it);
  for (const auto& [id, r] : users)
    if (!OnlineLocked(id)) notices.push_back({PresenceFrame(r.user, false), ++seq_, nullptr, id});
}

// Applies one presence message to remote_ under the exclusive lock and appends the resulting
// notices for the caller. A server with no users has no entry in remote_, so each path that
// empties its map also erases it.
void ClientManager::HandleRemote(const nlohmann::json& m, std::vector<Notice>& notices) {
  const std::string kind = m.value("k", "");
  std::unique_lock<std::shared_mutex> lk(hub_lock_);
  if (kind == "live") {
    // Names are collected first because DropServerLocked erases from remote_, which this loop is
    // walking.
    std::vector<std::string> gone;
    for (const auto& [server, _] : remote_) {
      bool live = false;
      for (const auto& s : m["servers"]) live |= s.is_string() && s.get<std::string>() == server;
      // A server is dropped only when two lists in a row lack it: the first miss counts 1 and
      // keeps it, the second counts 2. Being listed in between resets the count.
      if (live) {
        absent_.erase(server);
      } else if (++absent_[server] >= 2) {
        gone.push_back(server);
      }
    }
    // Forgets counts of servers that have left remote_ in another way, so an old miss is not held
    // against them if they return.
    std::erase_if(absent_, [&](const auto& a) { return !remote_.count(a.first); });
    for (const auto& server : gone) {
      absent_.erase(server);
      DLOG_INFO("集群服务器 " + server + " 的心跳中断: 其在线用户已移除");
      DropServerLocked(server, notices);
    }
    return;
  }
  const std::string from = m.value("f", "");
  if (kind == "st") {
    // The server's whole presence: users it no longer has go offline unless held elsewhere.
    auto before = std::move(remote_[from]);
    auto& now = remote_[from];
    // A moved-from map has no guaranteed content, so it is cleared before it is refilled.
    now.clear();
    for (const auto& j : m["users"]) {
      if (!j.is_object() || j.value("c", size_t{0}) == 0) continue;
      now[j.value("u", "")] = RemoteUser{UserFrom(j), j.value("c", size_t{0})};
    }
    if (now.empty()) remote_.erase(from);
    // If the server held a and b and now lists only b, a gets an offline notice unless held
    // elsewhere. Users new in the list are added without an online notice.
    for (const auto& [id, r] : before)
      if (!OnlineLocked(id)) notices.push_back({PresenceFrame(r.user, false), ++seq_, nullptr, id});
    return;
  }
  // "p": one user's connections on that server changed.
  const std::string id = m.value("u", "");
  const size_t n = m.value("c", size_t{0});
  // This creates an entry for an unknown server, which is why the paths for 0 connections erase it
  // again when it is empty.
  auto& users = remote_[from];
  if (n == 0) {
    auto it = users.find(id);
    if (it == users.end()) {
      if (users.empty()) remote_.erase(from);
      return;
    }
    // Copied because the erase destroys the record that the offline notice still needs.
    const Userfield u = it->second.user;
    users.erase(it);
    if (users.empty()) remote_.erase(from);
    if (!OnlineLocked(id)) notices.push_back({PresenceFrame(u, false), ++seq_, nullptr, id});
    return;
  }
  RemoteUser& r = users[id];
  // Only a message with a full user record replaces the stored one; a bare count leaves it alone.
  // If the id is still empty, the next line fills it so that a notice has a sender.
  if (m.contains("nick")) r.user = UserFrom(m);
  if (r.user.UID.empty()) r.user.UID = id;
  r.connections = n;
  // A registration there is announced here as a registration here would be.
  if (m.value("reg", false)) notices.push_back({PresenceFrame(r.user, true), ++seq_, nullptr, id});
}

// Wraps the list as a "live" message and posts it with the same operation as heard presence. Heard
// does not act on that kind, so a list from the channel has no effect.
void ClientManager::SetLiveServers(const std::vector<std::string>& live) {
  if (!in_site_) return;
  Post({Op::Remote, nullptr, nullptr,
        std::make_shared<const nlohmann::json>(nlohmann::json{{"k", "live"}, {"servers", live}})});
}

void ClientManager::PublishInvalidation(const std::string& kind, const std::string& key) {
  if (in_site_) Publish({{"k", "inv"}, {"what", kind}, {"key", key}});
}

void ClientManager::SetInvalidationHandler(std::function<void(const std::string&, const std::string&)> handler) {
  std::lock_guard<std::mutex> lk(hooks_mu_);
  invalidate_ = std::move(handler);
}

// Seals the settings with the bus key and remembers the sealed form, so that a later "hi" can be
// answered with it. If sealing fails, the stamp stays as it was and nothing is sent.
void ClientManager::RelaySettings(const std::string& text) {
  const std::string sealed = settings::SealSiteSettings(text, key_);
  if (sealed.empty()) {
    DLOG_ERROR("集群: 设置无法加密, 未发给其他服务器");
    return;
  }
  nlohmann::json m;
  {
    std::lock_guard<std::mutex> lk(settings_mu_);
    // Each save gets a larger stamp even if the clock is behind: with a last stamp of 1000 and a
    // clock at 990, this gives 1001.
    settings_at_ = std::max(NowMs(), settings_at_ + 1);
    settings_by_ = server_;
    settings_sealed_ = sealed;
    m = {{"k", "cfg"}, {"at", settings_at_}, {"by", settings_by_}, {"s", sealed}};
  }
  Publish(std::move(m));
}

void ClientManager::HeardSettings(const nlohmann::json& m) {
  const int64_t at = m.value("at", int64_t{0});
  const std::string by = m.value("by", ""), sealed = m.value("s", "");
  // In the order of a save here: the writers' lock, then the stamp.
  auto writes = settings::LockConfigWrites();
  {
    std::lock_guard<std::mutex> lk(settings_mu_);
    // The newer stamp wins, and the writer's name breaks a tie: at equal times "b" beats "a".
    // Servers that heard both saves in either order thus settle on the same one, and an equal pair
    // is ignored as already known.
    if (std::tie(at, by) <= std::tie(settings_at_, settings_by_)) return;
  }
  const auto text = settings::OpenSiteSettings(sealed, key_);
  if (!text) {
    DLOG_WARNING("集群消息: 设置无法解密, 已丢弃");
    return;
  }
  // Taken before the new settings are applied, so that SiteSettingsApplied gets the previous
  // state.
  const settings::Config before = settings::GetConfig();
  try {
    settings::ApplySiteSettings(*text);
  } catch (const settings::ConfigError& e) {
    DLOG_ERROR("集群: 写入服务器 " + by + " 保存的设置失败: " + e.Full());
    return;
  }
  DLOG_INFO("集群: 已写入服务器 " + by + " 保存的设置");
  {
    std::lock_guard<std::mutex> lk(settings_mu_);
    // The stamp moves only after the settings were applied. After a failure the old one stays, so
    // the same settings can be tried again when next heard.
    settings_at_ = at;
    settings_by_ = by;
    settings_sealed_ = sealed;
  }
  // Released first, so that the follow-up work does not run under the writers' lock.
  writes.unlock();
  settings::SiteSettingsApplied(before);
}

void ClientManager::RelayFileSync(const std::string& userid, const SyncScope& scope, const std::string& message,
                                  const FileSyncEntry& entry) {
  if (!in_site_) return;
  // These key names must match those read in the "fs" branch of Heard, where a missing one
  // silently becomes an empty text or 0.
  nlohmann::json e = {{"type", entry.type}, {"file_id", entry.file_id}, {"name", entry.name},
                      {"content_hash", entry.content_hash}, {"size", entry.size}, {"path", entry.path},
                      {"newpath", entry.newpath}};
  if (entry.size_text) e["size_text"] = *entry.size_text;
  Publish({{"k", "fs"}, {"u", userid}, {"lib", scope.library}, {"id", scope.id}, {"msg", message}, {"entry", e}});
}

}  // namespace dravo::hub
