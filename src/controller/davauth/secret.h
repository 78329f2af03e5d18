#pragma once

#include <string>
#include <string_view>

#include "database/database.h"

// WebDAV passwords are kept as digests, never as typed: "sha1:" followed by the account password
// form (SHA-1 of the MD5 hex and `passwordkey`). Rows written before this form are compared as
// typed until the start seals them.
namespace dravo::controller::davauth {

std::string SealWebdavPassword(std::string_view password);

// Whether `password` opens an account whose stored value is `stored` (constant time).
bool WebdavPasswordMatches(std::string_view stored, std::string_view password);

// Seals every stored password that is still as typed. Failures are logged; the start goes on.
void SealStoredWebdavPasswords(database::Executor& db);

}  // namespace dravo::controller::davauth
