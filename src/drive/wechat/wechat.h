#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// The WeChat open platform's sign-in for web sites: the authorization address, the code exchange
// and the user information. The hosts come from `wechatlogin.authhost` and `.apihost`.
namespace dravo::drive::wechat {

// The exchange's answer.
struct AccessToken {
  std::string access_token, openid, unionid;
  long long expires_in = 0;
};

// The person as the user-information call gives it.
struct UserInfo {
  std::string openid, nickname, province, city, country, headimgurl, unionid;
  int sex = 0;
  std::vector<std::string> privilege;
};
nlohmann::json ToJSON(const UserInfo& u);
UserInfo UserInfoFromJSON(const nlohmann::json& j);

class Client {
 public:
  // `authhost` and `apihost` are scheme and host ("https://open.weixin.qq.com").
  Client(std::string appid, std::string appsecret, std::string authhost, std::string apihost);

  // The address of the web-site sign-in page ("snsapi_login") returning to `redirect` with
  // "code" and `state`.
  std::string AuthCodeURL(const std::string& redirect, const std::string& state) const;
  // Exchanges the code; false with the error text (WeChat's errcode and errmsg, or the transport's).
  // The user access token is kept in the cache store for its lifetime.
  bool Exchange(const std::string& code, AccessToken& out, std::string& error) const;
  bool GetUserInfo(const AccessToken& token, UserInfo& out, std::string& error) const;

 private:
  std::string appid_, appsecret_, authhost_, apihost_;
};

}  // namespace dravo::drive::wechat
