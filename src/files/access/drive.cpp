/*
 * Reads a drive with its storage policy for its owner; DriveOrFail wraps LoadDrive and turns both
 * an exception and an absent row into an HttpError.
 */
#include "files/access/drive.h"

#include "database/database.h"
#include "database/unit.h"
#include "utils/error.h"

namespace dravo::files::access {

std::optional<models::Drive> LoadDrive(int64_t uid, int64_t driveid) {
  // Ids of zero or below are answered without a query.
  if (uid <= 0 || driveid <= 0) return std::nullopt;
  // The inner join drops a drive whose policy row is gone. The placeholders take `driveid` first,
  // then `uid`.
  return database::GetDB().Get<models::Drive>(
      "select d.id,d.uid,d.ployid,d.name,d.type,d.addby,d.capacity,d.addtime,d.addition,d.used,d.def,"
      "p.name as ployname,p.path,p.region,p.endpoint,p.accesskeyid,p.accesskeysecret,p.bucket,p.domain,p.alc,"
      "p.thumb,p.odredirect,p.oddriver,p.forcepathstyle,p.disablessl "
      "from dravo_drive d join dravo_ploy p on p.id=d.ployid where d.id=? and d.uid=?",
      driveid, uid);
}

models::Drive DriveOrFail(int64_t uid, int64_t driveid, const char* msg, int http) {
  auto d = database::OrFail(http, -1, msg, [&] { return LoadDrive(uid, driveid); });
  if (!d) throw utils::HttpError(http, -1, msg);
  return *d;
}

}  // namespace dravo::files::access
