/*
 * Stores routes in one tree per HTTP method, keyed by path segment, and runs the handlers of the
 * route that fits a request. Registration walks the tree and creates the nodes a pattern needs;
 * lookup walks it again, backtracking where a more specific branch leads nowhere. Serving looks
 * the route up first, tries the trailing-slash redirect, then runs the engine middleware and
 * finally the route's chain or the fallback. Handlers share the context, whose aborted and written
 * states stop everything that follows. Registration changes the trees without locking, so it must
 * not overlap with serving.
 */
#include "router/engine.h"

#include <stdexcept>

namespace dravo::router {

struct Engine::Node {
  // The transparent comparator lets a string_view segment be looked up without building a string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  // The name is kept on the parent, so all patterns passing through this wildcard share it.
  std::string param_name;
  std::unique_ptr<Node> catch_all;
  std::string catch_name;
  std::vector<Handler> chain;
  // Tells the end of a registered route from a node that is only a prefix of longer ones.
  bool terminal = false;
  std::string pattern;
};

namespace {

// "/a/b/" → {"a","b",""}; "/" → {""}.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  // Only the leading slash is dropped. A trailing one yields a last empty segment, which keeps
  // "/a" and "/a/" apart as routes.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Rebuilds the path from segment i on: {"static","js","a.js"} with i = 1 gives "/js/a.js".
std::string Rest(const std::vector<std::string_view>& segs, std::size_t i) {
  std::string out;
  for (std::size_t k = i; k < segs.size(); ++k) {
    out.push_back('/');
    out.append(segs[k]);
  }
  return out;
}

const Engine::Node* MatchNode(const Engine::Node* node, const std::vector<std::string_view>& segs, std::size_t i,
                              std::vector<std::pair<std::string, std::string>>& params) {
  if (i == segs.size()) return node->terminal ? node : nullptr;
  std::string_view seg = segs[i];
  if (auto it = node->statics.find(seg); it != node->statics.end()) {
    // A dead end here falls through to the wildcards. With "/user/me/x" and "/user/:id/files", the
    // path "/user/me/files" fails under "me" and then matches with id = "me".
    if (const auto* found = MatchNode(it->second.get(), segs, i + 1, params)) return found;
  }
  if (node->param && !seg.empty()) {
    params.emplace_back(node->param_name, std::string(seg));
    if (const auto* found = MatchNode(node->param.get(), segs, i + 1, params)) return found;
    // Undoes this level's capture, so a failed branch leaves the list as it found it.
    params.pop_back();
  }
  if (node->catch_all && node->catch_all->terminal) {
    params.emplace_back(node->catch_name, Rest(segs, i));
    return node->catch_all.get();
  }
  return nullptr;
}

}  // namespace

Engine::Engine() = default;
// Defined here because destroying the trees needs the complete Node, which the header only
// declares.
Engine::~Engine() = default;

void Engine::Use(Handler middleware) { middleware_.push_back(std::move(middleware)); }

void Engine::NoRoute(Handler fallback) { fallback_ = std::move(fallback); }

void Engine::Handle(std::string_view method, std::string_view pattern, std::vector<Handler> chain) {
  if (pattern.empty() || pattern.front() != '/') throw std::logic_error("route pattern must begin with '/': " + std::string(pattern));
  // Methods do not share routes: one registered for GET is not found for HEAD.
  auto& root = trees_[std::string(method)];
  if (!root) root = std::make_unique<Node>();
  Node* node = root.get();
  auto segs = Split(pattern);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    if (!seg.empty() && seg.front() == ':') {
      std::string name(seg.substr(1));
      // Since the name belongs to the parent, "/u/:id" and "/u/:name/x" cannot coexist.
      if (node->param && node->param_name != name)
        throw std::logic_error("wildcard clash at " + std::string(pattern) + " with :" + node->param_name);
      if (!node->param) node->param = std::make_unique<Node>();
      node->param_name = name;
      node = node->param.get();
    } else if (!seg.empty() && seg.front() == '*') {
      // A catch-all consumes the rest of the path, so segments after it could not be reached.
      if (i + 1 != segs.size()) throw std::logic_error("catch-all must end the pattern: " + std::string(pattern));
      std::string name(seg.substr(1));
      if (node->catch_all && node->catch_name != name)
        throw std::logic_error("wildcard clash at " + std::string(pattern));
      if (!node->catch_all) node->catch_all = std::make_unique<Node>();
      node->catch_name = name;
      node = node->catch_all.get();
    } else {
      // operator[] leaves a null pointer for a new segment, which the next line fills.
      auto& child = node->statics[std::string(seg)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  if (node->terminal)
    throw std::logic_error("route registered twice: " + std::string(method) + " " + std::string(pattern));
  node->terminal = true;
  node->chain = std::move(chain);
  node->pattern = std::string(pattern);
}

const Engine::Node* Engine::Find(std::string_view method, std::string_view path,
                                 std::vector<std::pair<std::string, std::string>>* params) const {
  auto it = trees_.find(method);
  if (it == trees_.end()) return nullptr;
  std::vector<std::pair<std::string, std::string>> local;
  auto segs = Split(path);
  const Node* found = MatchNode(it->second.get(), segs, 0, local);
  // The caller's list is replaced only on a match; after a miss it keeps its old contents.
  if (found && params) *params = std::move(local);
  return found;
}

bool Engine::Has(std::string_view method, std::string_view path) const { return Find(method, path, nullptr); }

void Engine::RunChain(Context& ctx, const std::vector<Handler>& chain) {
  for (const auto& h : chain) {
    // Checked before each handler, so one that replied or aborted keeps the rest from running.
    if (ctx.Aborted() || ctx.Written()) return;
    Call(ctx, h);
  }
}

void Engine::Call(Context& ctx, const Handler& h) {
  try {
    h(ctx);
  } catch (const utils::HttpError& e) {
    // A failure value thrown from deep inside a handler ends in the one envelope writer; its
    // cause is logged here, once.
    utils::LogFailure(e);
    if (!ctx.Written()) ctx.Fail(e);
    // Aborting even when the reply was already written keeps later handlers from carrying on after
    // a failure.
    ctx.Abort();
  } catch (const std::exception& e) {
    // The database or the disk failed under the handler: the server's failure, told as such. A
    // reply already under way is left to the adapter, which closes the connection.
    auto failure = utils::ServerFailure(e);
    // The bare throw passes on the original exception with its type.
    if (!failure || ctx.Written()) throw;
    utils::LogFailure(*failure);
    ctx.Fail(*failure);
    ctx.Abort();
  }
}

void Engine::Serve(Context& ctx) const {
  std::vector<std::pair<std::string, std::string>> params;
  const Node* route = Find(ctx.Method(), ctx.Path(), &params);
  // "/" is left out because removing its slash would leave an empty path.
  if (!route && ctx.Path() != "/") {
    // The same path with its trailing "/" added or removed may have a route: send the client
    // there (301 for GET, 307 otherwise, so that the method and body are kept).
    std::string other = ctx.Path();
    // The lookup uses Path, while the Location is built from RawPath, so both are changed in step.
    std::string raw = ctx.RawPath();
    if (other.back() == '/') {
      other.pop_back();
      if (!raw.empty() && raw.back() == '/') raw.pop_back();
    } else {
      other.push_back('/');
      raw.push_back('/');
    }
    // Redirects only if the other form has a route for the same method. This happens before any
    // middleware runs.
    if (!other.empty() && Find(ctx.Method(), other, nullptr)) {
      std::string location = raw;
      if (!ctx.RawQuery().empty()) location += "?" + ctx.RawQuery();
      ctx.Redirect(ctx.Method() == "GET" ? 301 : 307, location);
      return;
    }
  }
  // Runs even when no route was found, so middleware can answer such requests itself.
  for (const auto& mw : middleware_) {
    if (ctx.Aborted() || ctx.Written()) return;
    Call(ctx, mw);
  }
  // The check in the loop comes before each call, so the outcome of the last middleware is tested
  // here.
  if (ctx.Aborted() || ctx.Written()) return;
  if (!route) {
    if (fallback_) Call(ctx, fallback_);
    return;
  }
  // Set after the middleware, so the route's parameters reach only the handlers of its own chain.
  ctx.SetParams(std::move(params));
  RunChain(ctx, route->chain);
}

}  // namespace dravo::router
