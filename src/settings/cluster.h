#pragma once

#include <string>

// Whether this server is one of several serving one site (conf/config.yaml, top-level "cluster"),
// read once at start-up. Like the listener's settings it is edited in the file only; a save of
// the settings record writes it again as the file has it.
namespace dravo::settings {

struct ClusterSettings {
  // "cluster": this server shares its site with other servers on one MySQL/MariaDB database and
  // one Redis server. Off by default: a second server on the database is refused.
  bool cluster = false;
};

// A missing key or null is off. Throws ConfigError (kConfigReadError, kConfigParseError: not
// YAML, or a value that is not true or false).
ClusterSettings GetClusterSettings();
ClusterSettings ParseClusterSettings(const std::string& yaml_text);

// Why a server cannot run in cluster mode on `sqltype` and `cachetype`, or "" when it can: the
// site's records must be on MySQL/MariaDB and its cache on Redis, which every server reaches.
std::string ClusterRefusal(const std::string& sqltype, const std::string& cachetype);

}  // namespace dravo::settings
