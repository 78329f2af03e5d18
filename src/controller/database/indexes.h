#pragma once

#include "controller/database/database.h"

namespace dravo::controller::database {

// Creates the indexes of the file-tree look-ups (parent listings, file ids, shared content), of
// the album lists and memberships, of chat, and of the order, code and sale look-ups when they are
// missing, on either engine, and widens the album capture time of older MySQL schemas to 64 bits. Adding them changes no result, except that
// repeated memberships of one album item in one group are reduced to one. Throws DatabaseError.
void EnsureIndexes(Executor& db);

}  // namespace dravo::controller::database
