#pragma once

#include <memory>
#include <string>

namespace Poco::Net {
class HTTPServerRequest;
class HTTPServerResponse;
class WebSocket;
}  // namespace Poco::Net

namespace dravo::router {
class RawConnection;
}

namespace dravo::hub {
class ClientManager;
class Socket;
}  // namespace dravo::hub

namespace dravo::controller::ws {

// A connection's transport over an upgraded POCO websocket: whole-message reads of at most
// `max_inbound` bytes, protocol pings answered, writes bounded by a send timeout.
std::unique_ptr<hub::Socket> MakeWebSocket(Poco::Net::WebSocket ws, size_t max_inbound);

// Upgrades the request for a user whose token was verified and attaches the connection, taken
// from `raw` (the server's; nullptr refuses the upgrade), to `clients`: served through the server's
// loop when the connection has one, else by the two tasks over MakeWebSocket.
// The request's "Sec-WebSocket-Protocol" value, when present, is selected whole (it carries the
// token). When the handshake fails, the refusal (400) is answered, the error logged, and false
// returned; nothing is registered then.
// Stops the thread that pings the websockets served through the server's loop and joins it
// (the server's stop, once the hub has ended its connections).
void StopPings();

bool ServeUpgrade(hub::ClientManager& clients, Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp,
                  router::RawConnection* raw, const std::string& userid, const std::string& deviceid);

}  // namespace dravo::controller::ws
