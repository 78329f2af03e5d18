/*
 * Assembles the HTTP engine at start-up from the settings and the route table. The global layers
 * are registered first, then the token middlewares get their authorizators and are turned into
 * handlers, and last each table row becomes a chain of an optional body limit, the row's
 * middleware and its handler. An unregistered path and an avatar that cannot be served both end at
 * the same page handler. The middleware objects live in the returned Router beside the engine, so
 * they last as long as the routes that use them.
 */
#include "routes/router.h"

#include <algorithm>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "controller/davauth/davauth.h"
#include "controller/public/pages.h"
#include "controller/user/login.h"
#include "log/logger.h"
#include "routes/authorize.h"
#include "routes/cors.h"
#include "settings/config.h"
#include "utils/paths.h"
#include "utils/utils.h"

namespace dravo::routes {

namespace {

constexpr std::string_view kAnyMethods[] = {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"};

// Cuts the spec at its commas into views of the caller's text, so that text must outlive the
// result. "GET,HEAD" gives "GET" and then "HEAD"; an empty spec gives nothing. Blanks are not
// trimmed, so "GET, HEAD" would name a method " HEAD".
std::vector<std::string_view> Methods(std::string_view spec) {
  if (spec == "ANY") return {std::begin(kAnyMethods), std::end(kAnyMethods)};
  std::vector<std::string_view> out;
  while (!spec.empty()) {
    auto comma = spec.find(',');
    out.push_back(spec.substr(0, comma));
    // Without a comma the rest becomes empty, which ends the loop; a comma at the very end adds no
    // empty method.
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
  }
  return out;
}

// The avatar mount: files below `root` (thumbpath + "/avatar"); anything else goes to the
// fallback. Paths that climb out of the folder are never looked up.
router::Handler AvatarMount(std::filesystem::path root) {
  // The folder is moved into the handler and held by value, so the mount does not depend on locals
  // of InitRouter after that returns.
  return [root = std::move(root)](router::Context& ctx) {
    // "\\" counts as a separator too, so that no spelling of ".." climbs out.
    std::string rel = ctx.Param("filepath");
    std::replace(rel.begin(), rel.end(), '\\', '/');
    const auto target = utils::ResolveBeneath(root, rel);
    // Avatars are uploaded by users: browsers must take them for the picture type they carry, and
    // nothing in one may run on the site's origin.
    ctx.SetHeader("X-Content-Type-Options", "nosniff");
    ctx.SetHeader("Content-Security-Policy", "sandbox");
    // A path that did not resolve is never passed to File, and a false result from File also goes
    // on to the fallback. Both headers are already set when the fallback runs.
    if (target && ctx.File(*target)) return;
    controller::pub::IndexAPI(ctx);
  };
}

}  // namespace

std::unique_ptr<Router> InitRouter() {
  auto cfg = settings::GetConfig();
  auto r = std::make_unique<Router>();
  // Failures that utils reports through this hook are written to the log as errors, under the file
  // and line the report names.
  utils::SetFailureLog([](const char* file, int line, std::string_view text) {
    log::Write(log::Level::Error, file, line, std::string(text));
  });
  // Registered ahead of Cors, so a preflight that Cors aborts is still printed.
  if (cfg.devmode) {
    r->engine.Use([](router::Context& ctx) { std::cout << "[DRAVO] " << ctx.Method() << " " << ctx.RawPath() << std::endl; });
  }
  r->engine.Use(Cors);

  const std::string lookup = "query:token,header:Authorization,cookie:token";
  r->UserJWTMiddleware = drive::jwt::Standard(lookup);
  r->UserJWTMiddleware.Authorizator = UserAuthorizator;
  r->AdminJWTMiddleware = drive::jwt::Standard(lookup);
  r->AdminJWTMiddleware.Authorizator = AdminAuthorizator;
  r->AdminActionJWTMiddleware = drive::jwt::Standard("query:token,header:Authorization");
  r->AdminActionJWTMiddleware.Authorizator = AdminAuthorizator;
  r->AdminKeyedJWTMiddleware = drive::jwt::Standard(lookup);
  r->AdminKeyedJWTMiddleware.Authorizator = AdminKeyAuthorizator;
  // The handlers hold on to the middleware objects inside r, so the authorizators are set before
  // this point and the objects must not move afterwards. Router is on the heap and is returned by
  // pointer, which keeps their addresses fixed.
  r->user = r->UserJWTMiddleware.MiddlewareFunc();
  r->admin = r->AdminJWTMiddleware.MiddlewareFunc();
  r->admin_action = r->AdminActionJWTMiddleware.MiddlewareFunc();
  r->admin_keyed = r->AdminKeyedJWTMiddleware.MiddlewareFunc();
  // The two partner handlers are separate instances but count wrong keys and signatures in the
  // same static throttle, so an address locked out on "/api/third" is locked out on "/bapi" too.
  r->third = ThirdAppMiddlewareFunc();
  r->bapi = ThirdAppMiddlewareFunc();

  controller::pub::SetSignedOutAnswer(controller::user::SignedOutCheck);
  r->engine.NoRoute(controller::pub::IndexAPI);
  std::filesystem::path avatar = std::filesystem::path(cfg.thumbpath) / "avatar";
  router::Handler mount = AvatarMount(avatar);
  // The parameter must stay named "filepath", the name AvatarMount reads. Handle takes one method
  // at a time, so HEAD is registered separately with the same handler.
  r->engine.Handle("GET", "/avatar/*filepath", {mount});
  r->engine.Handle("HEAD", "/avatar/*filepath", {mount});

  for (const Route& route : RouteTable()) {
    std::vector<router::Handler> chain;
    switch (route.chain) {
      // The chain stays empty: after the global layers only the route's handler runs.
      case Chain::Open: break;
      case Chain::User: chain = {r->user}; break;
      case Chain::Admin: chain = {r->admin}; break;
      case Chain::AdminAction: chain = {r->admin_action}; break;
      case Chain::AdminKeyed: chain = {r->admin_keyed}; break;
      // Both middlewares must admit the request, the user one first. A project token already fails
      // there when the path is not under "/api/file/", before any administrator rule is looked up.
      case Chain::UserAdmin: chain = {r->user, r->admin}; break;
      case Chain::Third: chain = {r->third}; break;
      case Chain::Bapi: chain = {r->bapi}; break;
      case Chain::Webdav: chain = {controller::davauth::WebDAVAuth}; break;
    }
    // Zero adds no step, so the context keeps its default limit.
    if (route.body_limit != 0) {
      // A row may ask for less or more than the default, but kLargeJsonLimit is the ceiling: a
      // greater value in the table is cut down to it without an error.
      const std::size_t limit = std::min(route.body_limit, router::Context::kLargeJsonLimit);
      // The limit must come before the middleware, not just before the handler, because the
      // middleware may read the body first: UserAuthorizator looks there for the project folder,
      // and the partner middleware binds it.
      chain.insert(chain.begin(), [limit](router::Context& ctx) { ctx.SetBodyLimit(limit); });
    }
    chain.push_back(route.handler);
    // Each method gets its own registration of the same chain, so a "GET,HEAD" row makes two.
    for (std::string_view m : Methods(route.method)) r->engine.Handle(m, route.path, chain);
  }
  return r;
}

}  // namespace dravo::routes
