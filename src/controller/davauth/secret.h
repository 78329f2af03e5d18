#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "database/database.h"
#include "utils/password.h"

// WebDAV passwords are kept in the slow, salted form of account passwords (utils::HashPassword of
// the password's MD5 hex), never as typed. Older rows hold "sha1:" and the fast keyed form of
// account passwords, or the password as typed (sealed into the fast form at start); they still
// open their account and are rewritten in the slow form at their next good use.
namespace dravo::controller::davauth {

// The fewest characters a password the user chooses may have, and the refusal of a shorter one.
inline constexpr std::size_t kMinChosenPassword = 8;
inline constexpr const char* kChosenTooShort = "密码长度不能少于8位";

// The stored form of a new password (slow; throws utils::HashBusy when the hashes' queue is full).
std::string SealWebdavPassword(std::string_view password);

// Whether `password` opens an account whose stored value is `stored`; kRightRehash when that value
// is an older form to be written again. Throws utils::HashBusy.
utils::PasswordMatch WebdavPasswordMatches(std::string_view stored, std::string_view password);

// Seals every stored password that is still as typed. Failures are logged; the start goes on.
void SealStoredWebdavPasswords(database::Executor& db);

// Credentials verified in this process, so that a client's requests do not each pay the slow
// hash: kept under a digest keyed by a secret of this process, of the account, its stored form and
// the password. A new stored form (a change here or on another server) no longer matches.
bool RememberedCredential(int64_t account_id, std::string_view stored, std::string_view password);
void RememberCredential(int64_t account_id, std::string_view stored, std::string_view password);
// Forgets what was remembered for the account (its password changed, it was deleted).
void ForgetCredentials(int64_t account_id);

}  // namespace dravo::controller::davauth
