#include "drive/cache/cache.h"

namespace dravo::drive::cache {

std::unique_ptr<Store> MakeRedisStore(const std::string& host, const std::string& password) {
  return nullptr;  // filled in below
}

}  // namespace dravo::drive::cache
