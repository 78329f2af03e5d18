#pragma once

#include <cstdint>
#include <string>

namespace dravo::settings {
struct Config;
}

// The one road by which an account's password changes.
namespace dravo::controller::user {

// Who stays signed in once the new password is stored.
enum class SignedIn {
  kEveryone,    // every device keeps its sign-in
  kThisDevice,  // the device that made the change stays; the others sign in again
  kNobody,      // every device signs in again
};

// Who changes the password decides: the account itself from one of its devices (with the old
// password or a mailed code) keeps that device; a reset (a mailed code from a signed-out browser,
// an administrator, the partner application, the directory, `resetpass`) keeps none.
struct PasswordChange {
  int64_t uid = 0;
  // The hexadecimal MD5 text of the new password (the form the browser sends).
  std::string md5 = {};
  // The account's directory entry takes the password first (ChangeDirectoryPassword); off where
  // the directory is where the password came from.
  bool directory = true;
  SignedIn signed_in = SignedIn::kEveryone;
  // The device that made the change (kThisDevice).
  std::string device = {};
  // The answer when the password cannot be written.
  const char* failed = "修改密码失败";
};

// Ends the sign-ins a password change of `uid` ends: none, every device but `device`, or every
// device (SignOutUser). For a change stored by the caller's own unit, after its commit.
void EndSignIns(int64_t uid, SignedIn signed_in, const std::string& device = "");

// Changes the password of account `c.uid`: the directory entry (when asked and linked), the
// stored form, then the sign-ins as `c.signed_in` says (SignOutUser). Returns the number of
// account rows the write changed. Throws utils::HttpError: the directory's refusal, or `c.failed`.
int64_t ChangeAccountPassword(const settings::Config& cfg, const PasswordChange& c);

}  // namespace dravo::controller::user
