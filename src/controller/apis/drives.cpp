// The caller's drives: the drive switcher's list and the storage overview. No key, bucket,
// region, endpoint or domain of a policy is ever filled into these replies.
#include "controller/apis/files.h"

#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "database/database.h"
#include "database/unit.h"
#include "log/logger.h"
#include "models/helpers.h"
#include "models/ordered.h"
#include "router/context.h"
#include "router/ordered.h"

namespace dravo::controller::apis {

using database::DatabaseError;
using utils::HttpError;

// The policy row is joined in, so a drive whose ployid matches no policy is left out of the list.
// Sorting by def descending puts the drives with the highest def first.
void GetDriveList(router::Context& c) {
  const auto list = database::OrFail("获取失败", [&] {
    return database::GetDB().Select<models::Drive>(
        "select d.id,d.uid,d.name,d.type,d.capacity,d.addtime,d.def,p.alc,p.path from dravo_drive d "
        "join dravo_ploy p on p.id=d.ployid where d.uid=? order by d.def desc",
        UserID(c));
  });
  // Each drive's keys in the record's order.
  router::OrderedEnvelope(c, 1, "获取成功", nlohmann::ordered_json(list));
}

// The totals and the drive rows are required, and a failure there ends the request. The usage
// figures after them are best effort: a database error is logged and the reply still goes out.
void GetStorageDetails(router::Context& c) {
  const int64_t uid = UserID(c);
  auto& db = database::GetDB();
  int64_t total = 0, totalused = 0;
  std::vector<models::Drive> drives;
  database::OrFail("获取失败", [&] {
    auto sums = db.QueryOne("select sum(capacity) as c,sum(addition) as a from dravo_drive where uid=?", uid);
    // A sum over no rows still returns one row, holding NULL, so a caller without drives is caught
    // by the NULL test and not by a missing row.
    if (!sums || database::IsNull((*sums)["c"])) throw HttpError("获取失败");
    total = sums->Int("c") + sums->Int("a");
    drives = db.Select<models::Drive>(
        "select id,uid,ployid,name,type,addby,capacity,addtime,addition,used,def from dravo_drive where uid=?", uid);
  });
  // Neither sum filters on status, so trashed files count too. totalused is assigned only after
  // both queries succeed; if either fails it stays 0.
  try {
    auto files = db.QueryOne("select sum(size) as s from dravo_files where uid=?", uid);
    auto album = db.QueryOne("select sum(resourceSize) as s from dravo_album where uid=?", uid);
    totalused = (files ? files->Int("s") : 0) + (album ? album->Int("s") : 0);
  } catch (const DatabaseError& e) {
    DLOG_ERROR(std::string("获取已用空间失败: ") + e.what());
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto& d : drives) {
    try {
      // The fresh figure replaces the stored used column read above; on failure the reply shows 0,
      // not the stored value.
      d.used = models::GetHasUseed(db, std::to_string(uid), std::to_string(d.id));
    } catch (const DatabaseError& e) {
      DLOG_ERROR(std::string("获取已用空间失败: ") + e.what());
      d.used = 0;
    }
    if (d.addition > 0) {
      try {
        d.expired = db.Select<models::Expired>("select * from dravo_expired where uid=? and driveid=?", uid, d.id);
      } catch (const DatabaseError& e) {
        DLOG_ERROR(std::string("获取扩容记录失败: ") + e.what());
      }
    }
    // The drive is converted to JSON here, so used and expired must be set before this line.
    list.push_back(d);
  }
  router::OrderedEnvelope(c, 1, "获取成功",
                          nlohmann::ordered_json{{"drivelist", list}, {"total", total}, {"totalused", totalused}});
}

}  // namespace dravo::controller::apis
