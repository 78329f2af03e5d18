/*
 * Answers the requests that list, read, mark, search and delete a user's conversations. A
 * one-to-one message exists as two rows, one under each party's `uid`; `pid` is 0 in the sender's
 * copy and above 0 in the recipient's. The queries therefore work on the caller's copies and touch
 * the partner's only for the read mark and for recalled uploads. Handlers call ChatOn first, then
 * bind the request if they take one, run their SQL and reply in JSON. Look-ups that only decorate
 * a conversation, and the bulk removal of files, log their failures so that the reply still goes
 * out.
 */
#include <cstdint>

#include <nlohmann/json.hpp>

#include "controller/chat/chat.h"
#include "controller/chat/common.h"
#include "controller/user/rules.h"
#include "database/search.h"
#include "database/unit.h"
#include "hub/hub.h"
#include "log/logger.h"
#include "models/chat.h"
#include "router/context.h"
#include "router/request.h"
#include "utils/paging.h"

namespace dravo::controller::chat {

namespace {

using database::OrFail;
using nlohmann::json;
using utils::HttpError;

// The trimmed keywords of a search; "请输入关键词" when nothing is left.
std::string Keywords(const std::string& raw) {
  // Only spaces are trimmed, not tabs or line breaks. For "  ab " b is 2 and the last kept index
  // 3, so 3 - 2 + 1 = 2 characters remain.
  const auto b = raw.find_first_not_of(' ');
  if (b == std::string::npos) throw HttpError("请输入关键词");
  return raw.substr(b, raw.find_last_not_of(' ') - b + 1);
}

// "%keywords%" with the pattern characters of the keywords taken literally.
std::string ContainsPattern(const std::string& k) {
  // "50%_a" becomes "%50!%!_a%". "!" must itself be escaped, and a query using the pattern has to
  // say escape '!', or the added marks would be matched as text.
  std::string out = "%";
  for (char ch : k) {
    if (ch == '%' || ch == '_' || ch == '!') out += '!';
    out += ch;
  }
  return out + "%";
}

// The hub is asked by the id in decimal text; the fields it fills in are dropped, as only presence
// matters here.
bool Online(int64_t id) {
  hub::Userfield u;
  return hub::GetOnlineUser(std::to_string(id), u);
}

// Removes the caller's sent uploaded files of a conversation after its copies went: the files and
// the partner's copies; failures are only logged.
void RecallAll(database::Executor& db, const settings::Config& cfg, const std::vector<database::Row>& rows) {
  for (const auto& r : rows) {
    // The try sits inside the loop so that one file that cannot be recalled does not keep the
    // later ones from their turn.
    try {
      Recall(db, cfg, r.Int("id"), r.Text("fileuri"));
    } catch (const std::exception& e) {
      DLOG_ERROR(std::string("chat: recall: ") + e.what());
    }
  }
}

}  // namespace

void GetMsgList(router::Context& c) {
  auto cfg = ChatOn();
  const int64_t uid = router::UserID(c);
  auto& db = database::GetDB();
  auto rows = OrFail("获取失败", [&] {
    return db.Select<models::ChatMsglist>(
        "select id,uid,touid,addtime,recenttime,leixing from dravo_chat_msglist where uid=? order by recenttime desc",
        uid);
  });
  for (auto& r : rows) {
    // A failed look-up leaves this row with the details gathered so far and the loop goes on to
    // the next conversation.
    try {
      if (r.leixing == 0) r.online = Online(r.touid);
      if (r.leixing == 0) {
        // Among the caller's own copies, a received one has the partner in `fromuid` and a sent
        // one in `touid`. The newest decides: the conversation counts as new only if that copy was
        // received (pid > 0) and is still unread.
        if (auto last = db.QueryOne("select message,pid,hasread from dravo_chat_message where uid=? and (fromuid=? or "
                                    "touid=?) order by id desc limit 1",
                                    uid, r.touid, r.touid)) {
          r.recentmsg = last->Text("message");
          r.hasnew = last->Int("pid") > 0 && last->Int("hasread") == 0;
        }
        if (auto u = db.QueryOne("select username,avatar from dravo_users where id=?", r.touid)) {
          r.toname = u->Text("username");
          r.toavatar = u->Text("avatar");
        }
      } else if (r.leixing == 1) {
        // A group's presence is not a user's: group rows are never online.
        if (auto last = db.QueryOne("select message from dravo_chat_group_message where groupid=? order by id desc limit 1",
                                    r.touid))
          r.recentmsg = last->Text("message");
        if (auto g = db.QueryOne("select title from dravo_chat_group where id=?", r.touid)) r.toname = g->Text("title");
      }
    } catch (const database::DatabaseError& e) {
      DLOG_ERROR(std::string("chat: conversation details: ") + e.what());
    }
  }
  // With the feature off in the settings, the user's permission is not looked up at all.
  const bool canchatgpt = cfg->chat.chatgpt && user::CheckAuth(uid, "canchatgpt");
  c.JSON(200, {{"status", 1},
               {"msg", "获取成功"},
               {"data", rows},
               {"chattype", cfg->chat.type},
               {"canchatgpt", canchatgpt}});
}

void GetChatMessageList(router::Context& c) {
  // Called only for its throw while chat is off; the settings are not needed here.
  ChatOn();
  auto req = BindLenient(c);
  if (!req) throw HttpError("数据获取失败");
  const int64_t uid = router::UserID(c);
  // Left joins keep a message in the list even when the row of one of its users is gone.
  std::string sql =
      "select m.*,u.username as username,u.avatar as avatar,f.username as fromname,f.avatar as fromavatar,"
      "t.username as toname,t.avatar as toavatar from dravo_chat_message m "
      "left join dravo_users u on u.id=m.uid left join dravo_users f on f.id=m.fromuid "
      "left join dravo_users t on t.id=m.touid where m.uid=? and (m.fromuid=? or m.touid=?) order by m.id desc";
  auto& db = database::GetDB();
  std::vector<models::ChatMessage> rows;
  // The division tests that page * limit fits in 64 bits without computing a product that could
  // overflow. A page or limit below 1 also takes the other branch, which selects the whole
  // conversation.
  if (req->page >= 1 && req->limit > 0 && req->page <= (INT64_MAX / req->limit)) {
    rows = OrFail("数据获取失败", [&] {
      return db.Select<models::ChatMessage>(sql + " limit ? offset ?", uid, req->friendid, req->friendid, req->limit,
                                            utils::PageOffset(req->page, req->limit));
    });
  } else {
    rows = OrFail("数据获取失败",
                  [&] { return db.Select<models::ChatMessage>(sql, uid, req->friendid, req->friendid); });
  }
  c.Envelope(1, "获取成功", rows);
}

void SetMessageRead(router::Context& c) {
  ChatOn();
  auto req = BindLenient(c);
  if (!req) throw HttpError("参数错误");
  const int64_t uid = router::UserID(c);
  // Marks both copies of what the partner sent: the caller's received ones and the partner's sent
  // ones, so the sender can see that they were read.
  OrFail("设置错误", [&] {
    database::GetDB().Exec(
        "update dravo_chat_message set hasread=1 where hasread=0 and ((uid=? and fromuid=?) or (uid=? and touid=?))",
        uid, req->friendid, req->friendid, uid);
  });
  c.Envelope(1, "设置成功");
}

void DeleteChatMessage(router::Context& c) {
  auto cfg = ChatOn();
  auto req = BindLenient(c);
  if (!req) throw HttpError("参数错误");
  const int64_t uid = router::UserID(c);
  auto& db = database::GetDB();
  // Looked up by id and owner, so another user's message is answered like a missing one. The row
  // is read before the delete because the recall below needs its `fileuri`.
  auto row = OrFail("消息错误", [&] {
    return db.Get<models::ChatMessage>("select * from dravo_chat_message where id=? and uid=?", req->msgid, uid);
  });
  if (!row) throw HttpError("消息错误");
  OrFail("删除失败", [&] { db.Exec("delete from dravo_chat_message where id=?", row->id); });
  // Only the sender's copy (pid 0) of an uploaded file is recalled from the partner. Deleting a
  // text, a received copy or a drive file, which has no `fileuri`, leaves the partner's copy in
  // place.
  if (row->msgtype != "text" && row->msgtype != "system" && row->touid >= 1 && row->pid == 0 && !row->fileuri.empty())
    OrFail("删除失败", [&] { Recall(db, *cfg, row->id, row->fileuri); });
  c.Envelope(1, "删除成功");
}

void GetTopSearch(router::Context& c) {
  auto cfg = ChatOn();
  auto req = BindStrict(c);
  const std::string k = Keywords(req.keywords);
  const std::string pattern = ContainsPattern(k);
  const int64_t uid = router::UserID(c);
  auto& db = database::GetDB();
  std::vector<models::ChatFriends> friends;
  // Type 0 searches the caller's friends, type 1 all users but the caller; with another type the
  // list stays empty and only the history is searched.
  if (cfg->chat.type == 0) {
    friends = OrFail("获取失败", [&] {
      return db.Select<models::ChatFriends>(
          "select f.id,f.uid,f.friendid,f.addtime,u.username as friendname,u.avatar as friendavatar "
          "from dravo_chat_friends f join dravo_users u on u.id=f.friendid where f.uid=? and (" +
              database::LikeIgnoringCase(db.engine(), "u.username") + " escape '!' or " +
              database::LikeIgnoringCase(db.engine(), "u.email") + " escape '!')",
          uid, pattern, pattern);
    });
  } else if (cfg->chat.type == 1) {
    friends = OrFail("获取失败", [&] {
      return db.Select<models::ChatFriends>(
          "select id,id as friendid,username as friendname,avatar as friendavatar from dravo_users "
          "where id<>? and (" + database::LikeIgnoringCase(db.engine(), "username") + " escape '!' or " +
              database::LikeIgnoringCase(db.engine(), "email") + " escape '!')",
          uid, pattern, pattern);
    });
    // The user query yields no owner column, so the caller is filled in to match the rows of the
    // friends query.
    for (auto& f : friends) f.uid = uid;
  }
  // One row per partner with the number of the caller's copies that match, not the messages
  // themselves.
  auto history = OrFail("获取失败", [&] {
    return db.Select<models::ChatMessage>(
        "select m.friendid as friendid,count(m.id) as count,u.username as friendname,u.avatar as friendavatar "
        "from dravo_chat_message m left join dravo_users u on u.id=m.friendid "
        "where m.uid=? and m.message like ? escape '!' group by m.friendid,u.username,u.avatar",
        uid, pattern);
  });
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"friends", friends}, {"history", history}});
}

void DeleteMsginfo(router::Context& c) {
  ChatOn();
  auto req = BindStrict(c);
  if (req.touid < 1) throw HttpError("参数错误");
  // Removes only the entry in the list; the messages stay. `leixing=0` spares a group conversation
  // whose id equals this user's.
  OrFail("删除失败", [&] {
    database::GetDB().Exec("delete from dravo_chat_msglist where uid=? and touid=? and leixing=0", router::UserID(c),
                           req.touid);
  });
  c.Envelope(1, "删除成功");
}

void ClearMsginfo(router::Context& c) {
  auto cfg = ChatOn();
  auto req = BindStrict(c);
  if (req.touid < 1) throw HttpError("参数错误");
  const int64_t uid = router::UserID(c);
  auto& db = database::GetDB();
  OrFail("清除失败",
         [&] { db.Exec("delete from dravo_chat_msglist where uid=? and touid=? and leixing=0", uid, req.touid); });
  // The sent uploads must be collected before the next delete, since their ids and paths are gone
  // from the table afterwards.
  auto sent = OrFail("清除失败", [&] {
    return db.Query("select id,fileuri from dravo_chat_message where uid=? and friendid=? and pid=0 and fileuri<>''",
                    uid, req.touid);
  });
  OrFail("清除失败", [&] { db.Exec("delete from dravo_chat_message where uid=? and friendid=?", uid, req.touid); });
  RecallAll(db, *cfg, sent);
  c.Envelope(1, "清除成功");
}

}  // namespace dravo::controller::chat
