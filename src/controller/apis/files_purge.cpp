// Permanent deletion of trashed entries: the rows of each entry's subtree leave the tree and the
// stored content goes from the drive's storage, unless another row still names it.
#include "controller/apis/files.h"

#include <nlohmann/json.hpp>

#include "controller/apis/common.h"
#include "database/database.h"
#include "files/stores/drivecommon/drivecommon.h"
#include "files/tree/tree.h"
#include "files/tree/units.h"
#include "router/context.h"

namespace dravo::controller::apis {

namespace ft = files::tree;
using utils::HttpError;

void TrueDeleteFiles(router::Context& c) {
  const auto body = BindObject(c);
  const auto ids = TextList(body, "fileids");
  if (!ids) throw HttpError("参数错误");
  const int64_t uid = UserID(c);
  const models::Drive drive = DriveOrFail(uid, DriveIdOf(body), "获取存储空间失败");
  const ft::TreeScope s = ft::TreeScope::Personal(uid, drive);
  std::vector<models::Files> entries;
  database::OrFail("信息错误", [&] { entries = ft::GetEntries(database::GetDB(), s, *ids); });
  ft::RequireTrashed(entries);
  // An entry chosen together with its trashed folder goes with the folder.
  const auto tops = ft::TopsOf(entries);
  ft::Purge(s, files::stores::drivecommon::ToDriveInfo(drive), tops);
  c.Envelope(1, "删除成功");
}

void ClearTrash(router::Context& c) {
  const auto body = BindTextMap(c);
  const std::string driveid = Text(body, "driveid");
  if (driveid.empty()) throw HttpError("参数错误");
  const int64_t uid = UserID(c);
  const models::Drive drive = DriveOrFail(uid, ParseId(driveid), "获取存储空间失败");
  const ft::TreeScope s = ft::TreeScope::Personal(uid, drive);
  std::vector<models::Files> entries;
  database::OrFail("信息错误", [&] {
    entries = database::GetDB().Select<models::Files>(
        "select * from dravo_files where uid=? and drive_id=? and p_file_id='trash' and status=0 and path<>'' and "
        "path<>'/'",
        uid, drive.id);
  });
  ft::Purge(s, files::stores::drivecommon::ToDriveInfo(drive), entries);
  c.Envelope(1, "清空回收站成功");
}

}  // namespace dravo::controller::apis
