/*
 * Writes JSON replies whose objects keep insertion order, as a bare body, in the envelope, or with
 * one ordered value placed in a sorted body. Each path builds the full text through one serializer
 * helper before passing it to the context.
 */
#include "router/ordered.h"

#include <string>

#include <nlohmann/json.hpp>

#include "router/context.h"

namespace dravo::router {

namespace {

constexpr std::string_view kJsonType = "application/json; charset=utf-8";

// Appends to `out` without a temporary string. It relies on the library's detail namespace, which
// may change with an upgrade.
void Append(std::string& out, const nlohmann::ordered_json& j) {
  nlohmann::detail::serializer<nlohmann::ordered_json> writer(
      nlohmann::detail::output_adapter<char, std::string>(out), ' ', nlohmann::ordered_json::error_handler_t::replace);
  writer.dump(j, false, false, 0);
}

}  // namespace

void OrderedJSON(Context& c, int status, const nlohmann::ordered_json& body) {
  std::string out;
  Append(out, body);
  c.Data(status, kJsonType, out);
}

void OrderedEnvelope(Context& c, int status, std::string_view msg, const nlohmann::ordered_json& data) {
  std::string out = "{\"data\":";
  Append(out, data);
  out.append(",\"msg\":");
  // Passing the message through JSON adds its quotes and escapes; `status` goes into the body
  // while HTTP stays 200.
  Append(out, nlohmann::ordered_json(msg));
  out.append(",\"status\":" + std::to_string(status) + "}");
  c.Data(200, kJsonType, out);
}

void JSONWith(Context& c, int status, const nlohmann::json& body, const std::string& key,
              const nlohmann::ordered_json& value) {
  nlohmann::ordered_json out = body;  // objects keep the sorted order of nlohmann::json
  // An existing key keeps its position and a new one goes last. A body that is neither an object
  // nor null makes this throw.
  out[key] = value;
  OrderedJSON(c, status, out);
}

}  // namespace dravo::router
