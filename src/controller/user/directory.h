#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace dravo::settings {
struct Config;
}

// The seams through which the directory (LDAP) module takes part in password resets and changes.
namespace dravo::controller::user {

// Changes the password of the directory entry `dn` to `password` (the MD5 text the browser
// sends); answers the error's text, or "" on success.
using DirectoryPasswordChange = std::function<std::string(const std::string& dn, const std::string& password)>;
void SetDirectoryPasswordChange(DirectoryPasswordChange fn);

// For an account linked to a directory entry while `ldap.enable` is on: refuses with
// "LDAP不支持修改密码" while `ldap.changepassword` is off, else changes the directory password,
// answering the directory's error text on failure. Throws utils::HttpError; returns when the
// local password may be written.
void ChangeDirectoryPassword(const settings::Config& cfg, int64_t uid, const std::string& password);

}  // namespace dravo::controller::user
