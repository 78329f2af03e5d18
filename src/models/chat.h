/*
 * Plain data records for friends, friend records, groups, group members, messages and message
 * lists, each with functions for JSON and for database rows. Users and groups are referred to by
 * number, with names and avatars carried beside the ids as separate strings. Nothing in the
 * structs keeps an id and its name in step, so code that changes one must set the other. The
 * conversions share the structs' namespace, which is how nlohmann::json finds them.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/common.h"

// Chat friends, groups and messages.
namespace dravo::models {

// The pair has a direction: uid 5 with friendid 9 is a different record from uid 9 with friendid
// 5.
struct ChatFriends {  // dravo_chat_friends
  int64_t id = 0;
  int64_t uid = 0;
  int64_t friendid = 0;
  int64_t addtime = 0;
  std::string username;
  std::string avatar;
  std::string friendname;
  std::string friendavatar;
  bool online = false;
  bool isfriend = false;
  // Ids as text, while ChatGroup::id is a number, so group 12 is "12" here and needs converting
  // before a comparison.
  std::vector<std::string> groupids;
};

struct ChatFriendsRecord {  // dravo_chat_friends_record
  int64_t id = 0;
  int64_t uid = 0;
  int64_t fromuid = 0;
  int64_t addtime = 0;
  int64_t status = 0;
  std::string username;
  std::string avatar;
  std::string fromname;
  std::string fromavatar;
};

struct ChatGroup {  // dravo_chat_group
  int64_t id = 0;
  int64_t uid = 0;
  std::string title;
  int64_t addtime = 0;
  std::string username;
  std::string avatar;
};

// Ties one uid to one groupid, so a user in three groups takes three records.
struct ChatGroupUser {  // dravo_chat_group_user
  int64_t id = 0;
  int64_t groupid = 0;
  int64_t uid = 0;
  int64_t addtime = 0;
  std::string username;
  std::string avatar;
};

struct ChatGroupMessage {  // dravo_chat_group_message
  int64_t id = 0;
  int64_t groupid = 0;
  int64_t uid = 0;
  std::string msgtype;
  std::string fileuri;
  std::string fileid;
  std::string filename;
  // 64 bits wide, so a size such as 5000000000, too large for a 32-bit integer, still fits.
  int64_t filesize = 0;
  std::string message;
  int64_t addtime = 0;
  int64_t recenttime = 0;
  // One value for the whole record; the struct has no room for a separate state per group member.
  int64_t hasread = 0;
  std::string extension;
  std::string username;
  std::string avatar;
};

// Carries four user ids (uid, friendid, fromuid, touid), each with its own name and avatar
// members. Setting one id leaves the other three and their strings as they were.
struct ChatMessage {  // dravo_chat_message
  int64_t id = 0;
  int64_t pid = 0;
  int64_t uid = 0;
  int64_t friendid = 0;
  int64_t fromuid = 0;
  int64_t touid = 0;
  std::string msgtype;
  std::string fileuri;
  std::string fileid;
  std::string filename;
  int64_t filesize = 0;
  std::string message;
  int64_t addtime = 0;
  int64_t recenttime = 0;
  int64_t hasread = 0;
  std::string extension;
  std::string username;
  std::string avatar;
  std::string friendname;
  std::string friendavatar;
  std::string fromname;
  std::string fromavatar;
  std::string toname;
  std::string toavatar;
  int64_t count = 0;
};

struct ChatMsglist {  // dravo_chat_msglist
  int64_t id = 0;
  int64_t uid = 0;
  int64_t touid = 0;
  int64_t addtime = 0;
  int64_t recenttime = 0;
  int64_t leixing = 0;
  std::string username;
  std::string avatar;
  std::string toname;
  std::string toavatar;
  bool online = false;
  // A string of its own, so changing a ChatMessage afterwards doesn't alter it.
  std::string recentmsg;
  bool hasnew = false;
};

// A new record type needs its own overloads in this namespace; from_json and FromRow write into
// the object passed in and return nothing.
void to_json(nlohmann::json& j, const ChatFriends& r);
void from_json(const nlohmann::json& j, ChatFriends& r);
void FromRow(const database::Row& row, ChatFriends& r);
void to_json(nlohmann::json& j, const ChatFriendsRecord& r);
void from_json(const nlohmann::json& j, ChatFriendsRecord& r);
void FromRow(const database::Row& row, ChatFriendsRecord& r);
void to_json(nlohmann::json& j, const ChatGroup& r);
void from_json(const nlohmann::json& j, ChatGroup& r);
void FromRow(const database::Row& row, ChatGroup& r);
void to_json(nlohmann::json& j, const ChatGroupUser& r);
void from_json(const nlohmann::json& j, ChatGroupUser& r);
void FromRow(const database::Row& row, ChatGroupUser& r);
void to_json(nlohmann::json& j, const ChatGroupMessage& r);
void from_json(const nlohmann::json& j, ChatGroupMessage& r);
void FromRow(const database::Row& row, ChatGroupMessage& r);
void to_json(nlohmann::json& j, const ChatMessage& r);
void from_json(const nlohmann::json& j, ChatMessage& r);
void FromRow(const database::Row& row, ChatMessage& r);
void to_json(nlohmann::json& j, const ChatMsglist& r);
void from_json(const nlohmann::json& j, ChatMsglist& r);
void FromRow(const database::Row& row, ChatMsglist& r);

}  // namespace dravo::models
