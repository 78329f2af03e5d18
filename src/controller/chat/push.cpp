#include <chrono>

#include <nlohmann/json.hpp>

#include "controller/chat/chat.h"
#include "controller/chat/common.h"
#include "drive/cache/cache.h"
#include "router/context.h"
#include "router/request.h"

namespace dravo::controller::chat {

void SetPushAlias(router::Context& c) {
  const int64_t uid = util::UserID(c);
  const nlohmann::json body = util::BindTextMap(c, "参数错误");
  const util::Config cfg = util::GetConfig();
  drive::cache::Put(PushAlias(cfg, uid), util::Text(body, "deviceid"), std::chrono::hours(cfg.token_expire));
  c.Envelope(1, "缓存成功");
}

}  // namespace dravo::controller::chat
