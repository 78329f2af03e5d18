#include "drive/aria2/aria2.h"

#include "controller/util/config.h"
#include "drive/logger/logger.h"

namespace dravo::drive::aria2 {

// The JSON-RPC client comes with the offline-download subsystem; until then a configured daemon
// is reported as unreachable and no client is kept.
void Init(bool test) {
  auto cfg = controller::util::GetConfig("aria2");
  if (cfg.aria2.rpcurl.empty()) return;
  DLOG_ERROR("无法请求 Aria2 RPC 服务");
}

}  // namespace dravo::drive::aria2
