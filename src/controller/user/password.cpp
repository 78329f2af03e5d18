/*
 * Changes a password in a fixed order, directory, account row, then sign-ins, so an exception at
 * one step leaves the later ones undone.
 */
#include "controller/user/password.h"

#include "controller/user/common.h"
#include "controller/user/directory.h"
#include "database/database.h"
#include "database/unit.h"
#include "settings/config.h"

namespace dravo::controller::user {

int64_t ChangeAccountPassword(const settings::Config& cfg, const PasswordChange& c) {
  if (c.directory) ChangeDirectoryPassword(cfg, c.uid, c.md5);
  const int64_t changed = database::OrFail(c.failed, [&] {
    return database::GetDB()
        .Exec("update dravo_users set password=? where id=?", StoredPassword(c.md5), c.uid)
        .affected;
  });
  // Sign-ins are ended even when no row matched and changed is 0.
  EndSignIns(c.uid, c.signed_in, c.device);
  return changed;
}

void EndSignIns(int64_t uid, SignedIn signed_in, const std::string& device) {
  // kEveryone matches neither test, so no sign-in ends.
  if (signed_in == SignedIn::kNobody) SignOutUser(uid);
  // An empty device would keep nobody: the change then ends every sign-in.
  if (signed_in == SignedIn::kThisDevice) SignOutUser(uid, device);
}

}  // namespace dravo::controller::user
