/*
 * Ties an account to its drive, tree scope and store, and measures the drive's room either on the
 * shared database or inside the caller's transaction.
 */
#include "controller/webdav/account.h"

#include "database/database.h"
#include "models/helpers.h"
#include "utils/error.h"

namespace dravo::controller::webdav {

AccountTree::AccountTree(const models::Webdav& account, const models::Drive& d)
    : acct(account),
      drive(d),
      scope(files::tree::TreeScope::Personal(account.uid, d)),
      store(files::stores::drivecommon::ToDriveInfo(d)) {}

std::pair<std::string, std::string> AccountTree::Split(const std::string& path) {
  // "/a/b" gives "/a" and "b", "/a" gives "/" and "a". Without a slash, both halves would be the
  // whole path.
  const auto slash = path.rfind('/');
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

namespace {

int64_t RoomIn(database::Executor& db, const models::Webdav& acct, const models::Drive& drive) {
  const int64_t used = models::GetHasUseed(db, std::to_string(acct.uid), std::to_string(acct.driveid));
  return drive.capacity + drive.addition - used;
}

}  // namespace

int64_t AccountTree::Room() const { return RoomIn(database::GetDB(), acct, drive); }

void AccountTree::Charge(database::Executor& tx, int64_t growth) const {
  // The rows are already counted, so an exactly full drive passes at 0.
  if (growth > 0 && RoomIn(tx, acct, drive) < 0) throw utils::HttpError(utils::Refusal::kNoRoom, "存储空间容量不足");
}

}  // namespace dravo::controller::webdav
