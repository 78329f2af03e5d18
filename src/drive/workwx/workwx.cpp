/*
 * Talks to the WeCom HTTP API for one application: it builds the browser's authorization address,
 * trades the returned code for a user id and reads a member's details. The two queries go through
 * Impl::Call, which takes the cached application token from Impl::Token, appends it to the path
 * and has GetJSON do the request. A failed answer comes back as false with a text in `error`. One
 * shared Client sits behind g_mu, and each Client guards its token with a mutex of its own.
 */
#include "drive/workwx/workwx.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>

#include "drive/request/request.h"
#include "router/context.h"
#include "settings/config.h"

namespace dravo::drive::workwx {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A missing key and a value of another type both give an empty string, so callers test for empty.
std::string Str(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An answer without an integer "errcode" counts as 0, the success value; this is why Token also
// demands a non-empty "access_token".
long long ErrCode(const nlohmann::json& j) {
  auto it = j.find("errcode");
  return it != j.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

bool GetJSON(const std::string& url, nlohmann::json& out, std::string& error) {
  auto client = request::NewClient({request::WithTimeout(std::chrono::seconds(15))});
  auto resp = client->Request("GET", url);
  try {
    resp.CheckHTTPResponse(200);
    // With exceptions switched off, a malformed body becomes a discarded value, which the
    // is_object() test below turns into an error.
    out = nlohmann::json::parse(resp.GetResponse(), nullptr, false);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  if (!out.is_object()) {
    error = "企业微信返回数据错误";
    return false;
  }
  return true;
}

// The token answers of an invalid or expired application token: fetch a new one and ask again.
bool TokenRejected(long long code) { return code == 40014 || code == 42001; }

// Guards g_client. Callers get a shared_ptr, so a client replaced by Init lives on until its last
// user lets go.
std::mutex g_mu;
std::shared_ptr<Client> g_client;

}  // namespace

struct Client::Impl {
  std::string corpid, secret, authhost, apihost;
  std::mutex mu;
  std::string token;
  SteadyClock::time_point expires;

  bool Token(std::string& out, std::string& error) {
    // The lock stays held through the HTTP fetch: callers arriving meanwhile wait, then find the
    // new token in the cache.
    std::lock_guard<std::mutex> lock(mu);
    if (!token.empty() && SteadyClock::now() < expires) {
      out = token;
      return true;
    }
    nlohmann::json j;
    if (!GetJSON(apihost + "/cgi-bin/gettoken?corpid=" + router::QueryEscape(corpid) +
                     "&corpsecret=" + router::QueryEscape(secret),
                 j, error)) {
      return false;
    }
    if (ErrCode(j) != 0 || Str(j, "access_token").empty()) {
      error = "errcode=" + std::to_string(ErrCode(j)) + " errmsg=" + Str(j, "errmsg");
      return false;
    }
    token = Str(j, "access_token");
    // Without an integer "expires_in" the lifetime is taken as 7200 seconds, which the next step
    // shortens to 7140. Lifetimes of 120 seconds or less are kept whole.
    long long ttl = j.contains("expires_in") && j["expires_in"].is_number_integer() ? j["expires_in"].get<long long>() : 7200;
    // Renewed a little before its end, so that no call goes out with a token about to expire.
    expires = SteadyClock::now() + std::chrono::seconds(ttl > 120 ? ttl - 60 : ttl);
    out = token;
    return true;
  }

  // Clearing the text is enough, since Token tests for an empty token before it looks at
  // `expires`.
  void Forget() {
    std::lock_guard<std::mutex> lock(mu);
    token.clear();
  }

  // A call with the application token, asked again once with a fresh token when it was refused.
  bool Call(const std::string& path_and_query, nlohmann::json& out, std::string& error) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::string t;
      if (!Token(t, error)) return false;
      // The token is joined on with "&", so `path_and_query` must already contain a "?" and a
      // parameter.
      if (!GetJSON(apihost + path_and_query + "&access_token=" + router::QueryEscape(t), out, error)) return false;
      long long code = ErrCode(out);
      if (code == 0) return true;
      error = "errcode=" + std::to_string(code) + " errmsg=" + Str(out, "errmsg");
      if (!TokenRejected(code)) return false;
      // Only a rejected token gets here. If the second round is refused too, the loop ends and
      // `error` holds the second answer's text.
      Forget();
    }
    return false;
  }
};

Client::Client(std::string corpid, std::string secret, std::string authhost, std::string apihost)
    : impl_(std::make_unique<Impl>()) {
  impl_->corpid = std::move(corpid);
  impl_->secret = std::move(secret);
  impl_->authhost = std::move(authhost);
  impl_->apihost = std::move(apihost);
}

Client::~Client() = default;

std::string Client::AuthorizeURL(const std::string& redirect, const std::string& agentid,
                                 const std::string& state) const {
  return impl_->authhost + "/connect/oauth2/authorize?appid=" + router::QueryEscape(impl_->corpid) +
         "&redirect_uri=" + router::QueryEscape(redirect) +
         "&response_type=code&scope=snsapi_privateinfo&agentid=" + router::QueryEscape(agentid) +
         "&state=" + router::QueryEscape(state) + "#wechat_redirect";
}

bool Client::UserIdByCode(const std::string& code, std::string& userid, std::string& error) {
  nlohmann::json j;
  if (!impl_->Call("/cgi-bin/user/getuserinfo?code=" + router::QueryEscape(code), j, error)) return false;
  userid = Str(j, "UserId");
  // Both spellings of the key are accepted, the capitalised one first.
  if (userid.empty()) userid = Str(j, "userid");
  return true;
}

bool Client::MemberDetails(const std::string& userid, Member& out, std::string& error) {
  nlohmann::json j;
  if (!impl_->Call("/cgi-bin/user/get?userid=" + router::QueryEscape(userid), j, error)) return false;
  // `out` is written only after the call succeeded; on failure it keeps its former values.
  out.userid = userid;
  out.name = Str(j, "name");
  out.email = Str(j, "email");
  if (out.email.empty()) out.email = Str(j, "biz_mail");
  return true;
}

void Init(const settings::Config& cfg) {
  // Built before locking, so that g_mu covers only the exchange of the pointer.
  auto c = std::make_shared<Client>(cfg.workwx.appid, cfg.workwx.secret, cfg.workwx.authhost, cfg.workwx.apihost);
  std::lock_guard<std::mutex> lock(g_mu);
  g_client = std::move(c);
}

std::shared_ptr<Client> Instance() {
  std::lock_guard<std::mutex> lock(g_mu);
  // Tested and filled under the same lock, so simultaneous first callers share one client and thus
  // one token cache.
  if (!g_client) {
    auto cfg = settings::GetConfig();
    g_client = std::make_shared<Client>(cfg.workwx.appid, cfg.workwx.secret, cfg.workwx.authhost, cfg.workwx.apihost);
  }
  return g_client;
}

}  // namespace dravo::drive::workwx
