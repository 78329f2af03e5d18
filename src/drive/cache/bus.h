#pragma once

#include <memory>
#include <string>

#include "hub/bus.h"

namespace dravo::drive::cache {

// The bus between the hubs of a site's servers on Redis publish/subscribe at `host`
// ("host:port"; AUTH `password` when not empty), on the channel `channel`. Two connections: one
// that publishes from a queue, one that listens; both come back by themselves after the server or
// the link went away.
std::unique_ptr<hub::Bus> MakeRedisBus(const std::string& host, const std::string& password,
                                                  std::string channel);

}  // namespace dravo::drive::cache
