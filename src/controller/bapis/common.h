#pragma once

#include <cstdint>
#include <optional>

#include "controller/bapis/common_req.h"
#include "models/storage.h"
#include "settings/config.h"

namespace dravo::router {
class Context;
}

// What every partner handler starts from.
namespace dravo::controller::bapis {

// The application and the request the partner middleware left in the context. Their absence is
// a fault of the route table (a partner handler behind another middleware): std::logic_error.
const settings::ThirdApp& App(const router::Context& c);
const CommonReq& Req(const router::Context& c);

// The kind test: the handlers serve applications of kind 1 only; others are refused with
// HttpError(msg).
void RequireKind(const router::Context& c, const char* msg);

// The id of the user's drive on the application's policy (the first the database returns);
// nullopt when there is none. Throws database::DatabaseError.
std::optional<int64_t> AppDriveId(int64_t uid, int64_t ployid);

// The same drive joined with its policy; HttpError(msg) when there is none or it cannot be read.
models::Drive AppDriveOrFail(int64_t uid, int64_t ployid, const char* msg);

}  // namespace dravo::controller::bapis
