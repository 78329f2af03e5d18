#include "controller/ws/page/wspage.h"

#include "controller/ws/upgrade.h"
#include "drive/jwt/jwt.h"
#include "hub/hub.h"
#include "router/context.h"
#include "router/socket_loop.h"

namespace dravo::controller::ws {

void WsPage(router::Context& ctx) {
  auto mw = drive::jwt::Standard("websocket:Sec-WebSocket-Protocol,query:token");
  const drive::jwt::Identity who = mw.CheckToken(ctx);
  // A delegated project token, a token without device, and one whose device was signed out or
  // whose account was disabled do not open a connection.
  if (!who.ok || (!who.fzid.empty() && who.fzid != who.id) || who.device.empty() ||
      !drive::jwt::TokenStillValid(who.id, who.device)) {
    ctx.Text(404, "404 page not found");
    return;
  }
  hub::ClientManager& clients = hub::Manager();
  clients.Start();
  if (!clients.HasRoom(who.id, who.device)) {
    ctx.Text(429, "Too Many Requests");
    return;
  }
  ctx.TakeOver([&clients, id = who.id, device = who.device](Poco::Net::HTTPServerRequest& req,
                                                        Poco::Net::HTTPServerResponse& resp) {
    ServeUpgrade(clients, req, resp, router::RawConnection::Of(req), id, device);
  });
}

}  // namespace dravo::controller::ws
