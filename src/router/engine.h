#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "router/context.h"

namespace dravo::router {

// Method and path dispatch. Patterns are literal segments (case-sensitive), ":name" for one
// non-empty segment and "*name" at the end for the rest of the path with its leading "/".
// A static segment wins over ":name", which wins over "*name".
class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Middleware that runs before every route and before the fallback (the CORS layer).
  void Use(Handler middleware);
  // Registers one route with its chain (middleware first, handler last). A second registration
  // of the same method and pattern, or a clashing wildcard, throws std::logic_error.
  void Handle(std::string_view method, std::string_view pattern, std::vector<Handler> chain);
  // What answers a request that no route matches (after the engine middleware).
  void NoRoute(Handler fallback);
  const Handler& Fallback() const { return fallback_; }

  // Dispatches one request: the trailing-slash redirect, else engine middleware then the route's
  // chain or the fallback. A chain stops after a handler that aborted or wrote the reply.
  void Serve(Context& ctx) const;

  // True when a route exists for the method and path (used by tests and the redirect).
  bool Has(std::string_view method, std::string_view path) const;

  struct Node;

 private:
  struct Match;
  const Node* Find(std::string_view method, std::string_view path,
                   std::vector<std::pair<std::string, std::string>>* params) const;
  static void RunChain(Context& ctx, const std::vector<Handler>& chain);
  static void Call(Context& ctx, const Handler& h);

  std::vector<Handler> middleware_;
  Handler fallback_;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;
};

}  // namespace dravo::router
