#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "database/database.h"

// The shared records: one per table, with the JSON keys and row columns equal to the column names.
// Beside the columns, records carry values joined from other tables or worked out by handlers.
// JSON forms: integer columns listed as text travel as JSON strings; keys marked "left out when
// empty" are dropped from the JSON when zero, false or empty; lists with nothing in them are null.
// Reading JSON leaves keys that are absent or null at their current value and throws
// nlohmann::json::exception on a value of the wrong type.
namespace dravo::models {

// JSON text held as it is and written out as JSON (null when empty).
struct RawJson {
  std::string text;
  bool empty() const { return text.empty(); }
};

}  // namespace dravo::models
