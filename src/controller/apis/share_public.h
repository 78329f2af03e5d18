#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "files/stores/drivecommon/kind.h"
#include "models/models_fwd.h"
#include "models/storage.h"

namespace dravo::router {
class Context;
}

// The public side of share links, without sign-in: the passcode check and the share page data,
// the pre-download, download, preview and thumbnail of shared files, direct links; and the
// public store links of a signed-in user's files.
namespace dravo::controller::apis {

void CheckSharePasscode(router::Context& c);  // POST /api/checksharepasscode
void GetFrontShareInfo(router::Context& c);   // POST /api/getshare
void ShareFilePreDown(router::Context& c);    // POST /api/presdown/:shareid/:fileid
void ShareFileDown(router::Context& c);       // GET /sdown/:shareid/:fileid/:name
void ShareFileView(router::Context& c);       // GET /sview/:shareid/:fileid/:name
void ShareFileThumb(router::Context& c);      // GET /sthumb/:shareid/:fileid/:name
void GetPublicShare(router::Context& c);      // GET /p/:shareid[/:name]
void GetPublicLinks(router::Context& c);      // POST /api/file/getpubliclink (user token)

// The visitor's user id when the request carries a valid sign-in token whose device is still
// signed in and whose account is active; nullopt for an anonymous visitor (no token, an expired
// or forged one, a signed-out device), who is known only by the browser token.
std::optional<std::int64_t> SignedInVisitor(router::Context& c);

// Downloads of the share must be bought.
bool PaidShare(const models::Share& s);

// The public address of `object` in the publicly readable store `store` of kind `kind`: the
// policy's domain (else the bucket's own address) and the key; Upyun adds its token when the
// policy has a token secret. HttpError "upyun domain为空" for Upyun without a domain, "空间暂不支持"
// for kinds without public addresses.
std::string PublicStoreLink(const models::Drive& store, files::stores::drivecommon::StoreKind kind, const std::string& object);

// The share access token: what a browser holds after a correct passcode. It lives in the cache
// store for 24 hours under Key(browser token), a fixed prefix and the SHA-256 of the
// browser's token, so a browser token can neither name nor replace another kind of entry.
namespace sharetoken {
std::string Key(const std::string& browsertoken);
// True when the browser's entry holds `passtoken` for the share row `share_id`.
bool Admits(const std::string& browsertoken, const std::string& passtoken, std::int64_t share_id);
}  // namespace sharetoken

}  // namespace dravo::controller::apis
