#pragma once

#include <memory>

// The server's wait for sockets that left HTTP (the websockets): their reads wait in the server's
// one loop instead of a thread each, and their writes are drained by that loop, so that a socket
// with nothing to do holds no thread.
namespace dravo::router {

class SocketLoop {
 public:
  // What the loop tells a watched socket. The calls of one watcher never overlap each other.
  class Watcher {
   public:
    virtual ~Watcher() = default;
    // On a pool thread: bytes wait on the socket, or the peer ended. False ends the watch.
    virtual bool Readable() = 0;
    enum class Write { kDone, kBlocked, kEnd };
    // On the loop's thread, after Flush() or once a write that would have blocked may go on; it
    // must not block. kBlocked: bytes still wait to go out (the loop waits until the socket takes
    // more, at most the write timeout); kEnd ends the watch.
    virtual Write Writable() = 0;
    // Once, when the watch ended (a call above said so, a write stayed blocked past the write
    // timeout, or the loop stopped); no other call follows it.
    virtual void Ended() = 0;
  };
  virtual ~SocketLoop() = default;
  // Watches the connected socket `fd` until the watch ends; false, with nothing watched and
  // Ended() not called, when the loop has stopped.
  virtual bool Watch(int fd, std::shared_ptr<Watcher> watcher) = 0;
  // Asks for a Writable() call soon (frames were queued). Only for a watch that has not ended.
  virtual void Flush(int fd) = 0;
};

// A socket implementation that belongs to a server with a loop (the websocket upgrade asks the
// socket it detaches).
class LoopedSocket {
 public:
  virtual ~LoopedSocket() = default;
  virtual SocketLoop* Loop() const = 0;
};

}  // namespace dravo::router
