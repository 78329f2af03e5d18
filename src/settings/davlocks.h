#pragma once

#include <cstdint>
#include <string>

// The bounds of WebDAV locks in conf/config.yaml (section "webdav"), read once at start-up. Like
// the listener's settings they are edited in the file only; a save of the settings record writes
// them again as the file has them.
namespace dravo::settings {

struct DavLockSettings {
  // "maxlocks": the most locks one WebDAV account holds at a time.
  int64_t maxlocks = 5000;
  // "locktimeout": the longest lock time granted, in seconds (a longer or infinite Timeout gets it).
  int64_t locktimeout = 3600;
};

// A missing key, null or 0 takes its default. Throws ConfigError (kConfigReadError,
// kConfigParseError: not YAML, a value of the wrong type or a negative number).
DavLockSettings GetDavLockSettings();
DavLockSettings ParseDavLockSettings(const std::string& yaml_text);

}  // namespace dravo::settings
