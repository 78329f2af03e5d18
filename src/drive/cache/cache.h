#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "settings/config.h"
#include "utils/error.h"

// The process-wide key-value cache store with expiry, in this process's memory ("memery") or on
// a Redis server ("redis"). Values are texts; callers keep records as JSON text.
namespace dravo::drive::cache {

// Thrown by Init when `cachetype` names no store: what() is "缓存设置错误".
class CacheError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by Find when the store cannot answer (down, refusing, stalled): the server's failure,
// never a missing entry; what() names the store and the cause.
class Unavailable : public std::runtime_error, public utils::PeerFailure {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kCacheSettingError = "缓存设置错误";

class Store {
 public:
  virtual ~Store() = default;

  // Stores `value` under `key` for `ttl` (whole seconds; 0 = no expiry), replacing an existing
  // entry. False on failure, with the reason in *error when given.
  virtual bool Set(const std::string& key, const std::string& value, std::chrono::seconds ttl,
                   std::string* error = nullptr) = 0;

  // The value, or nullopt when the key is missing or expired, or when the store cannot answer
  // (then with the reason in *error when given).
  virtual std::optional<std::string> Get(const std::string& key, std::string* error = nullptr) = 0;

  // Removes the entry. False when it was missing or the store cannot be reached.
  virtual bool Delete(const std::string& key) = 0;

  // Writes `value` under `key` for `ttl` only while the entry still holds `expected` (nullopt:
  // while there is none), in one step that no other writer comes between, of this process or of
  // another on the same store. kChanged when the entry held something else.
  enum class Swapped { kDone, kChanged, kFailed };
  virtual Swapped Swap(const std::string& key, const std::optional<std::string>& expected, const std::string& value,
                       std::chrono::seconds ttl, std::string* error = nullptr) = 0;

  // Why the store cannot be reached now ("缓存服务器无法连接 host:port: cause"), or nullopt.
  virtual std::optional<std::string> Unreachable() { return std::nullopt; }
};

// An in-memory store; expired entries are never returned and are swept every `sweep` interval.
std::unique_ptr<Store> MakeMemoryStore(std::chrono::seconds sweep = std::chrono::seconds(60));

// A store on Redis at `host` ("host:port", plain TCP), with a pool of at most 5 idle connections
// closed after 240 seconds idle. A new connection sends AUTH `password` (PING when empty) and is
// refused when that fails; a pooled connection is tested with PING before use. No connection is
// opened here.
std::unique_ptr<Store> MakeRedisStore(const std::string& host, const std::string& password);

// Installs the process store chosen by `cachetype` ("memery" or "redis" with the `redis` block).
// Throws CacheError("缓存设置错误") for any other value, the empty one included. A Redis server
// that cannot be reached is named in the error log; the store is installed all the same (the
// server may come later) and each operation tries again.
void Init(const settings::Config& cfg);
// The same from settings::GetConfig (which may throw settings::ConfigError).
void Init();

// Replaces the process store (tests); nullptr removes it.
void Install(std::unique_ptr<Store> store);

// The process store, or nullptr before Init.
Store* Instance();

// The operations on the process store. Before Init: Set fails, Get misses, Delete is false.
bool Set(const std::string& key, const std::string& value, std::chrono::seconds ttl,
         std::string* error = nullptr);
std::optional<std::string> Get(const std::string& key);
// The entry a request stands on (a code sent, a pending sign-in, a passcode token, an upload's
// state): the value, or nullopt when it is missing or expired; throws Unavailable when the store
// cannot answer, so that an outage is answered as the server's failure and not as a wrong or
// expired code. Get suits what can be made again (cached credentials, pictures).
std::optional<std::string> Find(const std::string& key);
// Stores the entry a request stands on (Find's counterpart): throws Unavailable when the store
// cannot take it, so that the request is answered as the server's failure rather than with the
// refusal of its own step. Set suits what may go uncached.
void Put(const std::string& key, const std::string& value, std::chrono::seconds ttl);
bool Delete(const std::string& key);
// Takes away an entry that is good once (a one-use link, a QR code's sign-in, an upload callback):
// true when this call removed it, false when it was not there; throws Unavailable when the store
// cannot answer, so that an outage is not answered as an entry already used.
bool Spend(const std::string& key);

// A new value of an entry and how long it is kept (whole seconds, at least 1).
struct Change {
  std::string value;
  std::chrono::seconds ttl;
};
// Changes the entry under `key` in one atomic step: `change` is given its value (nullopt when
// there is none) and returns the value to write, or nullopt to leave the entry as it is; it is
// called again when another writer came first. The value the entry holds after the step (the
// one written, or the one left), or nullopt with the reason in *error when the store cannot
// answer or the entry kept changing under the step. `change` must have no other effect.
using ChangeFn = std::function<std::optional<Change>(const std::optional<std::string>&)>;
std::optional<std::string> Update(const std::string& key, const ChangeFn& change, std::string* error = nullptr);

}  // namespace dravo::drive::cache
