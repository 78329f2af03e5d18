#include "controller/user/password.h"

#include "controller/database/database.h"
#include "controller/database/unit.h"
#include "controller/user/common.h"
#include "controller/user/directory.h"
#include "controller/util/config.h"

namespace dravo::controller::user {

int64_t ChangeAccountPassword(const util::Config& cfg, const PasswordChange& c) {
  if (c.directory) ChangeDirectoryPassword(cfg, c.uid, c.md5);
  const int64_t changed = database::OrFail(c.failed, [&] {
    return database::GetDB()
        .Exec("update dravo_users set password=? where id=?", StoredPassword(c.md5, cfg.passwordkey), c.uid)
        .affected;
  });
  if (c.signed_in == SignedIn::kNobody) SignOutUser(c.uid);
  if (c.signed_in == SignedIn::kThisDevice) SignOutUser(c.uid, c.device);
  return changed;
}

}  // namespace dravo::controller::user
