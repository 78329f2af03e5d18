#pragma once
// Owning handles of the hiredis link and its replies, shared by the store and the bus.
#include <hiredis/hiredis.h>

#include <memory>

namespace dravo::drive::cache {

struct ContextDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
using Context = std::unique_ptr<redisContext, ContextDeleter>;

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

}  // namespace dravo::drive::cache
