#pragma once

namespace dravo::router {
class Context;
}

// The signed-in user's WebDAV accounts (user token): each exposes one folder of one drive, and its
// password is what a WebDAV client signs in with.
namespace dravo::controller::davauth {

// POST /api/file/getwebdavlist: every account of the user with its drive's name; the password
// is left empty (it is shown once, by the reply that made it).
void GetWebdavList(router::Context& c);
// POST /api/file/addwebdav {"name", "driveid", "fileid"} (texts; "fileid" "root" for the drive's
// top): a new account with a random password of 16 letters and digits, answered as
// data {"password"}. A drive or folder that is not the user's answers "获取文件夹失败".
void AddWebdav(router::Context& c);
// POST /api/file/delwebdav {"david"}: an id that is none of the user's accounts answers "删除失败".
void DeleteWebdav(router::Context& c);
// POST /api/file/changewebdavpass {"id", "password"}: the passwords of one user's accounts stay
// distinct, so that the password chooses one account at sign-in.
void ChangeWebdavPass(router::Context& c);

}  // namespace dravo::controller::davauth
