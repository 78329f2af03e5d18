#pragma once

#include <cstdint>
#include <string>

#include "models/models_fwd.h"

namespace dravo::router {
class Context;
}

// Sign-in of WebDAV clients with HTTP Basic credentials: the user name (or e-mail) of an active
// user and the password of one of that user's WebDAV accounts, which also chooses the account.
namespace dravo::controller::davauth {

// The challenge every refused sign-in carries in "WWW-Authenticate".
inline constexpr const char* kChallenge = "Basic realm=\"DRAVONET\"";
// The context key of the signed-in account (a models::Webdav).
inline constexpr const char* kAccountKey = "webdav";

// Middleware of the "/webdav" routes: on success this request's own account record (with
// `drivetype` and `webdavpath` filled) goes into the context under kAccountKey; otherwise 401
// with the challenge and no body. Failed sign-ins are throttled like password sign-ins.
void WebDAVAuth(router::Context& ctx);

// The folder on disk that is the account's WebDAV root, ending in "/": for a local drive the
// policy path, "/", the user id and the account path; for other kinds the account's staging
// folder under `tmppath`.
std::string AccountRoot(const models::Webdav& account, const std::string& drive_type, const std::string& policy_path,
                        const std::string& tmppath);

// The user and password of a Basic "Authorization" value; false when it is absent or malformed.
bool ParseBasic(const std::string& header, std::string& user, std::string& password);

}  // namespace dravo::controller::davauth
