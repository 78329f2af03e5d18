/*
 * Serves the contact side of the chat: listing the people a caller can talk to, finding a user,
 * sending and answering friend requests, and ending a friendship. A handler first calls ChatOn(),
 * then takes the caller's id and the bound request, runs its SQL with OrFail supplying the refusal
 * text, and answers in JSON. The chat type decides who counts as a contact in GetFriends: with 0
 * the rows of dravo_chat_friends, with 1 the users with status 1. A friendship is a pair of
 * mirrored rows, so accepting a request inserts two and ending the friendship deletes both.
 */
#include <nlohmann/json.hpp>

#include "controller/chat/chat.h"
#include "controller/chat/common.h"
#include "controller/user/groups.h"
#include "database/unit.h"
#include "hub/hub.h"
#include "log/logger.h"
#include "models/account.h"
#include "models/chat.h"
#include "router/context.h"
#include "router/request.h"

namespace dravo::controller::chat {

namespace {

using database::OrFail;
using nlohmann::json;
using utils::HttpError;

// How long a request stays open, in the unit of Now(). One stored at 1000000 can still be answered
// at 1086400 and is refused from 1086401 on.
constexpr int64_t kAnswerWindow = 86400;

// The hub looks users up by decimal text, hence the conversion. The record it fills in is dropped;
// only the found flag counts.
bool Online(int64_t id) {
  hub::Userfield u;
  return hub::GetOnlineUser(std::to_string(id), u);
}

// Guards the handlers that make sense only where contacts are friendship rows. They call it before
// binding the request, so nothing has been written when it throws.
void FriendsModeOnly(const settings::Config& cfg, const char* refusal) {
  if (cfg.chat.type != 0) throw HttpError(refusal);
}

// Strips spaces at both ends, but not tabs or line breaks. The early return is needed because
// substr throws when it starts at npos. For two spaces, "ab" and one space, b is 2 and the last
// non-space is 3, so substr(2, 2) gives "ab".
std::string Trimmed(const std::string& raw) {
  const auto b = raw.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return raw.substr(b, raw.find_last_not_of(' ') - b + 1);
}

// Users as contacts of the caller.
std::vector<models::ChatFriends> AsContacts(std::vector<models::ChatFriends> users, int64_t caller) {
  for (auto& f : users) {
    // kUserColumns selects no uid, so the contact's owner is filled in here.
    f.uid = caller;
    f.online = Online(f.friendid);
  }
  return users;
}

// Shapes a dravo_users row as a contact. The user id serves as both id and friendid, because no
// friendship row is involved.
constexpr const char* kUserColumns = "id,id as friendid,username as friendname,avatar as friendavatar";

}  // namespace

// Answers in one of two shapes, told apart by chattype. Type 0 puts the friendships in data and
// the latest 20 requests to the caller in addlist; type 1 puts the group tree in data and the
// users with their group ids in friendlist. Other types are refused.
void GetFriends(router::Context& c) {
  auto cfg = ChatOn();
  const int64_t uid = router::UserID(c);
  auto& db = database::GetDB();
  if (cfg->chat.type == 0) {
    auto friends = OrFail("获取失败", [&] {
      return db.Select<models::ChatFriends>(
          "select f.id,f.uid,f.friendid,f.addtime,u.username as friendname,u.avatar as friendavatar "
          "from dravo_chat_friends f join dravo_users u on u.id=f.friendid where f.uid=? and u.status=1 order by f.id",
          uid);
    });
    for (auto& f : friends) f.online = Online(f.friendid);
    std::vector<models::ChatFriendsRecord> adds;
    // The requests are an extra: a failed read is logged and leaves addlist empty, and the friends
    // are still delivered.
    try {
      adds = db.Select<models::ChatFriendsRecord>(
          "select r.id,r.uid,r.fromuid,r.addtime,r.status,u.username as fromname,u.avatar as fromavatar "
          "from dravo_chat_friends_record r left join dravo_users u on u.id=r.fromuid where r.uid=? "
          "order by r.id desc limit 20",
          uid);
    } catch (const database::DatabaseError& e) {
      DLOG_ERROR(std::string("chat: friend requests: ") + e.what());
    }
    c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", friends}, {"chattype", 0}, {"addlist", adds}});
    return;
  }
  if (cfg->chat.type != 1) throw HttpError("获取失败");
  auto users = OrFail("获取失败", [&] {
    return db.Select<models::ChatFriends>(std::string("select ") + kUserColumns + " from dravo_users where status=1 order by id");
  });
  users = AsContacts(std::move(users), uid);
  // Runs one membership query per user. A failure for a single user refuses the whole answer.
  for (auto& u : users) {
    auto ids = OrFail("获取失败", [&] { return db.Query("select groupid from dravo_auth_user where uid=?", u.friendid); });
    for (const auto& r : ids) u.groupids.push_back(std::to_string(r.Int("groupid")));
  }
  auto groups = OrFail("获取数据错误", [&] {
    return db.Select<models::AuthGroup>("select id,title,status,pid,level from dravo_auth_group where status=1 order by id");
  });
  c.JSON(200, {{"status", 1},
               {"msg", "获取成功"},
               {"data", user::MemberAuthGroupTree(0, 0, groups)},
               {"chattype", 1},
               {"friendlist", users}});
}

// Lists active users as contacts. A groupid below 1 selects them all; otherwise they need an
// active membership in that group or in one beneath it, found through the path column.
void GetBumenUsers(router::Context& c) {
  ChatOn();
  auto req = BindStrict(c);
  const int64_t uid = router::UserID(c);
  auto& db = database::GetDB();
  std::vector<models::ChatFriends> users;
  if (req.groupid < 1) {
    users = OrFail("获取失败", [&] {
      return db.Select<models::ChatFriends>(std::string("select ") + kUserColumns + " from dravo_users where status=1 order by id");
    });
  } else {
    std::optional<database::Row> group;
    // A failed look-up and an unknown id end in the same refusal below; only the failure is
    // logged.
    try {
      group = db.QueryOne("select id,level,path,pid from dravo_auth_group where id=?", req.groupid);
    } catch (const database::DatabaseError& e) {
      DLOG_ERROR("chat friends: group " + std::to_string(req.groupid) + ": " + e.what());
    }
    if (!group) throw HttpError("获取用户组信息失败");
    std::string path = group->Text("path");
    std::string pattern;
    // The path becomes a LIKE prefix, so wildcards in it, and the escape character itself, get a
    // '!' in front. 1/a_b turns into 1/a!_b/%, which matches 1/a_b/7 but not 1/axb/7.
    for (char ch : path) {
      if (ch == '%' || ch == '_' || ch == '!') pattern += '!';
      pattern += ch;
    }
    // The slash keeps siblings out: 1/5/% does not match 1/52.
    pattern += "/%";
    auto below = OrFail("获取用户组信息失败", [&] {
      return db.Query("select id from dravo_auth_group where path like ? escape '!'", pattern);
    });
    // The pattern does not match the group's own path, so its id goes in first. That also keeps
    // the placeholder list from being empty when nothing lies beneath the group.
    std::vector<database::Value> ids{database::ToValue(req.groupid)};
    for (const auto& r : below) ids.push_back(database::ToValue(r.Int("id")));
    // A subquery instead of a join lists a user once even with memberships in several of these
    // groups.
    const std::string sql = std::string("select ") + kUserColumns +
                            " from dravo_users where status=1 and id in (select uid from dravo_auth_user where "
                            "status=1 and groupid in (" + database::Placeholders(ids.size()) + ")) order by id";
    users = OrFail("获取失败", [&] {
      std::vector<models::ChatFriends> out;
      for (const auto& row : db.QueryValues(sql, ids)) {
        models::ChatFriends f;
        FromRow(row, f);
        out.push_back(std::move(f));
      }
      return out;
    });
  }
  c.Envelope(1, "获取成功", AsContacts(std::move(users), uid));
}

// Compares the trimmed keyword with the whole username or email and returns one user, never the
// caller. No match gives the same refusal as a failed query. isfriend reads the caller's own row
// of the friendship pair.
void SearchAddFriend(router::Context& c) {
  auto cfg = ChatOn();
  FriendsModeOnly(*cfg, "无需添加好友");
  auto req = BindStrict(c);
  const std::string k = Trimmed(req.keywords);
  if (k.empty()) throw HttpError("请输入关键词");
  const int64_t uid = router::UserID(c);
  auto& db = database::GetDB();
  auto found = OrFail("获取失败", [&] {
    return db.Get<models::ChatFriends>(std::string("select ") + kUserColumns +
                                           " from dravo_users where id<>? and status=1 and (username=? or email=?)",
                                       uid, k, k);
  });
  if (!found) throw HttpError("获取失败");
  found->uid = uid;
  found->online = Online(found->friendid);
  found->isfriend = OrFail("获取失败", [&] {
    return db.QueryOne("select id from dravo_chat_friends where uid=? and friendid=?", uid, found->friendid)
        .has_value();
  });
  c.Envelope(1, "获取成功", *found);
}

// Stores a request and notifies the user asked. In the record table uid is the one asked and
// fromuid the one asking, so the caller goes into fromuid.
void AddNewFriend(router::Context& c) {
  auto cfg = ChatOn();
  FriendsModeOnly(*cfg, "无需添加好友");
  auto req = BindStrict(c);
  if (req.friendid < 1) throw HttpError("参数错误");
  const int64_t uid = router::UserID(c);
  auto& db = database::GetDB();
  if (!OrFail("用户不存在",
              [&] { return db.QueryOne("select id from dravo_users where id=? and status=1", req.friendid); }))
    throw HttpError("用户不存在");
  if (OrFail("无需重复添加", [&] {
        return db.QueryOne("select id from dravo_chat_friends where uid=? and friendid=?", uid, req.friendid);
      }))
    throw HttpError("无需重复添加");
  // Closes the caller's earlier requests to this user, leaving the new one to be answered. It has
  // to run before the insert, or it would close the new row too. A failure is only logged and the
  // request still goes out.
  try {
    db.Exec("update dravo_chat_friends_record set status=2 where uid=? and fromuid=?", req.friendid, uid);
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("chat: earlier requests: ") + e.what());
  }
  const int64_t now = Now();
  OrFail("申请失败", [&] {
    db.Exec("insert into dravo_chat_friends_record(uid,fromuid,addtime,status) values(?,?,?,0)", req.friendid, uid, now);
  });
  auto me = OrFail("用户错误", [&] { return ReadSender(db, uid); });
  if (!me) throw HttpError("用户错误");
  hub::Message m;
  m.Type = "addnewfriend";
  m.Sender = std::to_string(uid);
  m.Nickname = me->username;
  m.Avatar = me->avatar;
  m.Recipient = std::to_string(req.friendid);
  m.Addtime = now;
  Notify(*cfg, req.friendid, hub::MakeFrame(hub::EncodeMessage(m, {{"type", "shenqing"}})), "申请添加好友",
         me->username);
  c.Envelope(1, "申请发送成功");
}

// Answers a request addressed to the caller; the look-up also matches on uid, so someone else's
// request counts as nonexistent. The status written is 1 for accepted, 2 for agreed while already
// friends, 3 for declined.
void ChangeAddFriendAgree(router::Context& c) {
  auto cfg = ChatOn();
  FriendsModeOnly(*cfg, "无需添加好友");
  auto req = BindStrict(c);
  if (req.id < 1) throw HttpError("参数错误");
  const int64_t uid = router::UserID(c);
  auto& db = database::GetDB();
  std::optional<database::Row> rec;
  try {
    rec = db.QueryOne("select id,fromuid,addtime,status from dravo_chat_friends_record where id=? and uid=?", req.id,
                      uid);
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR("chat friends: request " + std::to_string(req.id) + ": " + e.what());
  }
  if (!rec) throw HttpError("申请不存在");
  const int64_t now = Now();
  // Answered, superseded and expired requests all get this one refusal.
  if (rec->Int("status") != 0 || rec->Int("addtime") < now - kAnswerWindow) throw HttpError("状态错误");
  const int64_t from = rec->Int("fromuid");
  int64_t status = 3;
  if (req.agree) {
    // Two users may have asked each other. Once one has accepted, the friendship exists, so
    // agreeing to the other request yields 2 and skips the inserts, which avoids a second pair of
    // rows.
    const bool already = OrFail("设置错误", [&] {
      return db.QueryOne("select id from dravo_chat_friends where uid=? and friendid=?", uid, from).has_value();
    });
    status = already ? 2 : 1;
  }
  // The status and both rows commit together; with one row alone, the friendship would show in
  // only one of the two lists.
  database::InTransaction(db, {"建立事务错误", "设置错误", "设置错误"}, [&](database::Transaction& tx) {
    OrFail("设置错误", [&] {
      tx.Exec("update dravo_chat_friends_record set status=? where id=?", status, req.id);
      if (status == 1) {
        tx.Exec("insert into dravo_chat_friends(uid,friendid,addtime) values(?,?,?)", uid, from, now);
        tx.Exec("insert into dravo_chat_friends(uid,friendid,addtime) values(?,?,?)", from, uid, now);
      }
    });
  });
  c.Envelope(1, "设置成功");
}

// Deletes both rows of the pair, so the friendship ends for both users. Deleting nothing also
// counts as success. Messages and conversation rows stay, unlike in ClearFriend.
void DeleteFriend(router::Context& c) {
  auto cfg = ChatOn();
  FriendsModeOnly(*cfg, "无需删除好友");
  auto req = BindStrict(c);
  if (req.friendid < 1) throw HttpError("参数错误");
  const int64_t uid = router::UserID(c);
  OrFail("删除失败", [&] {
    database::GetDB().Exec(
        "delete from dravo_chat_friends where (uid=? and friendid=?) or (uid=? and friendid=?)", uid, req.friendid,
        req.friendid, uid);
  });
  c.Envelope(1, "删除成功");
}

// Ends the friendship as DeleteFriend does, then also deletes the caller's conversation row with
// that user (leixing=0) and the message rows stored under the caller's uid.
void ClearFriend(router::Context& c) {
  auto cfg = ChatOn();
  FriendsModeOnly(*cfg, "无需删除好友");
  auto req = BindStrict(c);
  if (req.friendid < 1) throw HttpError("参数错误");
  const int64_t uid = router::UserID(c);
  auto& db = database::GetDB();
  OrFail("清除失败", [&] {
    db.Exec("delete from dravo_chat_friends where (uid=? and friendid=?) or (uid=? and friendid=?)", uid, req.friendid,
            req.friendid, uid);
  });
  OrFail("清除失败",
         [&] { db.Exec("delete from dravo_chat_msglist where uid=? and touid=? and leixing=0", uid, req.friendid); });
  // Has to be read before the delete below, which takes the ids and file references with it.
  auto sent = OrFail("清除失败", [&] {
    return db.Query("select id,fileuri from dravo_chat_message where uid=? and friendid=? and pid=0 and fileuri<>''",
                    uid, req.friendid);
  });
  OrFail("清除失败", [&] { db.Exec("delete from dravo_chat_message where uid=? and friendid=?", uid, req.friendid); });
  // The rows are already deleted here, so a recall that throws is logged and the remaining ones
  // still run.
  for (const auto& r : sent) {
    try {
      Recall(db, *cfg, r.Int("id"), r.Text("fileuri"));
    } catch (const std::exception& e) {
      DLOG_ERROR(std::string("chat: recall: ") + e.what());
    }
  }
  c.Envelope(1, "清除成功");
}

}  // namespace dravo::controller::chat
