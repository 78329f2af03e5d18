#pragma once

#include <memory>

#include <Poco/Net/HTTPServerRequest.h>

namespace Poco::Net {
class HTTPSession;
class StreamSocket;
}  // namespace Poco::Net

// The server's wait for sockets that left HTTP (the websockets): their reads wait in the server's
// one loop instead of a thread each, and their writes are drained by that loop, so that a socket
// with nothing to do holds no thread.
namespace dravo::router {

class SocketLoop {
 public:
  // What the loop tells a watched socket. Two Readable() calls of one watcher never overlap, nor
  // two Writable() calls; a Readable() may run beside a Writable(), so what both touch is the
  // watcher's to guard.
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

// The connection under a request that leaves HTTP (the websocket upgrade). The server's requests
// are each one; a ConnectionHandler finds it with Of().
class RawConnection {
 public:
  // The connection of a request of this server; nullptr for a request of another server.
  static RawConnection* Of(Poco::Net::HTTPServerRequest& req) { return dynamic_cast<RawConnection*>(&req); }
  // Takes the socket out of the connection's HTTP session once the handler has sent its reply
  // head: the connection's own descriptor, which lives as long as the returned socket does.
  virtual Poco::Net::StreamSocket Detach() = 0;
  // The session, whose buffer may already hold what the client sent after the head.
  virtual Poco::Net::HTTPSession& Session() = 0;
  // The server's loop, where a detached socket may wait without a thread; nullptr when the
  // server has none.
  virtual SocketLoop* Loop() const = 0;

 protected:
  ~RawConnection() = default;
};

}  // namespace dravo::router
