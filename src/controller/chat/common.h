#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "controller/chat/request.h"
#include "database/database.h"
#include "hub/message.h"
#include "settings/config.h"

namespace dravo::router {
class Context;
}

// What the chat handlers and the relay share (internal to this folder).
namespace dravo::controller::chat {

inline constexpr const char* kChatOff = "没有开启即时通讯";

int64_t Now();

// The settings as they are now; throws HttpError(kChatOff) while chat is off.
std::shared_ptr<const settings::Config> ChatOn();

// Strict binding (HTTP 400 "参数错误") and lenient binding (nullopt, the failure logged).
Commpnreq BindStrict(router::Context& c);
std::optional<Commpnreq> BindLenient(router::Context& c);

// The sending user's row ("select id,nickname,username,avatar from dravo_users").
struct Sender {
  int64_t id = 0;
  std::string nickname, username, avatar;
};
std::optional<Sender> ReadSender(database::Executor& db, int64_t uid);

// Who the sender may address, by `chat.type`: 0 a friend (a friends row from the sender), 1 any
// user of any status. Returns the recipient's id; throws HttpError with the refusal otherwise
// ("对方不是您的好友，请先添加好友", "用户不存在", "即时通讯设置错误", "用户错误"). A failed read
// counts as no row and is logged.
int64_t CheckRecipient(database::Executor& db, int64_t chattype, int64_t sender, int64_t touid);

// One one-to-one message: the sender copy's columns; the recipient copy mirrors them.
struct Outgoing {
  int64_t sender = 0, recipient = 0;
  std::string msgtype = "text";
  std::string fileuri, fileid, filename, extension, message;
  int64_t filesize = 0, recenttime = 0;
};
struct Stored {
  int64_t pid = 0;        // the sender copy's id
  int64_t messageid = 0;  // the recipient copy's id
};
// Writes both copies and both conversation rows in one transaction; any failure rolls back and
// throws HttpError("发送失败").
Stored StoreMessage(database::DB& db, const Outgoing& m, int64_t now);

// Brings the (owner, partner, kind 0) conversation row up to date: inserted when missing (or
// when the look-up fails), else its recenttime set to now.
void TouchConversation(database::Executor& db, int64_t owner, int64_t partner, int64_t now);

// The push alias of a user: the domain code followed by the id in decimal.
std::string PushAlias(const settings::Config& cfg, int64_t uid);

// Hands `frame` to every live connection of `recipient` (one pass under the hub's lock) and then,
// while a push registration of the recipient exists, queues one push per connection addressed.
// Returns the connections addressed.
size_t Notify(const settings::Config& cfg, int64_t recipient, const hub::Frame& frame, const std::string& push_text,
              const std::string& sender_name);

// The path of a stored chat file relative to `tmppath`; nullopt when `fileuri` does not lie
// beneath it (such a row is neither served nor removed).
std::optional<std::string> TmpRelative(const settings::Config& cfg, const std::string& fileuri);

// Recalls a sent uploaded file: removes the file and its ".view" beneath tmppath (failures
// ignored) and deletes the recipient copy. Throws DatabaseError when the delete fails.
void Recall(database::Executor& db, const settings::Config& cfg, int64_t id, const std::string& fileuri);

}  // namespace dravo::controller::chat
