#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "files/stores/drivecommon/drivecommon.h"
#include "models/models_fwd.h"

// The periodic scan of local storage into the file index and the walk of one local folder.
namespace dravo::controller::indexing {

// (Re)schedules the scan by the `timecycle` setting (empty or "close": no schedule; see
// CronSchedule for the rest). Returns at once; each call replaces the schedule of the previous one.
// A value that does not parse is logged and schedules nothing.
void CronLocalSaomiao();

// Starts a walk of every local drive (one background job each); returns once they are queued. A
// failed drive query is logged and starts none.
void LocalSaomiao();

// Queues `walk` on the background pool under `key` unless a walk of that key is queued or running
// (then false, and nothing starts): one walk per drive or library at a time, so that two walks
// never add the same file twice. False also when the pool refuses the job.
bool StartWalk(const std::string& key, std::function<void()> walk);

// The walk of local drive `driveid` of `uid` whose policy folder is `root`, and the walk of the
// local library `lib` whose notices go to `uid`'s clients, through StartWalk.
bool StartDriveWalk(int64_t driveid, int64_t uid, const std::string& root);
bool StartLibraryWalk(int64_t uid, const models::Library& lib);
// The walk of OneDrive drive `drive` of `uid` (its record with the policy `path` and `ployid`):
// rows are added and refreshed, never removed. False, logged, when the client cannot be made.
bool StartOneDriveDriveWalk(int64_t uid, const models::Drive& drive);

// The scan of library `lib` on its storage `store` (its policy, or the local folder) for `uid`:
// local folders, OneDrive, Upyun and OSS are listed by the walk; OBS and the S3 API kinds are
// listed here, whole, before the walk starts. Throws utils::HttpError: "获取策略失败" (OneDrive
// policy), "链接oss失败" (OSS, OBS or Upyun client), "获取bucket失败" (OSS bucket name),
// "aws初始错误" (S3 client), "获取文件列表失败" (a listing page failed: nothing starts),
// "暂不支持" (another kind). False when a walk of the library already runs.
bool StartLibraryScan(int64_t uid, const models::Library& lib, const files::stores::drivecommon::DriveInfo& store);

// Brings the index of one folder of a local drive in line with the disk, recursively: the folder
// is root + "/" + uid + relpath (relpath is "/" for the top or a folder's path followed by "/"),
// its row is `folder_id` ("root" for the top) of drive `driveid` (decimal text). Folders and
// regular files without a row get one (files with their GetSha1 hash), rows whose entries are gone
// are deleted with everything below them, and each change is announced to the owner's sync
// clients; rows added or changed after their folder was listed, and the rows below a folder that
// could not be listed completely, stay. Folders named "trash", files named ".DS_Store", symbolic links and special files are
// passed over; nothing outside the drive's folder is read. Known rows are never changed. Runs on
// the caller's thread; failures are logged and end only the pass of the folder they happen in.
void GetAllFiles(const std::string& driveid, int64_t uid, const std::string& root, const std::string& relpath,
                 const std::string& folder_id);

}  // namespace dravo::controller::indexing
