// The server's own reader of whole request heads: what it takes it must read exactly as the HTTP
// library's parser (which reads every other head) would, and whatever is not in the plain form
// it leaves to that parser, so that refusals keep their one home.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include "server/framing.h"
#include "server/head.h"

namespace dravo::test {
namespace {

using server::ReadWholeHead;
using server::WholeHead;

// A plain head read both ways agrees on the request line, every field in order, the length, the
// keep-alive the request asks for and Expect.
TEST(WholeHeads, ReadAsTheLibraryReadsThem) {
  const std::string long_value(3900, 'v');
  const std::vector<std::string> heads = {
      "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
      "POST /api/x?a=1&b=%20 HTTP/1.1\r\nHost: a\r\nContent-Length: 12\r\nAuthorization: Bearer x.y.z\r\n\r\n",
      "GET /x HTTP/1.0\r\n\r\n",
      "GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
      "GET /x HTTP/1.1\r\nhost: a\r\nCONNECTION: Close\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close, foo\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost: a\r\nConnection:\r\n\r\n",
      "GET /x HTTP/1.0\r\nConnection:   \r\n\r\n",
      "PUT /f HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nContent-Length: 007\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost:a\r\nX-Trail: value \t \r\nX-Lead: \t value\r\nX-Empty:\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost: a\r\nCookie: a=1\r\nX-Other: 1\r\ncookie: b=2\r\nCookie: c=3\r\n\r\n",
      "GET http://a/x?y HTTP/1.1\r\nHost: a\r\n\r\n",
      "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n",
      "PROPFIND /dav/%E4%B8%AD HTTP/1.1\r\nHost: a\r\nDepth: 1\r\nX-Name: \xe4\xb8\xad\xe6\x96\x87\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost: a\r\nX-Long: " + long_value + "\r\n\r\n",
  };
  for (const std::string& text : heads) {
    SCOPED_TRACE(text.substr(0, 80));
    WholeHead mine;
    ASSERT_TRUE(ReadWholeHead(text, mine));
    std::istringstream in(text);
    Poco::Net::HTTPRequest theirs;
    theirs.read(in);
    EXPECT_EQ(mine.method, theirs.getMethod());
    EXPECT_EQ(mine.target, theirs.getURI());
    EXPECT_EQ(std::string(mine.version()), theirs.getVersion());
    EXPECT_EQ(mine.keep_alive, theirs.getKeepAlive());
    EXPECT_EQ(mine.expect_continue, theirs.getExpectContinue());
    EXPECT_EQ(mine.length, theirs.hasContentLength() ? theirs.getContentLength64() : -1);
    std::vector<std::pair<std::string, std::string>> a(mine.fields.begin(), mine.fields.end()), b;
    dravo::router::HeaderMap ordered;
    for (const auto& [name, value] : theirs) ordered.emplace(name, value);
    b.assign(ordered.begin(), ordered.end());
    EXPECT_EQ(a, b);
  }
}

// Every other form goes to the library's parser and checks, which answer it as they always did.
TEST(WholeHeads, LeaveEveryOtherFormToTheLibrary) {
  std::string many = "GET / HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; i < 100; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
  many += "\r\n";
  const std::vector<std::pair<const char*, std::string>> heads = {
      {"bare LF line ends", "GET / HTTP/1.1\nHost: a\n\n"},
      {"one bare LF", "GET / HTTP/1.1\r\nHost: a\nX: 1\r\n\r\n"},
      {"a folded line", "GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\n 2\r\n\r\n"},
      {"a space before the colon", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length : 5\r\n\r\n"},
      {"a line without colon", "GET / HTTP/1.1\r\nHost: a\r\nnonsense\r\n\r\n"},
      {"an empty name", "GET / HTTP/1.1\r\nHost: a\r\n: x\r\n\r\n"},
      {"a control byte", std::string("GET / HTTP/1.1\r\nHost: a\r\nX: a\x01") + "b\r\n\r\n"},
      {"a NUL", std::string("GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n", 36)},
      {"a lone CR", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n"},
      {"an encoded word", "GET / HTTP/1.1\r\nHost: a\r\nX: =?UTF-8?B?aGk=?=\r\n\r\n"},
      {"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"two lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n"},
      {"a signed length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n"},
      {"a length that is no number", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\n"},
      {"an empty length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n"},
      {"a length too long", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1234567890123456789\r\n\r\n"},
      {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n"},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
      {"another version", "GET / HTTP/2.0\r\nHost: a\r\n\r\n"},
      {"a lower-case version", "GET / http/1.1\r\nHost: a\r\n\r\n"},
      {"a target of another form", "GET x HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"two spaces in the request line", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"a method that is no token", "G(T / HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"a method too long", std::string(33, 'G') + " / HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"an empty line first", "\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n"},
      {"a line longer than the library's piece", "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(4000, 'v') + "\r\n\r\n"},
      {"a name too long", "GET / HTTP/1.1\r\nHost: a\r\n" + std::string(256, 'n') + ": 1\r\n\r\n"},
      {"more fields than the library takes", many},
      {"bytes after the head", "GET / HTTP/1.1\r\nHost: a\r\n\r\nx\r\n\r\n"},
      {"no empty line", "GET / HTTP/1.1\r\nHost: a\r\n"},
  };
  for (const auto& [why, text] : heads) {
    WholeHead head;
    EXPECT_FALSE(ReadWholeHead(text, head)) << why;
  }
}

// What the loop reads of a new connection's bytes: a head cut short by the peer's end is read
// as far as it goes, for the parser to refuse at once, also when the end came with the bytes
// (the loop's events are edge-triggered: no other would come for it, and the connection would
// wait for its head until the deadline); part of a head without the end waits for more.
TEST(HeadWatch, ReadsThePeersEndBehindPartOfAHead) {
  using Gathered = server::HeadWatch::Gathered;
  struct Case {
    const char* what;
    std::string bytes;
    bool end;
    Gathered got;
  } cases[] = {
      {"part of a head, then the end", "GET /pi", true, Gathered::kHead},
      {"nothing, then the end", "", true, Gathered::kEnd},
      {"part of a head", "GET /pi", false, Gathered::kPart},
      {"a whole head", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", false, Gathered::kHead},
  };
  Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
  for (const auto& c : cases) {
    Poco::Net::StreamSocket client(listener.address());
    Poco::Net::StreamSocket served = listener.acceptConnection();
    if (!c.bytes.empty()) {
      ASSERT_EQ(client.sendBytes(c.bytes.data(), static_cast<int>(c.bytes.size())), static_cast<int>(c.bytes.size()));
    }
    if (c.end) client.shutdownSend();
    // Everything sent is in before the watch reads: the end, else the bytes.
    pollfd p{served.impl()->sockfd(), static_cast<short>(c.end ? POLLRDHUP : POLLIN), 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << c.what;
    if (!c.end) {
      // All of the bytes.
      char buf[64];
      while (::recv(p.fd, buf, sizeof buf, MSG_PEEK) < static_cast<ssize_t>(c.bytes.size())) ::poll(&p, 1, 100);
    }
    auto* watch = new server::HeadWatch(served.impl(), nullptr);
    Poco::Net::StreamSocket owner(watch);
    EXPECT_EQ(watch->Gather(), c.got) << c.what;
  }
}

}  // namespace
}  // namespace dravo::test
