#pragma once

#include <string>
#include <string_view>

namespace dravo::router {
class Context;
}

// The update checks against the maker's update service (its base address is the setting
// `update.url`) and the self-update: download, verification, installation and restart.
namespace dravo::controller::user {

// POST /api/file/checkupdate (user token)
void CheckUpdate(router::Context& c);
// POST /api/file/checkappupdate (user token)
void CheckAppUpdate(router::Context& c);
// POST /api/set/downloadupdate (administrator token)
void DownloadUpdate(router::Context& c);

namespace update {

// "linux", "windows", "darwin", ... of the running build.
std::string OsWord();
// "amd64", "arm64", "386", or "armv7" for 32-bit ARM builds.
std::string ArchWord();
// A version of dotted decimal numbers ("2.6.1"): the only version text that may name a file.
bool IsPlainVersion(std::string_view v);

}  // namespace update
}  // namespace dravo::controller::user
