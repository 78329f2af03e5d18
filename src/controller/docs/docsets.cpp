// Docset administration: an administrator's own docsets; only the alias is unique across owners
// (a unique index backs the test of the save). A docset's root folder is marked special while a
// docset of its owner names it.
#include "controller/docs/docs.h"

#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "controller/docs/common.h"
#include "database/database.h"
#include "database/unit.h"
#include "models/docs.h"
#include "router/context.h"
#include "utils/error.h"
#include "router/request.h"
#include "utils/paging.h"

namespace dravo::controller::docs {

namespace {

using database::DatabaseError;
using nlohmann::json;
using utils::HttpError;

// The messages stand in order for a failed begin, a failed commit and a failed rollback. The save
// and the delete share them.
const database::TxMessages kTx{"建立事务错误", "提交事务失败", "撤销失败"};

// Form values arrive as text. Text that does not start with a number gives 0, so an empty "status"
// or "driveid" is stored as 0, "12ab" reads as 12, and a value out of range is clamped to the
// int64 limit.
int64_t Number(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }

// The search is not bound to a user, because the alias alone picks the site. `except_id` keeps a
// docset from colliding with itself on an edit; a new docset passes 0, which DelDocset also treats
// as no id.
bool AliasTaken(database::Executor& db, const std::string& alias, int64_t except_id) {
  return db.QueryOne("select id from dravo_docs where alias=? and id<>?", alias, except_id).has_value();
}

// Tells a unique-index failure from other database errors by the driver's text: SQLite writes
// "UNIQUE constraint failed", MySQL "Duplicate entry". A further database would need its own
// wording added here.
bool UniqueViolation(const DatabaseError& e) {
  const std::string what = e.what();
  return what.find("UNIQUE") != std::string::npos || what.find("Duplicate") != std::string::npos;
}

// Clears the folder's mark unless another docset of the owner still names it.
void Unmark(database::Executor& db, const std::string& fileid, int64_t uid, const char* msg) {
  // Callers must change or delete their own docset row first. While that row still names the
  // folder, the query finds it and the mark stays.
  database::OrFail(msg, [&] {
    if (db.QueryOne("select id from dravo_docs where fileid=? and uid=?", fileid, uid)) return;
    db.Exec("update dravo_files set special=0 where file_id=? and uid=?", fileid, uid);
  });
}

}  // namespace

void GetDocset(router::Context& c) {
  const auto req = apis::BindFileReq(c);
  const int64_t uid = router::UserID(c);
  // A column name cannot be bound as a parameter, so the client's choice is only compared with
  // this list and the list's own text goes into the statement. "title" with "ascend" gives
  // "d.title asc"; an unknown column or direction keeps the newest first.
  static const char* const kColumns[] = {"id",    "driveid", "uid",    "title",  "keywords", "description",
                                         "alias", "addtime", "fileid", "status", "leixing"};
  std::string order = "d.id desc";
  if (req.order_direction == "ascend" || req.order_direction == "descend") {
    for (const char* col : kColumns) {
      if (req.order_by == col) order = std::string("d.") + col + (req.order_direction == "ascend" ? " asc" : " desc");
    }
  }
  // Left joins keep a docset in the list when its drive or folder row is gone, and coalesce then
  // gives empty names instead of null. The owner test on the folder belongs in the join: in the
  // where clause it would drop those docsets.
  std::string sql =
      "select d.id,d.driveid,d.uid,d.title,d.keywords,d.description,d.alias,d.addtime,d.fileid,d.status,d.leixing,"
      "coalesce(v.name,'') as drivename,coalesce(f.name,'') as filename,coalesce(f.path,'') as filepath "
      "from dravo_docs d left join dravo_drive v on v.id=d.driveid "
      "left join dravo_files f on f.file_id=d.fileid and f.uid=d.uid where d.uid=?";
  // The values must be added in the order of the question marks: user, optional title pattern,
  // offset, limit.
  std::vector<database::Value> params{uid};
  if (!req.keywords.empty()) {
    sql += " and d.title like ?";
    params.emplace_back("%" + req.keywords + "%");
  }
  const int64_t limit = req.limit <= 0 ? 50 : req.limit;
  const int64_t offset = utils::PageOffset(req.page, limit);
  // In the form "limit ?,?" the offset comes first and the row count second.
  sql += " order by " + order + " limit ?,?";
  params.emplace_back(offset);
  params.emplace_back(limit);
  json data = json::array();
  database::OrFail("获取失败", [&] {
    for (const auto& row : database::GetDB().QueryValues(sql, params)) {
      models::Docs d;
      FromRow(row, d);
      data.push_back(d);
    }
  });
  c.JSON(200, {{"status", 1}, {"msg", "获取成功"}, {"data", data}});
}

// One endpoint adds and edits: an empty "id" inserts, any other updates the caller's docset of
// that id. All field checks run before the transaction opens, so a rejected form touches no row.
void SaveDocset(router::Context& c) {
  const json m = router::BindTextMap(c, "绑定数据失败");
  const int64_t uid = router::UserID(c);
  const std::string id = router::Text(m, "id"), title = router::Text(m, "title"), alias = router::Text(m, "alias"),
                    fileid = router::Text(m, "fileid"), leixing = router::Text(m, "leixing"),
                    passcode = router::Text(m, "passcode");
  if (title.empty() || fileid.empty() || alias.empty()) throw HttpError("请填写必选项");
  // Kind "1" is the one that needs a passcode; other kinds may leave it empty.
  if (leixing == "1" && passcode.empty()) throw HttpError("请输入密码");
  if (!AliasSegment(alias)) throw HttpError("别名不能包含特殊字符");
  const std::string keywords = router::Text(m, "keywords"), description = router::Text(m, "description");
  const int64_t status = Number(router::Text(m, "status")), kind = Number(leixing);
  const std::string stored_passcode = PasscodeDigest(passcode);
  auto& db = database::GetDB();
  std::string msg;
  database::InTransaction(db, kTx, [&](database::Transaction& tx) {
    if (id.empty()) {
      if (database::OrFail("添加失败", [&] { return AliasTaken(tx, alias, 0); })) {
        throw HttpError("该别名已存在，请修改");
      }
      // This insert is not wrapped in OrFail because the DatabaseError itself is needed here, to
      // answer a taken alias differently from any other failure.
      try {
        tx.Exec("insert into dravo_docs (driveid,uid,title,keywords,description,alias,addtime,fileid,status,leixing,"
                "passcode) values (?,?,?,?,?,?,?,?,?,?,?)",
                Number(router::Text(m, "driveid")), uid, title, keywords, description, alias,
                static_cast<int64_t>(std::time(nullptr)), fileid, status, kind, stored_passcode);
      } catch (const DatabaseError& e) {
        // Another save took the alias since the test.
        if (UniqueViolation(e)) throw HttpError("该别名已存在，请修改", e.what());
        throw HttpError("添加失败", e.what());
      }
      database::OrFail("添加失败",
                       [&] { tx.Exec("update dravo_files set special=1 where file_id=? and uid=?", fileid, uid); });
      msg = "添加成功";
      return;
    }
    const auto old = database::OrFail("获取信息失败", [&] {
      // The user is part of the condition, so another administrator's docset looks the same as one
      // that does not exist.
      return tx.Get<models::Docs>("select id,fileid from dravo_docs where id=? and uid=?", Number(id), uid);
    });
    if (!old) throw HttpError("获取信息失败", "no docset " + id + " of user " + std::to_string(uid));
    if (database::OrFail("编辑失败", [&] { return AliasTaken(tx, alias, old->id); })) {
      throw HttpError("该别名已存在，请修改");
    }
    database::OrFail("编辑失败", [&] {
      tx.Exec("update dravo_docs set title=?,keywords=?,description=?,fileid=?,status=?,leixing=?,passcode=? "
              "where id=? and uid=?",
              title, keywords, description, fileid, status, kind, stored_passcode, old->id, uid);
      tx.Exec("update dravo_files set special=1 where file_id=? and uid=?", fileid, uid);
    });
    // Runs after the update on purpose. When a docset moves from folder A to B, its row already
    // names B, so Unmark clears A unless a second docset of the owner names it. With an unchanged
    // folder there is nothing to clear.
    if (old->fileid != fileid) Unmark(tx, old->fileid, uid, "编辑失败");
    msg = "编辑成功";
  });
  // `msg` is set inside the transaction but sent only here, so a step that throws never reports
  // success.
  c.JSON(200, {{"status", 1}, {"msg", msg}});
}

void DelDocset(router::Context& c) {
  json m;
  std::string why;
  if (!c.ShouldBindJSON(m, &why) || !m.is_object()) {
    throw HttpError(400, -1, "绑定数据失败", why.empty() ? "not a JSON object" : why);
  }
  const int64_t id = router::IdOf(m, "id");
  // An id of 0 is treated as missing.
  if (id == 0) throw HttpError("参数错误");
  const int64_t uid = router::UserID(c);
  auto& db = database::GetDB();
  // The folder id has to be read before the row is deleted, since Unmark needs it afterwards.
  const auto docset = database::OrFail("信息错误", [&] {
    return db.Get<models::Docs>("select id,fileid from dravo_docs where id=? and uid=?", id, uid);
  });
  if (!docset) throw HttpError("信息错误", "no docset " + std::to_string(id) + " of user " + std::to_string(uid));
  database::InTransaction(db, kTx, [&](database::Transaction& tx) {
    // The delete comes before Unmark, which would otherwise find this very row and leave the
    // folder marked.
    database::OrFail("删除失败", [&] { tx.Exec("delete from dravo_docs where id=? and uid=?", id, uid); });
    Unmark(tx, docset->fileid, uid, "删除失败");
  });
  c.JSON(200, {{"status", 1}, {"msg", "删除成功"}});
}

}  // namespace dravo::controller::docs
