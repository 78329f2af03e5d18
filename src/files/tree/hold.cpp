/*
 * Takes exclusive holds on trees so that one unit at a time works on each. The constructors reduce
 * their trees to ordered keys, Take gets each lock or raises this thread's count, and Release
 * undoes that on destruction or a failed construction. The counts are per thread, so a hold must
 * end on the thread that made it.
 */
#include "files/tree/hold.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "log/logger.h"
#include "utils/error.h"

namespace dravo::files::tree {

using database::DatabaseError;
using utils::HttpError;

namespace {

// The holds of this process (SQLite), and those of this thread (on both engines).
std::mutex holds_mu;
std::condition_variable holds_cv;
std::set<std::string> held;
thread_local std::map<std::string, int> held_here;

constexpr int kHoldWaitSeconds = 50;

}  // namespace

TreeHold::TreeHold(const TreeScope& s) : TreeHold(std::vector<TreeScope>{s}) {}

TreeHold::TreeHold(const TreeScope& a, const TreeScope& b) : TreeHold(std::vector<TreeScope>{a, b}) {}

TreeHold::TreeHold(const std::vector<TreeScope>& trees) {
  // Personal drives before libraries, each by its id: every hold takes its trees in this order.
  std::set<std::pair<int, int64_t>> order;
  // The set drops duplicates: library 3, drive 9 and drive 9 again give "files:9", then
  // "libfiles:3". One shared order keeps two holds from each waiting for the other's tree.
  for (const auto& t : trees) order.insert({t.table == Table::Files ? 0 : 1, t.owner});
  auto& pool = database::GetDB();
  // A waiter of the process lock holds no connection meanwhile.
  if (pool.engine() == database::Engine::Mysql) session_.emplace(pool.Acquire());
  try {
    for (const auto& [table, owner] : order)
      Take(std::string(table == 0 ? "files:" : "libfiles:") + std::to_string(owner));
    if (!session_) session_.emplace(pool.Acquire());
  } catch (...) {
    // The destructor does not run when this constructor throws, so keys already taken are given
    // back here.
    Release();
    throw;
  }
}

void TreeHold::Take(const std::string& key) {
  if (auto it = held_here.find(key); it != held_here.end()) {
    ++it->second;
    taken_.push_back(key);
    return;
  }
  if (session_) {
    std::optional<database::Row> got;
    try {
      // Named locks span the whole database server, so a digest of the database name keeps equal
      // keys of different databases apart.
      got = session_->QueryOne("select get_lock(concat(left(sha1(database()),16),':',?),?) as got", key,
                               kHoldWaitSeconds);
    } catch (const DatabaseError& e) {
      if (auto failure = utils::ServerFailure(e)) throw *failure;
      throw HttpError(utils::kServerUnavailable, e.what());
    }
    if (!got || got->Int("got") != 1)
      throw *utils::ServerFailure(database::Contention("tree " + key + ": its lock was not had in time"));
  } else {
    std::unique_lock<std::mutex> lk(holds_mu);
    holds_cv.wait(lk, [&] { return !held.count(key); });
    held.insert(key);
  }
  // Entered only once the lock is had, so a failed wait leaves Release nothing to undo for this
  // key.
  held_here[key] = 1;
  taken_.push_back(key);
}

TreeHold::~TreeHold() { Release(); }

void TreeHold::Release() {
  for (auto it = taken_.rbegin(); it != taken_.rend(); ++it) {
    auto mine = held_here.find(*it);
    // With two nested holds the count goes 2 to 1 and the lock stays; only 1 to 0 frees it.
    if (mine == held_here.end() || --mine->second > 0) continue;
    held_here.erase(mine);
    if (session_ && session_->engine() == database::Engine::Mysql) {
      // Release also runs from the destructor, which an exception must not leave.
      try {
        session_->Query("select release_lock(concat(left(sha1(database()),16),':',?)) as done", *it);
      } catch (const std::exception& e) {
        DLOG_ERROR(std::string("释放锁失败: ") + e.what());
      }
    } else {
      std::lock_guard<std::mutex> lk(holds_mu);
      held.erase(*it);
      // Waiters for different keys share this condition, so all wake and recheck their own.
      holds_cv.notify_all();
    }
  }
  taken_.clear();
}

void CheckPathLength(const TreeScope& s, std::string_view path) {
  // Exactly 4095 bytes pass: a 95-byte root takes a 4000-byte path, not 4001.
  if (s.Local() && s.root.size() + path.size() > kMaxPathBytes)
    throw HttpError(utils::Refusal::kTooLong, "名称过长", std::to_string(s.root.size() + path.size()) + " bytes of path");
}

}  // namespace dravo::files::tree
