#pragma once

#include <cstdint>
#include <string>

#include "controller/apis/tuchuang/hosting.h"
#include "controller/database/database.h"

// Hosted images for the upload roads of this package: the serial and the hosted-image row come
// from image hosting's own routines (controller/apis/tuchuang/hosting.h).
namespace dravo::controller::apis {

using tuchuang::gettuchuangsn;

// Registers entry `file_id` called `name` as a hosted image of the configuration `tcid` of user
// `uid` and returns its serial. HttpError "图床错误" when the configuration is not the user's,
// "添加图床失败" when the row cannot be written. Roads that also write the entry's row write both
// in one transaction and pass it as `db`.
std::string AddHostedImage(database::Executor& db, int64_t uid, int64_t tcid, const std::string& file_id,
                           const std::string& name);

}  // namespace dravo::controller::apis
