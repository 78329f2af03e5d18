#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace dravo::router {
class Context;
}

// Password sign-in, token check and renewal, and the domain code (routes without a token).
namespace dravo::controller::user {

class Guess;

// POST /api/checklogin
void Checklogin(router::Context& c);
// POST /api/checktoken
void CheckToken(router::Context& c);
// What /api/checktoken answers a request without a token (the installation's or the sign-in
// page's settings), for a page to carry so that a browser without a session need not ask.
nlohmann::json SignedOutCheck(router::Context& c);
// POST /api/getdomaincode
void GetDomainCode(router::Context& c);

// The two-step check of an account with two-step sign-in on, shared by the password and
// directory roads: status 2 "请输入2FA验证码", "验证失败" or "验证码错误" (a code opens one
// sign-in only; a miss settles `guess`, reserved on the account at `address`, as wrong).
// Throws the reply.
void CheckAccountTwoStep(int64_t uid, Guess& guess, const std::string& secret, const std::string& verify,
                         const std::string& address);

}  // namespace dravo::controller::user

#include <cstdint>
#include <functional>
#include <string>

namespace dravo::controller::user {

// The directory (LDAP) road of the password sign-in, filled in by the directory module. It gets
// the sent name and password; it answers the id of the account signed in through the directory,
// or `local` when the name is not in the directory (the password road then goes on with the MD5
// of the password), or throws utils::HttpError with the message to answer.
struct DirectoryResult {
  bool local = false;
  int64_t uid = 0;
};
using DirectorySignIn =
    std::function<DirectoryResult(router::Context&, const std::string& username, const std::string& password,
                                  const std::string& verify)>;
void SetDirectorySignIn(DirectorySignIn fn);

}  // namespace dravo::controller::user
