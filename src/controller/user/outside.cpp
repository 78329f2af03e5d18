/*
 * Holds the steps shared by sign-ins that leave the site and return: StartTrip gives the browser a
 * random value, which SameTrip compares when it comes back. An unusable token or pending record
 * yields nullopt, leaving the answer to the caller.
 */
#include "controller/user/outside.h"

#include <nlohmann/json.hpp>

#include "controller/user/common.h"
#include "drive/cache/cache.h"
#include "drive/jwt/jwt.h"
#include "router/assets.h"
#include "router/context.h"
#include "utils/utils.h"

namespace dravo::controller::user::outside {

void ErrorPage(router::Context& c, const std::string& msg) {
  c.HTML(200, router::RenderTemplate("error.html", {{"status", "-1"}, {"msg", msg}}));
}

std::string StartTrip(router::Context& c, const std::string& name, int seconds) {
  std::string trip = utils::Md5s(utils::GetRandomString(32));
  c.AddHeader("Set-Cookie", name + "=" + trip + "; Path=/; Max-Age=" + std::to_string(seconds) +
                                "; HttpOnly; SameSite=Lax");
  return trip;
}

bool SameTrip(const router::Context& c, const std::string& name, const std::string& trip) {
  if (trip.empty()) return false;
  auto v = c.Cookie(name);
  return v && SafeEqual(*v, trip);
}

std::optional<SignedIn> SignedInUser(router::Context& c, const std::string& lookup) {
  auto mw = drive::jwt::Standard(lookup);
  auto who = mw.CheckToken(c);
  // A token that verifies is not enough; TokenStillValid must also accept its id and device.
  if (!who.ok || !drive::jwt::TokenStillValid(who.id, who.device)) return std::nullopt;
  return SignedIn{who.id, who.device};
}

std::optional<nlohmann::json> ReadPending(const std::string& key) {
  auto v = drive::cache::Find(key);
  if (!v) return std::nullopt;
  // With exceptions off, malformed text parses to a discarded value, which is no object, so the
  // next check turns it into nullopt.
  auto j = nlohmann::json::parse(*v, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

}  // namespace dravo::controller::user::outside
