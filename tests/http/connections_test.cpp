// The HTTP listener under clients that misbehave: idle and slow connections, one address holding
// many, request framing that two servers could read differently, and reply headers with line
// breaks. The listener runs in-process over a small engine, with limits small enough to reach.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "router/context.h"
#include "router/engine.h"
#include "server/head.h"
#include "server/server.h"
#include "support/raw_client.h"

namespace dravo::test {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

bool WaitUntil(const std::function<bool()>& pred, Ms timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

Ms Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start);
}

class Listener {
 public:
  explicit Listener(server::Limits limits = {}, const std::function<void(dravo::router::Engine&)>& more = {}) {
    if (more) more(engine_);
    engine_.Handle("GET", "/ping", {[](dravo::router::Context& c) { c.Text(200, "pong"); }});
    engine_.Handle("GET", "/count", {[this](dravo::router::Context& c) {
                     ++hits;
                     c.Text(200, "counted");
                   }});
    engine_.Handle("POST", "/echo", {[](dravo::router::Context& c) {
                     auto body = c.BodyBytes();
                     c.Text(200, body ? std::string(*body) : std::string("unreadable"));
                   }});
    // Redirects to its own decoded path, as a static-file fallback does.
    engine_.Handle("GET", "/go/*rest", {[](dravo::router::Context& c) { c.Redirect(302, c.Path()); }});
    engine_.NoRoute([](dravo::router::Context& c) { c.Text(404, "none"); });
    server_ = std::make_unique<server::HttpServer>(engine_, "127.0.0.1", 0, limits);
    server_->Start();
  }
  ~Listener() { server_->Stop(); }
  int port() const { return server_->Port(); }
  int open() const { return server_->OpenConnections(); }
  int busy() const { return server_->BusyThreads(); }
  void Stop() { server_->Stop(); }
  std::atomic<int> hits{0};

 private:
  dravo::router::Engine engine_;
  std::unique_ptr<server::HttpServer> server_;
};

// Framing that a proxy in front could read otherwise (both lengths, two lengths, a negative one,
// bare LF chunk lines, a coding other than chunked, an empty target) is answered 400 and the
// connection closed, so the request smuggled behind it never runs.
TEST(Connections, AmbiguousFramingIsRefused) {
  Listener l;
  const std::string smuggled = "GET /count HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"both", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"two lengths", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 33\r\n\r\n"},
      {"negative", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n"},
      {"length list", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 0, 0\r\n\r\n"},
      {"bare LF chunks", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n"},
      {"chunk without CRLF", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n"},
      {"gzip", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"},
      {"chunked twice", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"empty target", "GET  HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& c : cases) {
    RawConnection conn(l.port());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send(c.request + smuggled));
    bool closed = false;
    HttpReply r = ParseReply(conn.ReadUntilClose(5s, &closed));
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_TRUE(closed) << c.name;
  }
  EXPECT_EQ(l.hits, 0);
}

// Both readers of request heads keep one set of rules: a method is a case-sensitive token (else
// 400) that the server knows (else 501), and a folded field line is refused with 400, so that the
// body behind a folded Content-Length is never read as a request of its own. Each head is sent in
// the plain form the server reads itself, and again with a field that leaves it to the library's
// reader (an encoded word).
TEST(Connections, OneSetOfRulesForRequestHeadsOnBothReaders) {
  Listener l;
  const std::string smuggled = "GET /count HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string line;    // the request line
    std::string fields;  // the field lines after Host
    int status;
  } cases[] = {
      {"a plain GET", "GET /ping HTTP/1.1", "", 200},
      {"a known method without a route", "PROPFIND /ping HTTP/1.1", "", 404},
      {"braces before the method", "{}GET / HTTP/1.1", "", 400},
      {"a method that is no token", "G@T /ping HTTP/1.1", "", 400},
      {"a lower-case method", "get /ping HTTP/1.1", "", 501},
      {"a lower-case POST", "post /echo HTTP/1.1", "Content-Length: 0\r\n", 501},
      {"an unknown method", "BREW /ping HTTP/1.1", "", 501},
      {"a folded field", "GET /ping HTTP/1.1", "X-A: 1\r\n 2\r\n", 400},
      {"a folded field after a tab", "GET /ping HTTP/1.1", "X-A: 1\r\n\t2\r\n", 400},
      {"a folded Content-Length", "POST /echo HTTP/1.1", "Content-Length:\r\n " + std::to_string(smuggled.size()) + "\r\n", 400},
  };
  for (const auto& c : cases) {
    for (const bool own : {true, false}) {
      const std::string head = c.line + "\r\nHost: x\r\n" + c.fields + (own ? "" : "X-Word: =?utf-8?q?a?=\r\n") + "\r\n";
      server::WholeHead whole;
      // The server's own reader takes only plain heads with a method it serves.
      RawConnection conn(l.port());
      ASSERT_TRUE(conn.ok());
      const bool refused = c.status == 400 || c.status == 501;
      EXPECT_EQ(server::ReadWholeHead(head, whole), own && !refused) << c.name;
      ASSERT_TRUE(conn.Send(head + (refused ? smuggled : "")));
      const HttpReply r = ParseReply(conn.ReadReply(5s));
      EXPECT_EQ(r.status, c.status) << c.name << (own ? " (own reader)" : " (library's reader)");
    }
  }
  EXPECT_EQ(l.hits, 0) << "a request behind a refused head was served";
}

// A refusal sent before the body is read reaches a client that writes its whole body before it
// reads: the connection ends lingering (our side ends after the reply, and what the client still
// sends is read away) instead of closing on unread bytes, which resets it under the reply.
TEST(Connections, RefusalsReachClientsThatWriteTheWholeBodyFirst) {
  Listener l({}, [](dravo::router::Engine& e) {
    e.Handle("POST", "/refuse", {[](dravo::router::Context& c) { c.Text(413, "too large"); }});
  });
  struct Case {
    const char* what;
    std::string head;
    size_t body;
    int status;
  } cases[] = {
      {"answered without reading", "POST /refuse HTTP/1.1\r\nHost: x\r\n", 8 << 20, 413},
      {"refused before any handler", "POST /refuse HTTP/1.1\r\nHost: x\r\nHost: y\r\n", 4 << 20, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection conn(l.port());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send(c.head + "Content-Length: " + std::to_string(c.body) + "\r\n\r\n"));
    ASSERT_TRUE(conn.Send(std::string(c.body, 'x')));
    bool closed = false;
    HttpReply r = ParseReply(conn.ReadUntilClose(120s, &closed));
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(closed);
  }
}

// Field lines the parser would otherwise forgive (RFC 9112 section 5) are answered 400 and the
// connection closed: a name followed by whitespace (so "Content-Length : 33" would go unseen
// and its body run as a second request), a line without a colon, two Hosts or none in HTTP/1.1,
// NUL in a value. A bad head behind a good one on the same connection is found too.
TEST(Connections, MalformedHeadsAreRefused) {
  Listener l;
  const std::string smuggled = "GET /count HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int first;  // the status of a good request sent before it, 0 for none
  } cases[] = {
      {"space before colon", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length : 33\r\n\r\n", 0},
      {"tab before colon", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length\t: 33\r\n\r\n", 0},
      {"no colon", "GET /ping HTTP/1.1\r\nHost: x\r\nNoColonHere\r\n\r\n", 0},
      {"two hosts", "GET /ping HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 0},
      {"no host", "GET /ping HTTP/1.1\r\nAccept: */*\r\n\r\n", 0},
      {"NUL", std::string("GET /ping HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n", 41), 0},
      {"behind a good one", "GET /ping HTTP/1.1\r\nHost: x\r\n\r\nGET /ping HTTP/1.1\r\nHost: x\r\nBad Name: 1\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    RawConnection conn(l.port());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send(c.request + smuggled));
    bool closed = false;
    const std::string bytes = conn.ReadUntilClose(5s, &closed);
    HttpReply r = ParseReply(bytes);
    if (c.first) {
      EXPECT_EQ(r.status, c.first) << c.name;
      r = ParseReply(bytes.substr(bytes.find("HTTP/1.1", 1)));
    }
    EXPECT_EQ(r.status, 400) << c.name << ": " << bytes;
    EXPECT_TRUE(closed) << c.name;
  }
  EXPECT_EQ(l.hits, 0);
  // The token characters of names stay accepted (folded lines are refused: see below).
  RawConnection fine(l.port());
  ASSERT_TRUE(fine.Send("GET /count HTTP/1.1\r\nHost: x\r\nX-Odd_Name.1~!: a\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(ParseReply(fine.ReadUntilClose(5s)).status, 200);
  EXPECT_EQ(l.hits, 1);
}

// The well-formed forms keep working: a chunked body with an extension and a trailer is read
// whole, the next request on the connection is answered, and HTTP/1.0 without Host is served.
TEST(Connections, WellFormedRequestsKeepTheConnection) {
  Listener l;
  RawConnection conn(l.port());
  ASSERT_TRUE(conn.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "3;note=1\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n"
                        "GET /count HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string bytes = conn.ReadUntilClose(5s);
  EXPECT_EQ(ParseReply(bytes).body, "abcde");
  EXPECT_NE(bytes.find("counted"), std::string::npos) << bytes;
  EXPECT_EQ(l.hits, 1);

  RawConnection old(l.port());
  ASSERT_TRUE(old.Send("GET /ping HTTP/1.0\r\n\r\n"));
  HttpReply r = ParseReply(old.ReadUntilClose(5s));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "pong");
}

// Splits a byte stream into replies by their framing (Content-Length or chunked; none for the
// replies to HEAD); each is its head's first line and its body. Empty when the bytes do not frame.
std::vector<std::pair<std::string, std::string>> SplitReplies(std::string_view bytes,
                                                              const std::vector<bool>& head_only) {
  std::vector<std::pair<std::string, std::string>> out;
  for (bool no_body : head_only) {
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return {};
    const std::string head(bytes.substr(0, end + 2));
    bytes.remove_prefix(end + 4);
    std::string body;
    const auto at = [&](const char* name) { return head.find(std::string("\r\n") + name + ": "); };
    if (no_body) {
    } else if (const auto cl = at("Content-Length"); cl != std::string::npos) {
      const std::size_t n = std::stoul(head.substr(cl + 18));
      if (bytes.size() < n) return {};
      body = bytes.substr(0, n);
      bytes.remove_prefix(n);
    } else if (at("Transfer-Encoding") != std::string::npos) {
      for (;;) {
        const auto line = bytes.find("\r\n");
        if (line == std::string_view::npos) return {};
        const std::size_t n = std::stoul(std::string(bytes.substr(0, line)), nullptr, 16);
        bytes.remove_prefix(line + 2);
        if (bytes.size() < n + 2) return {};
        body += bytes.substr(0, n);
        bytes.remove_prefix(n + 2);
        if (n == 0) break;
      }
    }
    out.emplace_back(head.substr(0, head.find("\r\n")), body);
  }
  if (!bytes.empty()) return {};
  return out;
}

// The replies of one connection share its buffer, which is not cleared between them: pipelined
// replies of every size and kind (larger than the buffer, nearly filling it, one byte, a HEAD,
// a chunked stream flushed in pieces, an empty one) each arrive framed and whole, and nothing of
// an earlier reply shows in a later one.
TEST(Connections, RepliesOnOneConnectionStayApart) {
  const std::string big(300 << 10, 'a'), mid(100 << 10, 'b');
  Listener l({}, [&](dravo::router::Engine& e) {
    e.Handle("GET", "/big", {[&](dravo::router::Context& c) { c.Text(200, big); }});
    for (const char* m : {"GET", "HEAD"}) e.Handle(m, "/mid", {[&](dravo::router::Context& c) { c.Text(200, mid); }});
    e.Handle("GET", "/one", {[](dravo::router::Context& c) { c.Text(200, "s"); }});
    e.Handle("GET", "/none", {[](dravo::router::Context& c) { c.Status(200); }});
    e.Handle("GET", "/chunks", {[](dravo::router::Context& c) {
               std::ostream& out = c.Stream(200, "text/plain");
               out.flush();
               out << std::string(70000, 'x');
               out.flush();
               out << "yz";
             }});
  });
  struct Case {
    const char* method;
    const char* path;
    std::string body;
  } cases[] = {
      {"GET", "/big", big},   {"GET", "/one", "s"},      {"GET", "/mid", mid},
      {"HEAD", "/mid", ""},   {"GET", "/chunks", std::string(70000, 'x') + "yz"},
      {"GET", "/one", "s"},   {"GET", "/none", ""},      {"GET", "/big", big},
      {"GET", "/one", "s"},
  };
  std::string requests;
  std::vector<bool> head_only;
  for (const auto& c : cases) {
    requests += std::string(c.method) + " " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    head_only.push_back(std::string_view(c.method) == "HEAD");
  }
  requests += "GET /one HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  head_only.push_back(false);
  RawConnection conn(l.port());
  ASSERT_TRUE(conn.Send(requests));
  const auto replies = SplitReplies(conn.ReadUntilClose(30s), head_only);
  ASSERT_EQ(replies.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(replies[i].first, "HTTP/1.1 200 OK") << cases[i].method << " " << cases[i].path;
    EXPECT_TRUE(replies[i].second == cases[i].body) << cases[i].method << " " << cases[i].path << ": "
                                                     << replies[i].second.size() << " bytes";
  }
  EXPECT_EQ(replies.back().second, "s");
}

// The status line carries the reason phrase of its status, whatever the handler answered.
TEST(Connections, StatusLinesCarryTheirReason) {
  Listener l({}, [&](dravo::router::Engine& e) {
    e.Handle("GET", "/missing", {[](dravo::router::Context& c) { c.Text(404, "no"); }});
    e.Handle("GET", "/refused", {[](dravo::router::Context& c) { c.Text(403, "no"); }});
    e.Handle("GET", "/moved", {[](dravo::router::Context& c) { c.Redirect(302, "/x"); }});
  });
  const struct {
    const char* path;
    const char* line;
  } cases[] = {{"/missing", "HTTP/1.1 404 Not Found"}, {"/refused", "HTTP/1.1 403 Forbidden"}, {"/moved", "HTTP/1.1 302 Found"}};
  for (const auto& c : cases) {
    RawConnection conn(l.port());
    ASSERT_TRUE(conn.Send(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string reply = conn.ReadUntilClose(30s);
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.line) << c.path;
  }
}

// A decoded CR LF never reaches a reply header: the reply is refused instead of carrying a
// forged header line.
TEST(Connections, ReplyHeadersRefuseLineBreaks) {
  Listener l;
  HttpReply bad = RawHttp(l.port(), "127.0.0.1", "GET", "/go/x%0d%0aSet-Cookie:%20a=1");
  EXPECT_EQ(bad.status, 500);
  EXPECT_FALSE(bad.HasHeader("Set-Cookie"));
  HttpReply nul = RawHttp(l.port(), "127.0.0.1", "GET", "/go/x%00y");
  EXPECT_EQ(nul.status, 500);
  HttpReply good = RawHttp(l.port(), "127.0.0.1", "GET", "/go/x%20y");
  EXPECT_EQ(good.status, 302);
  EXPECT_EQ(good.Header("Location"), "/go/x y");
}

// An address past its cap is refused at once: its extra connections are closed while the ones
// it holds stay open (their deadline is a minute away), and another address is served meanwhile.
TEST(Connections, AddressPastItsCapIsRefusedAndOthersAreServed) {
  server::Limits limits;
  limits.head_timeout = 60s;
  limits.keep_alive = 60s;
  limits.per_address = 8;
  Listener l(limits);

  std::vector<RawConnection> idle;
  for (int i = 0; i < 20; ++i) idle.emplace_back(l.port(), "127.0.0.1");
  std::vector<bool> closed(idle.size(), false);
  auto count_closed = [&] {
    int n = 0;
    for (size_t i = 0; i < idle.size(); ++i) {
      if (!closed[i]) closed[i] = idle[i].ClosedWithin(5ms);
      n += closed[i] ? 1 : 0;
    }
    return n;
  };
  // The watchdog is far beyond any refusal; the admitted ones stay open all along.
  EXPECT_TRUE(WaitUntil([&] { return count_closed() >= 12; }, 60s));
  EXPECT_EQ(count_closed(), 12);
  EXPECT_EQ(l.open(), 8);
  EXPECT_EQ(RawHttp(l.port(), "127.0.0.1", "GET", "/ping").status, 0) << "the address is at its cap";

  HttpReply other = RawHttp(l.port(), "127.0.0.2", "GET", "/ping");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(count_closed(), 12) << "the other address was served while the first still held its places";
}

// A client that ends its side right after its request (a half-close) is answered, and its
// connection ends then: it does not hold a place of its address until the keep-alive deadline,
// also when its end came with the request's bytes in one event of the loop's. The clients stay
// open meanwhile (a close would reset the connection, which ends it anyway).
TEST(Connections, AClientsEndAfterItsRequestEndsTheConnection) {
  server::Limits limits;
  limits.head_timeout = 60s;
  limits.keep_alive = 60s;
  Listener l(limits);
  const std::string heads[] = {"GET /ping HTTP/1.1\r\nHost: x\r\n\r\n", "GET /ping HTTP/1.1\nHost: x\n\n",
                               "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab"};
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (const auto& head : heads) {
    for (int i = 0; i < 20; ++i) {
      clients.push_back(std::make_unique<RawConnection>(l.port()));
      RawConnection& c = *clients.back();
      ASSERT_TRUE(c.ok());
      ASSERT_TRUE(c.Send(head));
      ASSERT_TRUE(c.ShutWrite());
      EXPECT_EQ(ParseReply(c.ReadReply(30s)).status, 200) << head;
    }
  }
  EXPECT_TRUE(WaitUntil([&] { return l.open() == 0; }, 30s)) << l.open() << " of 60 connections held";
}

// Idle connections, slow senders and finished keep-alive connections end after their deadlines.
TEST(Connections, IdleAndSlowClientsEnd) {
  server::Limits limits;
  limits.head_timeout = 1500ms;
  limits.keep_alive = 1500ms;
  Listener l(limits);

  std::vector<RawConnection> idle;
  for (int i = 0; i < 4; ++i) idle.emplace_back(l.port(), "127.0.0.1");

  // One byte every 100 ms: the head would take half a minute; the deadline ends it first.
  RawConnection slow(l.port(), "127.0.0.3");
  std::string head = "GET /ping HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(300, 'p') + "\r\n\r\n";
  bool closed = false;
  size_t sent = 0;
  std::string answer;
  for (char ch : head) {
    if (!slow.Send(std::string_view(&ch, 1))) break;
    ++sent;
    answer += slow.ReadUntilClose(100ms, &closed);
    if (closed) break;
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(sent, head.size()) << "the whole head went in before the deadline ended it";
  EXPECT_EQ(ParseReply(answer).status, 408);

  // A kept-alive connection that goes quiet after its reply is closed, not before its deadline.
  RawConnection kept(l.port(), "127.0.0.4");
  ASSERT_TRUE(kept.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(kept.ClosedWithin(60s));
  EXPECT_GE(Since(start), 1400ms);

  for (auto& c : idle) EXPECT_TRUE(c.ClosedWithin(60s));
  EXPECT_TRUE(WaitUntil([&] { return l.open() == 0; }, 60s)) << l.open();
}

// An address's share shrinks as the server fills: addresses that each open all they can get
// fewer and fewer places, and the server still has places for new addresses when twenty of them
// have taken theirs (the old fixed reserve let eight fill it). One address alone never takes
// every place either.
TEST(Connections, SharesShrinkAndNewAddressesGetIn) {
  server::Limits limits;
  limits.head_timeout = 120s;
  limits.max_connections = 64;
  limits.per_address = 16;
  Listener l(limits);
  std::vector<RawConnection> held;
  // Opens connections from `source` until one is refused; how many were admitted.
  auto fill = [&](const std::string& source) {
    for (int n = 0;; ++n) {
      const int before = l.open();
      RawConnection c(l.port(), source);
      if (!c.ok()) return n;
      bool admitted = false;
      bool refused = false;
      while (!admitted && !refused) {
        admitted = l.open() > before;
        if (!admitted) refused = c.ClosedWithin(5ms);
      }
      if (refused) return n;
      held.push_back(std::move(c));
    }
  };
  const int alone = fill("127.0.1.1");
  EXPECT_GT(alone, 1);
  EXPECT_LT(alone, 16);
  std::vector<int> got{alone};
  for (int i = 2; i <= 20; ++i) got.push_back(fill("127.0.1." + std::to_string(i)));
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LE(got[i], got[i - 1]) << i;
  EXPECT_EQ(got.back(), 1);
  EXPECT_LT(l.open(), 64);
  HttpReply r = RawHttp(l.port(), "127.0.2.1", "GET", "/ping");
  EXPECT_EQ(r.status, 200);
}

// Bodies above 1 MiB are read whole by a bounded number of requests at once: the next one waits
// for a place instead of adding its bytes and parse to the process.
TEST(Connections, LargeBodiesAreReadFewAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> inside{0};
  Listener l({}, [&](dravo::router::Engine& e) {
    e.Handle("POST", "/big",
             {[](dravo::router::Context& c) { c.SetBodyLimit(dravo::router::Context::kLargeJsonLimit); },
              [&](dravo::router::Context& c) {
                auto body = c.BodyBytes();
                ++inside;
                std::unique_lock<std::mutex> lk(mu);
                cv.wait(lk, [&] { return open; });
                c.Text(200, std::to_string(body ? body->size() : 0));
              }});
  });
  const std::string body(2 << 20, 'x');
  const std::string request = "POST /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n";
  std::vector<std::thread> clients;
  std::vector<std::string> answers(dravo::router::Context::kLargeBodiesAtOnce + 1);
  auto send = [&](int i) {
    clients.emplace_back([&, i] {
      RawConnection c(l.port());
      c.Send(request + body);
      answers[i] = ParseReply(c.ReadUntilClose(30s)).body;
    });
  };
  for (int i = 0; i < dravo::router::Context::kLargeBodiesAtOnce; ++i) send(i);
  ASSERT_TRUE(WaitUntil([&] { return inside == dravo::router::Context::kLargeBodiesAtOnce; }, 10s));
  send(dravo::router::Context::kLargeBodiesAtOnce);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(inside, dravo::router::Context::kLargeBodiesAtOnce) << "a fifth large body was read at once";
  {
    std::lock_guard<std::mutex> lk(mu);
    open = true;
  }
  cv.notify_all();
  for (auto& t : clients) t.join();
  EXPECT_EQ(inside, dravo::router::Context::kLargeBodiesAtOnce + 1);
  for (const auto& a : answers) EXPECT_EQ(a, std::to_string(body.size()));
}

// The target of the limits: with 5,000 idle connections of one address held open, a request of
// another client is answered. How soon is measured by bench/http/bench_idle.
TEST(Connections, FiveThousandIdleConnectionsDoNotDelayOthers) {
  RaiseOpenFileLimit();
  Listener l;
  std::vector<RawConnection> idle;
  idle.reserve(5000);
  for (int i = 0; i < 5000; ++i) {
    idle.emplace_back(l.port(), "127.0.0.1");
    ASSERT_TRUE(idle.back().ok()) << i;
  }
  for (int i = 0; i < 5; ++i) {
    HttpReply r = RawHttp(l.port(), "127.0.0.2", "GET", "/ping");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "pong");
  }
}

// The threads of this process now.
int Threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// True once the server has read all that each of `conns` sent (and holds them all).
bool ServerReadAll(const Listener& l, const std::vector<RawConnection>& conns) {
  if (l.open() != static_cast<int>(conns.size())) return false;
  const auto unread = UnreadAtServer(l.port());
  for (const auto& c : conns) {
    const auto it = unread.find(c.LocalEnd());
    if (it == unread.end() || it->second != 0) return false;
  }
  return true;
}

// Clients that send part of a head and hold (as one that sends a byte at a time does between its
// bytes) hold no thread: with hundreds of them from several addresses waiting, all they sent read
// by the server, the process keeps fewer than four threads per core besides the pool's two, a
// normal client is answered meanwhile, and each slow head is served once its rest comes.
TEST(Connections, SlowHeadsHoldNoThread) {
  RaiseOpenFileLimit();
  server::Limits limits;
  limits.head_timeout = 120s;
  Listener l(limits);
  const std::string request = "GET /count HTTP/1.1\r\nHost: x\r\nX-Pad: abcdef\r\n\r\n";
  // Within the method, the target, the request line's CR LF, a field, before the last CR LF.
  const std::size_t cuts[] = {1, 6, 19, 20, 30, request.size() - 2, request.size() - 1};
  constexpr int kSlow = 300;
  std::vector<RawConnection> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.emplace_back(l.port(), "127.0.7." + std::to_string(i % 10 + 1));
    ASSERT_TRUE(slow.back().Send(request.substr(0, cuts[i % std::size(cuts)]))) << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return ServerReadAll(l, slow); }, 60s)) << l.open() << " open";
  const int bound = 4 * static_cast<int>(std::thread::hardware_concurrency()) + 2;
  EXPECT_LT(Threads(), bound);
  EXPECT_EQ(l.busy(), 0);
  for (int i = 0; i < 3; ++i) {
    HttpReply r = RawHttp(l.port(), "127.0.8.1", "GET", "/ping");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "pong");
  }
  EXPECT_LT(Threads(), bound);
  EXPECT_EQ(l.hits, 0);
  for (int i = 0; i < kSlow; ++i) {
    ASSERT_TRUE(slow[i].Send(request.substr(cuts[i % std::size(cuts)]))) << i;
    const HttpReply r = ParseReply(slow[i].ReadReply(30s));
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.body, "counted") << i;
  }
  EXPECT_EQ(l.hits, kSlow);
}

// A stream of pipelined requests (a body by its length, a chunked one, two without) cut at every
// byte: the first part is read by the server before the rest is sent, and each request is served
// whole and once, in order, whatever part of a head or body waited for the rest.
TEST(Connections, RequestsCutAnywhereAreServedWhole) {
  Listener l;
  const std::string stream =
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n"
      "GET /ping HTTP/1.1\nHost: x\n\n"
      "GET /count HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::vector<std::string> bodies = {"hello", "abcde", "pong", "counted"};
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    RawConnection conn(l.port());
    ASSERT_TRUE(conn.Send(stream.substr(0, cut))) << cut;
    const auto end = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      const auto unread = UnreadAtServer(l.port());
      if (const auto it = unread.find(conn.LocalEnd()); it != unread.end() && it->second == 0) break;
      ASSERT_LT(std::chrono::steady_clock::now(), end) << cut << ": the server did not read the first part";
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(conn.Send(stream.substr(cut))) << cut;
    const auto replies = SplitReplies(conn.ReadUntilClose(30s), std::vector<bool>(bodies.size(), false));
    ASSERT_EQ(replies.size(), bodies.size()) << cut;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      EXPECT_EQ(replies[i].first, "HTTP/1.1 200 OK") << cut << ": " << i;
      EXPECT_EQ(replies[i].second, bodies[i]) << cut << ": " << i;
    }
  }
  EXPECT_EQ(l.hits, static_cast<int>(stream.size() - 1));
}

// A head is served as soon as the parser has all it reads of it, however odd its form, and one
// the parser gives up on is refused at once, with no end of head sent: none waits for bytes the
// parser does not need (the head deadline here is two minutes away).
TEST(Connections, HeadsEndWhereTheParserStops) {
  server::Limits limits;
  limits.head_timeout = 120s;
  Listener l(limits);
  const std::string close = "Connection: close\r\n\r\n";
  std::string fields;
  for (int i = 0; i < 101; ++i) fields += "X-F" + std::to_string(i) + ": v\r\n";
  const struct {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"LF line ends", "GET /ping HTTP/1.1\nHost: x\nConnection: close\n\n", 200},
      {"CR LF CR LF", "GET /ping HTTP/1.1\r\nHost: x\r\n" + close, 200},
      {"blank line of CR and more", "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\rtail\n", 400},
      {"folded value", "GET /ping HTTP/1.1\r\nHost: x\r\nX-A: a\r\n\tb\r\n" + close, 400},
      {"words apart", "GET   /ping \t HTTP/1.1   \r\nHost: x\r\n" + close, 200},
      {"lines before", "\n\n\nGET /ping HTTP/1.1\r\nHost: x\r\n" + close, 200},
      {"a two-byte line", "GET /ping HTTP/1.1\r\nHost: x\r\nz\n", 400},
      {"CR LF first", "\r\nGET /ping HTTP/1.1\r\n", 400},
      {"method too long", std::string(40, 'G') + " /ping HTTP/1.1\r\n", 400},
      {"version too long", "GET /ping HTTP/1.1.1.1.1\r\n", 400},
      {"name too long", "GET /ping HTTP/1.1\r\nHost: x\r\n" + std::string(300, 'n') + ": v\r\n", 400},
      {"value too long", "GET /ping HTTP/1.1\r\nHost: x\r\nX-V: " + std::string(9000, 'v') + "\r\n", 400},
      {"lone CR in a value", "GET /ping HTTP/1.1\r\nHost: x\r\nX-V: a\rb\r\n", 400},
      {"too many fields", "GET /ping HTTP/1.1\r\nHost: x\r\n" + fields, 400},
  };
  for (const auto& c : cases) {
    RawConnection conn(l.port());
    ASSERT_TRUE(conn.Send(c.bytes)) << c.name;
    bool closed = false;
    const HttpReply r = ParseReply(conn.ReadUntilClose(30s, &closed));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_TRUE(closed) << c.name;
  }
}

// A connection that ends keeps its descriptor until it has left the loop: a new connection that
// gets the same number at once (the lowest free one) is served, never dropped in its place. The
// server runs on two cores here, so that the new connection often lands beside the old one.
TEST(Connections, ClosedConnectionsNeverTakeANewOneWithThem) {
  cpu_set_t all, two;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&two);
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &two);
      ++n;
    }
  ::sched_setaffinity(0, sizeof two, &two);
  Listener l;
  ::sched_setaffinity(0, sizeof all, &all);
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t)
    clients.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        const HttpReply r = RawHttp(l.port(), "127.0.0.1", "GET", "/ping");
        if (r.status != 200 || r.body != "pong") ++failed;
      }
    });
  for (auto& c : clients) c.join();
  EXPECT_EQ(failed, 0) << "of 2,000 requests on a connection each";
}

// A request held in its handler until the test lets it go; let go at the latest when it ends.
struct Hold {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> entered{0};
  std::atomic<int> left{0};
  void Wait() {
    ++entered;
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return released; });
    ++left;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lk(mu);
      released = true;
    }
    cv.notify_all();
  }
  ~Hold() { Release(); }
};

// A connection whose client goes away, or whose server stops, while its request runs (held until
// the test lets it go) stays with the thread that serves it until the request returns: nothing
// closes or frees it under that thread. New connections that come meanwhile are served, a client
// that only stopped sending still gets its reply, and every connection ends once the request
// has returned. A server that stops shuts the connection at once and waits for the request.
TEST(Connections, ConnectionsEndingWhileServedStayWithTheirThread) {
  enum class End { kClientStopsSending, kClientCloses, kServerStops };
  const struct {
    const char* name;
    End end;
  } cases[] = {
      {"the client stops sending", End::kClientStopsSending},
      {"the client closes", End::kClientCloses},
      {"the server stops", End::kServerStops},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hold hold;
    Listener l({}, [&](dravo::router::Engine& e) {
      e.Handle("GET", "/hold", {[&](dravo::router::Context& ctx) {
                 hold.Wait();
                 ctx.Text(200, "held");
               }});
    });
    struct LetGo {
      Hold& hold;
      ~LetGo() { hold.Release(); }
    } let_go{hold};
    auto held = std::make_unique<RawConnection>(l.port(), "127.0.12.1");
    ASSERT_TRUE(held->Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(WaitUntil([&] { return hold.entered == 1; }, 60s)) << "the request did not start";
    std::thread stopping;
    switch (c.end) {
      case End::kClientStopsSending:
        ASSERT_TRUE(held->ShutWrite());
        break;
      case End::kClientCloses:
        held.reset();
        break;
      case End::kServerStops:
        stopping = std::thread([&] { l.Stop(); });
        EXPECT_TRUE(held->ClosedWithin(60s)) << "the stopping server did not shut the connection";
        break;
    }
    if (c.end != End::kServerStops)
      for (int i = 0; i < 20; ++i) {
        const HttpReply r = RawHttp(l.port(), "127.0.12.2", "GET", "/ping");
        EXPECT_EQ(r.status, 200) << "request " << i << " beside the held one";
      }
    EXPECT_EQ(hold.left, 0);
    hold.Release();
    if (stopping.joinable()) stopping.join();
    if (c.end == End::kClientStopsSending) {
      bool closed = false;
      const HttpReply r = ParseReply(held->ReadUntilClose(30s, &closed));
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "held");
      EXPECT_TRUE(closed);
    }
    if (c.end != End::kServerStops) {
      EXPECT_TRUE(WaitUntil([&] { return l.open() == 0; }, 60s)) << l.open() << " open";
    }
    // Its connection ended, or its server stopped, only once the request returned.
    EXPECT_EQ(hold.left, 1);
  }
}

// Connections that wait hold no thread: kept-alive ones after their reply and new ones that have
// sent nothing are all held while no request runs, and each is served when it sends.
TEST(Connections, WaitingConnectionsHoldNoThread) {
  RaiseOpenFileLimit();
  server::Limits limits;
  limits.head_timeout = 60s;
  limits.keep_alive = 60s;
  Listener l(limits);
  constexpr int kEach = 300;
  auto source = [](int group, int i) {
    return "127." + std::to_string(group) + "." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
  };
  std::vector<RawConnection> kept, fresh;
  for (int i = 0; i < kEach; ++i) {
    kept.emplace_back(l.port(), source(3, i));
    ASSERT_TRUE(kept.back().Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
    ASSERT_EQ(ParseReply(kept.back().ReadReply(30s)).status, 200) << i;
    fresh.emplace_back(l.port(), source(4, i));
    ASSERT_TRUE(fresh.back().ok()) << i;
  }
  EXPECT_TRUE(WaitUntil([&] { return l.open() == 2 * kEach && l.busy() == 0; }, 60s))
      << l.open() << " open, " << l.busy() << " threads busy";
  for (auto* group : {&kept, &fresh})
    for (auto& c : *group) {
      ASSERT_TRUE(c.Send("GET /count HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
      EXPECT_EQ(ParseReply(c.ReadUntilClose(30s)).status, 200);
    }
  EXPECT_EQ(l.hits, 2 * kEach);
}

// Requests that run long (held here until the test lets them go) take every thread that waits
// for connections and more: each of them still starts, and a new client is served meanwhile.
TEST(Connections, LongRequestsLeaveRoomForOthers) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> entered{0};
  Listener l({}, [&](dravo::router::Engine& e) {
    e.Handle("GET", "/hold", {[&](dravo::router::Context& c) {
               ++entered;
               std::unique_lock<std::mutex> lk(mu);
               cv.wait(lk, [&] { return released; });
               c.Text(200, "held");
             }});
  });
  struct Release {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& released;
    ~Release() {
      std::lock_guard<std::mutex> lk(mu);
      released = true;
      cv.notify_all();
    }
  } release{mu, cv, released};
  // More than the threads that serve connections straight from their wait on this machine.
  const int held = 2 * static_cast<int>(std::max(8u, 2 * std::thread::hardware_concurrency()));
  std::vector<RawConnection> conns;
  for (int i = 0; i < held; ++i) {
    conns.emplace_back(l.port(), "127.0.5." + std::to_string(i + 1));
    ASSERT_TRUE(conns.back().Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return entered == held; }, 60s)) << entered << " of " << held << " started";
  HttpReply r = RawHttp(l.port(), "127.0.6.1", "GET", "/ping");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "pong");
  {
    std::lock_guard<std::mutex> lk(mu);
    released = true;
    cv.notify_all();
  }
  for (auto& c : conns) EXPECT_EQ(ParseReply(c.ReadReply(30s)).status, 200);
}

// The threads a burst of long requests took end once it is over, while a client keeps asking one
// request after another: the server is back at the threads it had before the burst and the
// pool's two (the idle time of its threads is short here).
TEST(Connections, ThreadsOfABurstEnd) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> entered{0};
  server::Limits limits;
  limits.idle_thread = 300ms;
  Listener l(limits, [&](dravo::router::Engine& e) {
    e.Handle("GET", "/hold", {[&](dravo::router::Context& c) {
               ++entered;
               std::unique_lock<std::mutex> lk(mu);
               cv.wait(lk, [&] { return released; });
               c.Text(200, "held");
             }});
  });
  const int before = Threads();
  const int held = 3 * static_cast<int>(std::max(8u, 2 * std::thread::hardware_concurrency()));
  std::vector<RawConnection> conns;
  for (int i = 0; i < held; ++i) {
    conns.emplace_back(l.port(), "127.0.10." + std::to_string(i + 1));
    ASSERT_TRUE(conns.back().Send("GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) << i;
  }
  const bool all_in = WaitUntil([&] { return entered == held; }, 60s);
  EXPECT_GE(Threads(), held) << "each held request has a thread";
  {
    std::lock_guard<std::mutex> lk(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(all_in) << entered << " of " << held << " started";
  for (auto& c : conns) EXPECT_EQ(ParseReply(c.ReadUntilClose(30s)).status, 200);
  RawConnection client(l.port(), "127.0.11.1");
  int asked = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        ++asked;
        return client.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n") && ParseReply(client.ReadReply(30s)).status == 200 &&
               Threads() <= before + 2;
      },
      60s))
      << Threads() << " threads, " << before << " before the burst, after " << asked << " requests";
}

}  // namespace
}  // namespace dravo::test
