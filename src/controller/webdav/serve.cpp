/*
 * Answers a WebDAV request for the account found in the context: 401 with the challenge when there
 * is none, else Serve over the file system and lock table that the account's drive type selects.
 */
#include "controller/webdav/serve.h"

#include "controller/davauth/davauth.h"
#include "controller/webdav/common.h"
#include "controller/webdav/disk.h"
#include "controller/webdav/fs.h"
#include "controller/webdav/handler.h"
#include "controller/webdav/stores.h"
#include "files/stores/drivecommon/kind.h"
#include "models/models.h"
#include "router/context.h"

namespace dravo::controller::webdav {

namespace {

// The lock tables of the two file systems are kept apart.
constexpr int kDiskLocks = 1;
// Must differ from kDiskLocks: the number is half of the key to a lock table, the account id the
// other half.
constexpr int kStoreLocks = 2;

}  // namespace

void ServeWebDAV(router::Context& ctx) {
  const auto* account = ctx.GetAs<models::Webdav>(davauth::kAccountKey);
  if (!account) {
    ctx.SetHeader("WWW-Authenticate", davauth::kChallenge);
    ctx.Status(401);
    return;
  }
  const bool local =
      files::stores::drivecommon::ParseStoreKind(account->drivetype) == files::stores::drivecommon::StoreKind::Local;
  ServeAccount(ctx, *account, [&](const models::Drive& drive) {
    // fs owns the file system while Serve works on it by reference.
    auto fs = local ? DiskFileSystem(*account, drive) : StoreFileSystem(*account, drive);
    return Serve(ctx, *fs, *AccountLocks(local ? kDiskLocks : kStoreLocks, account->id));
  });
}

}  // namespace dravo::controller::webdav
