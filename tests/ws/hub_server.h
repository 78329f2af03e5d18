/*
 * Serves real websocket connections on a loopback port, so that a hub can be tested over the
 * network. For each request POCO asks Factory for an Upgrade handler, which takes the user and
 * device from the query and passes the request, wrapped in Raw, to ServeUpgrade. Server, factory
 * and handlers share one hub by reference, so the hub must outlive the HubServer.
 */
#pragma once

#include <memory>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/URI.h>

#include "controller/ws/upgrade.h"
#include "hub/hub.h"
#include "router/socket_loop.h"

namespace dravo::test {

// A loopback HTTP server that upgrades every request to "/ws?uid=..&device=.." and hands it to a
// hub of the test's own, standing in for the token check of the real route.
class HubServer {
 public:
  explicit HubServer(dravo::hub::ClientManager& hub) : hub_(hub) {
    // The server takes ownership of both the parameters and the factory, so neither is deleted
    // here.
    auto params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(8);
    // Port 0 lets the system pick a free port, which port() then reports.
    server_ = std::make_unique<Poco::Net::HTTPServer>(new Factory(hub_),
                                                      Poco::Net::ServerSocket(Poco::Net::SocketAddress("127.0.0.1", 0)),
                                                      params);
    server_->start();
  }
  // With true, connections still being handled are aborted rather than left to finish.
  ~HubServer() { server_->stopAll(true); }
  int port() const { return server_->port(); }

 private:
  // The connection of POCO's own server, which has no loop: its websockets are served by tasks.
  struct Raw final : dravo::router::RawConnection {
    explicit Raw(Poco::Net::HTTPServerRequestImpl& r) : req(r) {}
    // Takes the socket out of the HTTP session, so the caller must keep it from here on.
    Poco::Net::StreamSocket Detach() override { return req.detachSocket(); }
    Poco::Net::HTTPSession& Session() override { return req.session(); }
    dravo::router::SocketLoop* Loop() const override { return nullptr; }
    Poco::Net::HTTPServerRequestImpl& req;
  };
  struct Upgrade : Poco::Net::HTTPRequestHandler {
    explicit Upgrade(dravo::hub::ClientManager& h) : hub(h) {}
    void handleRequest(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) override {
      std::string uid, device;
      // A missing key leaves its text empty, and of a repeated key the last value wins.
      for (const auto& [k, v] : Poco::URI(req.getURI()).getQueryParameters()) {
        if (k == "uid") uid = v;
        if (k == "device") device = v;
      }
      // The cast holds because POCO's HTTP server creates its requests as this type. The wrapper
      // lives on the stack, only until this call returns.
      Raw raw(static_cast<Poco::Net::HTTPServerRequestImpl&>(req));
      controller::ws::ServeUpgrade(hub, req, resp, &raw, uid, device);
    }
    dravo::hub::ClientManager& hub;
  };
  struct Factory : Poco::Net::HTTPRequestHandlerFactory {
    explicit Factory(dravo::hub::ClientManager& h) : hub(h) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
      // POCO deletes the handler once the request is done.
      return new Upgrade(hub);
    }
    dravo::hub::ClientManager& hub;
  };

  dravo::hub::ClientManager& hub_;
  std::unique_ptr<Poco::Net::HTTPServer> server_;
};

}  // namespace dravo::test
