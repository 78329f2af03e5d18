/*
 * Caches the device id from the request body under a key built from the signed-in user's id, so
 * posting again replaces the earlier value. The entry lapses after token_expire hours.
 */
#include <chrono>

#include <nlohmann/json.hpp>

#include "controller/chat/chat.h"
#include "controller/chat/common.h"
#include "drive/cache/cache.h"
#include "router/context.h"
#include "router/request.h"

namespace dravo::controller::chat {

void SetPushAlias(router::Context& c) {
  const int64_t uid = router::UserID(c);
  const nlohmann::json body = router::BindTextMap(c, "参数错误");
  const settings::Config cfg = settings::GetConfig();
  drive::cache::Put(PushAlias(cfg, uid), router::Text(body, "deviceid"), std::chrono::hours(cfg.token_expire));
  c.Envelope(1, "缓存成功");
}

}  // namespace dravo::controller::chat
