#pragma once

namespace dravo::router {
class Context;
}

// Administration of user accounts, the signed-in user's password change and the user picker.
namespace dravo::controller::user {

// POST /api/set/getuserlist
void GetUserList(router::Context& c);
// POST /api/set/adduser: creates (no "id") or edits an account.
void AddUser(router::Context& c);
// POST /api/set/deluser
void DelUser(router::Context& c);
// POST /api/custom/changepass
void ChangePassword(router::Context& c);
// POST /api/file/getpublicuserlist and /api/set/getpublicuserlist: id, name and picture of up to
// 50 enabled users.
void GetPublicUserList(router::Context& c);

}  // namespace dravo::controller::user
