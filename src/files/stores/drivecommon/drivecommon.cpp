/*
 * Converts ThumbSize to and from JSON; nlohmann::json finds both functions by argument-dependent
 * lookup, so they must stay in ThumbSize's namespace.
 */
#include "files/stores/drivecommon/drivecommon.h"

#include <nlohmann/json.hpp>

namespace dravo::files::stores::drivecommon {

void to_json(nlohmann::json& j, const ThumbSize& s) {
  j = nlohmann::json{{"width", s.Width}, {"height", s.Height}};
}

void from_json(const nlohmann::json& j, ThumbSize& s) {
  // A missing key gives 0.
  s.Width = j.value("width", 0);
  s.Height = j.value("height", 0);
}

}  // namespace dravo::files::stores::drivecommon
