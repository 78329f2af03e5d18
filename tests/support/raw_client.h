#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>
#include <string_view>

#include "support/server_fixture.h"

// Plain TCP clients for tests that play a misbehaving client: idle and slow connections, bytes
// that no HTTP library would send, and several client addresses (any 127.x.y.z is a loopback
// address of its own).
namespace dravo::test {

// An open connection to 127.0.0.1:port from the loopback address `source`; closed on
// destruction. `ok()` is false when the connection could not be made.
class RawConnection {
 public:
  RawConnection(int port, const std::string& source = "127.0.0.1");
  ~RawConnection();
  RawConnection(RawConnection&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool Send(std::string_view bytes);
  // Ends this end's sending side (the server reads the end of its stream); replies still come.
  bool ShutWrite();
  // Reads until the peer closes or `timeout` passes; `closed` tells which happened.
  std::string ReadUntilClose(std::chrono::milliseconds timeout, bool* closed = nullptr);
  // Reads one whole reply (framed by Content-Length, the head alone without it) within
  // `timeout`, leaving the connection open; "" when none came whole.
  std::string ReadReply(std::chrono::milliseconds timeout);
  // True when the peer closed the connection within `timeout` (bytes it sent are read away).
  bool ClosedWithin(std::chrono::milliseconds timeout);
  // This end's address and port ("127.0.0.3:41234"), as UnreadAtServer() names it.
  std::string LocalEnd() const;

 private:
  int fd_ = -1;
};

// One request from `source` with "Connection: close"; the parsed reply (status 0 when none came).
HttpReply RawHttp(int port, const std::string& source, const std::string& method, const std::string& target,
                  const std::string& body = "", const std::map<std::string, std::string>& headers = {});

// The same request `n` times together: every connection is made first, then each is sent its
// request, then every reply is read. The replies in the order of the connections.
std::vector<HttpReply> RawHttpTogether(int n, int port, const std::string& source, const std::string& method,
                                       const std::string& target, const std::string& body = "",
                                       const std::map<std::string, std::string>& headers = {});

// How many of `replies` are JSON envelopes whose "msg" is `msg`.
int CountMsg(const std::vector<HttpReply>& replies, const std::string& msg);

// Parses the first reply of a byte stream ("HTTP/1.1 400 ..."); status 0 when there is none.
HttpReply ParseReply(const std::string& bytes);

// What the kernel holds unread at the server's end of each connection to 127.0.0.1:`port`, by
// the client's end (see RawConnection::LocalEnd), from /proc/net/tcp: a test waits there for the
// server to have read what its clients sent.
std::map<std::string, int> UnreadAtServer(int port);

// Raises the process's open-file limit to its hard limit (tests holding thousands of sockets).
void RaiseOpenFileLimit();

}  // namespace dravo::test
