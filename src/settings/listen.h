#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The listener's settings in conf/config.yaml, read once at start-up. They are edited in the file
// only, never through the settings record, whose saves write them again as the file has them.
namespace dravo::settings {

struct ListenSettings {
  // "trusted_proxies": the reverse proxies in front, addresses or CIDR ranges; from these peers
  // the client is the address they name in X-Forwarded-For or X-Real-IP. Empty by default.
  std::vector<std::string> trusted_proxies;
  // "max_connections": open connections in all; "per_address": open connections of one client
  // address on an otherwise empty server (its share shrinks as the server fills).
  int64_t max_connections = 2048;
  int64_t per_address = 128;
};

// A missing key, null or 0 takes its default. Throws ConfigError (kConfigReadError,
// kConfigParseError: not YAML, a value of the wrong type or a negative number).
ListenSettings GetListenSettings();
ListenSettings ParseListenSettings(const std::string& yaml_text);

}  // namespace dravo::settings
