#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace dravo::router {
class Context;
}

// What the outside sign-in roads (WeChat, work-WeChat) share: the pages they answer with, the
// trip cookie that binds a trip to the browser that began it, and the signed-in user of a request.
namespace dravo::controller::user::outside {

// "error.html" with {"status":-1,"msg":msg}, HTTP 200.
void ErrorPage(router::Context& c, const std::string& msg);

// A fresh random trip value, set as the HttpOnly SameSite=Lax cookie `name` for `seconds`.
std::string StartTrip(router::Context& c, const std::string& name, int seconds);
// Whether the request carries the cookie `name` with exactly `trip` (never for an empty trip).
bool SameTrip(const router::Context& c, const std::string& name, const std::string& trip);

// The signed-in user of the request (the user routes' token lookup): its id and device, when its
// token verifies and its device row exists; nullopt otherwise.
struct SignedIn {
  std::string id, device;
};
std::optional<SignedIn> SignedInUser(router::Context& c, const std::string& lookup);

// Reads a pending record kept as JSON text in the cache store; nullopt when missing.
std::optional<nlohmann::json> ReadPending(const std::string& key);

}  // namespace dravo::controller::user::outside
