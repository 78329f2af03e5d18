/*
 * Creates, lists, renames, fills and dissolves chat groups, and implements the helpers that
 * group.h declares. A group is spread over its own row with the owner in uid, the member rows, the
 * conversation rows with leixing=1, and the messages. Handlers that are given a group id check
 * rights first, through MemberGroupOrFail or OwnedGroupOrFail, then write, and only then notify
 * through the hub, so that a notice tells of a change already stored. Stored files are likewise
 * removed only after the commit, because a rollback could not bring them back.
 */
#include <cstdint>
#include <set>

#include <nlohmann/json.hpp>

#include "controller/chat/chat.h"
#include "controller/chat/common.h"
#include "controller/chat/group.h"
#include "database/unit.h"
#include "hub/hub.h"
#include "log/logger.h"
#include "models/chat.h"
#include "router/context.h"
#include "router/request.h"
#include "utils/paths.h"

namespace dravo::controller::chat {

using database::OrFail;
using nlohmann::json;
using utils::HttpError;

// Steps from lead byte to lead byte and cuts where the character after the last allowed one would
// start; shorter text comes back whole. With a one-byte, a two-byte and a three-byte character and
// chars 2, i goes 0, 1, 3, and the first 3 bytes are returned.
std::string CutChars(const std::string& text, size_t chars) {
  size_t i = 0, n = 0;
  while (i < text.size()) {
    if (n == chars) return text.substr(0, i);
    const auto b = static_cast<unsigned char>(text[i]);
    // The top bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes; 0xE4 >> 4 is
    // 0xE, so three. A stray continuation byte matches no pattern and counts as one.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 1;
    // A broken sequence counts one byte as one character rather than swallowing what follows.
    for (size_t k = 1; k < len; ++k)
      if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) len = 1;
    i += len;
    ++n;
  }
  return text;
}

std::optional<models::ChatGroup> FindGroup(database::Executor& db, int64_t groupid) {
  return db.Get<models::ChatGroup>("select id,uid,title,addtime from dravo_chat_group where id=?", groupid);
}

// Looks only at the member rows, not at ownership. The owner passes because AddChatGroup inserts a
// member row for them too.
bool IsMember(database::Executor& db, int64_t groupid, int64_t uid) {
  return db.QueryOne("select id from dravo_chat_group_user where uid=? and groupid=?", uid, groupid).has_value();
}

// Text, because that is the form in which the hub takes its recipients.
std::vector<std::string> MemberIds(database::Executor& db, int64_t groupid) {
  std::vector<std::string> out;
  for (const auto& r : db.Query("select uid from dravo_chat_group_user where groupid=? order by id", groupid))
    out.push_back(std::to_string(r.Int("uid")));
  return out;
}

// The group is read first so that a missing one gets its own wording. Callers use the returned uid
// to tell the owner from the other members.
models::ChatGroup MemberGroupOrFail(database::Executor& db, int64_t groupid, int64_t caller) {
  auto g = OrFail("群聊错误", [&] { return FindGroup(db, groupid); });
  if (!g) throw HttpError("群聊错误");
  if (!OrFail("您没有该群聊权限", [&] { return IsMember(db, groupid, caller); })) throw HttpError("您没有该群聊权限");
  return *g;
}

// Both statements go through the member rows, so a conversation row left by a former member is not
// refreshed. With members 1, 2 and 3 of whom only 1 has a row, the update sets 1 and the insert
// adds 2 and 3. The new rows already carry `now`, so they need no further update.
void TouchGroupConversations(database::Executor& db, int64_t groupid, int64_t now) {
  db.Exec("update dravo_chat_msglist set recenttime=? where leixing=1 and touid=? and uid in "
          "(select uid from dravo_chat_group_user where groupid=?)",
          now, groupid, groupid);
  db.Exec("insert into dravo_chat_msglist(uid,touid,addtime,recenttime,leixing) select g.uid,?,?,?,1 "
          "from dravo_chat_group_user g where g.groupid=? and not exists (select 1 from dravo_chat_msglist l "
          "where l.uid=g.uid and l.touid=? and l.leixing=1)",
          groupid, now, now, groupid, groupid);
}

// The member list is returned with the id so that the caller can address the members without a
// second query.
GroupStored StoreGroupMessage(database::DB& db, int64_t groupid, const Outgoing& m, int64_t now) {
  constexpr const char* kFailed = "发送失败";
  GroupStored out;
  database::InTransaction(db, {kFailed, kFailed, kFailed}, [&](database::Transaction& tx) {
    OrFail(kFailed, [&] {
      out.id = tx.Exec("insert into dravo_chat_group_message(uid,groupid,msgtype,fileuri,fileid,filename,filesize,"
                       "message,addtime,recenttime,extension) values(?,?,?,?,?,?,?,?,?,?,?)",
                       m.sender, groupid, m.msgtype, m.fileuri, m.fileid, m.filename, m.filesize, m.message, now,
                       m.recenttime, m.extension)
                   .last_insert_id;
      // Without a usable id the caller could not refer to the message, so this is treated like a
      // failed insert and rolls back.
      if (out.id < 1) throw database::DatabaseError("no id for the new message");
      out.members = MemberIds(tx, groupid);
    });
    // This try sits inside the transaction but outside OrFail: the DatabaseError ends in the log,
    // the lambda returns normally and the message can still commit.
    try {
      TouchGroupConversations(tx, groupid, now);
    } catch (const database::DatabaseError& e) {
      DLOG_ERROR(std::string("chat: group conversations: ") + e.what());
    }
  });
  return out;
}

// The name comes from a message row, so it is first turned into a path relative to tmppath. If
// that is not possible, the file is kept and the case logged. Both removals work from the relative
// path, the second with ".view" appended.
void RemoveStoredFile(const settings::Config& cfg, const std::string& fileuri) {
  if (fileuri.empty()) return;
  auto rel = TmpRelative(cfg, fileuri);
  if (!rel) {
    DLOG_ERROR("chat: a message names a file outside the temporary folder; it is left alone");
    return;
  }
  utils::RemoveAllBeneath(cfg.tmppath, *rel);
  utils::RemoveAllBeneath(cfg.tmppath, *rel + ".view");
}

namespace {

// The id goes into the member row, the name into the title of a new group.
struct Candidate {
  int64_t id = 0;
  std::string name;
};

// The users the caller may put into a group, by `chat.type`, in the store's order; each at most
// once, the caller never.
std::vector<Candidate> Candidates(database::Executor& db, int64_t mode, int64_t caller,
                                  const std::vector<int64_t>& uids) {
  std::vector<Candidate> out;
  // No ids would leave an empty in () list, and another mode has no rule for who may be added. The
  // handlers answer an empty result as if nobody had been chosen.
  if (uids.empty() || (mode != 0 && mode != 1)) return out;
  // In both queries the caller fills the first placeholder (f.uid=? or id<>?) and the ids follow,
  // so one list serves either. A change to the placeholder order in one query has to keep this.
  std::vector<database::Value> args{database::ToValue(caller)};
  for (auto id : uids) args.push_back(database::ToValue(id));
  const std::string in = database::Placeholders(uids.size());
  auto rows = OrFail("获取好友失败", [&] {
    return mode == 0 ? db.QueryValues("select f.friendid as id,u.username as name from dravo_chat_friends f "
                                      "join dravo_users u on u.id=f.friendid where f.uid=? and f.friendid in (" +
                                          in + ")",
                                      args)
                     : db.QueryValues("select id,username as name from dravo_users where id<>? and id in (" + in + ")",
                                      args);
  });
  std::set<int64_t> seen;
  for (const auto& r : rows) {
    const int64_t id = r.Int("id");
    // insert().second is false for an id already seen, so rows 5, 7, 5 give 5 and 7. The caller is
    // dropped here as well, because the friends query does not exclude them.
    if (id == caller || !seen.insert(id).second) continue;
    out.push_back({id, r.Text("name")});
  }
  return out;
}

// Adds a member with its conversation row; false when the user already is one or a write fails.
// The unique (groupid, uid) index makes a concurrent second add of the same user fail here.
bool AddMember(database::Executor& db, int64_t groupid, int64_t uid, int64_t now) {
  // A user who is already a member is an expected outcome, hence the info level here and the error
  // level for the conversation row below. The callers notify only users for whom this returns
  // true.
  try {
    if (db.Exec("insert into dravo_chat_group_user(groupid,uid,addtime) values(?,?,?)", groupid, uid, now).affected <
        1)
      return false;
  } catch (const database::DatabaseError& e) {
    DLOG_INFO(std::string("chat: member not added: ") + e.what());
    return false;
  }
  try {
    db.Exec("insert into dravo_chat_msglist(uid,touid,addtime,recenttime,leixing) values(?,?,?,?,1)", uid, groupid,
            now, now);
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("chat: member's conversation row: ") + e.what());
    return false;
  }
  return true;
}

// Encodes the message once and gives the hub a single frame for all recipients. An empty list is
// normal, for instance when nobody new was added. Handlers pass the acting user as `except`, since
// that client learns the outcome from the HTTP response.
void SendNotice(const std::vector<std::string>& to, const hub::Message& m, const json& data,
                const std::string& except = "") {
  if (to.empty()) return;
  hub::SendToUsers(to, hub::MakeFrame(hub::EncodeMessage(m, data)), except);
}

// Puts the group's title into Recipient and a fixed system name into Nickname. NotifyRemoved
// passes sender 0; the other callers pass the acting user's id.
hub::Message SystemNotice(int64_t sender, const std::string& title, const char* type, const char* text) {
  hub::Message m;
  m.Sender = std::to_string(sender);
  m.Nickname = "系统";
  m.Recipient = title;
  m.Type = type;
  m.Msg = text;
  m.Addtime = Now();
  return m;
}

// Gives one wording, chosen by the handler, for a failed read, a missing group and a group owned
// by someone else. Membership is not looked at here; ChangeGroupTitle tests it separately.
models::ChatGroup OwnedGroupOrFail(database::Executor& db, int64_t groupid, int64_t caller, const char* refusal) {
  auto g = OrFail(refusal, [&] { return FindGroup(db, groupid); });
  if (!g || g->uid != caller) throw HttpError(refusal);
  return *g;
}

// The removal notice, to the users whose membership went.
void NotifyRemoved(const std::vector<std::string>& removed, const models::ChatGroup& g) {
  SendNotice(removed, SystemNotice(0, g.title, "notice", "deletegroupuser"),
             {{"type", "deletegroupuser"}, {"groupid", g.id}});
}

}  // namespace

// Goes by the member rows and not by the group's uid, so groups the caller joined are listed
// beside those they own.
void GetChatGroupList(router::Context& c) {
  const int64_t uid = router::UserID(c);
  auto& db = database::GetDB();
  auto rows = OrFail("获取失败", [&] {
    return db.Select<models::ChatGroup>(
        "select id,uid,title,addtime from dravo_chat_group where id in "
        "(select groupid from dravo_chat_group_user where uid=?)",
        uid);
  });
  c.Envelope(1, "获取成功", rows);
}

// Creates a group owned by the caller. The group row, the owner's member and conversation rows and
// the first message are required: if one of them fails, everything rolls back. The chosen users
// are added one by one, and a failed one is skipped. Users the chat type does not allow are
// already filtered out by Candidates.
void AddChatGroup(router::Context& c) {
  auto cfg = ChatOn();
  const int64_t uid = router::UserID(c);
  auto& db = database::GetDB();
  auto me = OrFail("获取用户失败", [&] { return ReadSender(db, uid); });
  if (!me) throw HttpError("获取用户失败");
  auto req = BindStrict(c);
  if (req.uids.empty()) throw HttpError("请选择好友");
  auto candidates = Candidates(db, cfg->chat.type, uid, req.uids);
  if (candidates.empty()) throw HttpError("请选择好友");
  const int64_t now = Now();
  int64_t groupid = 0;
  std::string title;
  std::vector<std::string> added;
  constexpr const char* kFailed = "发起群聊失败";
  database::InTransaction(db, {"建立事务错误", "发送失败", "发送失败"}, [&](database::Transaction& tx) {
    OrFail(kFailed, [&] {
      // The title starts empty because it is built from the users really added, and adding them
      // needs this id first.
      groupid = tx.Exec("insert into dravo_chat_group(uid,title,addtime) values(?,'',?)", uid, now).last_insert_id;
      if (groupid < 1) throw database::DatabaseError("no id for the new group");
      tx.Exec("insert into dravo_chat_group_user(groupid,uid,addtime) values(?,?,?)", groupid, uid, now);
      tx.Exec("insert into dravo_chat_msglist(uid,touid,addtime,recenttime,leixing) values(?,?,?,?,1)", uid, groupid,
              now, now);
      tx.Exec("insert into dravo_chat_group_message(groupid,msgtype,message,addtime,recenttime) "
              "values(?,'system','您已加入群聊',?,?)",
              groupid, now, now);
    });
    title = me->username;
    // The title is the owner's name plus those of the added users among the first three
    // candidates. The limit counts positions, not additions: if candidate 1 of 5 fails, the title
    // names the owner and candidates 0 and 2, and candidate 3 does not move up.
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (!AddMember(tx, groupid, candidates[i].id, now)) continue;
      added.push_back(std::to_string(candidates[i].id));
      if (i < 3) title += "," + candidates[i].name;
    }
    // Joined names can exceed the limit. The cut happens before the update, so the row, the notice
    // and the response carry the same title.
    title = CutChars(title, kTitleChars);
    OrFail(kFailed, [&] { tx.Exec("update dravo_chat_group set title=? where id=?", title, groupid); });
  });
  SendNotice(added, SystemNotice(uid, title, "chatgroupmsg", "您已加入群聊"), {{"type", "system"}, {"groupid", groupid}},
             std::to_string(uid));
  c.JSON(200, {{"status", 1}, {"msg", "发起群聊成功"}, {"groupid", groupid}, {"groupname", title}});
}

// Lets the owner add users to an existing group. There is no transaction around the loop, so each
// user stands alone and a failed one does not undo the others. Existing members are passed over,
// and the answer is success even when nobody was new.
void ChatGroupAddUser(router::Context& c) {
  auto cfg = ChatOn();
  auto req = BindStrict(c);
  const int64_t uid = router::UserID(c);
  auto& db = database::GetDB();
  auto g = OwnedGroupOrFail(db, req.groupid, uid, "没有该群权限");
  if (req.uids.empty()) throw HttpError("请选择好友");
  auto candidates = Candidates(db, cfg->chat.type, uid, req.uids);
  if (candidates.empty()) throw HttpError("请选择好友");
  const int64_t now = Now();
  std::vector<std::string> added;
  for (const auto& cand : candidates) {
    // Asking first avoids a failing insert for each existing member; the unique index still
    // decides when another request adds the same user in between. If the look-up fails, the user
    // is skipped.
    bool member = false;
    try {
      member = IsMember(db, g.id, cand.id);
    } catch (const database::DatabaseError& e) {
      DLOG_ERROR(std::string("chat: membership look-up: ") + e.what());
      continue;
    }
    if (!member && AddMember(db, g.id, cand.id, now)) added.push_back(std::to_string(cand.id));
  }
  SendNotice(added, SystemNotice(uid, g.title, "chatgroupmsg", "您已加入群聊"), {{"type", "system"}, {"groupid", g.id}},
             std::to_string(uid));
  c.Envelope(1, "添加成功");
}

// Any member may list the others. The left join keeps a member whose user row is gone, with empty
// name and avatar, and isgroupadmin tells the client whether the caller owns the group.
void GetGroupUsers(router::Context& c) {
  ChatOn();
  auto req = BindStrict(c);
  if (req.groupid < 1) throw HttpError("请选择群聊");
  const int64_t uid = router::UserID(c);
  auto& db = database::GetDB();
  auto g = MemberGroupOrFail(db, req.groupid, uid);
  auto rows = OrFail("数据获取失败", [&] {
    return db.Select<models::ChatGroupUser>(
        "select g.id,g.groupid,g.uid,g.addtime,coalesce(u.username,'') as username,coalesce(u.avatar,'') as avatar "
        "from dravo_chat_group_user g left join dravo_users u on u.id=g.uid where g.groupid=? order by g.id",
        g.id);
  });
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", rows}, {"isgroupadmin", g.uid == uid}});
}

// Requires the caller to own the group and to have a member row in it. `g` is read before the
// update, so the notice carries the old title in Recipient and the new one in its data.
void ChangeGroupTitle(router::Context& c) {
  ChatOn();
  auto req = BindStrict(c);
  if (req.groupid < 1) throw HttpError("请选择群聊");
  const int64_t uid = router::UserID(c);
  auto& db = database::GetDB();
  auto g = OwnedGroupOrFail(db, req.groupid, uid, "群聊错误");
  if (!OrFail("您没有该群聊权限", [&] { return IsMember(db, g.id, uid); })) throw HttpError("您没有该群聊权限");
  const auto b = req.title.find_first_not_of(' ');
  if (b == std::string::npos) throw HttpError("名称不能为空");
  // Spaces are trimmed before the cut, so leading ones do not use up the 20 characters.
  const std::string title = CutChars(req.title.substr(b, req.title.find_last_not_of(' ') - b + 1), kTitleChars);
  OrFail("设置失败", [&] { db.Exec("update dravo_chat_group set title=? where id=?", title, g.id); });
  auto me = OrFail("用户错误", [&] { return ReadSender(db, uid); });
  if (!me) throw HttpError("用户错误");
  auto members = OrFail("获取用户失败", [&] { return MemberIds(db, g.id); });
  hub::Message m;
  m.Sender = std::to_string(uid);
  m.Nickname = me->username;
  m.Avatar = me->avatar;
  m.Recipient = g.title;
  m.Type = "notice";
  m.Msg = "changegrouptitle";
  m.Addtime = Now();
  SendNotice(members, m, {{"type", "grouptitle"}, {"groupid", g.id}, {"title", title}}, std::to_string(uid));
  c.Envelope(1, "设置成功");
}

// Removes one user's member row and then their conversation row.
void DeleteGroupUser(router::Context& c) {
  ChatOn();
  auto req = BindStrict(c);
  if (req.groupid < 1) throw HttpError("请选择群聊");
  if (req.uid < 1) throw HttpError("参数错误");
  const int64_t uid = router::UserID(c);
  auto& db = database::GetDB();
  auto g = OwnedGroupOrFail(db, req.groupid, uid, "您没有该群聊权限");
  const int64_t removed = OrFail("删除失败", [&] {
    return db.Exec("delete from dravo_chat_group_user where uid=? and groupid=?", req.uid, g.id).affected;
  });
  OrFail("删除失败", [&] {
    db.Exec("delete from dravo_chat_msglist where uid=? and touid=? and leixing=1", req.uid, g.id);
  });
  // For a user who was not a member the count is 0, so no notice goes out, while the answer is
  // still success.
  if (removed > 0) NotifyRemoved({std::to_string(req.uid)}, g);
  c.Envelope(1, "设置成功");
}

// Batch form of DeleteGroupUser, with the member rows read and deleted in one transaction.
void DeleteGroupUsers(router::Context& c) {
  ChatOn();
  auto req = BindStrict(c);
  if (req.groupid < 1) throw HttpError("请选择群聊");
  if (req.uids.empty()) throw HttpError("参数错误");
  const int64_t uid = router::UserID(c);
  auto& db = database::GetDB();
  auto g = OwnedGroupOrFail(db, req.groupid, uid, "您没有该群聊权限");
  // Shared by the three statements below: in each, the group id fills the first placeholder and
  // the user ids the rest. Reordering the conditions in one of them would break the match.
  std::vector<database::Value> args{database::ToValue(g.id)};
  for (auto id : req.uids) args.push_back(database::ToValue(id));
  const std::string in = database::Placeholders(req.uids.size());
  // Only those whose membership this request removes hear of it.
  std::vector<std::string> removed;
  database::InTransaction(db, {"删除失败", "删除失败", "删除失败"}, [&](database::Transaction& tx) {
    OrFail("删除失败", [&] {
      // Read before the delete, whose row count would tell how many went but not who. For uids 4,
      // 5 and 9 where 9 is not a member, `removed` holds 4 and 5.
      for (const auto& r :
           tx.QueryValues("select distinct uid from dravo_chat_group_user where groupid=? and uid in (" + in + ")", args))
        removed.push_back(std::to_string(r.Int("uid")));
      tx.ExecValues("delete from dravo_chat_group_user where groupid=? and uid in (" + in + ")", args);
    });
  });
  // Covers all the requested ids, members or not, so a conversation row left over from an earlier
  // membership goes too.
  OrFail("删除失败", [&] {
    db.ExecValues("delete from dravo_chat_msglist where leixing=1 and touid=? and uid in (" + in + ")", args);
  });
  NotifyRemoved(removed, g);
  c.Envelope(1, "设置成功");
}

// Leaving means two things. A plain member loses only their own member and conversation rows, and
// the answer has type tuichu. When the owner leaves, the group is dissolved for everybody, the
// answer has type clear, and the other members get the jiesangroup notice.
void TuichuChatGroup(router::Context& c) {
  auto cfg = ChatOn();
  auto req = BindStrict(c);
  if (req.groupid < 1) throw HttpError("请选择群聊");
  const int64_t uid = router::UserID(c);
  auto& db = database::GetDB();
  auto g = MemberGroupOrFail(db, req.groupid, uid);
  if (g.uid != uid) {
    OrFail("删除失败", [&] { db.Exec("delete from dravo_chat_group_user where uid=? and groupid=?", uid, g.id); });
    OrFail("删除失败", [&] {
      db.Exec("delete from dravo_chat_msglist where uid=? and touid=? and leixing=1", uid, g.id);
    });
    c.JSON(200, {{"status", 1}, {"msg", "退出成功"}, {"type", "tuichu"}});
    return;
  }
  // The conversations, the group and (by the cascades) its members and messages go together or
  // not at all; the stored files only once that is committed.
  std::vector<std::string> members;
  std::vector<std::string> files;
  database::InTransaction(db, {"建立事务失败", "删除失败", "删除失败"}, [&](database::Transaction& tx) {
    // Members and file names are gathered ahead of the deletes, as the cascades leave nothing to
    // read, and both are needed after the commit.
    members = OrFail("获取用户失败", [&] { return MemberIds(tx, g.id); });
    OrFail("删除失败", [&] {
      for (const auto& r :
           tx.Query("select fileuri from dravo_chat_group_message where groupid=? and fileuri<>''", g.id))
        files.push_back(r.Text("fileuri"));
      // The cascades do not cover conversation rows, which therefore get their own delete. It has
      // no uid condition, so the rows of former members go as well.
      tx.Exec("delete from dravo_chat_msglist where touid=? and leixing=1", g.id);
      // No affected row means the group was already deleted by someone else. Throwing rolls this
      // attempt back, so it neither removes files nor sends a second notice.
      if (tx.Exec("delete from dravo_chat_group where id=?", g.id).affected < 1)
        throw database::DatabaseError("the group went meanwhile");
    });
  });
  for (const auto& f : files) RemoveStoredFile(*cfg, f);
  SendNotice(members, SystemNotice(uid, g.title, "notice", "jiesangroup"), {{"type", "jiesangroup"}, {"groupid", g.id}},
             std::to_string(uid));
  c.JSON(200, {{"status", 1}, {"msg", "退出成功"}, {"type", "clear"}});
}

}  // namespace dravo::controller::chat
