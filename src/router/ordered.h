#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace dravo::router {

class Context;

// Replies whose objects keep their keys in insertion order (nlohmann::ordered_json), for the
// records whose key order is part of the reply (models/ordered.h). The envelope's own keys come
// as in every other reply ("data", "msg", "status"); invalid UTF-8 is replaced as there.
void OrderedJSON(Context& c, int status, const nlohmann::ordered_json& body);
void OrderedEnvelope(Context& c, int status, std::string_view msg, const nlohmann::ordered_json& data);
// `body` as every reply writes it (keys sorted), with the value at its key `key` replaced by
// `value`, whose objects keep their order.
void JSONWith(Context& c, int status, const nlohmann::json& body, const std::string& key,
              const nlohmann::ordered_json& value);

}  // namespace dravo::router
