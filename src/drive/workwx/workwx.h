#pragma once

#include <memory>
#include <string>

namespace dravo::settings {
struct Config;
}

// The work-WeChat client of the process: the application token (kept in the client's memory
// until it expires, fetched once by concurrent callers), the member authorization address, the
// member by code and the member's details. Made by Init from `workwx.appid`, `.secret` and the
// hosts `.authhost` / `.apihost`; it keeps those values until the next Init.
namespace dravo::drive::workwx {

struct Member {
  std::string userid, name, email;
};

class Client {
 public:
  Client(std::string corpid, std::string secret, std::string authhost, std::string apihost);
  ~Client();
  // The member authorization address ("snsapi_privateinfo") returning to `redirect` with "code"
  // and `state`.
  std::string AuthorizeURL(const std::string& redirect, const std::string& agentid, const std::string& state) const;
  // The member's user id for a code ("" for a person who is no member); false with the error.
  bool UserIdByCode(const std::string& code, std::string& userid, std::string& error);
  bool MemberDetails(const std::string& userid, Member& out, std::string& error);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

void Init(const settings::Config& cfg);
// The client made by the last Init (one made from the current settings before any Init).
std::shared_ptr<Client> Instance();

}  // namespace dravo::drive::workwx
