#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/share.h"

namespace dravo::router {
class Context;
}

// Who may reach shared files without owning them, and the signed links they are sent to. Shares
// to users and groups, the public share routes and the delivery routes all ask these; whether a
// file lies inside a shared folder is the tree core's files::tree::Contains.
namespace dravo::controller::apis::delivery {

// Whether `id` is one of the members of a comma list kept in a text column ("3,15" holds 3 and
// 15 and nothing else).
bool InCommaList(std::string_view list, std::string_view id);

// Whether the share is addressed to the user: `useuser` 1 and the user among `userid`, or
// `usegroup` 1 and one of `groups` (the user's groups and those below them) among `groupid`.
bool AddressedTo(const models::Share& share, std::int64_t uid, const std::vector<std::string>& groups);

// `link` (a site path with an optional query) signed for `ttl` seconds, as an absolute address
// on the site base; `bound` signs its use ("type", "q") with it. Throws std::runtime_error when no
// signer is installed or the link is invalid.
std::string SignedLink(const router::Context& ctx, const std::string& link, std::int64_t ttl, bool bound = false);

// A bound signed link that is taken once: it carries "once" (a random value, bound into the
// signature and kept in the cache store for `ttl` seconds); the delivery routes refuse it once
// used (SpendOnce). Throws std::runtime_error as SignedLink does, and when the cache refuses.
std::string SignedOnceLink(const router::Context& ctx, const std::string& link, std::int64_t ttl);

// For a checked signed request: true when it carries no "once", or carries one not yet used
// (which it spends). Throws the cache's Unavailable when the store cannot tell (answered 503).
bool SpendOnce(const router::Context& ctx);

// One URL path segment: everything but the unreserved characters percent-encoded.
std::string PathSegment(std::string_view name);

}  // namespace dravo::controller::apis::delivery
