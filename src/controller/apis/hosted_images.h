#pragma once

#include <cstdint>
#include <string>

#include "controller/database/database.h"

// Hosted images: the public serial of a hosted-image row and the row itself, written by every
// upload road that registers its file for image hosting (personal drives, libraries, the OneDrive
// session finish).
namespace dravo::controller::apis {

// `n` characters of digits and Latin letters that no hosted image has as its serial; drawn again
// while taken (a failed look-up counts as free, the insert then decides).
std::string gettuchuangsn(database::Executor& db, int n);

// Registers entry `file_id` called `name` as a hosted image of the configuration `tcid` of user
// `uid` and returns its serial. HttpError "图床错误" when the configuration is not the user's,
// "添加图床失败" when the row cannot be written.
std::string AddHostedImage(database::Executor& db, int64_t uid, int64_t tcid, const std::string& file_id,
                           const std::string& name);

}  // namespace dravo::controller::apis
