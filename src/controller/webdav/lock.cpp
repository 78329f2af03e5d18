/*
 * Keeps tables of exclusive write locks in memory and parses the two request headers that concern
 * them. Client-facing operations such as `Create`, `Admit` and `Unlock` run through `Locked`,
 * which takes the table's mutex, drops lapsed locks and then runs the operation's body. An entry
 * in `by_name_` exists for a locked name and for each name above it, while `by_token_` and
 * `by_expiry_` point into those entries. A request's claims gather in a `LockHold`, whose release
 * gives them back. With a shared record installed, an account's table is first brought in line
 * with that record and written back afterwards.
 */
#include "controller/webdav/lock.h"

#include <cstring>
#include <optional>
#include <stdexcept>

#include "utils/utils.h"

namespace dravo::controller::webdav {

// Splits on "/" and keeps a stack of elements, so "a/../b//c/" becomes "/b/c". A ".." with nothing
// left to remove is dropped, so the result cannot climb above "/". The empty string and "." both
// give "/".
std::string SlashClean(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view seg = name.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

namespace {

// Guards the pointer alone. `Locked` copies it and lets go of this mutex before using the record,
// so replacing the record does not destroy one that an operation still uses.
std::mutex g_shared_mu;
std::shared_ptr<SharedLocks> g_shared;  // cluster mode: the site's record of client locks

// Deadlines in the shared record use the system clock, because steady clock readings mean nothing
// in another process. `Reconcile` and `Stored` convert between the two.
int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The tokens of the If grammar.
enum class Tok { kEnd, kError, kNot, kWord, kAngle, kSquare, kOpen, kClose, kOther };

// Reads tokens from the front of `s`, which shrinks as they are taken. `text` receives a word or
// the content of a bracket pair without the brackets. It is a view, so the header text must
// outlive it.
struct Lexer {
  std::string_view s;
  Tok Next(std::string& text) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    if (s.empty()) return Tok::kEnd;
    std::size_t n = 0;
    while (n < s.size() && !std::strchr("\t ()<>[]", s[n])) ++n;
    if (n > 0) {
      text = std::string(s.substr(0, n));
      s.remove_prefix(n);
      // Only the exact spelling "Not" negates; "not" is an ordinary word.
      return text == "Not" ? Tok::kNot : Tok::kWord;
    }
    const char c = s.front();
    if (c == '<' || c == '[') {
      const char close = c == '<' ? '>' : ']';
      const auto end = s.find(close, 1);
      // An unclosed bracket consumes nothing, and the parsers give up on this token, so no loop
      // can stall on it.
      if (end == std::string_view::npos) return Tok::kError;
      text = std::string(s.substr(1, end - 1));
      s.remove_prefix(end + 1);
      return c == '<' ? Tok::kAngle : Tok::kSquare;
    }
    s.remove_prefix(1);
    text = std::string(1, c);
    if (c == '(') return Tok::kOpen;
    if (c == ')') return Tok::kClose;
    return Tok::kOther;
  }
  // Works on a copy, so the position stays put and the following `Next` returns the same token.
  Tok Peek(std::string& text) const {
    Lexer copy = *this;
    return copy.Next(text);
  }
};

// A list after its "(": conditions up to ")".
bool ParseList(Lexer& lx, IfList& out) {
  std::string text;
  if (lx.Next(text) != Tok::kOpen) return false;
  while (true) {
    Tok t = lx.Next(text);
    // An empty list "()" is invalid: at least one condition must come before the closing bracket.
    if (t == Tok::kClose) return !out.conditions.empty();
    Condition c;
    if (t == Tok::kNot) {
      c.negated = true;
      // "Not" must be followed directly by a token or a tag. A second "Not" falls through to the
      // refusal below.
      t = lx.Next(text);
    }
    if (t == Tok::kWord || t == Tok::kAngle) {
      c.token = text;
    } else if (t == Tok::kSquare) {
      c.etag = text;
    } else {
      return false;
    }
    out.conditions.push_back(std::move(c));
  }
}

}  // namespace

// Accepts either untagged lists only or tagged lists only. The first token settles which form
// applies, and a header mixing them fails. An empty header is no valid one and gives nullopt.
std::optional<std::vector<IfList>> ParseIfHeader(std::string_view text) {
  while (!text.empty() && std::strchr(" \t\r\n", text.front())) text.remove_prefix(1);
  while (!text.empty() && std::strchr(" \t\r\n", text.back())) text.remove_suffix(1);
  Lexer lx{text};
  std::string tok;
  std::vector<IfList> lists;
  const Tok first = lx.Peek(tok);
  if (first == Tok::kOpen) {
    while (lx.Peek(tok) != Tok::kEnd) {
      IfList l;
      if (!ParseList(lx, l)) return std::nullopt;
      lists.push_back(std::move(l));
    }
    return lists;
  }
  if (first != Tok::kAngle) return std::nullopt;
  std::string resource;
  // True between a resource tag and its first list. A tag must have at least one list, while
  // further lists share it: "<a> (<t>) (<u>) <b> (<v>)" gives three lists with the resources a, a
  // and b.
  bool tag_waiting = false;
  while (true) {
    const Tok t = lx.Peek(tok);
    if (t == Tok::kAngle) {
      if (tag_waiting) return std::nullopt;
      lx.Next(resource);
      tag_waiting = true;
    } else if (t == Tok::kOpen) {
      IfList l;
      l.resource = resource;
      if (!ParseList(lx, l)) return std::nullopt;
      lists.push_back(std::move(l));
      tag_waiting = false;
    } else if (t == Tok::kEnd) {
      if (tag_waiting || lists.empty()) return std::nullopt;
      return lists;
    } else {
      return std::nullopt;
    }
  }
}

std::optional<LockDuration> ParseTimeout(std::string_view s) {
  if (s.empty()) return kInfinite;
  if (auto comma = s.find(','); comma != std::string_view::npos) s = s.substr(0, comma);
  while (!s.empty() && std::strchr(" \t", s.front())) s.remove_prefix(1);
  while (!s.empty() && std::strchr(" \t", s.back())) s.remove_suffix(1);
  if (s == "Infinite") return kInfinite;
  constexpr std::string_view kPrefix = "Second-";
  if (s.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  s.remove_prefix(kPrefix.size());
  // Ten digits are enough for 4294967295, and the length limit also keeps the sum below from
  // overflowing 64 bits.
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // The largest value accepted, about 4.29e18 in nanoseconds, still fits the signed 64-bit count
  // that `LockDuration` needs.
  if (n > 4294967295ULL) return std::nullopt;
  return std::chrono::seconds(static_cast<std::int64_t>(n));
}

// Gives up the locks held so far before taking over the other's, then empties the source so that
// each token is released by one hold only.
LockHold& LockHold::operator=(LockHold&& o) noexcept {
  if (this != &o) {
    Release();
    ls_ = o.ls_;
    tokens_ = std::move(o.tokens_);
    temporary_ = std::move(o.temporary_);
    o.ls_ = nullptr;
    o.tokens_.clear();
    o.temporary_.clear();
  }
  return *this;
}

// Clearing `ls_` makes a second call do nothing. The hold keeps a plain pointer, so the table must
// outlive it.
void LockHold::Release() {
  if (ls_) ls_->ReleaseHold(*this);
  ls_ = nullptr;
  tokens_.clear();
  temporary_.clear();
}

// Takes the mutex directly instead of going through `Locked`, since letting go changes nothing
// that the shared record stores. Entries are found again by token, so one that has left the table
// meanwhile is passed over.
void LockSystem::ReleaseHold(LockHold& hold) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = hold.tokens_.rbegin(); it != hold.tokens_.rend(); ++it) Unhold(*it);
  for (auto it = hold.temporary_.rbegin(); it != hold.temporary_.rend(); ++it) {
    auto t = by_token_.find(*it);
    if (t != by_token_.end()) Remove(*t->second);
  }
}

// The set is ordered by expiry, so the loop stops at the first lock still running. A lock whose
// deadline equals `now` is already over. Held locks are not in the set and so survive.
void LockSystem::Collect(LockClock::time_point now) {
  while (!by_expiry_.empty() && !(now < by_expiry_.begin()->first)) Remove(*by_expiry_.begin()->second);
}

// Undoes `CreateLocked`: the expiry entry goes first, while `n.expiry` still matches its key, then
// the token, then one reference on each name from the root up to "/".
void LockSystem::Remove(Node& n) {
  if (n.in_expiry) {
    by_expiry_.erase({n.expiry, &n});
    n.in_expiry = false;
  }
  if (!n.temporary) --locks_;
  n.temporary = false;
  by_token_.erase(n.token);
  // The entry may stay because locks exist below it; an empty token marks it as not locked itself.
  n.token.clear();
  // Walk from the root of the lock up to "/", dropping entries that no lock needs any more.
  std::string name = n.details.root;
  // `name` is a copy because the first pass may already destroy `n`.
  while (true) {
    auto it = by_name_.find(name);
    if (it != by_name_.end() && --it->second.ref_count <= 0) by_name_.erase(it);
    if (name == "/") break;
    const auto slash = name.rfind('/');
    name = slash == 0 ? "/" : name.substr(0, slash);
  }
}

// Looks for conflicts at the name and then on each name above it. An entry at the name without a
// token means that something below is locked, which rules out only a lock of depth infinity. With
// "/a/b" locked, "/a" can be locked at depth zero but not at infinity.
bool LockSystem::CanCreate(const std::string& root, bool zero_depth) const {
  std::string name = root;
  bool first = true;
  while (true) {
    auto it = by_name_.find(name);
    if (it != by_name_.end()) {
      const Node& n = it->second;
      if (first) {
        if (!n.token.empty() || !zero_depth) return false;
      } else if (!n.token.empty() && !n.details.zero_depth) {
        return false;
      }
    }
    if (name == "/") return true;
    const auto slash = name.rfind('/');
    name = slash == 0 ? "/" : name.substr(0, slash);
    first = false;
  }
}

// Needs `mu_` held. Conflicts, a duplicate token and a failing random source are all dealt with
// before the first change, so a refusal leaves the table untouched.
LockError LockSystem::CreateLocked(LockClock::time_point now, LockDetails details, std::string& token) {
  details.root = SlashClean(details.root);
  if (!CanCreate(details.root, details.zero_depth)) return LockError::kLocked;
  if (!token.empty()) {
    if (by_token_.count(token)) return LockError::kLocked;
  } else {
    // A random token that no lock of the table has.
    do {
      std::uint64_t r = 0;
      if (!utils::SecureRandomBytes(&r, sizeof r)) throw std::runtime_error("no random source");
      // Setting bit 62 and clearing bit 63 keeps the number between 2^62 and 2^63-1, so a token
      // has 19 digits and fits a signed 64-bit integer.
      token = std::to_string((r >> 1) | (1ULL << 62));
    } while (by_token_.count(token));
  }
  // Elements of a `std::map` keep their address until erased, which is what lets the token and
  // expiry indexes store this pointer.
  Node* own = nullptr;
  std::string name = details.root;
  while (true) {
    auto [it, made] = by_name_.try_emplace(name);
    if (made) it->second.details.root = name;
    // Counts the locks at or below the name. Locks on "/a/b" and "/a/c" give "/a" and "/" a count
    // of two, and each of the locked names one.
    ++it->second.ref_count;
    if (!own) own = &it->second;
    if (name == "/") break;
    const auto slash = name.rfind('/');
    name = slash == 0 ? "/" : name.substr(0, slash);
  }
  own->details = std::move(details);
  own->token = token;
  own->temporary = false;
  by_token_[token] = own;
  // A negative duration stays out of `by_expiry_`, so `Collect` never meets it.
  if (own->details.duration >= LockDuration::zero()) {
    own->expiry = now + own->details.duration;
    by_expiry_.insert({own->expiry, own});
    own->in_expiry = true;
  }
  return LockError::kNone;
}

// With a limit of one hour, a request for ten minutes keeps its ten minutes, while two hours or an
// infinite lock become one hour.
LockDuration LockSystem::Bounded(LockDuration d) const {
  if (max_duration_ < LockDuration::zero()) return d;
  return d < LockDuration::zero() || d > max_duration_ ? max_duration_ : d;
}

LockDuration LockSystem::Granted(LockDuration d) {
  std::lock_guard<std::mutex> lock(mu_);
  return Bounded(d);
}

// Applies to later grants and refreshes; locks already in the table keep their time, even when
// there are more than the new maximum.
void LockSystem::SetLimits(std::size_t max_locks, LockDuration max_duration) {
  std::lock_guard<std::mutex> lock(mu_);
  max_locks_ = max_locks;
  max_duration_ = max_duration;
}

LockError LockSystem::Create(LockClock::time_point now, LockDetails details, std::string& token) {
  return Locked(now, [&] {
    // Lapsed locks are gone by now and do not use up the allowance.
    if (max_locks_ > 0 && locks_ >= max_locks_) return LockError::kTooMany;
    details.duration = Bounded(details.duration);
    // `CreateLocked` would take a leftover value as the token to use, so clearing it forces a
    // fresh one.
    token.clear();
    const LockError e = CreateLocked(now, std::move(details), token);
    if (e == LockError::kNone) ++locks_;
    return e;
  });
}

LockError LockSystem::Temporary(LockClock::time_point now, std::string_view name, LockHold& hold) {
  return Locked(now, [&] {
    std::string token;
    const LockError e = TemporaryLocked(now, name, token);
    if (e != LockError::kNone) return e;
    // Without this pointer the release would do nothing. It replaces whatever the hold had, so one
    // hold must not collect locks of two tables.
    hold.ls_ = this;
    hold.temporary_.push_back(token);
    return LockError::kNone;
  });
}

// The infinite duration keeps the lock until its request lets go, and depth zero lets it sit above
// existing locks: "/a" can be taken while "/a/b" is locked. It is not added to `locks_`, and the
// flag tells `Remove` not to subtract it.
LockError LockSystem::TemporaryLocked(LockClock::time_point now, std::string_view name, std::string& token) {
  LockDetails d;
  d.root = std::string(name);
  d.duration = kInfinite;
  d.zero_depth = true;
  const LockError e = CreateLocked(now, std::move(d), token);
  if (e == LockError::kNone) by_token_[token]->temporary = true;
  return e;
}

// Returns the first lock, in the order of the conditions, that reaches `name` and is not held. An
// entity tag condition has an empty token, which matches no lock.
LockSystem::Node* LockSystem::Lookup(const std::string& name, const std::vector<Condition>& conditions) {
  for (const auto& c : conditions) {
    auto it = by_token_.find(c.token);
    if (it == by_token_.end()) continue;
    Node* n = it->second;
    if (n->held) continue;
    const std::string& root = n->details.root;
    if (root == name) return n;
    if (n->details.zero_depth) continue;
    // The added slash keeps a lock on "/a" from covering "/ab". The root needs its own test
    // because "//" begins no cleaned name.
    if (root == "/" || name.rfind(root + "/", 0) == 0) return n;
  }
  return nullptr;
}

// The lock whose scope takes in `name` (cleaned): a lock of the name itself, or one of depth
// infinity above it. Exclusive locks never overlap, so there is at most one.
LockSystem::Node* LockSystem::Covering(const std::string& name) {
  std::string at = name;
  bool first = true;
  while (true) {
    // An entry without a token only stands above other locks and covers nothing, so the walk goes
    // on past it.
    auto it = by_name_.find(at);
    if (it != by_name_.end() && !it->second.token.empty() && (first || !it->second.details.zero_depth))
      return &it->second;
    if (at == "/") return nullptr;
    const auto slash = at.rfind('/');
    at = slash == 0 ? "/" : at.substr(0, slash);
    first = false;
  }
}

LockError LockSystem::Admit(LockClock::time_point now, const std::vector<IfState>& lists, std::string_view name0,
                            std::string_view name1, LockHold& hold) {
  return Locked(now, [&] { return AdmitLocked(now, lists, name0, name1, hold); });
}

LockError LockSystem::AdmitLocked(LockClock::time_point now, const std::vector<IfState>& lists,
                                  std::string_view name0, std::string_view name1, LockHold& hold) {
  bool some_list_holds = false;
  std::set<std::string, std::less<>> tokens;
  for (const auto& l : lists) {
    const std::string name = SlashClean(l.name);
    Node* covering = Covering(name);
    bool holds = true;
    for (const auto& c : l.conditions) {
      // Tokens count as submitted even when their list fails, so the check of the names below can
      // use a token from any list.
      if (!c.negated && !c.token.empty()) tokens.insert(c.token);
      // A missing resource has no tag, so a plain tag condition fails on it and a negated one
      // holds. For tokens, the lock must cover the list's own name, not the names being written.
      const bool match = c.token.empty() ? l.etag && *l.etag == c.etag : covering && covering->token == c.token;
      if (match == c.negated) holds = false;
    }
    if (holds) some_list_holds = true;
  }
  if (!some_list_holds) return LockError::kConfirmationFailed;
  // Every name's lock is checked before anything is held, so a refusal leaves the table as it was.
  const std::string names[2] = {name0.empty() ? "" : SlashClean(name0), name1.empty() ? "" : SlashClean(name1)};
  Node* locks[2] = {nullptr, nullptr};
  for (int i = 0; i < 2; ++i) {
    if (names[i].empty()) continue;
    locks[i] = Covering(names[i]);
    // A temporary lock of another request does not have `held` set; it refuses here because its
    // token is not among those sent.
    if (locks[i] && (locks[i]->held || !tokens.count(locks[i]->token))) return LockError::kLocked;
  }
  // Both names may lie under one lock, for instance a move within a locked folder. It is held
  // once, as `Hold` throws on the second call.
  if (locks[1] == locks[0]) locks[1] = nullptr;
  std::vector<std::string> taken;
  for (int i = 0; i < 2; ++i) {
    if (names[i].empty() || locks[i] || (i == 1 && names[1] == names[0])) continue;
    std::string token;
    if (TemporaryLocked(now, names[i], token) != LockError::kNone) {
      // Only a name inside the other's fresh temporary lock could get here; give both up.
      for (const auto& t : taken) Remove(*by_token_.at(t));
      return LockError::kLocked;
    }
    taken.push_back(std::move(token));
  }
  hold.ls_ = this;
  for (Node* n : locks) {
    if (!n) continue;
    Hold(*n);
    hold.tokens_.push_back(n->token);
  }
  for (auto& t : taken) hold.temporary_.push_back(std::move(t));
  return LockError::kNone;
}

// Leaving the expiry set protects the lock from `Collect` while a request works under it.
// `n.expiry` is kept, because `Unhold` puts the lock back with the same deadline.
void LockSystem::Hold(Node& n) {
  if (n.held) throw std::logic_error("webdav: memLS inconsistent held state");
  n.held = true;
  if (n.in_expiry) {
    by_expiry_.erase({n.expiry, &n});
    n.in_expiry = false;
  }
}

void LockSystem::Unhold(const std::string& token) {
  auto it = by_token_.find(token);
  if (it == by_token_.end()) return;
  Node& n = *it->second;
  if (!n.held) throw std::logic_error("webdav: memLS inconsistent held state");
  n.held = false;
  if (n.details.duration >= LockDuration::zero()) {
    // The old deadline counts again. If it passed while the lock was held, the next operation
    // drops the lock.
    by_expiry_.insert({n.expiry, &n});
    n.in_expiry = true;
  }
}

LockError LockSystem::Confirm(LockClock::time_point now, std::string_view name0, std::string_view name1,
                              const std::vector<Condition>& conditions, LockHold& hold) {
  return Locked(now, [&] { return ConfirmLocked(now, name0, name1, conditions, hold); });
}

// Looks up both names before holding either, so a failure on the second leaves the first free.
// When both names are empty it succeeds without holding anything.
LockError LockSystem::ConfirmLocked(LockClock::time_point now, std::string_view name0, std::string_view name1,
                                    const std::vector<Condition>& conditions, LockHold& hold) {
  Node* n0 = nullptr;
  Node* n1 = nullptr;
  if (!name0.empty() && !(n0 = Lookup(SlashClean(name0), conditions))) return LockError::kConfirmationFailed;
  if (!name1.empty() && !(n1 = Lookup(SlashClean(name1), conditions))) return LockError::kConfirmationFailed;
  if (n1 == n0) n1 = nullptr;
  hold.ls_ = this;
  if (n0) {
    Hold(*n0);
    hold.tokens_.push_back(n0->token);
  }
  if (n1) {
    Hold(*n1);
    hold.tokens_.push_back(n1->token);
  }
  return LockError::kNone;
}

LockError LockSystem::Refresh(LockClock::time_point now, const std::string& token, LockDuration duration,
                              LockDetails& out) {
  return Locked(now, [&] { return RefreshLocked(now, token, duration, out); });
}

LockError LockSystem::RefreshLocked(LockClock::time_point now, const std::string& token, LockDuration duration,
                                    LockDetails& out) {
  auto it = by_token_.find(token);
  if (it == by_token_.end()) return LockError::kNoSuchLock;
  Node& n = *it->second;
  if (n.held) return LockError::kLocked;
  if (n.in_expiry) {
    // The expiry is part of the set's key, so the entry has to go before `n.expiry` changes, or it
    // could not be found again.
    by_expiry_.erase({n.expiry, &n});
    n.in_expiry = false;
  }
  duration = Bounded(duration);
  n.details.duration = duration;
  if (duration >= LockDuration::zero()) {
    n.expiry = now + duration;
    by_expiry_.insert({n.expiry, &n});
    n.in_expiry = true;
  }
  // Hands back the bounded duration, which may be shorter than the one asked for.
  out = n.details;
  return LockError::kNone;
}

LockError LockSystem::Unlock(LockClock::time_point now, const std::string& token) {
  return Locked(now, [&] {
    auto it = by_token_.find(token);
    if (it == by_token_.end()) return LockError::kNoSuchLock;
    if (it->second->held) return LockError::kLocked;
    Remove(*it->second);
    return LockError::kNone;
  });
}

std::size_t LockSystem::Entries() {
  std::lock_guard<std::mutex> lock(mu_);
  return by_name_.size();
}

// Counts the table as the last operation left it; locks that have lapsed since are still included.
std::size_t LockSystem::Locks() {
  std::lock_guard<std::mutex> lock(mu_);
  return locks_;
}

std::shared_ptr<LockSystem> AccountLocks(int variant, int64_t account_id) {
  static std::mutex mu;
  static std::map<std::pair<int, int64_t>, std::shared_ptr<LockSystem>> tables;
  std::lock_guard<std::mutex> lock(mu);
  auto& t = tables[{variant, account_id}];
  if (!t) t = std::make_shared<LockSystem>(variant, account_id);
  return t;
}

// Account tables made earlier use the new record too, because `Locked` reads the pointer anew for
// each operation.
void UseSharedLocks(std::shared_ptr<SharedLocks> shared) {
  std::lock_guard<std::mutex> lk(g_shared_mu);
  g_shared = std::move(shared);
}

// Has two paths: without a record the body runs under `mu_` alone, with one it runs inside `With`.
// There `mu_` is taken after the record's own lock, and code that needs both must keep that order.
template <class F>
auto LockSystem::Locked(LockClock::time_point now, F&& body) -> decltype(body()) {
  std::shared_ptr<SharedLocks> shared;
  if (site_) {
    std::lock_guard<std::mutex> lk(g_shared_mu);
    shared = g_shared;
  }
  if (!shared) {
    std::lock_guard<std::mutex> lock(mu_);
    Collect(now);
    return body();
  }
  // The result is produced inside the callback, so `With` must have run the callback by the time
  // it returns.
  std::optional<decltype(body())> out;
  shared->With(variant_, account_, [&](const std::vector<StoredLock>& stored) {
    std::lock_guard<std::mutex> lock(mu_);
    // Must come before `Collect`: a lock refreshed through another server gets its new deadline
    // here and would otherwise be dropped by the old one.
    Reconcile(now, stored);
    Collect(now);
    out = body();
    return Stored(now);
  });
  return *out;
}

void LockSystem::Reconcile(LockClock::time_point now, const std::vector<StoredLock>& stored) {
  std::map<std::string, const StoredLock*, std::less<>> site;
  for (const auto& s : stored) site[s.token] = &s;
  // Unlocked or lapsed through another server.
  std::vector<Node*> gone;
  for (const auto& [token, n] : by_token_)
    if (!n->temporary && !site.count(token)) gone.push_back(n);
  // Removal erases from `by_token_`, so it waits until the loop over that map is done.
  for (Node* n : gone) Remove(*n);
  const int64_t wall = WallMs();
  for (const auto& s : stored) {
    // Carries the remaining time over to the steady clock: a deadline 30000 ms ahead of the wall
    // clock becomes `now` plus 30 seconds. One already past lands before `now`, and `Collect` then
    // drops the lock.
    const LockClock::time_point expiry = now + std::chrono::milliseconds(s.expires_ms - wall);
    Node* n = nullptr;
    if (auto it = by_token_.find(s.token); it != by_token_.end()) {
      n = it->second;
      // A lock a request here holds keeps its time until it is let go.
      if (n->held) continue;
    } else {
      // The duration stays infinite at first, which keeps `CreateLocked` from setting a deadline;
      // the stored one is put in below.
      LockDetails d;
      d.root = s.root;
      d.owner_xml = s.owner_xml;
      d.zero_depth = s.zero_depth;
      std::string token = s.token;
      // One in the way of a request in progress here is taken up at the next operation.
      if (CreateLocked(now, std::move(d), token) != LockError::kNone) continue;
      ++locks_;
      n = by_token_.at(token);
    }
    n->details.duration = LockDuration(s.duration_ns);
    if (n->in_expiry) {
      by_expiry_.erase({n->expiry, n});
      n->in_expiry = false;
    }
    if (s.expires_ms != 0) {
      n->expiry = expiry;
      by_expiry_.insert({n->expiry, n});
      n->in_expiry = true;
    }
  }
}

// Writes the full set of client locks, held ones included, since the record takes this list as the
// account's new content. Temporary locks matter to this process only.
std::vector<StoredLock> LockSystem::Stored(LockClock::time_point now) const {
  std::vector<StoredLock> out;
  const int64_t wall = WallMs();
  for (const auto& [token, n] : by_token_) {
    if (n->temporary) continue;
    StoredLock s;
    s.token = token;
    s.root = n->details.root;
    s.owner_xml = n->details.owner_xml;
    s.zero_depth = n->details.zero_depth;
    // A negative count stands for no expiry and leaves `expires_ms` at 0. A finite deadline is
    // raised to at least 1, so it cannot be read as unlimited.
    s.duration_ns = n->details.duration.count();
    if (n->details.duration >= LockDuration::zero())
      s.expires_ms = std::max<int64_t>(1, wall + std::chrono::duration_cast<std::chrono::milliseconds>(n->expiry - now).count());
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace dravo::controller::webdav
