#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "drive/jwt/jwt.h"
#include "router/engine.h"

namespace dravo::routes {

// The middleware chain a route runs behind, after the CORS layer.
enum class Chain {
  Open,       // CORS only
  User,       // UserJWTMiddleware
  Admin,      // AdminJWTMiddleware
  // AdminJWTMiddleware with the token from the query or the Authorization header only: for GET
  // routes that change data, which a link on another site must not run on the browser's cookie.
  AdminAction,
  AdminKeyed, // AdminJWTMiddleware whose rule is the path cut to its first three parts (routes
              // with a path value such as "/api/set/preview/:fileid" are granted as "api/set/preview")
  UserAdmin,  // UserJWTMiddleware, then AdminJWTMiddleware
  Third,      // the "/api/third" partner middleware
  Bapi,       // the "/bapi" partner middleware (shared by /bapi, /bapi/user, /bapi/file)
  Webdav,     // WebDAVAuth
};

// One row of the route table. `method` is an HTTP method, "ANY" (the nine standard methods) or
// several joined by "," ("GET,HEAD").
struct Route {
  std::string_view method;
  std::string_view path;
  Chain chain;
  router::Handler handler;
  // The most the route reads of a body whole (JSON, forms); 0 for Context::kJsonLimit. Streamed
  // bodies (uploads) are not bounded by it.
  std::size_t body_limit = 0;
};

// The route table of the whole HTTP interface (routes.cpp), in registration order.
const std::vector<Route>& RouteTable();

// The built router: the engine and the middleware instances its routes hold on to.
struct Router {
  router::Engine engine;
  drive::jwt::GinJWTMiddleware UserJWTMiddleware;
  drive::jwt::GinJWTMiddleware AdminJWTMiddleware;
  drive::jwt::GinJWTMiddleware AdminActionJWTMiddleware;
  drive::jwt::GinJWTMiddleware AdminKeyedJWTMiddleware;
  router::Handler user, admin, admin_action, admin_keyed, third, bapi;
};

// Builds the router once at start-up: CORS layer, the two token middlewares (reading
// `passwordkey` and `token_expire` now), the fallback, the avatar mount under `thumbpath`, and
// every route of the table. A route registered twice throws std::logic_error.
std::unique_ptr<Router> InitRouter();

}  // namespace dravo::routes
