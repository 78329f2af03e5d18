#pragma once

#include <string>
#include <utility>

#include "files/stores/drivecommon/drivecommon.h"
#include "files/tree/tree.h"
#include "models/models.h"

// What the file systems of both drive kinds know of a request: the signed-in account, its drive
// and the drive's tree, and the way from a request path to an index path.
namespace dravo::controller::webdav {

struct AccountTree {
  AccountTree(const models::Webdav& account, const models::Drive& drive);

  // The index path of a cleaned request path: the account's folder followed by it ("" for the
  // top of a drive-root account).
  std::string IndexPath(const std::string& path) const { return path == "/" ? acct.path : acct.path + path; }
  // A cleaned request path split into its parent's path and its last element.
  static std::pair<std::string, std::string> Split(const std::string& path);
  // The bytes the drive can still take.
  int64_t Room() const;
  // Inside the transaction that wrote rows of `growth` more bytes (counted in the used figure
  // once written): refuses the unit with "存储空间容量不足" when the drive cannot take them, so
  // that two writes checked at once never both pass the capacity.
  void Charge(database::Executor& tx, int64_t growth) const;

  const models::Webdav& acct;
  models::Drive drive;
  files::tree::TreeScope scope;
  files::stores::drivecommon::DriveInfo store;
};

}  // namespace dravo::controller::webdav
