#pragma once

#include "router/context.h"

namespace dravo::routes {

// The CORS layer in front of every route and the fallback. A request without "Origin", or from
// its own host, passes untouched. Any other origin is answered with "Access-Control-Allow-Origin"
// "*" (never the caller's origin, so credentials are not granted to foreign sites); a preflight
// (OPTIONS) is answered 204 at once and reaches no route.
void Cors(router::Context& ctx);

}  // namespace dravo::routes
