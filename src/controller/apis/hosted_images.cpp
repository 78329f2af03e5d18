/*
 * Registers an entry as a hosted image. The configuration is checked against the user first, then
 * a serial is drawn and the row is inserted with it, all on the caller's executor.
 */
#include "controller/apis/hosted_images.h"

#include <ctime>
#include <optional>

#include "controller/database/unit.h"
#include "drive/logger/logger.h"
#include "router/http/error.h"
#include "utils/utils.h"

namespace dravo::controller::apis {

using database::DatabaseError;
using router::HttpError;

std::string gettuchuangsn(database::Executor& db, int n) {
  while (true) {
    std::string sn = utils::GetRandomString(n);
    try {
      if (!db.QueryOne("select id from dravo_tuchuangfile where sn=? limit 1", sn)) return sn;
    } catch (const DatabaseError& e) {
      DLOG_ERROR(std::string("hosted image serial: ") + e.what());
      // Returning the unchecked serial keeps a failing database from holding the loop forever.
      return sn;
    }
  }
}

std::string AddHostedImage(database::Executor& db, int64_t uid, int64_t tcid, const std::string& file_id,
                           const std::string& name) {
  bool mine = false;
  // Matching id and owner in one query gives a missing configuration and another user's the same
  // error.
  database::OrFail("图床错误", [&] { mine = db.QueryOne("select id from dravo_tuchuang where id=? and uid=?", tcid, uid).has_value(); });
  if (!mine) throw HttpError("图床错误");
  const std::string sn = gettuchuangsn(db, 10);
  database::OrFail("添加图床失败", [&] {
    db.Exec("insert into dravo_tuchuangfile (uid,sn,tcid,file_id,name,addtime) values (?,?,?,?,?,?)", uid, sn, tcid,
            file_id, name, static_cast<int64_t>(std::time(nullptr)));
  });
  return sn;
}

}  // namespace dravo::controller::apis
