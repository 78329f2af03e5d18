#pragma once

#include <cstdint>
#include <string>

// The schedule of the periodic scan of local storage into the file index.
namespace dravo::controller::indexing {

// (Re)schedules the scan by the `timecycle` setting (empty or "close": no schedule). Returns at
// once; each call replaces the schedule of the previous one.
void CronLocalSaomiao();

// Brings the index of one folder of a local drive in line with the disk, recursively: the folder
// is root + "/" + uid + relpath (relpath begins and ends with "/"), its row is `folder_id` of drive
// `driveid` (decimal text). Entries found on disk get rows, rows of entries gone are deleted, and
// each change is announced to the user's sync clients. Failures are logged, never thrown.
void GetAllFiles(const std::string& driveid, int64_t uid, const std::string& root, const std::string& relpath,
                 const std::string& folder_id);

}  // namespace dravo::controller::indexing
