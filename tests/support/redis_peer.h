#pragma once

#include <memory>
#include <string>

#include "support/support.h"
#include "utils/subprocess.h"

namespace dravo::test {

// One redis-server on a free loopback port for the whole test binary, without persistence,
// stopped by its process handle when the binary ends.
//   auto& redis = RedisPeer::Shared();
//   if (!redis.ok()) GTEST_SKIP() << redis.reason();
class RedisPeer {
 public:
  static RedisPeer& Shared();
  bool ok() const { return ok_; }
  const std::string& reason() const { return reason_; }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  RedisPeer();
  TempDir dir_{"dravo-redis"};
  std::unique_ptr<utils::Subprocess> proc_;
  int port_ = 0;
  bool ok_ = false;
  std::string reason_;
};

}  // namespace dravo::test
