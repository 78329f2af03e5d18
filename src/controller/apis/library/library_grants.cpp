// Grants open a library to users and permission groups at four levels; the transfer hands the
// library to the user of a personal grant, who gives the old owner that grant in return.
#include "controller/apis/library/library.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "controller/apis/library/library_common.h"
#include "database/unit.h"
#include "router/context.h"

namespace dravo::controller::apis {

using utils::HttpError;
namespace lib = library;

namespace {

// The grant request: integers, bound strictly (a text where a number belongs answers HTTP 400).
struct LibReq {
  // 0 means "not sent": the handlers test these fields against 0 to tell which case a request is.
  int64_t libid = 0, libauthid = 0, groupid = 0, uid = 0, auth = 0;
};

// Reads the body for all four grant handlers. A missing or null key leaves its field at 0; the
// JSON number 5 is accepted, while "5" and 5.0 are refused.
LibReq BindLibReq(router::Context& c) {
  const nlohmann::json body = BindObject(c, "参数错误");
  LibReq r;
  auto integer = [&](const char* key, int64_t& out) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return;
    if (!it->is_number_integer()) throw HttpError(400, -1, "参数错误", std::string(key) + " is not an integer");
    out = it->get<int64_t>();
  };
  integer("libid", r.libid);
  integer("libauthid", r.libauthid);
  integer("groupid", r.groupid);
  integer("uid", r.uid);
  integer("auth", r.auth);
  // Only the type of "driveid" is checked; its value isn't carried into LibReq.
  auto driveid = body.find("driveid");
  if (driveid != body.end() && !driveid->is_null() && !driveid->is_string())
    throw HttpError(400, -1, "参数错误", "driveid is not a text");
  return r;
}

// Messages for a failed begin, commit and rollback, in that order.
constexpr database::TxMessages kTx{"创建事务失败", "提交事务失败", "撤销失败"};

}  // namespace

// Each grant fills either uid or groupid and holds 0 in the other, so each join is limited to
// nonzero ids and coalesce turns the absent side into an empty text. Sorting by uid descending
// puts the group grants, with uid 0, last.
void GetLibraryAuthList(router::Context& c) {
  const LibReq r = BindLibReq(c);
  const LibUser u = lib::CallerOrFail(c);
  lib::RequireRight(u, LibAction::kAuthList, r.libid);
  auto list = database::OrFail("获取失败", [&] {
    return database::GetDB().Select<models::LibAuth>(
        "select a.id,a.libid,a.uid,a.groupid,a.addtime,a.auth,coalesce(u.username,'') as uname,"
        "coalesce(u.avatar,'') as avatar,coalesce(g.title,'') as groupname from dravo_auth_lib a "
        "left join dravo_users u on a.uid<>0 and u.id=a.uid left join dravo_auth_group g on a.groupid<>0 and "
        "g.id=a.groupid where a.libid=? order by a.uid desc",
        r.libid);
  });
  c.Envelope(1, "获取成功", nlohmann::json(list));
}

// Serves two requests: a positive "libauthid" changes the level of that grant, anything else adds
// a new grant for "uid" or "groupid". The right is checked on the library named in the request, so
// every later statement must stay tied to that same library.
void AddLibraryAuth(router::Context& c) {
  const LibReq r = BindLibReq(c);
  const LibUser u = lib::CallerOrFail(c);
  lib::RequireRight(u, LibAction::kAddAuth, r.libid);
  auto& db = database::GetDB();
  if (r.libauthid > 0) {
    auto grant = database::OrFail("信息错误", [&] {
      // Matching libid as well keeps the right held on one library from reaching a grant of
      // another; the update below can then go by id alone.
      return db.QueryOne("select id from dravo_auth_lib where id=? and libid=?", r.libauthid, r.libid);
    });
    if (!grant) throw HttpError("信息错误");
    // A level outside the four would leave a grant that allows nothing.
    if (r.auth < 1 || r.auth > 4) throw HttpError("参数错误");
    database::OrFail("修改授权失败", [&] { db.Exec("update dravo_auth_lib set auth=? where id=?", r.auth, r.libauthid); });
    return c.Envelope(1, "修改授权成功");
  }
  // One grant names one user or one group, and it must exist.
  if ((r.uid <= 0) == (r.groupid <= 0)) throw HttpError("参数错误");
  // Exactly one of the two ids is positive here, so testing uid alone picks the right table.
  const bool exists = database::OrFail("参数错误", [&] {
    return r.uid > 0 ? db.QueryOne("select id from dravo_users where id=?", r.uid).has_value()
                     : db.QueryOne("select id from dravo_auth_group where id=?", r.groupid).has_value();
  });
  if (!exists) throw HttpError("参数错误");
  // A user or group holds at most one grant per library; a second request is refused, and its
  // level changes through "libauthid" instead.
  const bool taken = database::OrFail("添加授权失败", [&] {
    return r.uid > 0 ? db.QueryOne("select id from dravo_auth_lib where libid=? and uid=?", r.libid, r.uid).has_value()
                     : db.QueryOne("select id from dravo_auth_lib where libid=? and groupid=?", r.libid, r.groupid)
                           .has_value();
  });
  if (taken) throw HttpError("授权已存在");
  // A new grant starts at read/write whatever level the request names; a change of the level
  // (with "libauthid") follows it.
  constexpr int64_t kNewGrantLevel = 2;
  // The side not named is stored as 0 even if the request sent a negative number: uid 7 with
  // groupid -1 becomes 7 and 0. The list and the transfer rely on that 0.
  database::OrFail("添加授权失败", [&] {
    db.Exec("insert into dravo_auth_lib (libid,uid,groupid,addtime,auth) values (?,?,?,?,?)", r.libid,
            r.uid > 0 ? r.uid : int64_t{0}, r.groupid > 0 ? r.groupid : int64_t{0},
            static_cast<int64_t>(std::time(nullptr)), kNewGrantLevel);
  });
  c.Envelope(1, "添加授权成功");
}

// The delete matches both ids, so a grant of another library stays untouched. The number of
// removed rows isn't looked at: deleting a grant that is already gone also answers success.
void DelLibraryAuth(router::Context& c) {
  const LibReq r = BindLibReq(c);
  if (r.libauthid == 0) throw HttpError("参数错误");
  const LibUser u = lib::CallerOrFail(c);
  lib::RequireRight(u, LibAction::kDelAuth, r.libid);
  database::OrFail("删除错误", [&] {
    database::GetDB().Exec("delete from dravo_auth_lib where id=? and libid=?", r.libauthid, r.libid);
  });
  c.Envelope(1, "删除成功");
}

// Beyond the transfer right, the caller must be the owner recorded in the library row, and the
// grant must belong to this library.
void ZhuanrangLib(router::Context& c) {
  const LibReq r = BindLibReq(c);
  if (r.libauthid == 0) throw HttpError("参数错误");
  const LibUser u = lib::CallerOrFail(c);
  lib::RequireRight(u, LibAction::kTransfer, r.libid);
  auto& db = database::GetDB();
  auto owner = database::OrFail("获取资料库信息错误",
                                [&] { return db.QueryOne("select uid from dravo_library where id=?", r.libid); });
  if (!owner) throw HttpError("获取资料库信息错误");
  if (owner->Int("uid") != u.id) throw HttpError("您不是创建人");
  auto grant = database::OrFail("获取信息错误", [&] {
    return db.QueryOne("select uid from dravo_auth_lib where id=? and libid=?", r.libauthid, r.libid);
  });
  if (!grant) throw HttpError("获取信息错误");
  const int64_t to = grant->Int("uid");
  // A group grant has uid 0 and so names no user who could become the owner.
  if (to == 0) throw HttpError("转让用户错误");
  // Both updates commit together, otherwise the library could change hands while the old owner is
  // left without a grant. With owner 3 and a grant for user 7, the library gets uid 7 and the
  // grant row uid 3; the grant keeps its id and level.
  database::InTransaction(db, kTx, [&](database::Transaction& tx) {
    database::OrFail("修改用户失败", [&] {
      tx.Exec("update dravo_library set uid=? where id=?", to, r.libid);
      tx.Exec("update dravo_auth_lib set uid=? where id=?", u.id, r.libauthid);
    });
  });
  c.Envelope(1, "转让成功");
}

}  // namespace dravo::controller::apis
