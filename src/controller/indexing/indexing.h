#pragma once

#include <cstdint>
#include <string>

// The periodic scan of local storage into the file index and the walk of one local folder.
namespace dravo::controller::indexing {

// (Re)schedules the scan by the `timecycle` setting (empty or "close": no schedule). Returns at
// once; each call replaces the schedule of the previous one.
void CronLocalSaomiao();

// Brings the index of one folder of a local drive in line with the disk, recursively: the folder
// is root + "/" + uid + relpath (relpath is "/" for the top or a folder's path followed by "/"),
// its row is `folder_id` ("root" for the top) of drive `driveid` (decimal text). Folders and
// regular files without a row get one (files with their GetSha1 hash), rows whose entries are gone
// are deleted with everything below them, and each change is announced to the owner's sync
// clients. Folders named "trash", files named ".DS_Store", symbolic links and special files are
// passed over; nothing outside the drive's folder is read. Known rows are never changed. Runs on
// the caller's thread; failures are logged and end only the pass of the folder they happen in.
void GetAllFiles(const std::string& driveid, int64_t uid, const std::string& root, const std::string& relpath,
                 const std::string& folder_id);

}  // namespace dravo::controller::indexing
