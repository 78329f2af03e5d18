#pragma once

#include <functional>
#include <optional>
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

namespace dravo::settings {

// In cluster mode the settings record is the site's: every server keeps a copy of one settings
// file. A save through one server (SetConfig) hands the text it wrote to `relay`, which the hub
// sets when it joins the site and clears when it stops; nullptr for none. The relay is called
// with no lock of the settings file held and must not wait.
void SetSettingsRelay(std::function<void(const std::string& text)> relay);
// Writes the settings file text that another server of the site saved over this server's file,
// keeping what is each server's own: its "port", its schema "version" and the keys outside the
// record ("cluster", the listener's, the WebDAV locks'), as its file has them. Relays nothing. The caller holds
// LockConfigWrites(). Throws ConfigError (the text is not a settings file, or the write fails);
// the file is then left as it was.
void ApplySiteSettings(const std::string& text);

// The settings file's text sealed for the other servers of the site (the bus is readable by
// whoever reads the Redis server, and the text holds the site's secrets): AES-256-GCM under a
// key drawn from `secret`, a fresh nonce each time, as lower-case hexadecimal. Open gives the
// text back, or nullopt when it was sealed with another secret or changed on the way.
std::string SealSiteSettings(const std::string& text, const std::string& secret);

struct Config;
// What follows a write of another server's settings over this server's file (the indexing
// schedule): `hook` gets the settings before and after the write and runs with no lock of the
// settings file held. Set once at start; nullptr for none.
void SetSiteSettingsHook(std::function<void(const Config& before, const Config& after)> hook);
// Calls the hook with `before` and the settings as they are now (the hub, once the write is done
// and the writers' lock let go).
void SiteSettingsApplied(const Config& before);
std::optional<std::string> OpenSiteSettings(const std::string& sealed, const std::string& secret);

}  // namespace dravo::settings
