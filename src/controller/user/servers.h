#pragma once

namespace dravo::router {
class Context;
}

// The administrators' list of the servers of the site.
namespace dravo::controller::user {

// POST /api/set/getserverlist: {"cluster": whether this server is one of a cluster, "list": the
// site's servers, by id: "id", "address", "started" (Unix seconds), "heartbeat" (Unix
// milliseconds), "runner" (it runs the site's scheduled work), "live" (its heartbeat is fresh),
// "self" (the server that answers)}. A server alone lists itself.
void GetServerList(router::Context& c);

}  // namespace dravo::controller::user
