#pragma once

#include <string>
#include <string_view>

#include "database/database.h"

namespace dravo::database {

// A search condition "<column> like ?" that ignores letter case on both engines: SQLite's LIKE
// does so for ASCII letters by itself; MySQL compares identifiers byte for byte (binary
// collation), so both sides are lowered there. Accents and emoji stay apart on both.
std::string LikeIgnoringCase(Engine engine, std::string_view column);

}  // namespace dravo::database
