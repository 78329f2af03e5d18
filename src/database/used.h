#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"

namespace dravo::database {

// The used bytes of a drive are kept in its row (`dravo_drive.used`): triggers add and take away
// the size of every entry of dravo_files and every item of dravo_album of the drive's owner in the
// same statement (and so the same transaction) that writes the row, whoever writes it. This makes
// the triggers when they are missing and sets every drive's total from the sums once. Where the
// engine refuses triggers (a MySQL account without the right to make them) the totals are not
// kept and UsedTotalsKept() stays false. Throws DatabaseError on other failures.
void EnsureUsedTotals(Executor& db);

// The names of the triggers EnsureUsedTotals makes: a restored SQLite file may hold them.
std::vector<std::string> UsedTotalsTriggerNames();

// Refuses (DatabaseError) the SQLite file at `path` when it holds a trigger of those names that
// is not the very one EnsureUsedTotals makes: a restored file keeps the triggers it holds.
void CheckUsedTotalsTriggers(const std::string& path);

// Whether EnsureUsedTotals made the totals current in this process, so that a drive row's `used`
// may be read in place of the sums.
bool UsedTotalsKept();

// Brings the query planner's statistics up to date (SQLite; MySQL keeps its own), so that the
// planner picks the narrow index of a search or listing; file tables found empty get the
// statistics of a large tree (SeedStatistics). Called at start and after large changes.
// Failures are logged, never thrown: stale statistics make queries slower, never wrong.
void RefreshStatistics(Executor& db);

// The file tables grow one row at a time (uploads) without a restart: told the id of a row just
// added to `table`, this refreshes that table's statistics on `db` (the caller's transaction or
// handle) once the table holds kGrowthRows rows and twice as many as when its statistics were last
// written in this process, so that a drive that grows is planned as what it has become. SQLite
// only; failures are logged, never thrown.
inline constexpr int64_t kGrowthRows = 1000;
void NoteGrowth(Executor& db, std::string_view table, int64_t id);

}  // namespace dravo::database
