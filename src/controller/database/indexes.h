#pragma once

#include "controller/database/database.h"

namespace dravo::controller::database {

// Creates the indexes of the file-tree look-ups (parent listings, file ids, shared content) when
// they are missing, on either engine. Adding them changes no result. Throws DatabaseError.
void EnsureIndexes(Executor& db);

}  // namespace dravo::controller::database
