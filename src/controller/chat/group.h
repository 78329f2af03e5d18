#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "controller/chat/common.h"
#include "database/database.h"
#include "models/chat.h"
#include "settings/config.h"

// What the group handlers, the group messages, the group files and the relay share (internal to
// this folder).
namespace dravo::controller::chat {

// The longest title a group keeps, in characters.
inline constexpr size_t kTitleChars = 20;

// `text` cut to at most `chars` UTF-8 characters, never inside one.
std::string CutChars(const std::string& text, size_t chars);

// The group row with that id; nullopt when there is none. Throws DatabaseError.
std::optional<models::ChatGroup> FindGroup(database::Executor& db, int64_t groupid);
// Whether `uid` has a member row in the group. Throws DatabaseError.
bool IsMember(database::Executor& db, int64_t groupid, int64_t uid);
// The members' user ids as decimal text, in membership order. Throws DatabaseError.
std::vector<std::string> MemberIds(database::Executor& db, int64_t groupid);

// The group, for a caller who must be a member: "群聊错误" without the group, "您没有该群聊权限"
// without the membership (a failed read answers the same).
models::ChatGroup MemberGroupOrFail(database::Executor& db, int64_t groupid, int64_t caller);

// Brings every member's conversation row of the group up to date in two statements, whatever the
// group's size: the existing rows get recenttime `now`, the missing ones are inserted.
void TouchGroupConversations(database::Executor& db, int64_t groupid, int64_t now);

// A message from `m.sender` to group `groupid` (its columns from `m`; the recipient is not used):
// the row and every member's conversation row in one transaction (a conversation write that fails
// is logged and does not stop the send); the new row's id and the members' ids. Any other failure
// rolls back and throws HttpError("发送失败").
struct GroupStored {
  int64_t id = 0;
  std::vector<std::string> members;
};
GroupStored StoreGroupMessage(database::DB& db, int64_t groupid, const Outgoing& m, int64_t now);

// Removes a stored chat file and its ".view" rendition, only beneath tmppath; failures ignored.
void RemoveStoredFile(const settings::Config& cfg, const std::string& fileuri);

}  // namespace dravo::controller::chat
