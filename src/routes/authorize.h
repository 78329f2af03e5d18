#pragma once

#include <string>
#include <string_view>

#include "router/context.h"

// Who may pass the protected route groups.
namespace dravo::routes {

// The request key of the delegated-token lists: the lower-cased path cut to its first three
// parts ("/api/file/down/ABC/x" → "api/file/down").
std::string RequestKey(std::string_view path);

// Admits every signed-in user; a delegated project token (fzid set and different from the id)
// only within its grant in dravo_auth_folder, after which "userID" becomes the folder owner.
bool UserAuthorizator(const std::string& userid, router::Context& ctx);

// Admits a user whose groups' rules hold the lower-cased request path without its first "/"
// (super administrators always). The token middleware has set "userID" to the token's id again
// before it runs, so behind the user middleware it sees the acting user, not a folder owner.
bool AdminAuthorizator(const std::string& userid, router::Context& ctx);

// The same test for routes that carry a path value: the rule is RequestKey of the path
// ("api/set/preview/abc" → "api/set/preview").
bool AdminKeyAuthorizator(const std::string& userid, router::Context& ctx);

// The partner-application middleware: a signature (query or cookie "sign", or "Authorization:
// Bearer <sign>") equal to SHA-1 hex of keyid + keysecret + date, and the body bound into
// CommonReq, which goes into the context under "postreq" (the configured ThirdApp under
// "thirdapp").
router::Handler ThirdAppMiddlewareFunc();

}  // namespace dravo::routes
