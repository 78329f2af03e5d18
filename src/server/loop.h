#pragma once

#include <memory>

#include <Poco/Net/ServerSocket.h>

#include "server/connection.h"

namespace dravo::server {

// The one loop under every connection. Its thread accepts new connections and deals them out to
// a few shelves, one per core: each shelf is an epoll set of its own with one thread that owns
// it, waits on it and serves there whatever sends, so that a kept-alive connection is served by
// the thread its bytes reach, with no hand-over between threads. A connection joins its shelf's
// set once, edge-triggered: it is never re-armed between requests, and a thread that has read a
// socket dry waits for the next edge instead of asking again. A shelf whose thread serves one
// request for longer than kPatience (a download, a slow handler) gets another thread from the
// pool as its owner, so that the connections beside a long request are not kept waiting; the old
// one ends its request, and whatever its connection sends next, then goes back to the pool. A
// silent connection ends at its deadline, kept by its shelf. Websockets wait in the loop's own
// set (router::SocketLoop): their reads on a pool thread when bytes come, their queued writes
// drained by the loop's thread without blocking.
class Loop {
 public:
  Loop(Shared& shared, Poco::Net::ServerSocket listener, int threads);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void Start();
  // Ends the loop and every connection waiting in it; waits for the requests being served.
  void Stop();
  int Port() const;
  // Threads that serve a request or a websocket's read now: the owners waiting on their shelves
  // are not among them.
  int BusyThreads() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dravo::server
