/*
 * Turns chat frames from a hub connection into stored messages and outgoing frames. OnFrame, which
 * InstallRelay hands to the hub, filters by type, takes the sender from the connection and passes
 * group frames on to OnGroupFrame. For text messages both paths check the recipient or membership
 * first, store second and send last, so a message that is refused or fails to store is not sent
 * on. Those steps fail with HttpError: its detail goes to the log, its msg back through Refuse.
 */
#include <nlohmann/json.hpp>

#include "controller/chat/chat.h"
#include "controller/chat/common.h"
#include "controller/chat/group.h"
#include "database/database.h"
#include "database/unit.h"
#include "hub/hub.h"
#include "log/logger.h"
#include "utils/error.h"
#include "router/request.h"

namespace dravo::controller::chat {

namespace {

// A refusal goes to the sending connection only, as a system message.
void Refuse(const hub::ClientPtr& c, const hub::Userfield* sender, const std::string& text) {
  hub::Message m;
  // The sender is null when the connection's user could not be looked up; the notice then goes out
  // without sender fields.
  if (sender) {
    m.Sender = sender->UID;
    m.Nickname = sender->Nickname;
    m.Avatar = sender->Avatar;
  }
  m.Type = "chatmsg";
  m.Msg = text;
  hub::SendToClient(c, hub::MakeFrame(hub::EncodeMessage(m, {{"type", "system"}})));
}

// Reads an unsigned decimal without throwing. Empty text, a sign or any other non-digit gives 0,
// and so do more than 18 digits, since 18 digits still fit int64_t without overflow. So "1700"
// gives 1700, while "-5" and "12a" give 0.
int64_t FrameInt(const std::string& s) {
  if (s.empty() || s.size() > 18) return 0;
  int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return 0;
    v = v * 10 + (ch - '0');
  }
  return v;
}

// A text message to a group from one of its members: one row, every member's conversation row,
// and the frame to the other members' connections.
void OnGroupFrame(const hub::ClientPtr& c, const hub::InboundFrame& in, const hub::Userfield& sender) {
  const int64_t sender_id = router::ParseId(sender.UID);
  const int64_t groupid = router::ParseId(in.Get("groupid"));
  auto& db = database::GetDB();
  models::ChatGroup group;
  try {
    group = MemberGroupOrFail(db, groupid, sender_id);
  } catch (const utils::HttpError& e) {
    if (!e.detail.empty()) DLOG_ERROR("chat relay: " + e.detail);
    return Refuse(c, &sender, e.msg);
  }
  const int64_t now = Now();
  Outgoing out;
  out.sender = sender_id;
  out.message = in.Get("message");
  out.recenttime = FrameInt(in.Get("recenttime"));
  GroupStored stored;
  try {
    stored = StoreGroupMessage(db, group.id, out, now);
  } catch (const utils::HttpError& e) {
    if (!e.detail.empty()) DLOG_ERROR("chat relay: " + e.detail);
    return Refuse(c, &sender, e.msg);
  }
  hub::Message m;
  m.Sender = sender.UID;
  m.Nickname = sender.Nickname;
  m.Avatar = sender.Avatar;
  m.Recipient = group.title;
  m.Type = "chatgroupmsg";
  m.Msg = out.message;
  m.Addtime = Now();
  hub::SendToUsers(stored.members,
                  hub::MakeFrame(hub::EncodeMessage(m, {{"type", "text"}, {"messageid", stored.id}, {"groupid", group.id}})),
                  sender.UID);
}

// The sender is always the signed-in user of the connection the frame came on; a frame names
// only its recipient.
void OnFrame(const hub::ClientPtr& c, const hub::InboundFrame& in) {
  const std::string& type = in.Get("type");
  // Frames of other types are dropped silently; the sender gets no refusal for them.
  if (type != "chatmsg" && type != "sendzhendong" && type != "chatgroupmsg") return;
  auto cfg = settings::FreshConfig();
  if (!cfg->chat.enable) return;
  hub::Userfield sender;
  if (!c->hub().GetOnlineUser(c->ID, sender)) return Refuse(c, nullptr, "获取账号信息错误");
  if (type == "chatgroupmsg") return OnGroupFrame(c, in, sender);
  const int64_t sender_id = router::ParseId(sender.UID);
  auto& db = database::GetDB();
  int64_t recipient = 0;
  try {
    recipient = CheckRecipient(db, cfg->chat.type, sender_id, router::ParseId(in.Get("touid")));
  } catch (const utils::HttpError& e) {
    if (!e.detail.empty()) DLOG_ERROR("chat relay: " + e.detail);
    return Refuse(c, &sender, e.msg);
  }
  hub::Message m;
  m.Sender = sender.UID;
  m.Nickname = sender.Nickname;
  m.Avatar = sender.Avatar;
  m.Recipient = in.Get("touid");
  m.Type = type;
  m.Msg = in.Get("message");
  // This type is delivered but not stored: it returns before StoreMessage, so its frame has no pid
  // or messageid.
  if (type == "sendzhendong") {
    m.Addtime = Now();
    hub::SendToUsers({std::to_string(recipient)}, hub::MakeFrame(hub::EncodeMessage(m, {{"type", "system"}})));
    return;
  }
  Outgoing out;
  out.sender = sender_id;
  out.recipient = recipient;
  out.message = m.Msg;
  out.recenttime = FrameInt(in.Get("recenttime"));
  Stored stored;
  try {
    stored = StoreMessage(db, out, Now());
  } catch (const utils::HttpError& e) {
    if (!e.detail.empty()) DLOG_ERROR("chat relay: " + e.detail);
    return Refuse(c, &sender, e.msg);
  }
  // The clock is read again after storing, so this time can be later than the one given to
  // StoreMessage.
  m.Addtime = Now();
  Notify(*cfg, recipient,
         hub::MakeFrame(hub::EncodeMessage(m, {{"type", "text"}, {"pid", stored.pid}, {"messageid", stored.messageid}})),
         "您收到新消息", sender.Nickname);
}

}  // namespace

void InstallRelay() { hub::SetChatRelay(OnFrame); }

}  // namespace dravo::controller::chat
