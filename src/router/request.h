#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dravo::router {
class Context;
}

// What every handler reads of a request beside its typed body: the acting user, the loose keys of
// a JSON object, and the site's base address.
namespace dravo::router {

// Decimal text to a positive id; 0 otherwise.
int64_t ParseId(const std::string& s);

// The acting user from the request context key "userID" (0 when absent or not a number).
int64_t UserID(const router::Context& c);

// The text of `key` in a JSON object; "" when absent, not a text, or `m` is no object.
std::string Text(const nlohmann::json& m, const char* key);
// A non-empty list of texts under `key`; nullopt when absent, empty or holding anything else.
std::optional<std::vector<std::string>> TextList(const nlohmann::json& m, const char* key);
// A positive id sent as a JSON number or a decimal text under `key`; 0 otherwise.
int64_t IdOf(const nlohmann::json& m, const char* key = "id");
// The same for "driveid".
inline int64_t DriveIdOf(const nlohmann::json& m, const char* key = "driveid") { return IdOf(m, key); }

// How a refused body answers: kRefusal always with HTTP 400; kBodyStatus keeps 413 for a body
// beyond the JSON limit (503 when too many bodies are read at once) and 400 otherwise.
enum class BodyFault { kRefusal, kBodyStatus };
// The body as a JSON object whose values are all texts. A body that is not JSON, not an object,
// or holds a value of another type is logged and refused with HttpError(400, -1, refusal).
nlohmann::json BindTextMap(router::Context& c, const char* refusal = "数据提交错误",
                           BodyFault fault = BodyFault::kRefusal);

// The request's own base address: the "X-Forwarded-Proto" value (or "http") + "://" + Host.
std::string RequestBase(const router::Context& c);
// The site's base address for every address handed to outsiders (share links, sign-in
// redirects, callbacks, links in mail): `domain.url` (without trailing "/") when set, else the
// request's own base. A settings file that cannot be read counts as unset.
std::string SiteBase(const router::Context& c);

}  // namespace dravo::router
