#pragma once

#include <openssl/hmac.h>

#include <chrono>
#include <string>

#include <yaml-cpp/yaml.h>

#include "../library/lib_fixture.h"
#include "drive/auth/auth.h"
#include "drive/jwt/jwt.h"
#include "router/context.h"

// The library people (admin 1 a super administrator, bob 2, carol 3, dave 4, erin 5 the owner of
// the local libraries 5 and 6) and frank (6), with helpers for signed links, the office settings
// and the pages' embedded JSON.
namespace dravo::test::docs {

using files::Entry;
using files::json;
using files::Quote;
using library::LibEntry;

inline long long Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The text between `open` (its first occurrence) and the next `close`; "" when absent.
inline std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  const auto a = text.find(open);
  if (a == std::string::npos) return "";
  const auto b = text.find(close, a + open.size());
  if (b == std::string::npos) return "";
  return text.substr(a + open.size(), b - a - open.size());
}

class DocsTest : public library::LibTest {
 public:
  void SetUp() override {
    LibTest::SetUp();
    if (IsSkipped()) return;
    Sql("insert into dravo_users (id,username,status) values (6,'frank',1);"
        "insert into dravo_auth_user (uid,groupid,status,def) values (6,1,1,1);"
        "insert into dravo_device (uid,deviceid,addtime,name,leixing,arch,lasttime) values (6,'frank-dev',0,'t','web','linux',0)");
    tokens_["frank"] = server_->MakeToken("6", "frank-dev");
  }

  std::string Base() const { return server_->base(); }

  // The office section of the settings (read afresh by the pages).
  void SetOffice(const std::string& type, const std::string& url, const std::string& token = "") const {
    const auto path = server_->home() / "conf/config.yaml";
    YAML::Node cfg = YAML::LoadFile(path.string());
    cfg["office"]["view_type"] = type;
    cfg["office"]["view_url"] = url;
    cfg["office"]["token"] = token;
    YAML::Emitter out;
    out << cfg;
    WriteFile(path, out.c_str());
  }

  // This site's signed link to `path` for `ttl` seconds.
  std::string Signed(const std::string& path, long long ttl = 900) const {
    drive::auth::Auth signer{server_->passwordkey()};
    return Base() + signer.SignURI(path, ttl).url;
  }
  // The same link expired a minute ago.
  std::string Expired(const std::string& path) const {
    drive::auth::Auth signer{server_->passwordkey()};
    const long long at = Now() - 60;
    return Base() + path + "?expires=" + std::to_string(at) + "&sign=" + signer.Sign(path, at);
  }
  static std::string B64(const std::string& link) { return drive::jwt::Base64UrlEncode(link); }

  // GET target as `who` ("" for no token).
  HttpReply Page(const std::string& target, const std::string& who = "") const {
    std::map<std::string, std::string> headers;
    if (!who.empty()) headers["Authorization"] = "Bearer " + tokens_.at(who);
    return server_->Get(target, headers);
  }

  // "/officepreview?..." for a file, with its "file" link.
  static std::string Preview(const std::string& page, const std::string& fileid, const std::string& link,
                             const std::string& extra = "") {
    return "/" + page + "?fileid=" + dravo::router::QueryEscape(fileid) + "&file=" + dravo::router::QueryEscape(B64(link)) + extra;
  }

  // The editor configuration of an editor page.
  static json EditorConfig(const HttpReply& r) {
    const std::string text = Between(r.body, "<script type=\"application/json\" id=\"editorconfig\">", "</script>");
    return json::parse(text, nullptr, false);
  }

  // Whether `token` is the HS256 signature of `config` without "token" under `key`.
  static bool SignedWith(const json& config, const std::string& key) {
    if (!config.contains("token")) return false;
    const std::string token = config["token"];
    const auto d1 = token.find('.'), d2 = token.rfind('.');
    if (d1 == std::string::npos || d1 == d2) return false;
    unsigned char mac[32];
    unsigned int len = 0;
    const std::string signing = token.substr(0, d2);
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(signing.data()),
         signing.size(), mac, &len);
    if (drive::jwt::Base64UrlEncode(std::string(reinterpret_cast<char*>(mac), len)) != token.substr(d2 + 1)) return false;
    auto payload = drive::jwt::Base64UrlDecode(token.substr(d1 + 1, d2 - d1 - 1));
    json without = config;
    without.erase("token");
    return payload && json::parse(*payload, nullptr, false) == without;
  }
};

}  // namespace dravo::test::docs
