#pragma once

namespace dravo::router {
class Context;
}

namespace dravo::controller::user {

// POST /api/set/saomiaofile: {"saomiaoid": drive id} walks that drive, {"uid": user id} the
// user's local drives, neither every local drive; answers once the walks are queued.
void SaomiaoFile(router::Context& c);

}  // namespace dravo::controller::user
