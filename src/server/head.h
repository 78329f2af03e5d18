#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "router/context.h"

namespace dravo::server {

// A request head that came whole and in the plain form nearly every client sends, read in one
// pass straight into what a request needs: the request line, the fields, the framing. Whatever
// it does not take goes the HTTP session's way, whose parser and checks answer it as before, so
// this reader only has to know what it takes, never how to refuse.
struct WholeHead {
  std::string method;
  std::string target;
  bool http10 = false;
  router::HeaderMap fields;
  // Content-Length; -1 when the request has none.
  std::int64_t length = -1;
  // As the request asks: its Connection field, else its version.
  bool keep_alive = true;
  bool expect_continue = false;

  std::string_view version() const { return http10 ? "HTTP/1.0" : "HTTP/1.1"; }
};

// What a request's method earns before anything else is read: 0 when it is served, 400 when it
// is not a token (RFC 9110 section 9.1), 501 when it is a method this server does not know.
// Methods are case-sensitive: "get" is not GET. The one rule of both readers of request heads.
int MethodFault(std::string_view method);

// Reads `bytes`, which run from the head's first byte to its empty line (CR LF CR LF) and no
// further. True when the head is in the plain form: "METHOD SP target SP HTTP/1.x" CR LF; field
// lines of a token name, a colon and a value without control bytes (a tab aside), each ending in
// CR LF, within the session parser's limits; a target in origin or absolute form or "*"; one Host
// (none only in HTTP/1.0); at most one Content-Length of digits; no Transfer-Encoding. False for
// anything else (folded lines, encoded words, a lone LF, every framing the session checks): the
// session reads that head instead. `out` is only meant when true.
bool ReadWholeHead(std::string_view bytes, WholeHead& out);

}  // namespace dravo::server
