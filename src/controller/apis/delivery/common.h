#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "controller/apis/delivery/access.h"
#include "drive/response/response.h"
#include "files/stores/drivecommon/drivecommon.h"
#include "models/share.h"
#include "models/storage.h"
#include "router/request.h"

namespace dravo::router {
class Context;
}

// What the delivery handlers share (internal to this folder).
namespace dravo::controller::apis::delivery {

using router::SiteBase;
using router::UserID;

// The storage of a library: its own folder on local disk when its `type` is "local" or empty,
// else its storage policy. nullopt when that policy row is missing.
std::optional<files::stores::drivecommon::DriveInfo> LibraryStore(const models::Library& lib);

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
