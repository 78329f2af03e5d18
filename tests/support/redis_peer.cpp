#include "support/redis_peer.h"

#include <chrono>

namespace dravo::test {

RedisPeer& RedisPeer::Shared() {
  static RedisPeer peer;
  return peer;
}

RedisPeer::RedisPeer() {
  if (!HaveProgram("redis-server")) {
    reason_ = "redis-server is not installed";
    return;
  }
  // Another test's peer may take the picked port first: then this one exits and a new port is tried.
  for (int attempt = 0; attempt < 3 && !ok_; ++attempt) {
    port_ = FreePort();
    try {
      utils::Subprocess::Options o;
      o.die_with_parent = true;
      proc_ = utils::Subprocess::Start({"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                        "--dir", dir_.str(), "--save", "", "--appendonly", "no"},
                                       o);
    } catch (const std::exception& e) {
      reason_ = std::string("redis-server did not start: ") + e.what();
      return;
    }
    ok_ = WaitForOwnPort(proc_->pid(), port_, std::chrono::seconds(10));
    if (!ok_) proc_.reset();
  }
  if (!ok_) reason_ = "redis-server did not listen on its port";
}

}  // namespace dravo::test
