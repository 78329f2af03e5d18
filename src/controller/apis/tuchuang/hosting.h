#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "database/database.h"
#include "models/models.h"

// What every road that hosts a picture shares: the hosting right, the serial numbers of public
// links and the hosted-file row (dravo_tuchuangfile).
namespace dravo::controller::apis::tuchuang {

// Whether the user (decimal text) holds the image-hosting right: an active user whose name is one
// of the ","-separated names of `auth_admin_user` exactly as written, or whom the groups grant
// "cantuchuang". A failed read is no right.
bool gettuchuangauth(const std::string& uid);

// Refuses a user without the right: HttpError(403, 403, "您没有权限").
void RequireTuchuangRight(int64_t uid);

// A serial of `n` letters and digits that no hosted file has yet (a failed look-up counts as free;
// the unique index on `sn` has the last word, see InsertHostedFile).
std::string gettuchuangsn(database::Executor& db, int n = 10);

// The user's hosting configuration `tcid`; nullopt when there is none. Database failures throw.
std::optional<models::Tuchuang> FindTuchuang(database::Executor& db, int64_t uid, int64_t tcid);

// Inserts the hosted-file row of the entry `file_id` (named `name`) for configuration `tcid` of
// `uid` with a fresh serial, drawn again when another request took the same one at the same
// moment. Returns the serial. Database failures throw DatabaseError.
std::string InsertHostedFile(database::Executor& db, int64_t uid, int64_t tcid, const std::string& file_id,
                             const std::string& name, std::time_t now);

}  // namespace dravo::controller::apis::tuchuang
