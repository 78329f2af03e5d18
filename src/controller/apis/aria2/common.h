#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "models/models.h"

namespace dravo::controller::apis::aria2 {

// The node `aid` while it is online; nullopt when it is not (or the read fails, logged).
std::optional<models::Aria2list> OnlineNode(int64_t aid);

// Removes a download's folder in the background when it lies beneath the download folder (no
// links followed); any other folder is left and logged.
void RemoveFolderLater(const std::string& parent);

}  // namespace dravo::controller::apis::aria2
