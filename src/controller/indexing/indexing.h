#pragma once

// The schedule of the periodic scan of local storage into the file index.
namespace dravo::controller::indexing {

// (Re)schedules the scan by the `timecycle` setting (empty or "close": no schedule). Returns at
// once; each call replaces the schedule of the previous one.
void CronLocalSaomiao();

}  // namespace dravo::controller::indexing
