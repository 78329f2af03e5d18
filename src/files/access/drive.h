#pragma once

#include <cstdint>
#include <optional>

#include "models/storage.h"

// The drive a request works on, read once for every handler family.
namespace dravo::files::access {

// The drive `driveid` of `uid` joined with its storage policy (policy name as `ployname`);
// nullopt when it is not that user's or its policy row is missing. Database failures throw.
std::optional<models::Drive> LoadDrive(int64_t uid, int64_t driveid);

// The same for the caller's own drive: a missing drive or a failed read throws
// HttpError(http, -1, msg), the read's failure with its cause as the detail.
models::Drive DriveOrFail(int64_t uid, int64_t driveid, const char* msg, int http = 200);

}  // namespace dravo::files::access
