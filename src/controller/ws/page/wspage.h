#pragma once

namespace dravo::router {
class Context;
}

namespace dravo::controller::ws {

// GET "/ws": verifies the token (the "Sec-WebSocket-Protocol" value taken whole, else the query
// key "token"), refuses with 404 "404 page not found", or upgrades and hands the connection to
// the process's hub.
void WsPage(router::Context& ctx);

}  // namespace dravo::controller::ws
