/*
 * Reads loosely typed values from a request: ids, texts and lists from JSON, the acting user from
 * the context, and the base address for links. The lookups turn missing or mistyped values into an
 * empty result, whereas BindTextMap refuses the request by throwing.
 */
#include "router/request.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "router/context.h"
#include "utils/error.h"
#include "settings/config.h"
#include "utils/util.h"

namespace dravo::router {

int64_t ParseId(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits, so "12a" gives 0, as do empty text, a leading "+" and a number
  // too large for 64 bits. Leading zeros pass: "007" gives 7.
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0) return 0;
  return v;
}

int64_t UserID(const router::Context& c) { return ParseId(c.GetString("userID")); }

std::string Text(const nlohmann::json& m, const char* key) {
  if (!m.is_object()) return {};
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::vector<std::string>> TextList(const nlohmann::json& m, const char* key) {
  if (!m.is_object()) return std::nullopt;
  auto it = m.find(key);
  if (it == m.end() || !it->is_array() || it->empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *it) {
    // One entry of another type discards the whole list, so callers never work on part of it.
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

int64_t IdOf(const nlohmann::json& m, const char* key) {
  if (!m.is_object()) return 0;
  auto it = m.find(key);
  if (it == m.end()) return 0;
  // Numbers with a fraction part, even 5.0, are not integers here and give 0. An unsigned value
  // above the int64_t range turns negative in the conversion and gives 0 too.
  if (it->is_number_integer()) return it->get<int64_t>() > 0 ? it->get<int64_t>() : 0;
  if (it->is_string()) return ParseId(it->get<std::string>());
  return 0;
}

nlohmann::json BindTextMap(router::Context& c, const char* refusal, BodyFault fault) {
  nlohmann::json body;
  std::string why;
  // The context's strict binding locks 413 (503, 400) by the reason the body was refused.
  const bool parsed = fault == BodyFault::kBodyStatus ? c.BindJSON(body) : c.ShouldBindJSON(body, &why);
  if (!parsed) {
    // `why` doubles as the failure flag tested at the end, so it must not stay empty after a
    // failed parse; BindJSON does not fill it.
    if (why.empty()) why = "invalid JSON body";
  } else if (!body.is_object()) {
    why = "not a JSON object";
  } else {
    for (const auto& [k, v] : body.items()) {
      if (!v.is_string()) {
        why = k + " is not a text";
        break;
      }
    }
  }
  if (why.empty()) return body;
  throw utils::HttpError(400, -1, refusal, why);
}

std::string RequestBase(const router::Context& c) { return utils::GetDomainURL(c.Header("X-Forwarded-Proto"), c.Host()); }

std::string SiteBase(const router::Context& c) {
  std::string configured;
  try {
    configured = settings::GetConfig().domain.url;
  } catch (const settings::ConfigError&) {
  }
  while (!configured.empty() && configured.back() == '/') configured.pop_back();
  // A configured value made up only of slashes is empty by now and falls back to the request's
  // address.
  return configured.empty() ? RequestBase(c) : configured;
}

}  // namespace dravo::router
