/*
 * Lets partner handlers read what the middleware left in the context and turns a user id and
 * policy id into a drive. App and Req fetch by the same string keys the middleware stores under,
 * RequireKind builds on App, and AppDriveOrFail loads the drive whose id AppDriveId finds.
 */
#include "controller/bapis/common.h"

#include <stdexcept>

#include "database/database.h"
#include "database/unit.h"
#include "files/access/drive.h"
#include "router/context.h"

namespace dravo::controller::bapis {

using utils::HttpError;

const settings::ThirdApp& App(const router::Context& c) {
  const auto* app = c.GetAs<settings::ThirdApp>("thirdapp");
  if (!app) throw std::logic_error("partner handler without the partner middleware (thirdapp)");
  return *app;
}

const CommonReq& Req(const router::Context& c) {
  const auto* req = c.GetAs<CommonReq>("postreq");
  if (!req) throw std::logic_error("partner handler without the partner middleware (postreq)");
  return *req;
}

void RequireKind(const router::Context& c, const char* msg) {
  if (App(c).leixing != 1) throw HttpError(msg);
}

std::optional<int64_t> AppDriveId(int64_t uid, int64_t ployid) {
  // The ordering settles which drive is used when a user has several on one policy: of ids 7 and
  // 12, it is 7.
  auto row = database::GetDB().QueryOne("select id from dravo_drive where uid=? and ployid=? order by id asc limit 1",
                                        uid, ployid);
  if (!row) return std::nullopt;
  return row->Int("id");
}

models::Drive AppDriveOrFail(int64_t uid, int64_t ployid, const char* msg) {
  const auto id = database::OrFail(msg, [&] { return AppDriveId(uid, ployid); });
  if (!id) throw HttpError(msg);
  std::optional<models::Drive> drive;
  database::OrFail(msg, [&] { drive = files::access::LoadDrive(uid, *id); });
  // The load is a second query, so the row may be gone by now.
  if (!drive) throw HttpError(msg);
  return *drive;
}

}  // namespace dravo::controller::bapis
