#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "controller/webdav/lock.h"
#include "utils/error.h"
#include "utils/files.h"
#include "models/models_fwd.h"

namespace dravo::router {
class Context;
}

// What the request handlers of both variants share: the request path, the status replies, the
// bounded XML body, the Depth header and the lock confirmation of writing requests.
namespace dravo::controller::webdav {

inline constexpr std::string_view kPrefix = "/webdav";

// The URL path below "/webdav" ("" for "/webdav", "/" for "/webdav/"); nullopt outside it.
std::optional<std::string> StripPrefix(std::string_view path);

// A reply of a status with its reason phrase as the body (none for 204).
void Answer(router::Context& ctx, int status);

// The OPTIONS reply (status 200, "DAV: 1, 2"): the methods allowed on a folder, on a file, or on
// a path where nothing is yet (`exists` false), which may only be created.
int AnswerOptions(router::Context& ctx, bool exists, bool folder);

// Serves one request of `account`: `dispatch` runs with the account's drive and answers the
// status it returns when it has not written a reply itself (0: written). Without the drive the
// answer is 404; a failure thrown out of `dispatch` is logged and answered 500.
void ServeAccount(router::Context& ctx, const models::Webdav& account,
                  const std::function<int(const models::Drive& drive)>& dispatch);

// The status WebDAV answers a refusal of a kind with: name taken 405, no room 507, into its own
// subtree 403, a path too long 414, not there 404, changed meanwhile 409, the server's or the
// store's peers unavailable 503; 0 for a failure of no kind of its own.
int DavStatus(utils::Refusal kind);

// The status of a failed write: a refusal of a kind its DavStatus (logged as a notice); else,
// logged with `what`, 507 when there is no room for it (a full file system under `disk`, when
// given), else 500.
int WriteFailure(const std::exception& e, const std::string& what, const std::string& disk = {});

// What a body written into a staging file came to: its size and SHA-1 (lower-case hex).
struct Received {
  int64_t size = 0;
  std::string sha1;
};
// Copies `in` into the descriptor `fd` (closed here) in pieces of `piece` bytes, hashing and
// counting as it goes: 0; 405 past `limit` bytes; 400 when it is not the `expected` length (-1:
// any); 500 when it cannot be read or written. Nothing is synced: see utils::kBodyPiece.
int ReceiveBody(std::istream& in, int fd, int64_t limit, int64_t expected, Received& out,
                std::size_t piece = utils::kBodyPiece);

// The request body when it is at most kMaxXmlBody bytes; nullopt when it is longer.
std::optional<std::string> XmlBody(router::Context& ctx);

// The Depth header: 0, 1 or -1 (infinity; also when absent); nullopt for any other value.
std::optional<int> ParseDepth(const std::string& header);

// The current entity tag of a request path: nullopt when nothing is there, "" for a resource
// without one (a folder).
using ETagFinder = std::function<std::optional<std::string>(const std::string& path)>;

// Confirms the locks of a writing request on `src` and `dst` (request paths, either may be empty).
// Without an If header the request takes temporary locks, so that no other client holds one.
// With one, some list of it must hold (its lock tokens and entity tags, the tags compared with
// `etag_of` of the list's resource), and a name under a lock must name that lock's token; a
// name under no lock takes a temporary lock. 0 on success, with the locks held by `hold` until it
// is released; else the status to answer (400, 404, 412, 423, 500).
int ConfirmLocks(router::Context& ctx, LockSystem& ls, const std::string& src, const std::string& dst,
                 LockHold& hold, const ETagFinder& etag_of);

// If-Match and If-None-Match of a request on a resource whose current tag is `etag` (as
// ETagFinder gives it), compared in the one entity-tag form of this server. 412 when they fail;
// 304 for a GET or HEAD whose If-None-Match matches; else 0.
int Preconditions(router::Context& ctx, const std::optional<std::string>& etag);

// The Destination header of COPY and MOVE as a request path; 0 on success, else the status.
int DestinationPath(router::Context& ctx, std::string& out);

// LOCK and UNLOCK, the same in both variants (locks do not look at what is stored). A new lock
// on a path where nothing exists calls `create_missing` with the cleaned path when given: it
// answers 201 when it made an empty file there, 200 when something was there, or an error status
// (the lock is then given up).
// Bounds from the settings file: a new lock past the account's `webdav.maxlocks` answers 503,
// and no lock is granted for longer than `webdav.locktimeout` seconds, whatever its Timeout asks.
int HandleLock(router::Context& ctx, LockSystem& ls,
               const std::function<int(const std::string& path)>& create_missing = {});
int HandleUnlock(router::Context& ctx, LockSystem& ls);

}  // namespace dravo::controller::webdav
