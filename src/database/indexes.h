#pragma once

#include <string>
#include <string_view>

#include "database/database.h"

namespace dravo::database {

// Creates the indexes of the file-tree look-ups (parent listings, file ids, shared content), of
// the album lists and memberships, of chat, and of the order, code and sale look-ups when they are
// missing, on either engine, and widens the album capture time of older MySQL schemas to 64 bits. Adding them changes no result, except that
// repeated memberships of one album item in one group are reduced to one. Throws DatabaseError.
// SQLite: also writes the planner statistics of the file-tree indexes that have none yet (see
// SeedStatistics).
void EnsureIndexes(Executor& db);

// The words after a table name that hold a select to the index `index` (one EnsureIndexes makes)
// whatever the planner's statistics say: " INDEXED BY ..." on SQLite, " FORCE INDEX (...)" on
// MySQL. The hot look-ups of the file trees (by id, by name in a folder, by content, a folder's
// page) name theirs, so that a table without statistics, or with those of a small table that has
// grown since, is never read whole for one entry.
std::string UseIndex(Engine engine, std::string_view index);

// SQLite: writes the statistics of a large tree for every file-tree index that has none (a fresh
// install, or tables ANALYZE found empty), so that the planner judges every other statement of
// those tables as it would on a grown drive until real statistics replace them. Throws DatabaseError.
void SeedStatistics(Executor& db);

}  // namespace dravo::database
