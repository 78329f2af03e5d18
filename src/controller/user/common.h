#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "router/request.h"

namespace dravo::router {
class Context;
}

// Helpers shared by the account handlers of this folder.
namespace dravo::controller::user {

using router::BodyFault;
using router::BindTextMap;
using router::Text;
using router::UserID;

// The stored password form of the password as the request carries it (the browser sends its MD5
// text): the slow salted hash of utils/password.h.
std::string StoredPassword(const std::string& sent);

// Whether `sent` is the password of account `uid`, whose row holds `stored`. A right password
// kept in the old fast form (or with older parameters) is written again in the current form,
// unless the row changed meanwhile; a failed rewrite is logged and the answer stays right.
bool AcceptPassword(int64_t uid, const std::string& sent, const std::string& stored, const std::string& passwordkey);

// A request naming one row by "id", sent as a number or a decimal text ("" when absent or null);
// another JSON type is a binding failure.
struct IdReq {
  std::string id;
};
void from_json(const nlohmann::json& j, IdReq& r);

// Lower-case hexadecimal MD5 and SHA-1.
std::string Md5Hex(const std::string& s);
std::string Sha1Hex(const std::string& s);

// Texts compared in constant time (for equal lengths).
bool SafeEqual(const std::string& a, const std::string& b);

// The device kind of a platform word: "mobile", "desktop" or "web".
std::string DeviceKind(const std::string& arch);

// Whether `username` is one of the names of `auth_admin_user` cut at every "," (exact).
bool IsSuperAdmin(const std::string& username, const std::string& auth_admin_user);

// Signs a user out everywhere: deletes every device row of the user (so that every token stops
// working at once) and closes the user's websocket connections. `keep_device` (when not empty)
// stays signed in: a password change keeps the device that made it. Password resets (from a
// signed-out browser) sign out every device; administration does when it disables an account.
void SignOutUser(int64_t uid, const std::string& keep_device = "");

// Serialises the first sign-ins of one outside identity (a directory e-mail, a WeChat union id, a
// work-WeChat user id) within this process, so that two at once never make two accounts or
// bindings. Hold the lock from the look-up to the write.
std::unique_lock<std::mutex> LockIdentity(const std::string& identity);

}  // namespace dravo::controller::user
