/*
 * Decides who may host pictures and gives hosted files their public serials. The right is checked
 * on a text id, and the numeric form converts to text and throws on refusal. Inserting a row draws
 * a random serial, looks whether it is free, and leaves the final decision to the database,
 * drawing again after a clash.
 */
#include "controller/apis/tuchuang/hosting.h"

#include "controller/user/rules.h"
#include "log/logger.h"
#include "utils/error.h"
#include "utils/utils.h"

namespace dravo::controller::apis::tuchuang {

bool gettuchuangauth(const std::string& uid) {
  int64_t id = 0;
  try {
    size_t used = 0;
    id = std::stoll(uid, &used);
    // std::stoll stops at the first character that is no digit: "12abc" gives 12 with 3 used of 5
    // characters, and is refused here.
    if (used != uid.size()) return false;
  } catch (const std::exception&) {
    return false;
  }
  try {
    // Only an active account may host; CheckAuth then grants the super administrators (names of
    // `auth_admin_user` exactly as written) and the groups' rule.
    if (!database::GetDB().QueryOne("select id,username from dravo_users where id=? and status=1", id)) return false;
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("hosting right: ") + e.what());
    return false;
  }
  return user::CheckAuth(id, "cantuchuang");
}

void RequireTuchuangRight(int64_t uid) {
  if (!gettuchuangauth(std::to_string(uid))) throw utils::HttpError(403, 403, "您没有权限");
}

std::string gettuchuangsn(database::Executor& db, int n) {
  while (true) {
    std::string sn = utils::GetRandomString(n);
    try {
      if (!db.QueryOne("select id from dravo_tuchuangfile where sn=? limit 1", sn)) return sn;
    } catch (const database::DatabaseError& e) {
      DLOG_ERROR(std::string("hosting serial: ") + e.what());
      return sn;
    }
  }
}

// The owner is part of the condition, so another user's configuration reads as none.
std::optional<models::Tuchuang> FindTuchuang(database::Executor& db, int64_t uid, int64_t tcid) {
  return db.Get<models::Tuchuang>("select * from dravo_tuchuang where id=? and uid=? limit 1", tcid, uid);
}

std::string InsertHostedFile(database::Executor& db, int64_t uid, int64_t tcid, const std::string& file_id,
                             const std::string& name, std::time_t now) {
  for (int attempt = 0;; ++attempt) {
    const std::string sn = gettuchuangsn(db, 10);
    try {
      db.Exec("insert into dravo_tuchuangfile (uid,sn,tcid,file_id,name,addtime) values (?,?,?,?,?,?)", uid, sn, tcid,
              file_id, name, static_cast<int64_t>(now));
      return sn;
    } catch (const database::DatabaseError&) {
      // Another request took the serial between the look-up and the insert: draw again.
      if (attempt < 4 && db.QueryOne("select id from dravo_tuchuangfile where sn=? limit 1", sn)) continue;
      throw;
    }
  }
}

}  // namespace dravo::controller::apis::tuchuang
