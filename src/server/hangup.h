#pragma once

namespace dravo::server {

// A watcher of the server's loop (router::SocketLoop::Watcher) that hears at once, on the loop's
// thread, that its peer hung up (the end of its stream came, or the connection was reset), before
// the read that finds the end is run: a burst of hang-ups reaches their owner as fast as the loop
// sees them, not after the reads waiting for threads. At most once per watch, never while the
// watcher's read runs.
class HangupWatcher {
 public:
  virtual void HungUp() = 0;

 protected:
  ~HangupWatcher() = default;
};

}  // namespace dravo::server
