#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dravo::router {
class Context;
}

// The pieces every sign-in road shares: the user record of the reply, group names, the undoing of
// expired grants, the drive list, the newest notice, the device binding and the reply's site keys.
// Steps that end a sign-in throw utils::HttpError with the message to answer.
namespace dravo::controller::user {

// The fields of the account that a sign-in reply carries.
struct SessionUser {
  int64_t id = 0;
  std::string username, nickname, workwxuserid, email, avatar, groupname;
  int64_t regtime = 0, lastlogintime = 0, twofa = 0;
  bool isvip = false;
  int64_t expire = 0;
};

// The user record of the reply: every always-present key of the account record, the filled ones
// from `u`, the others at their zero values.
nlohmann::json SessionUserJSON(const SessionUser& u);

// Reads `id, username, nickname, workwxuserid, email, regtime, lastlogintime, twofa, avatar` of
// the account (only active accounts when `active_only`); false when there is none.
bool ReadSessionUser(int64_t uid, bool active_only, SessionUser& u);

// Group names: fills u.groupname from the titles of the user's groups (active memberships and the
// groups below them) and returns those group ids. Throws "用户不存在或者禁用" / "获取失败".
std::vector<int64_t> GroupNames(SessionUser& u);

// Undoes the user's ended grants, each at most once, in its own transaction; running memberships
// of the listed groups set u.isvip and u.expire. Throws the step's message.
void UndoExpired(SessionUser& u, const std::vector<int64_t>& groupids);

// The user's drives joined with their policies, default drive first (only the drive `only` when
// given). Throws "获取存储空间失败".
nlohmann::ordered_json DriveList(int64_t uid, std::optional<int64_t> only = std::nullopt);

// The newest published notice with its content as paragraphs, or null.
nlohmann::json NewestNotice();

// Makes or refreshes the device row of (uid, deviceid); false when the row could not be written.
bool BindDevice(int64_t uid, const std::string& deviceid, const std::string& name,
                const std::string& arch);

// Counts a sign-in: lastlogintime now, login + 1 (errors are logged and ignored).
void CountLogin(int64_t uid);

// "X-Forwarded-Proto" (first value) + "://", or "http://", followed by the Host.
std::string DomainURL(const router::Context& c);

// The lower-case hexadecimal MD5 of `passwordkey` followed by the installation id.
std::string DomainCode(const std::string& passwordkey);

// A new token for the user and device; false (error logged) when it cannot be issued. `expire`
// gets the expiry as RFC 3339 text with fractional seconds and the local offset.
bool IssueToken(int64_t uid, const std::string& device, std::string& token, std::string& expire);

// How a sign-in road ends (the password, WeChat binding and registration roads).
struct SignInEnd {
  // The account is read only when active; `missing` is the refusal when it cannot be read.
  bool active_only = true;
  const char* missing = "用户名不存在或禁用";
  // What of the user's groups the reply's record carries: nothing, the group names, or the names
  // with the ended grants undone first (and the membership's vip flag and expiry).
  enum class Groups { kNone, kNames, kNamesAndGrants } groups = Groups::kNamesAndGrants;
  // The reply carries "canalbum".
  bool album = true;
};
struct SignInDevice {
  std::string id, name, arch;
};

// Ends a sign-in of `uid`: reads the account, counts the sign-in, issues a token for the device
// and binds the device (when an id is given), then replies with the session (status 1, "获取成功",
// the user record, token, expiry, drive list, site keys, rights and the newest notice). A token
// that cannot be issued answers {"code": -1, "message": "获取Token失败"}; a device that cannot be
// bound throws HttpError "设备绑定失败" (a token without its device row is refused everywhere).
void CompleteSignIn(router::Context& c, int64_t uid, const SignInDevice& device, const SignInEnd& end = {});

}  // namespace dravo::controller::user
