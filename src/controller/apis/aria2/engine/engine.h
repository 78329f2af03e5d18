#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "models/models.h"

// What the monitor and the transfer share inside the engine.
namespace dravo::controller::apis::aria2::engine {

// The folder name of a download's own folder when `parent` (as the row keeps it) is one directly
// beneath DownloadRoot(); nullopt for anything else, so that no other folder is walked or removed.
std::optional<std::string> TempFolderName(const std::string& parent);
// Removes the download's own folder with everything in it (links are removed, not followed); a
// folder elsewhere is left alone. Failures are printed.
void RemoveTempFolder(const std::string& parent);

// The room left in a drive: capacity + addition - used bytes. Throws DatabaseError.
long long FreeRoom(long long uid, long long driveid);

// The "aria2" notice to the download's owner.
void SendNotice(const models::Download& d, const nlohmann::json& data);

}  // namespace dravo::controller::apis::aria2::engine
