#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace dravo::router {
class Context;
}

// Binding of a request body into a typed record. The record supplies
//   void from_json(const nlohmann::json&, Record&)
// (found by argument-dependent lookup) that throws nlohmann::json::exception on a key of the
// wrong type; see router/common_post.h.
namespace dravo::router {

// Reads the body as one JSON value and hands it to `fill`; true when both succeed. Strict: a
// body that is not JSON, or that `fill` refuses, locks the reply at HTTP 400 (413 beyond the JSON
// limit) and throws utils::HttpError(400, -1, "参数错误"), which the engine answers. Lenient:
// false with `*error` set and the reply untouched.
bool BindBody(router::Context& c, bool strict, const std::function<void(const nlohmann::json&)>& fill,
              std::string* error = nullptr);

// auto req = router::BindStrict<router::CommonPost>(c);
template <class T>
T BindStrict(router::Context& c) {
  T out{};
  BindBody(c, true, [&out](const nlohmann::json& j) { from_json(j, out); });
  return out;
}

// For handlers that answer a refused body in their own words:
//   auto req = router::BindLenient<router::CommonPost>(c);
//   if (!req) throw utils::HttpError("参数错误");
template <class T>
std::optional<T> BindLenient(router::Context& c, std::string* error = nullptr) {
  T out{};
  if (!BindBody(c, false, [&out](const nlohmann::json& j) { from_json(j, out); }, error)) return std::nullopt;
  return out;
}

}  // namespace dravo::router
