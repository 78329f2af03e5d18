#pragma once

#include <memory>
#include <string>

#include "support/support.h"
#include "utils/subprocess.h"

namespace dravo::test {

// nginx on a free loopback port as a reverse proxy in front of 127.0.0.1:upstream, the way a
// self-hoster puts it there: X-Real-IP and X-Forwarded-For set, websocket upgrades passed on,
// bodies streamed both ways, upstream connections kept alive and reused for other clients.
// Stopped by its process handle on destruction.
//   NginxPeer proxy(server.port());
//   if (!proxy.ok()) GTEST_SKIP() << proxy.reason();
class NginxPeer {
 public:
  explicit NginxPeer(int upstream);
  ~NginxPeer();
  NginxPeer(const NginxPeer&) = delete;
  NginxPeer& operator=(const NginxPeer&) = delete;
  bool ok() const { return ok_; }
  const std::string& reason() const { return reason_; }
  int port() const { return port_; }

 private:
  TempDir dir_{"dravo-nginx"};
  std::unique_ptr<utils::Subprocess> proc_;
  int port_ = 0;
  bool ok_ = false;
  std::string reason_;
};

}  // namespace dravo::test
