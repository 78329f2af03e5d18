#pragma once

#include <memory>
#include <string>

#include "controller/ws/upgrade.h"
#include "hub/hub.h"
#include "router/context.h"
#include "router/engine.h"
#include "router/socket_loop.h"
#include "server/server.h"

namespace dravo::test {

// The program's own HTTP server, in-process on a loopback port, with one route: "/ws?uid=..&device=.."
// upgrades to a websocket of a hub of the test's own (standing in for the token check of the
// real route). Its websockets are served as in production: through the server's loop.
class LoopHubServer {
 public:
  explicit LoopHubServer(dravo::hub::ClientManager& hub, server::Limits limits = {}) {
    engine_.Handle("GET", "/ws", {[&hub](dravo::router::Context& c) {
                     c.TakeOver([&hub, uid = c.Query("uid"), device = c.Query("device")](
                                    Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) {
                       controller::ws::ServeUpgrade(hub, req, resp, dravo::router::RawConnection::Of(req), uid, device);
                     });
                   }});
    engine_.NoRoute([](dravo::router::Context& c) { c.Text(404, "none"); });
    server_ = std::make_unique<server::HttpServer>(engine_, "127.0.0.1", 0, limits);
    server_->Start();
  }
  ~LoopHubServer() { server_->Stop(); }
  int port() const { return server_->Port(); }

 private:
  dravo::router::Engine engine_;
  std::unique_ptr<server::HttpServer> server_;
};

}  // namespace dravo::test
