#pragma once

#include <string_view>
#include <vector>

#include "database/database.h"

namespace dravo::database {

// The statement trace of the query-plan checks: when the environment names a file in
// DRAVO_SQL_TRACE at start, every select, update and delete that a session runs is appended to it
// as one JSON line {"sql": text, "params": [values]}, so that a test can explain each statement a
// request ran. The lines hold the bound values: the switch is for tests and development, never
// for a live site. Off (one load of a flag) when the variable is unset. Failures to write are
// ignored.
void TraceStatement(std::string_view sql, const std::vector<Value>& params);

}  // namespace dravo::database
