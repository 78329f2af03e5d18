/*
 * Shared steps of sending a one-to-one chat message: test that chat is on, bind the body, check
 * who may be addressed, store the message, tell the recipient. StoreMessage writes two linked
 * rows, one for each party, and moves both conversations up in a single transaction. Notify works
 * on the hub and the push cache, not the database, so it has no part in that transaction. Recall
 * depends on the link between the two rows to find the recipient's copy.
 */
#include "controller/chat/common.h"

#include "controller/chat/group.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "controller/install/installid.h"
#include "controller/user/session.h"
#include "database/unit.h"
#include "drive/cache/cache.h"
#include "drive/pushmsg/pushmsg.h"
#include "hub/hub.h"
#include "log/logger.h"
#include "router/bind.h"
#include "router/common_post.h"
#include "router/context.h"
#include "utils/paths.h"

namespace dravo::controller::chat {

namespace {

using nlohmann::json;
using utils::HttpError;

}  // namespace

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Throws while chat is off; otherwise hands back the very configuration that was tested, so the
// caller goes on with the same settings.
std::shared_ptr<const settings::Config> ChatOn() {
  auto cfg = settings::FreshConfig();
  if (!cfg->chat.enable) throw HttpError(kChatOff);
  return cfg;
}

// A body that does not bind ends in the HttpError from BindBody, logged here and passed on
// unchanged.
Commpnreq BindStrict(router::Context& c) {
  Commpnreq out;
  std::string why;
  try {
    router::BindBody(c, true, [&](const json& j) {
      try {
        from_json(j, out);
      } catch (const json::exception& e) {
        // Keeps the JSON library's own text for the log line below, then rethrows so that BindBody
        // still sees the failure.
        why = e.what();
        throw;
      }
    });
  } catch (const HttpError& e) {
    DLOG_ERROR("chat: body does not bind" + (why.empty() ? std::string() : ": " + why));
    throw;
  }
  return out;
}

// Unlike BindStrict, a bad body is only logged, and the caller must handle the empty result.
std::optional<Commpnreq> BindLenient(router::Context& c) {
  std::string error;
  auto r = router::BindLenient<Commpnreq>(c, &error);
  if (!r) DLOG_ERROR("chat: body does not bind: " + error);
  return r;
}

std::optional<Sender> ReadSender(database::Executor& db, int64_t uid) {
  auto row = db.QueryOne("select id,nickname,username,avatar from dravo_users where id=?", uid);
  if (!row) return std::nullopt;
  return Sender{row->Int("id"), row->Text("nickname"), row->Text("username"), row->Text("avatar")};
}

// With chattype 0 the sender's own friend row for touid must exist; with 1 any existing account
// will do. Any other value is refused as a settings error.
int64_t CheckRecipient(database::Executor& db, int64_t chattype, int64_t sender, int64_t touid) {
  int64_t id = 0;
  if (chattype == 0) {
    constexpr const char* kNotFriend = "对方不是您的好友，请先添加好友";
    std::optional<database::Row> row;
    database::OrFail(kNotFriend, [&] {
      row = db.QueryOne("select friendid from dravo_chat_friends where uid=? and friendid=?", sender, touid);
    });
    if (!row) throw HttpError(kNotFriend);
    id = row->Int("friendid");
  } else if (chattype == 1) {
    constexpr const char* kNoUser = "用户不存在";
    std::optional<database::Row> row;
    database::OrFail(kNoUser, [&] { row = db.QueryOne("select id from dravo_users where id=?", touid); });
    if (!row) throw HttpError(kNoUser);
    id = row->Int("id");
  } else {
    throw HttpError("即时通讯设置错误");
  }
  if (id < 1) throw HttpError("用户错误");
  return id;
}

// Keeps one side's list entry, so a message needs two calls with the parties swapped. The insert
// leaves leixing to the column's default, while the look-up matches only 0.
void TouchConversation(database::Executor& db, int64_t owner, int64_t partner, int64_t now) {
  std::optional<database::Row> row;
  try {
    row = db.QueryOne("select id from dravo_chat_msglist where uid=? and touid=? and leixing=0", owner, partner);
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("chat: conversation look-up: ") + e.what());
  }
  if (!row) {
    db.Exec("insert into dravo_chat_msglist(uid,touid,addtime,recenttime) values(?,?,?,?)", owner, partner, now, now);
  } else {
    db.Exec("update dravo_chat_msglist set recenttime=? where id=?", now, row->Int("id"));
  }
}

Stored StoreMessage(database::DB& db, const Outgoing& m, int64_t now) {
  constexpr const char* kFailed = "发送失败";
  Stored out;
  const database::TxMessages msgs{kFailed, kFailed, kFailed};
  database::InTransaction(db, msgs, [&](database::Transaction& tx) {
    database::OrFail(kFailed, [&] {
      // The sender's copy goes first because its new id becomes the other copy's pid. If user 5
      // writes to user 8 and this row gets id 40, the second row has pid 40, uid 8, friendid 5 and
      // fromuid 5.
      out.pid = tx.Exec("insert into dravo_chat_message(uid,friendid,touid,msgtype,fileuri,fileid,filename,filesize,"
                        "message,addtime,recenttime,extension) values(?,?,?,?,?,?,?,?,?,?,?,?)",
                        m.sender, m.recipient, m.recipient, m.msgtype, m.fileuri, m.fileid, m.filename, m.filesize,
                        m.message, now, m.recenttime, m.extension)
                    .last_insert_id;
      out.messageid =
          tx.Exec("insert into dravo_chat_message(pid,uid,friendid,fromuid,msgtype,fileuri,fileid,filename,filesize,"
                  "message,addtime,recenttime,extension) values(?,?,?,?,?,?,?,?,?,?,?,?,?)",
                  out.pid, m.recipient, m.sender, m.sender, m.msgtype, m.fileuri, m.fileid, m.filename, m.filesize,
                  m.message, now, m.recenttime, m.extension)
              .last_insert_id;
      // Without both ids the copies could not be linked, so this throws inside the transaction,
      // before either conversation is touched.
      if (out.pid < 1 || out.messageid < 1) throw database::DatabaseError("no id for the new message");
      TouchConversation(tx, m.sender, m.recipient, now);
      TouchConversation(tx, m.recipient, m.sender, now);
    });
  });
  return out;
}

std::string PushAlias(const settings::Config& cfg, int64_t uid) {
  return user::DomainCode(cfg.passwordkey) + std::to_string(uid);
}

// Returns the hub's count for the recipient; at 0 it stops before any push.
size_t Notify(const settings::Config& cfg, int64_t recipient, const hub::Frame& frame, const std::string& push_text,
              const std::string& sender_name) {
  const std::string id = std::to_string(recipient);
  auto addressed = hub::SendToUsers({id}, frame);
  const size_t n = addressed.count(id) ? addressed[id] : 0;
  if (n == 0) return 0;
  const std::string alias = PushAlias(cfg, recipient);
  // The alias serves as both cache key and push target; with no cache entry under it, nothing is
  // pushed.
  if (!drive::cache::Get(alias)) return n;
  for (size_t i = 0; i < n; ++i)
    drive::pushmsg::Push({alias, install::InstallationId(), push_text, sender_name});
  return n;
}

// Gives the part of fileuri below tmppath, or nullopt when it lies elsewhere or names the root
// itself. With tmppath "/data/tmp/", "/data/tmp/a/b.png" yields "a/b.png".
std::optional<std::string> TmpRelative(const settings::Config& cfg, const std::string& fileuri) {
  std::string root = cfg.tmppath;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // The slash test after the prefix keeps out sibling names: "/data/tmpx/a" starts with
  // "/data/tmp" but has 'x' at that position. The length test comes first, so the index stays in
  // range.
  if (root.empty() || fileuri.size() <= root.size() + 1 || fileuri.compare(0, root.size(), root) != 0 ||
      fileuri[root.size()] != '/')
    return std::nullopt;
  auto rel = utils::CleanRelative(std::string_view(fileuri).substr(root.size() + 1));
  if (!rel || rel->empty()) return std::nullopt;
  return rel;
}

// Takes the id of the sender's copy, which the recipient's row holds as pid; the sender's own row
// is not deleted here.
void Recall(database::Executor& db, const settings::Config& cfg, int64_t id, const std::string& fileuri) {
  RemoveStoredFile(cfg, fileuri);
  db.Exec("delete from dravo_chat_message where pid=?", id);
}

}  // namespace dravo::controller::chat
