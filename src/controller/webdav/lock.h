#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// WebDAV write locks (RFC 4918 class 2) kept in memory: exclusive locks of depth 0 or infinity on
// resource names, the "If" header that names them, and the "Timeout" header of LOCK.
namespace dravo::controller::webdav {

using LockClock = std::chrono::steady_clock;
// A negative duration is a lock that never expires.
using LockDuration = std::chrono::nanoseconds;
inline constexpr LockDuration kInfinite{-1};

// What the lock operations answer besides success.
// kTooMany: the table already holds as many client locks as it allows.
enum class LockError { kNone, kConfirmationFailed, kForbidden, kLocked, kNoSuchLock, kTooMany };

struct LockDetails {
  std::string root;  // the locked resource's name, as SlashClean gives it
  LockDuration duration = kInfinite;
  std::string owner_xml;  // the LOCK body's owner, handed back unchanged
  bool zero_depth = false;
};

// One condition of an If state list: a lock token or an entity tag, maybe negated.
struct Condition {
  bool negated = false;
  std::string token;
  std::string etag;  // with its quotation marks
};

// One state list; `resource` is the tagged resource as written (empty when untagged).
struct IfList {
  std::string resource;
  std::vector<Condition> conditions;
};

// An absolute, lexically cleaned name: "" and names without a leading "/" get one, repeated
// slashes become one, "." goes, ".." removes the element before it, a trailing "/" goes.
std::string SlashClean(std::string_view name);

// The If header's lists in the order written; nullopt when it is not a valid If header. Entity
// tags and "Not" are parsed but the lock table does not evaluate them.
std::optional<std::vector<IfList>> ParseIfHeader(std::string_view text);

// The Timeout header: empty or "Infinite" is kInfinite, "Second-n" (n at most 2^32-1) n
// seconds; only the first of a list counts. nullopt when it does not parse.
std::optional<LockDuration> ParseTimeout(std::string_view text);

// One list of an If header as a request states it, resolved by the handler: the name it applies
// to, its conditions, and the resource's current entity tag (nullopt: nothing there; "" for a
// resource without one, such as a folder).
struct IfState {
  std::string name;
  std::vector<Condition> conditions;
  std::optional<std::string> etag;
};

class LockSystem;

// A client lock as the site keeps it (cluster mode), for every server's table to start from.
struct StoredLock {
  std::string token;
  std::string root;
  std::string owner_xml;
  bool zero_depth = false;
  int64_t duration_ns = -1;  // as granted; negative: never expires
  int64_t expires_ms = 0;    // Unix milliseconds; 0: never
};

// The site's record of the client locks of every account (cluster mode): each operation of a
// table runs inside With, which hands it the account's stored locks under a lock of the site that
// no other server's operation on that account passes meanwhile, and stores what it returns.
class SharedLocks {
 public:
  virtual ~SharedLocks() = default;
  virtual void With(int variant, int64_t account,
                    const std::function<std::vector<StoredLock>(const std::vector<StoredLock>&)>& op) = 0;
};

// Installs the site's record (cluster mode); every table then keeps its client locks in it.
void UseSharedLocks(std::shared_ptr<SharedLocks> shared);
// The record in the site's database (dravo_davlocks, made when missing), under a row lock of the
// account (dravo_davlock_accounts).
std::shared_ptr<SharedLocks> DatabaseLocks();

// The locks a request confirmed, held (they neither expire nor can be refreshed, unlocked or
// confirmed by another request) until it is released or destroyed.
class LockHold {
 public:
  LockHold() = default;
  ~LockHold() { Release(); }
  LockHold(LockHold&& o) noexcept { *this = std::move(o); }
  LockHold& operator=(LockHold&& o) noexcept;
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;
  void Release();

 private:
  friend class LockSystem;
  LockSystem* ls_ = nullptr;
  std::vector<std::string> tokens_;  // held entries, by token
  std::vector<std::string> temporary_;  // temporary locks taken for the request, unlocked at release
};

// One lock table. Every operation takes the table's mutex and first drops the locks whose time
// is up. Tokens are decimal numbers from the secure random source, unique within the table.
class LockSystem {
 public:
  LockSystem() = default;
  // The table of one account of a variant: in cluster mode its client locks are the site's.
  LockSystem(int variant, int64_t account) : variant_(variant), account_(account), site_(true) {}
  LockSystem(const LockSystem&) = delete;
  LockSystem& operator=(const LockSystem&) = delete;

  // Proves the request's right to `name0` and `name1` (either may be empty): some condition must
  // name a lock, not held by another request, whose root is the name or (depth infinity) above
  // it. On success the found locks are held by `hold`.
  LockError Confirm(LockClock::time_point now, std::string_view name0, std::string_view name1,
                    const std::vector<Condition>& conditions, LockHold& hold);
  // Decides a writing request that carries an If header (RFC 4918 section 10.4). Some list must
  // hold: each of its lock tokens names (negated: does not name) a lock that covers its name, and
  // each entity tag equals (negated: differs from) the resource's current tag; else
  // kConfirmationFailed. Then each of `name0` and `name1` (either may be empty) that a lock covers
  // must find that lock's token among the header's tokens, and the lock must not be held by
  // another request (kLocked otherwise); those locks are held by `hold`. A name that no lock
  // covers takes a temporary lock for the request, as a request without an If header does.
  LockError Admit(LockClock::time_point now, const std::vector<IfState>& lists, std::string_view name0,
                  std::string_view name1, LockHold& hold);
  // A new lock; refused with kLocked when it conflicts with one in the table, with kTooMany when
  // the table holds `SetLimits`' number of client locks. Its duration is at most the limit's.
  LockError Create(LockClock::time_point now, LockDetails details, std::string& token);
  // The most client locks the table holds (0: no bound) and the longest duration it grants (a
  // negative one: no bound). Temporary locks count against neither.
  void SetLimits(std::size_t max_locks, LockDuration max_duration);
  // The duration a lock asking for `d` is granted.
  LockDuration Granted(LockDuration d);
  // Restarts a lock's time with `duration`, bounded like Create's.
  LockError Refresh(LockClock::time_point now, const std::string& token, LockDuration duration, LockDetails& out);
  LockError Unlock(LockClock::time_point now, const std::string& token);

  // A zero-depth lock without expiry on `name` for the length of one request, added to `hold`
  // (which unlocks it at release). kLocked when another lock is in the way.
  LockError Temporary(LockClock::time_point now, std::string_view name, LockHold& hold);

  // The number of names with an entry (locked, or above a lock); for tests.
  std::size_t Entries();
  // The number of client locks (temporary ones aside).
  std::size_t Locks();

 private:
  friend class LockHold;
  struct Node {
    LockDetails details;
    std::string token;
    int ref_count = 0;
    LockClock::time_point expiry{};
    bool in_expiry = false;
    bool held = false;
    bool temporary = false;
  };
  void Collect(LockClock::time_point now);
  void Remove(Node& n);
  bool CanCreate(const std::string& name, bool zero_depth) const;
  Node* Lookup(const std::string& name, const std::vector<Condition>& conditions);
  Node* Covering(const std::string& name);
  LockDuration Bounded(LockDuration d) const;
  void Hold(Node& n);
  void Unhold(const std::string& token);
  void ReleaseHold(LockHold& hold);
  // `token` names the new lock when it is not empty (a lock taken through another server).
  LockError CreateLocked(LockClock::time_point now, LockDetails details, std::string& token);
  // Runs `body` under the table's mutex once expired locks are gone: in cluster mode inside the
  // site's record of the account, the table brought to it first and stored after.
  template <class F>
  auto Locked(LockClock::time_point now, F&& body) -> decltype(body());
  // Makes the client locks of the table those of `stored` (held and temporary ones stay).
  void Reconcile(LockClock::time_point now, const std::vector<StoredLock>& stored);
  std::vector<StoredLock> Stored(LockClock::time_point now) const;
  LockError TemporaryLocked(LockClock::time_point now, std::string_view name, std::string& token);
  LockError AdmitLocked(LockClock::time_point now, const std::vector<IfState>& lists, std::string_view name0,
                        std::string_view name1, LockHold& hold);
  LockError ConfirmLocked(LockClock::time_point now, std::string_view name0, std::string_view name1,
                          const std::vector<Condition>& conditions, LockHold& hold);
  LockError RefreshLocked(LockClock::time_point now, const std::string& token, LockDuration duration,
                          LockDetails& out);

  std::mutex mu_;
  std::map<std::string, Node, std::less<>> by_name_;
  std::map<std::string, Node*, std::less<>> by_token_;
  // The locks with a finite time that are not held, earliest expiry first.
  std::set<std::pair<LockClock::time_point, Node*>> by_expiry_;
  std::size_t locks_ = 0;
  std::size_t max_locks_ = 0;
  LockDuration max_duration_ = kInfinite;
  const int variant_ = 0;
  const int64_t account_ = 0;
  const bool site_ = false;  // an account's table: its client locks are the site's in cluster mode
};

// The lock table of one WebDAV account, made at its first use and kept until the process ends, so
// that the locks of different accounts never meet. `variant` keeps the tables of the local-disk
// and object-store handlers apart.
std::shared_ptr<LockSystem> AccountLocks(int variant, int64_t account_id);

}  // namespace dravo::controller::webdav
