// The library scan request: index what the library's folder holds.
#include <string>

#include "controller/apis/library/library.h"
#include "controller/apis/library/library_common.h"
#include "controller/indexing/indexing.h"
#include "files/stores/drivecommon/kind.h"
#include "models/share.h"
#include "router/bind.h"
#include "router/common_post.h"
#include "router/context.h"
#include "utils/error.h"

namespace dravo::controller::apis {

using utils::HttpError;

void SaomiaoLibrary(router::Context& c) {
  const auto req = router::BindStrict<router::CommonPost>(c);
  if (req.id <= 0) throw HttpError("请选择资料库");
  const LibUser u = library::CallerOrFail(c);
  library::RequireRight(u, LibAction::kScan, req.id, "您没有权限");
  const models::Library lib = library::LibraryOrFail(req.id, "获取资料库失败");
  files::stores::drivecommon::DriveInfo store;
  if (files::stores::drivecommon::ParseStoreKind(lib.type) != files::stores::drivecommon::StoreKind::OneDrive) {
    store = library::StoreOrFail(lib, "获取策略失败");
  }
  // A walk of this library already queued or running is the one the caller asked for.
  indexing::StartLibraryScan(u.id, lib, store);
  c.Envelope(1, "已启动后台扫描");
}

}  // namespace dravo::controller::apis
