/*
 * Signs a user in through WeChat in three steps: AuthCodeURL gives the page to send the browser
 * to, Exchange trades the returned code for an access token, and GetUserInfo fetches the profile
 * with that token. Both calls to WeChat go through GetJSON, which reduces transport, format and
 * WeChat errors to false plus a text. Exchange and GetUserInfo also share a cache entry per app id
 * and openid, so a later profile request can do without the token itself.
 */
#include "drive/wechat/wechat.h"

#include <nlohmann/json.hpp>

#include <chrono>

#include "drive/cache/cache.h"
#include "drive/request/request.h"
#include "router/context.h"

namespace dravo::drive::wechat {
namespace {

// A missing key and a value of another type both read as an empty string, so callers need only
// test for emptiness.
std::string Str(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// GET of the interface; the answer's JSON object, or false with the error: WeChat answers its
// failures with HTTP 200 and {"errcode":N,"errmsg":"..."}.
bool GetJSON(const std::string& url, nlohmann::json& out, std::string& error) {
  auto client = request::NewClient({request::WithTimeout(std::chrono::seconds(15))});
  auto resp = client->Request("GET", url);
  try {
    resp.CheckHTTPResponse(200);
    out = nlohmann::json::parse(resp.GetResponse(), nullptr, false);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  if (!out.is_object()) {
    error = "微信返回数据错误";
    return false;
  }
  // An errcode of 0 is a success. {"errcode":40029,"errmsg":"invalid code"} gives "errcode=40029
  // errmsg=invalid code".
  if (out.contains("errcode") && out["errcode"].is_number() && out["errcode"].get<long long>() != 0) {
    error = "errcode=" + std::to_string(out["errcode"].get<long long>()) + " errmsg=" + Str(out, "errmsg");
    return false;
  }
  return true;
}

}  // namespace

nlohmann::json ToJSON(const UserInfo& u) {
  return {{"openid", u.openid},     {"nickname", u.nickname}, {"sex", u.sex},
          {"province", u.province}, {"city", u.city},         {"country", u.country},
          {"headimgurl", u.headimgurl}, {"privilege", u.privilege}, {"unionid", u.unionid}};
}

UserInfo UserInfoFromJSON(const nlohmann::json& j) {
  UserInfo u;
  if (!j.is_object()) return u;
  u.openid = Str(j, "openid");
  u.nickname = Str(j, "nickname");
  u.province = Str(j, "province");
  u.city = Str(j, "city");
  u.country = Str(j, "country");
  u.headimgurl = Str(j, "headimgurl");
  u.unionid = Str(j, "unionid");
  // The contains() test must come first: operator[] on a const object has no defined result for a
  // missing key.
  if (j.contains("sex") && j["sex"].is_number_integer()) u.sex = j["sex"].get<int>();
  if (j.contains("privilege") && j["privilege"].is_array()) {
    for (const auto& p : j["privilege"]) {
      if (p.is_string()) u.privilege.push_back(p.get<std::string>());
    }
  }
  return u;
}

Client::Client(std::string appid, std::string appsecret, std::string authhost, std::string apihost)
    : appid_(std::move(appid)),
      appsecret_(std::move(appsecret)),
      authhost_(std::move(authhost)),
      apihost_(std::move(apihost)) {}

// Escaping keeps a "?" or "&" inside redirect or state from splitting the query. The fragment has
// to stay last, as anything after "#" is not part of the query.
std::string Client::AuthCodeURL(const std::string& redirect, const std::string& state) const {
  return authhost_ + "/connect/qrconnect?appid=" + router::QueryEscape(appid_) +
         "&redirect_uri=" + router::QueryEscape(redirect) + "&response_type=code&scope=snsapi_login&state=" +
         router::QueryEscape(state) + "#wechat_redirect";
}

bool Client::Exchange(const std::string& code, AccessToken& out, std::string& error) const {
  nlohmann::json j;
  if (!GetJSON(apihost_ + "/sns/oauth2/access_token?appid=" + router::QueryEscape(appid_) +
                   "&secret=" + router::QueryEscape(appsecret_) + "&code=" + router::QueryEscape(code) +
                   "&grant_type=authorization_code",
               j, error)) {
    return false;
  }
  out.access_token = Str(j, "access_token");
  out.openid = Str(j, "openid");
  out.unionid = Str(j, "unionid");
  if (j.contains("expires_in") && j["expires_in"].is_number_integer()) out.expires_in = j["expires_in"].get<long long>();
  // The HTTP call may succeed without giving a usable token, so both fields are checked. On this
  // path out has already been partly filled; callers must go by the return value.
  if (out.access_token.empty() || out.openid.empty()) {
    error = "微信返回数据错误";
    return false;
  }
  // The entry expires together with the token. Without a positive lifetime nothing is cached, and
  // GetUserInfo then needs the token from its caller.
  if (out.expires_in > 0) {
    cache::Set("wechat:token:" + appid_ + ":" + out.openid, out.access_token,
               std::chrono::seconds(out.expires_in));
  }
  return true;
}

bool Client::GetUserInfo(const AccessToken& token, UserInfo& out, std::string& error) const {
  std::string access = token.access_token;
  // A caller that kept only the openid can leave access_token empty. If the cache holds nothing
  // either, the request still goes out with an empty token and the outcome rests on WeChat's
  // answer.
  if (access.empty()) {
    if (auto kept = cache::Get("wechat:token:" + appid_ + ":" + token.openid)) access = *kept;
  }
  nlohmann::json j;
  if (!GetJSON(apihost_ + "/sns/userinfo?access_token=" + router::QueryEscape(access) +
                   "&openid=" + router::QueryEscape(token.openid),
               j, error)) {
    return false;
  }
  out = UserInfoFromJSON(j);
  return true;
}

}  // namespace dravo::drive::wechat
