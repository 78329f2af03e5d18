#include "controller/webdav/account.h"

#include "database/database.h"
#include "models/helpers.h"

namespace dravo::controller::webdav {

AccountTree::AccountTree(const models::Webdav& account, const models::Drive& d)
    : acct(account),
      drive(d),
      scope(apis::filetree::TreeScope::Personal(account.uid, d)),
      store(driver::drivecommon::ToDriveInfo(d)) {}

std::pair<std::string, std::string> AccountTree::Split(const std::string& path) {
  const auto slash = path.rfind('/');
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

int64_t AccountTree::Room() const {
  const int64_t used = models::GetHasUseed(database::GetDB(), std::to_string(acct.uid), std::to_string(acct.driveid));
  return drive.capacity + drive.addition - used;
}

}  // namespace dravo::controller::webdav
