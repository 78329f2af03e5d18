#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "controller/apis/delivery/access.h"
#include "controller/driver/drivecommon/drivecommon.h"
#include "drive/response/response.h"
#include "models/share.h"
#include "models/storage.h"

namespace dravo::router {
class Context;
}

// What the delivery handlers share (internal to this folder).
namespace dravo::controller::apis::delivery {

// The signed-in user from "userID"; 0 when absent.
std::int64_t UserID(const router::Context& ctx);
// The site base of the request: "X-Forwarded-Proto" (or "http") + "://" + Host.
std::string SiteBase(const router::Context& ctx);

// The drive `driveid` of `uid` joined with its storage policy; nullopt when either is missing.
std::optional<models::Drive> ReadDrive(std::int64_t driveid, std::int64_t uid);

// The storage of a library: its own folder on local disk when its `type` is "local" or empty,
// else its storage policy. nullopt when that policy row is missing.
std::optional<driver::drivecommon::DriveInfo> LibraryStore(const models::Library& lib);

// The owner of the files a request may reach: the signed-in user, or with a non-empty `shareid`
// the owner of a live share addressed to the user that holds `file_id`. Throws HttpError
// (`http`, -1, "分享文件错误") otherwise.
std::int64_t FileOwner(const router::Context& ctx, const std::string& shareid, const std::string& file_id,
                       int http_status);

// Sends a rendition answer: a 301 to its link (Cache-Control "max-age=" + MaxAge), or its JPEG
// ("image/jpeg", modified now) with ranges and conditionals.
void SendRendition(router::Context& ctx, drive::response::ContentResponse& answer);

// True when `text` is 40 lower- or upper-case hexadecimal characters.
bool IsHexHash(std::string_view text);
// True when `name` can be one element of a file path: not empty, no "/", "\" or NUL, not "." or "..".
bool SinglePathElement(std::string_view name);

}  // namespace dravo::controller::apis::delivery
