#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "controller/apis/tuchuang/request.h"
#include "files/tree/tree.h"
#include "models/models.h"

namespace dravo::router {
class Context;
}

// What the hosting route files share (internal to them).
namespace dravo::controller::apis::tuchuang {

// Binds the body strictly: a body that is not such an object answers HTTP 400 with {"status":
// -1, "msg": `msg`}, each handler with its own message.
CommonTcReq BindTc(router::Context& c, const char* msg);
// The same for a record of the models (Tuchuang, TuchuangGroup).
template <class T>
T BindRecord(router::Context& c, const char* msg);

// createTuchuangFolder: the current month's folder ("<year>-<month>", local time) below the
// configuration's folder, made (row, and the folder on local disk or OneDrive) when missing.
// Callers for one configuration run one at a time, so a month gets one folder. nullopt, with the
// cause logged, when the drive or the configuration's folder is gone, a file holds the month's
// name, or the folder cannot be made.
std::optional<files::tree::Target> createTuchuangFolder(int64_t uid, const models::Tuchuang& tc, std::time_t now);

}  // namespace dravo::controller::apis::tuchuang
