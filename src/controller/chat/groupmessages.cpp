/*
 * Lists a group's messages and removes them one at a time, all at once, or only as the caller's
 * conversation entry. Rights rest on the member rows and on the group row's uid, which names the
 * owner. Stored files are removed after their database rows, so a failed delete does not leave a
 * message whose file is gone.
 */
#include <cstdint>

#include <nlohmann/json.hpp>

#include "controller/chat/chat.h"
#include "controller/chat/common.h"
#include "controller/chat/group.h"
#include "database/unit.h"
#include "models/chat.h"
#include "router/context.h"
#include "router/request.h"
#include "utils/paging.h"

namespace dravo::controller::chat {

namespace {

using database::OrFail;
using utils::HttpError;

// A text or system message does not count as holding a file even with fileuri set, so deleting one
// leaves that file alone.
bool HoldsFile(const models::ChatGroupMessage& m) {
  return m.msgtype != "text" && m.msgtype != "system" && !m.fileuri.empty();
}

}  // namespace

// Members only, newest first. The left join keeps messages without a matching user, such as the
// system message AddChatGroup stores without a uid; their name and avatar come out empty.
void GetGroupMessageList(router::Context& c) {
  ChatOn();
  auto req = BindStrict(c);
  if (req.groupid < 1) throw HttpError("请选择群聊");
  const int64_t uid = router::UserID(c);
  auto& db = database::GetDB();
  if (!OrFail("您没有该群聊权限", [&] { return IsMember(db, req.groupid, uid); })) throw HttpError("您没有该群聊权限");
  const std::string sql =
      "select m.id,m.groupid,m.uid,m.msgtype,m.fileuri,m.fileid,m.filename,m.filesize,coalesce(m.message,'') as "
      "message,m.addtime,m.recenttime,m.hasread,m.extension,coalesce(u.username,'') as username,"
      "coalesce(u.avatar,'') as avatar from dravo_chat_group_message m left join dravo_users u on u.id=m.uid "
      "where m.groupid=? order by m.id desc";
  std::vector<models::ChatGroupMessage> rows;
  // Outside these bounds the whole history is returned. The limit is tested before it is used as a
  // divisor, and the division keeps page * limit within int64_t: for limit 20 the last page
  // accepted is INT64_MAX / 20.
  if (req.page >= 1 && req.limit > 0 && req.page <= (INT64_MAX / req.limit)) {
    rows = OrFail("数据获取失败", [&] {
      return db.Select<models::ChatGroupMessage>(sql + " limit ? offset ?", req.groupid, req.limit,
                                                 utils::PageOffset(req.page, req.limit));
    });
  } else {
    rows = OrFail("数据获取失败", [&] { return db.Select<models::ChatGroupMessage>(sql, req.groupid); });
  }
  c.Envelope(1, "获取成功", rows);
}

// Takes the group off the caller's own conversation list; membership and messages stay. The next
// stored message brings the entry back, as TouchGroupConversations inserts missing rows.
void DeleteGroupMsginfo(router::Context& c) {
  ChatOn();
  auto req = BindStrict(c);
  if (req.groupid < 1) throw HttpError("请选择群聊");
  const int64_t uid = router::UserID(c);
  auto& db = database::GetDB();
  auto g = MemberGroupOrFail(db, req.groupid, uid);
  OrFail("删除失败", [&] {
    db.Exec("delete from dravo_chat_msglist where uid=? and touid=? and leixing=1", uid, g.id);
  });
  c.Envelope(1, "删除成功");
}

// Empties the history for every member, hence the owner check. A missing group and someone else's
// group get the same refusal.
void ClearGroupMsginfo(router::Context& c) {
  auto cfg = ChatOn();
  auto req = BindStrict(c);
  if (req.groupid < 1) throw HttpError("请选择群聊");
  const int64_t uid = router::UserID(c);
  auto& db = database::GetDB();
  auto g = OrFail("您没有该群聊权限", [&] { return FindGroup(db, req.groupid); });
  if (!g || g->uid != uid) throw HttpError("您没有该群聊权限");
  // The owner's conversation row and the messages go together; the files once that is committed.
  std::vector<std::string> files;
  database::InTransaction(db, {"清除失败", "清除失败", "清除失败"}, [&](database::Transaction& tx) {
    OrFail("清除失败", [&] {
      tx.Exec("delete from dravo_chat_msglist where uid=? and touid=? and leixing=1", uid, g->id);
      // Collected ahead of the delete, since the rows are the source of the file names.
      for (const auto& r : tx.Query("select fileuri from dravo_chat_group_message where groupid=? and fileuri<>''",
                                    g->id))
        files.push_back(r.Text("fileuri"));
      tx.Exec("delete from dravo_chat_group_message where groupid=?", g->id);
    });
  });
  for (const auto& f : files) RemoveStoredFile(*cfg, f);
  c.Envelope(1, "清除成功");
}

void DeleteGroupChatMessage(router::Context& c) {
  auto cfg = ChatOn();
  auto req = BindStrict(c);
  const int64_t uid = router::UserID(c);
  auto& db = database::GetDB();
  // The request names only a message, so the group whose rights apply is taken from the stored
  // row.
  auto msg = OrFail("消息错误", [&] {
    return db.Get<models::ChatGroupMessage>(
        "select id,groupid,uid,msgtype,fileuri,fileid,filename,filesize,coalesce(message,'') as message,addtime,"
        "recenttime,hasread,extension from dravo_chat_group_message where id=?",
        req.msgid);
  });
  if (!msg) throw HttpError("消息错误");
  if (msg->groupid < 1) throw HttpError("请选择群聊");
  auto g = MemberGroupOrFail(db, msg->groupid, uid);
  // The group's owner may delete any message in it, other members only their own.
  if (g.uid != uid && msg->uid != uid) throw HttpError("不可删除他人消息");
  OrFail("删除失败", [&] { db.Exec("delete from dravo_chat_group_message where id=?", msg->id); });
  if (HoldsFile(*msg)) RemoveStoredFile(*cfg, msg->fileuri);
  c.Envelope(1, "删除成功");
}

}  // namespace dravo::controller::chat
