#pragma once

#include <string>

#include "controller/user/login.h"

// The directory (LDAP) road of the password sign-in and of password and address changes.
namespace dravo::controller::user {

// The directory road of Checklogin: the account of the directory entry that the name and
// password bind (made on its first sign-in, with its drive and link row), or `local` for a name
// the directory doesn't hold. While the directory cannot be reached, an account without a link
// row signs in locally; a linked one gets the directory's error.
DirectoryResult DirectoryLogin(router::Context& c, const std::string& username, const std::string& password,
                               const std::string& verify);

// Writes the directory password of the entry `dn` from the MD5 text the browser sends; the
// error text, "" on success.
std::string DirectoryChangePassword(const std::string& dn, const std::string& md5_password);

// Writes the directory e-mail of the entry `dn`. Throws utils::HttpError with the error text.
void DirectoryChangeEmail(const std::string& dn, const std::string& email);

}  // namespace dravo::controller::user
