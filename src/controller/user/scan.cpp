/*
 * Turns one request into background walks of drives and answers once they have been started. A
 * drive id takes precedence, then a user id, and with neither the scan of all local drives runs.
 * Drive rows are read joined with their policy, whose path is handed to the walk, and a failed
 * read becomes an HttpError with the cause as its detail.
 */
#include "controller/user/scan.h"

#include <exception>
#include <string>

#include "controller/indexing/indexing.h"
#include "database/database.h"
#include "files/stores/drivecommon/kind.h"
#include "log/logger.h"
#include "models/storage.h"
#include "router/bind.h"
#include "router/common_post.h"
#include "router/context.h"
#include "utils/error.h"
#include "utils/paths.h"

namespace dravo::controller::user {

using files::stores::drivecommon::ParseStoreKind;
using files::stores::drivecommon::StoreKind;
using utils::HttpError;

namespace {

constexpr const char* kDrives =
    "select d.id as id,d.uid as uid,d.type as type,d.ployid as ployid,p.path as path from dravo_drive d "
    "join dravo_ploy p on p.id=d.ployid ";

// The drive query with its condition.
std::string DrivesWhere(const char* condition) {
  // kDrives ends in a space, so the condition can follow directly. Its inner join drops a drive
  // whose policy row is gone, which then counts as not found.
  std::string sql(kDrives);
  sql += condition;
  return sql;
}

}  // namespace

void SaomiaoFile(router::Context& c) {
  const auto req = router::BindStrict<router::CommonPost>(c);
  // Zero and negative ids count as not given: uid 5 with saomiaoid 0 reaches the last branch,
  // while uid 5 with saomiaoid 9 walks drive 9 alone and ignores the uid.
  if (req.uid <= 0 && req.saomiaoid <= 0) {
    indexing::LocalSaomiao();
  } else if (req.saomiaoid > 0) {
    std::optional<database::Row> d;
    try {
      d = database::GetDB().QueryOne(DrivesWhere("where d.id=?"), req.saomiaoid);
    } catch (const std::exception& e) {
      throw HttpError("空间错误", e.what());
    }
    if (!d) throw HttpError("空间错误", "no drive " + std::to_string(req.saomiaoid));
    if (ParseStoreKind(d->Text("type")) == StoreKind::OneDrive) {
      models::Drive drive;
      drive.id = d->Int("id");
      drive.uid = d->Int("uid");
      drive.type = "onedrive";
      drive.ployid = d->Int("ployid");
      drive.path = d->Text("path");
      // A policy that cannot be read is logged by the walk's start, and nothing starts.
      indexing::StartOneDriveDriveWalk(drive.uid, drive);
    } else {
      if (ParseStoreKind(d->Text("type")) != StoreKind::Local) throw HttpError("该空间不支持扫描");
      indexing::StartDriveWalk(d->Int("id"), d->Int("uid"), utils::ProgramPath(d->Text("path")).string());
    }
  } else {
    std::vector<database::Row> drives;
    try {
      drives = database::GetDB().Query(DrivesWhere("where d.type=? and d.uid=?"), std::string("local"), req.uid);
    } catch (const std::exception& e) {
      throw HttpError("空间错误", e.what());
    }
    // A user without local drives starts nothing and still gets the success answer.
    for (const auto& d : drives) indexing::StartDriveWalk(d.Int("id"), d.Int("uid"), utils::ProgramPath(d.Text("path")).string());
  }
  c.Envelope(1, "已启动后台扫描");
}

}  // namespace dravo::controller::user
