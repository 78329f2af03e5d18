#pragma once

#include <string>
#include <vector>

// Keys of the settings file that no part of the server reads (a misspelt `trusted_proxy:`), so
// that the start can name them instead of ignoring them silently.
namespace dravo::settings {

struct UnknownKey {
  std::string key;  // dotted: "domain.ulr"
  int line = 0;     // 1-based; 0 when unknown
};

// The unknown keys of the settings file, in file order: every key of a mapping that a save of
// the settings would not write. Values of lists are not looked into. Throws ConfigError like
// GetConfig when the file is not YAML.
std::vector<UnknownKey> UnknownConfigKeys();
// The same for a text.
std::vector<UnknownKey> UnknownConfigKeys(const std::string& yaml_text);

}  // namespace dravo::settings
