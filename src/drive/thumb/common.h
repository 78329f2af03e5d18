#pragma once

#include <string>
#include <vector>

#include "drive/thumb/thumb.h"

// Shared steps of the thumbnail makers.
namespace dravo::drive::thumb {

struct ThumbTarget {
  std::string rel;  // relative to thumbpath
  std::string abs;
};

// Builds the paths of a new thumbnail and creates its folder (0700) when missing.
ThumbTarget PrepareTarget(const Settings& s, const std::string& file_id, int width, int height);

// "a,b,,c" -> {"a", "b", "", "c"}
std::vector<std::string> SplitComma(const std::string& csv);

// The name's extension with its dot, lower-cased and reduced to letters and digits, for the names
// of temporary copies; empty when the name has none.
std::string SafeExtension(const std::string& name);

}  // namespace dravo::drive::thumb
