#include "drive/auth/auth.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <mutex>

#include "drive/jwt/jwt.h"
#include "router/context.h"

namespace dravo::drive::auth {

namespace {

std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::mutex g_mutex;
std::shared_ptr<const Auth> g_general;

// The first value of `key`, as the handlers read it; "" when absent.
std::string First(const router::QueryList& items, std::string_view key) {
  for (const auto& [k, v] : items)
    if (k == key) return v;
  return "";
}

// The signed text of a bound link: the path, then its use, each after a NUL byte (which no
// entry name holds, so a bound text is never the plain text of another link of the same entry).
std::string BoundPath(std::string_view path, const router::QueryList& items) {
  std::string out(path);
  out += '\0';
  out += "type=" + First(items, "type");
  out += '\0';
  out += "q=" + First(items, "q");
  // A one-use value is bound as well, when the link has one, so that it cannot be dropped.
  if (std::string once = First(items, "once"); !once.empty()) {
    out += '\0';
    out += "once=" + once;
  }
  return out;
}

// A decoded path with a control character (NUL, CR, LF, DEL, ...) is neither signed nor
// accepted: the NUL bytes of a bound text must not be writable into a path, or a path could be
// the bound text of another link.
bool HasControl(std::string_view path) {
  return std::any_of(path.begin(), path.end(), [](char ch) {
    const auto b = static_cast<unsigned char>(ch);
    return b < 0x20 || b == 0x7f;
  });
}

std::optional<std::string> CheckItems(const Auth& a, const std::string& path, router::QueryList& items) {
  std::string sign, expires;
  bool have_sign = false, have_expires = false;
  router::QueryList rest;
  for (auto& [k, v] : items) {
    if (k == "sign") {
      if (!have_sign) sign = v;
      have_sign = true;
    } else if (k == "expires") {
      if (!have_expires) expires = v;
      have_expires = true;
    } else {
      rest.emplace_back(k, v);
    }
  }
  items = std::move(rest);
  if (HasControl(path)) return std::string("auth failed");
  auto err = a.Check(path, sign, expires);
  if (err && *err == "auth failed" && !a.Check(BoundPath(path, items), sign, expires)) return std::nullopt;
  return err;
}

}  // namespace

std::string Auth::Sign(std::string_view path, std::int64_t expires) const {
  std::string data(path);
  data += ":" + std::to_string(expires);
  return jwt::Base64UrlEncode(jwt::HmacSha256(SecretKey, data));
}

std::optional<std::string> Auth::Check(std::string_view path, std::string_view sign, std::string_view expires) const {
  if (expires.empty()) return std::string("expires is empty");
  std::int64_t value = 0;
  const char* begin = expires.data();
  const char* end = begin + expires.size();
  const char* digits = begin;
  if (*digits == '+') ++digits;  // a leading sign is allowed, as by the system's number parser
  auto [ptr, ec] = std::from_chars(digits, end, value);
  if (ec == std::errc::result_out_of_range)
    return "strconv.ParseInt: parsing \"" + std::string(expires) + "\": value out of range";
  if (ec != std::errc() || ptr != end || digits == end || (digits != begin && *digits == '-'))
    return "strconv.ParseInt: parsing \"" + std::string(expires) + "\": invalid syntax";
  if (value != 0 && value < NowUnix()) return std::string("auth expired");
  if (!jwt::ConstantTimeEqual(Sign(path, value), sign)) return std::string("auth failed");
  return std::nullopt;
}

Auth::Signed Auth::SignURI(std::string_view link, std::int64_t ttl) const { return SignLink(link, ttl, false); }

Auth::Signed Auth::SignBoundURI(std::string_view link, std::int64_t ttl) const { return SignLink(link, ttl, true); }

Auth::Signed Auth::SignLink(std::string_view link, std::int64_t ttl, bool bound) const {
  std::int64_t expires = ttl == 0 ? 0 : NowUnix() + ttl;
  std::string_view rest = link;
  auto hash = rest.find('#');
  std::string fragment;
  if (hash != std::string_view::npos) {
    fragment = std::string(rest.substr(hash));
    rest = rest.substr(0, hash);
  }
  auto q = rest.find('?');
  std::string raw_path(rest.substr(0, q));
  std::string raw_query = q == std::string_view::npos ? "" : std::string(rest.substr(q + 1));
  // A link that is a whole address keeps its scheme and host; the path is what gets signed.
  std::string prefix;
  if (auto scheme = raw_path.find("://"); scheme != std::string::npos) {
    auto slash = raw_path.find('/', scheme + 3);
    prefix = raw_path.substr(0, slash);
    raw_path = slash == std::string::npos ? "" : raw_path.substr(slash);
  }
  for (std::size_t i = 0; i < raw_path.size(); ++i) {
    if (raw_path[i] == '%' && (i + 2 >= raw_path.size() || !std::isxdigit(static_cast<unsigned char>(raw_path[i + 1])) ||
                               !std::isxdigit(static_cast<unsigned char>(raw_path[i + 2]))))
      return {"", "parse \"" + std::string(link) + "\": invalid URL escape"};
  }
  std::string path = router::PathUnescape(raw_path);
  if (HasControl(path)) return {"", "parse \"" + std::string(link) + "\": invalid control character in URL"};
  router::QueryList items;
  for (auto& item : router::ParseQuery(raw_query))
    if (item.first != "sign" && item.first != "expires") items.push_back(std::move(item));
  items.emplace_back("expires", std::to_string(expires));
  items.emplace_back("sign", Sign(bound ? BoundPath(path, items) : path, expires));
  return {prefix + raw_path + "?" + router::EncodeQuery(items) + fragment, ""};
}

std::optional<std::string> Auth::CheckURI(std::string& url) const {
  auto q = url.find('?');
  std::string raw_path = url.substr(0, q);
  std::string prefix;
  std::string path_part = raw_path;
  if (auto scheme = raw_path.find("://"); scheme != std::string::npos) {
    auto slash = raw_path.find('/', scheme + 3);
    prefix = raw_path.substr(0, slash);
    path_part = slash == std::string::npos ? "" : raw_path.substr(slash);
  }
  router::QueryList items = router::ParseQuery(q == std::string::npos ? "" : url.substr(q + 1));
  auto err = CheckItems(*this, router::PathUnescape(path_part), items);
  url = prefix + path_part;
  if (!items.empty()) url += "?" + router::EncodeQuery(items);
  return err;
}

std::shared_ptr<const Auth> General() {
  std::lock_guard lock(g_mutex);
  return g_general;
}

void SetGeneral(std::shared_ptr<const Auth> signer) {
  std::lock_guard lock(g_mutex);
  g_general = std::move(signer);
}

std::optional<std::string> CheckRequest(router::Context& ctx) {
  auto signer = General();
  router::QueryList items = ctx.QueryItems();
  if (!signer) return std::string("auth failed");
  auto err = CheckItems(*signer, ctx.Path(), items);
  ctx.SetQueryItems(std::move(items));
  return err;
}

}  // namespace dravo::drive::auth
