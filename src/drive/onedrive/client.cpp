/*
 * Talks to Microsoft Graph for one storage policy: it works out the login and API addresses,
 * obtains and renews OAuth tokens, and sends requests with retries when throttled. A Graph call
 * runs from request through call to send, which asks UpdateCredential for a valid token before
 * each attempt; ObtainToken also uses send, but without a token. Access tokens are shared between
 * clients through the cache, while the refresh token is kept in the policy row. Transport failures
 * and refused calls surface as Error.
 */
#include "drive/onedrive/client.h"

#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "database/database.h"
#include "drive/cache/cache.h"
#include "drive/onedrive/address.h"
#include "drive/onedrive/internal.h"
#include "drive/request/request.h"
#include "models/helpers.h"
#include "settings/config.h"

namespace dravo::drive::onedrive {

namespace db = database;
using nlohmann::json;

namespace {

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string TrimRight(std::string s, char c) {
  while (!s.empty() && s.back() == c) s.pop_back();
  return s;
}

// The origin of a configured host ("https://login.live.com/" -> "https://login.live.com").
std::string OriginOf(const std::string& setting) {
  address::Parsed p;
  if (address::Parse(setting, p) && p.HasOrigin()) return p.Origin();
  return TrimRight(setting, '/');
}

// Gives "" for a setting without a scheme or "//", such as a bare host name; the constructor
// therefore checks for an empty host before it compares.
std::string HostOf(const std::string& setting) {
  address::Parsed p;
  return address::Parse(setting, p) ? p.host : std::string();
}

}  // namespace

// Also the format of the cache entry. There `expires_in` holds a Unix time, whereas in a token
// answer it holds a number of seconds; UpdateCredential converts between the two.
void to_json(json& j, const Credential& c) {
  j = json{{"token_type", c.TokenType},   {"expires_in", c.ExpiresIn},       {"scope", c.Scope},
           {"access_token", c.AccessToken}, {"refresh_token", c.RefreshToken}, {"user_id", c.UserID}};
}

void from_json(const json& j, Credential& c) {
  c.TokenType = detail::Text(j, "token_type");
  c.ExpiresIn = detail::Int(j, "expires_in");
  c.Scope = detail::Text(j, "scope");
  c.AccessToken = detail::Text(j, "access_token");
  c.RefreshToken = detail::Text(j, "refresh_token");
  c.UserID = detail::Text(j, "user_id");
}

// `bucket` holds the OAuth client id here, so a policy switched to another application does not
// pick up the old one's token.
std::string CredentialCacheKey(const models::Ploy& ploy) {
  return "onedrive_" + std::to_string(ploy.id) + "_" + ploy.bucket;
}

Option WithCode(std::string code) {
  return [code](Options& o) { o.code = code; };
}
Option WithRefreshToken(std::string token) {
  return [token](Options& o) { o.refreshToken = token; };
}
Option WithConflictBehavior(std::string value) {
  return [value](Options& o) { o.conflictBehavior = value; };
}
Option WithDriverResource(bool use) {
  return [use](Options& o) { o.useDriverResource = use; };
}

namespace detail {

// Options run in list order, so a later one overrides an earlier one for the same field.
Options Apply(const std::vector<Option>& opts) {
  Options o;
  for (const auto& opt : opts) opt(o);
  return o;
}

// Reads a number leniently: 3600, 3600.0 and "3600" all give 3600. A missing key, another type or
// text that does not start with a number gives 0.
std::int64_t Int(const json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_integer() || it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
  if (it->is_string()) {
    try {
      return std::stoll(it->get<std::string>());
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

json ParseJSON(const std::string& text, int status) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    throw Error(e.what(), status);
  }
}

// Builds the error for the caller to throw. The text is the answer's message, else its code, else
// a line with the HTTP status; a body that is not JSON is printed and yields the parser's message.
Error GraphError(const Client::Answer& a) {
  json j;
  try {
    j = json::parse(a.body);
  } catch (const json::exception& e) {
    std::cout << "Onedrive返回未知响应[" << a.body << "]" << std::endl;
    return Error(e.what(), a.status);
  }
  json err = j.is_object() && j.contains("error") ? j["error"] : json();
  std::string code = Text(err, "code");
  std::string message = Text(err, "message");
  if (message.empty()) message = !code.empty() ? code : "OneDrive 返回HTTP状态" + std::to_string(a.status);
  return Error(message, a.status, code);
}

bool Success(int status) { return status >= 200 && status <= 299; }

}  // namespace detail

// Copies just the hosts; the retry limits that send uses stay as Settings declares them.
Settings SettingsFromConfig() {
  const auto cfg = settings::GetConfig();
  Settings s;
  s.personal_login = cfg.onedrive.personal_login;
  s.global_login = cfg.onedrive.global_login;
  s.china_login = cfg.onedrive.china_login;
  s.graph = cfg.onedrive.graph;
  return s;
}

// The general policy columns have special meanings here: `endpoint` is the login address, `domain`
// the Graph address, `bucket` the client id, `accesskeysecret` the client secret and `accesskeyid`
// the refresh token. Empty `domain` and `oddriver` fall back to the configured Graph host and
// "me/drive". Nothing is sent yet.
Client::Client(const models::Ploy& ploy, Settings settings) : ploy_(ploy), settings_(std::move(settings)) {
  endpoints_.OAuthURL = ploy.endpoint;
  endpoints_.EndpointURL = ploy.domain.empty() ? settings_.graph : ploy.domain;
  endpoints_.DriverResource = ploy.oddriver.empty() ? "me/drive" : ploy.oddriver;
  credential_.RefreshToken = ploy.accesskeyid;
  ClientID = ploy.bucket;
  ClientSecret = ploy.accesskeysecret;
  Redirect = ploy.odredirect;

  address::Parsed endpoint;
  if (!address::Parse(endpoints_.OAuthURL, endpoint)) throw Error(kBadOAuthEndpoint);
  // The host decides the cloud, compared exactly (letter case and port included).
  if (!endpoint.host.empty() && endpoint.host == HostOf(settings_.personal_login)) {
    // Personal accounts use other token and authorize paths than the two clouds below.
    std::string base = OriginOf(settings_.personal_login);
    endpoints_.TokenURL = base + "/oauth20_token.srf";
    endpoints_.AuthorizeURL = base + "/oauth20_authorize.srf";
  } else if (!endpoint.host.empty() && endpoint.host == HostOf(settings_.china_login)) {
    std::string base = OriginOf(settings_.china_login);
    endpoints_.TokenURL = base + "/common/oauth2/v2.0/token";
    endpoints_.AuthorizeURL = base + "/common/oauth2/v2.0/authorize";
  } else {
    // Also the choice for an endpoint with no host or one that matches neither setting.
    std::string base = OriginOf(settings_.global_login);
    endpoints_.TokenURL = base + "/common/oauth2/v2.0/token";
    endpoints_.AuthorizeURL = base + "/common/oauth2/v2.0/authorize";
  }
}

std::unique_ptr<Client> NewClient(const models::Ploy& ploy) { return NewClient(ploy, SettingsFromConfig()); }

std::unique_ptr<Client> NewClient(const models::Ploy& ploy, const Settings& settings) {
  return std::make_unique<Client>(ploy, settings);
}

// Only builds the address the user opens to grant access. The scopes are joined with spaces into
// one parameter.
std::string Client::OAuthURL(const Context&, const std::vector<std::string>& scopes) {
  std::string scope;
  for (std::size_t i = 0; i < scopes.size(); ++i) scope += (i ? " " : "") + scopes[i];
  return endpoints_.AuthorizeURL + "?" +
         address::FormEncode(
             {{"client_id", ClientID}, {"redirect_uri", Redirect}, {"response_type", "code"}, {"scope", scope}});
}

// Trades a code, or else a refresh token, for a credential; if both are given the code wins.
// ExpiresIn in the result is still a lifetime in seconds, which UpdateCredential turns into a
// point in time.
Credential Client::ObtainToken(const Context& ctx, const std::vector<Option>& opts) {
  Options o = detail::Apply(opts);
  // Keys in byte order.
  std::vector<std::pair<std::string, std::string>> form = {{"client_id", ClientID}, {"client_secret", ClientSecret}};
  if (!o.code.empty()) {
    form.emplace_back("code", o.code);
    form.emplace_back("grant_type", "authorization_code");
    form.emplace_back("redirect_uri", Redirect);
  } else {
    form.emplace_back("grant_type", "refresh_token");
    form.emplace_back("redirect_uri", Redirect);
    form.emplace_back("refresh_token", o.refreshToken);
  }
  std::string body = address::FormEncode(form);
  // The last argument must stay false: with a bearer token send would call UpdateCredential, which
  // leads back here while the policy's refresh lock is already held.
  Answer a = send(ctx, "POST", endpoints_.TokenURL, &body, nullptr, static_cast<std::int64_t>(body.size()),
                  {{"Content-Type", "application/x-www-form-urlencoded"}}, std::chrono::seconds(30), false);
  json j = detail::ParseJSON(a.body, a.status);
  if (a.status == 200) return j.get<Credential>();
  std::string type = detail::Text(j, "error");
  if (!type.empty()) {
    std::string description = detail::Text(j, "error_description");
    throw Error(description.empty() ? type : description, a.status, type);
  }
  throw Error("OneDrive 凭证获取失败，HTTP状态" + std::to_string(a.status), a.status);
}

namespace {

// One refresh of a policy's token at a time in the process: a provider that turns its refresh
// token over refuses the old one, so two clients refreshing at once would fail the second. The
// one that waited finds the new access token in the cache entry the first wrote.
std::mutex& RefreshLock(std::int64_t ploy) {
  static std::mutex mu;
  static std::map<std::int64_t, std::unique_ptr<std::mutex>> locks;
  // This lock covers just the map lookup, so a slow refresh of one policy does not hold up the
  // others. Entries are not removed, which keeps the returned reference valid.
  std::lock_guard<std::mutex> g(mu);
  auto& m = locks[ploy];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

}  // namespace

// Makes sure credential_ holds a live access token, trying in turn the one in memory, the cache
// and a refresh over the network. Throws when there is no refresh token or the refresh fails.
void Client::UpdateCredential(const Context& ctx) {
  if (!credential_.AccessToken.empty() && Now() < credential_.ExpiresIn) return;
  std::lock_guard<std::mutex> refreshing(RefreshLock(ploy_.id));
  const std::string key = CredentialCacheKey(ploy_);
  // Looked up after the lock is taken, because another client may have stored a new token while
  // this one waited.
  if (auto cached = cache::Get(key)) {
    try {
      Credential c = json::parse(*cached).get<Credential>();
      if (!c.AccessToken.empty() && Now() < c.ExpiresIn) {
        // The entry is stored with its refresh token blanked, so this client's own must be put
        // back before the credential is replaced.
        c.RefreshToken = credential_.RefreshToken;
        credential_ = std::move(c);
        return;
      }
    } catch (const json::exception&) {
      // An unreadable entry is replaced by the refresh below.
    }
  }
  if (credential_.RefreshToken.empty()) {
    std::cout << "策略" << ploy_.name << "凭证刷新失败，请重新授权OneDrive账号" << std::endl;
    try {
      db::GetDB().Exec("update dravo_ploy set accesskeyid=? where id=?", "", ploy_.id);
    } catch (const db::DatabaseError&) {
      // The call fails below either way.
    }
    ploy_.accesskeyid.clear();
    throw Error(kNoRefreshToken);
  }
  Credential fresh = ObtainToken(ctx, {WithRefreshToken(credential_.RefreshToken)});
  // Tokens are treated as expired a minute early, so that one does not run out during a request. A
  // lifetime of 3600 becomes 3540, and ExpiresIn then holds the current time plus 3540.
  const std::int64_t lifetime = fresh.ExpiresIn - 60;
  fresh.ExpiresIn = Now() + lifetime;
  // An answer without a new refresh token keeps the one that still works.
  if (fresh.RefreshToken.empty()) fresh.RefreshToken = credential_.RefreshToken;
  credential_ = fresh;
  // A provider may replace the refresh token on each use, so the new one has to reach the policy
  // row for later clients.
  ploy_.accesskeyid = fresh.RefreshToken;
  try {
    models::SaveAndClearCache(db::GetDB(), ploy_);
  } catch (const db::DatabaseError&) {
    // The next refresh tries again with the token kept in the cache entry.
  }
  // The cache entry carries the access token only: the refresh token stays in the policy row.
  Credential shared = fresh;
  shared.RefreshToken.clear();
  // With a lifetime of 60 seconds or less nothing is cached: the token still serves the current
  // request, and the next one refreshes again.
  if (lifetime > 0) cache::Set(key, json(shared).dump(), std::chrono::seconds(lifetime));
}

// Joins endpoint path, drive resource and relative path: "/v1.0", "me/drive" and "root:/a b" give
// "/v1.0/me/drive/root:/a%20b" after the origin. Returns "" when the endpoint has no scheme and
// host, so callers should check for that.
std::string Client::getRequestURL(const std::string& relative, const std::vector<Option>& opts) const {
  Options o = detail::Apply(opts);
  address::Parsed base;
  if (!address::Parse(endpoints_.EndpointURL, base) || !base.HasOrigin()) return {};
  // The decoded base path is used because EscapePath escapes the whole result; the raw form would
  // be escaped twice.
  std::string path = address::JoinPath(
      {base.path.empty() ? "/" : base.path, o.useDriverResource ? endpoints_.DriverResource : "", relative});
  return base.Origin() + address::EscapePath(path);
}

namespace {

// Graph's throttling answers.
bool Throttled(int status) { return status == 429 || status == 503; }

// The wait a Retry-After header asks for: seconds, or an HTTP date; nullopt when absent or
// unreadable.
std::optional<std::int64_t> RetryAfter(const std::map<std::string, std::string>& headers) {
  // The lookup is exact, so the map's keys have to be in lower case.
  auto it = headers.find("retry-after");
  if (it == headers.end() || it->second.empty()) return std::nullopt;
  const std::string& v = it->second;
  bool digits = true;
  for (char c : v) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  if (digits) {
    try {
      return std::stoll(v);
    } catch (const std::exception&) {
      // A number too large for 64 bits counts as unreadable, and send then uses its own waiting
      // time.
      return std::nullopt;
    }
  }
  std::tm tm{};
  if (!strptime(v.c_str(), "%a, %d %b %Y %H:%M:%S", &tm)) return std::nullopt;
  // HTTP dates are in GMT, hence timegm and not the local-time mktime. A date in the past gives a
  // wait of 0.
  std::int64_t at = static_cast<std::int64_t>(timegm(&tm));
  return std::max<std::int64_t>(0, at - Now());
}

}  // namespace

namespace detail {

// Sleeps in slices of at most 50 ms so that a cancelled context is noticed soon: 120 ms becomes
// about 50, 50 and 20. The steady clock keeps changes of the system time from altering the wait.
void Sleep(const Context& ctx, std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (ctx.Done()) return;
    auto left = until - std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
  }
}

// `whence` is 0 for the start, 1 for the current position and anything else for the end. A
// position past the end is accepted, and Read then returns 0; a negative one throws and leaves the
// position as it was.
std::int64_t SpanRSCloser::Seek(std::int64_t offset, int whence) {
  std::int64_t base = whence == 0 ? 0 : whence == 1 ? pos_ : static_cast<std::int64_t>(size_);
  std::int64_t at = base + offset;
  if (at < 0) throw std::runtime_error("negative position");
  pos_ = at;
  return pos_;
}

std::size_t SpanRSCloser::Read(char* buf, std::size_t n) {
  if (pos_ >= static_cast<std::int64_t>(size_)) return 0;
  std::size_t take = std::min(n, size_ - static_cast<std::size_t>(pos_));
  std::memcpy(buf, data_ + pos_, take);
  pos_ += static_cast<std::int64_t>(take);
  return take;
}

}  // namespace detail

// Sends one request and repeats it while the answer is 429 or 503 and the limits allow. Any HTTP
// status is returned for the caller to judge, including the last throttled one; Error is thrown
// for a failed transfer or token refresh. `text` takes precedence over `stream`, and `size`
// matters just for the stream.
Client::Answer Client::send(const Context& ctx, const std::string& method, const std::string& url,
                            const std::string* text, response::RSCloser* stream, std::int64_t size,
                            const std::map<std::string, std::string>& headers, std::chrono::milliseconds timeout,
                            bool bearer) {
  // Where a streamed body starts, so that a throttled request can be sent again; a stream that
  // cannot tell is sent once.
  std::optional<std::int64_t> start;
  if (stream) {
    try {
      start = stream->Seek(0, 1);
    } catch (const std::exception&) {
      start.reset();
    }
  }
  auto client = request::NewClient();
  // Headers, options and body are built anew for each attempt, since the body is moved into the
  // request.
  for (int attempt = 0;; ++attempt) {
    request::HeaderMap h;
    for (const auto& [k, v] : headers) h[k] = {v};
    if (bearer) {
      // Inside the loop because the token may expire during a long wait between attempts.
      UpdateCredential(ctx);
      h["Authorization"] = {"Bearer " + credential_.AccessToken};
    }
    std::vector<request::Option> opts = {request::WithTimeout(timeout), request::WithHeader(h),
                                         request::WithFollowRedirects(false)};
    request::Body body;
    if (text) {
      body = request::Body(std::make_shared<detail::SpanRSCloser>(text->data(), text->size()));
      opts.push_back(request::WithContentLength(static_cast<std::int64_t>(text->size())));
    } else if (stream) {
      body = request::Body(std::make_shared<detail::BorrowedRSCloser>(*stream));
      opts.push_back(request::WithContentLength(size));
    }
    request::Response resp = client->Request(method, url, std::move(body), opts);
    if (resp.Err()) throw Error(resp.Err()->what());
    Answer a;
    a.status = resp.StatusCode();
    a.headers = resp.Headers();
    try {
      a.body = resp.GetResponse();
    } catch (const std::exception& e) {
      throw Error(e.what());
    }
    // With throttle_retries at 3, attempts 0 to 3 run, so at most four requests go out.
    if (!Throttled(a.status) || attempt >= settings_.throttle_retries) return a;
    std::optional<std::int64_t> wait = RetryAfter(a.headers);
    // Without a usable header the wait doubles with each attempt: 1, 2, 4 seconds and so on.
    std::int64_t seconds = wait ? *wait : (std::int64_t{1} << attempt);
    // A wait above the limit is not shortened; the throttled answer goes straight back to the
    // caller.
    if (seconds > settings_.max_retry_after.count()) return a;
    if (stream) {
      if (!start) return a;
      try {
        // Goes back to where the stream stood on entry, which need not be 0 when the caller sends
        // a piece from the middle.
        stream->Seek(*start, 0);
      } catch (const std::exception&) {
        return a;
      }
    }
    std::cout << "OneDrive 请求受限(HTTP " << a.status << ")，" << seconds << "秒后重试" << std::endl;
    detail::Sleep(ctx, std::chrono::seconds(seconds));
    // After a cancelled wait the throttled answer is returned and no further request is made.
    if (ctx.Done()) return a;
  }
}

// The authorized variant of send that throws GraphError's result for any status outside 200 to
// 299. As redirects are not followed, a 3xx answer also ends up as an error.
Client::Answer Client::call(const Context& ctx, const std::string& method, const std::string& url,
                            const std::string* text, response::RSCloser* stream, std::int64_t size,
                            const std::map<std::string, std::string>& headers, std::chrono::milliseconds timeout) {
  std::map<std::string, std::string> h;
  // Of the caller's headers just Content-Range is passed on; others are dropped, and Content-Type
  // is fixed to JSON.
  if (auto it = headers.find("Content-Range"); it != headers.end()) h["Content-Range"] = it->second;
  h["Content-Type"] = "application/json";
  Answer a = send(ctx, method, url, text, stream, size, h, timeout, true);
  if (!detail::Success(a.status)) throw detail::GraphError(a);
  return a;
}

std::string Client::request(const Context& ctx, const std::string& method, const std::string& url,
                            const std::string* text, response::RSCloser* stream, std::int64_t size,
                            const std::map<std::string, std::string>& headers, std::chrono::milliseconds timeout) {
  return call(ctx, method, url, text, stream, size, headers, timeout).body;
}

std::string Client::requestWithStr(const Context& ctx, const std::string& method, const std::string& url,
                                   const std::string& body) {
  // Empty text sends a request with no body at all, not one with a body of length 0.
  if (body.empty()) return request(ctx, method, url, nullptr, nullptr, 0);
  return request(ctx, method, url, &body, nullptr, static_cast<std::int64_t>(body.size()));
}

// Swaps the scheme and host of a link for the proxy's; any path or query of the proxy is ignored.
// An empty proxy returns the link untouched, and an address that does not parse throws.
std::string ReplaceHost(const std::string& link, const std::string& proxy) {
  if (proxy.empty()) return link;
  address::Parsed l, p;
  std::string why;
  if (!address::Parse(link, l, &why)) throw Error(why);
  if (!address::Parse(proxy, p, &why)) throw Error(why);
  if (!p.HasOrigin()) throw Error("parse \"" + proxy + "\": no scheme and host");
  // The raw path and query are used so that their escapes stay exactly as issued: "/f%20x?s=1"
  // keeps its "%20".
  return p.Origin() + l.raw_path + (l.raw_query.empty() ? "" : "?" + l.raw_query);
}

// "/a/b" and "a/b" both give "root:/a/b", and an empty path gives "root:/". Escaping is left to
// getRequestURL.
std::string PathForm(const std::string& path) {
  return "root:/" + (path.rfind('/', 0) == 0 ? path.substr(1) : path);
}

}  // namespace dravo::drive::onedrive
