#pragma once

#include <stdexcept>
#include <string>
#include <string_view>


// The stored form of account passwords. Accounts keep a slow, salted hash of the text a client
// signs in with (the browser sends the MD5 hex of the password): Argon2id with OWASP's parameters
// (19 MiB of memory, 2 passes, one lane), a fresh 16-byte salt per hash, in the PHC string form
// that carries its parameters ("$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>"). Sites made before
// this form hold the lower-case hex SHA-1 of that text followed by `passwordkey`; such a row is
// still accepted and is rewritten in the slow form at the account's next sign-in.
namespace dravo::utils {

// At most about one slow hash per core runs at a time, a short queue waits behind them, and the
// memory of each is given back when it ends. A hash that finds the queue full is refused with
// HashBusy: the throttle's refusal, which counts as no guess.
class HashBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The slow form of `sent`. Throws std::runtime_error when the random source or the hash fails,
// HashBusy when the hashes' queue is full.
std::string HashPassword(std::string_view sent);

enum class PasswordMatch {
  kWrong,
  kRight,
  // Right, but stored in the old form or with other parameters: to be written again.
  kRightRehash,
};

// Checks `sent` against a stored form (either form; anything else never matches, nor does an
// empty text). `passwordkey` is the site's key the old form was made with. Throws HashBusy.
PasswordMatch CheckPassword(std::string_view sent, std::string_view stored, std::string_view passwordkey);

// The old fast form (kept for WebDAV account passwords, which the server draws at random, and for
// reading old rows): lower-case hex SHA-1 of `sent` followed by `passwordkey`.
std::string KeyedPasswordDigest(std::string_view sent, std::string_view passwordkey);

}  // namespace dravo::utils
