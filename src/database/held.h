#pragma once

#include <cstdint>
#include <optional>

#include "database/database.h"
#include "database/unit.h"

// Units of work that run on a session their caller holds (a tree held for a whole unit keeps
// its database lock on that session), and the contention MariaDB ends units with.
namespace dravo::database {

// A unit the database ended to let another go first: a deadlock, or a lock waited for past the
// lock wait. Its transaction is rolled back; the whole unit may run again.
class Contention : public Unavailable {
 public:
  using Unavailable::Unavailable;
};

// The number of times a statement of this thread met a Contention. A unit whose failure was
// answered in its own words (the type is gone by then) compares it before and after to know that
// it may run again.
uint64_t ContentionsOfThisThread();
void NoteContention();

// BeginOrFail on the held `session` (InTransaction of database/unit.h runs on it too).
void BeginOrFail(Session& session, std::optional<Transaction>& tx, const TxMessages& m = {});

// How often a unit ended by the database for contention runs in all (see RetryContended).
inline constexpr int kUnitAttempts = 4;

// Runs the whole unit `work` (its transaction and everything it prepares) and, when MariaDB ended
// it for a deadlock or a lock wait (ContentionsOfThisThread grew, whatever the failure was
// answered with), runs it again, up to kUnitAttempts times in all. `work` starts afresh each time.
template <class Work>
decltype(auto) RetryContended(Work&& work) {
  for (int attempt = 1;; ++attempt) {
    const uint64_t before = ContentionsOfThisThread();
    try {
      return work();
    } catch (...) {
      if (attempt >= kUnitAttempts || ContentionsOfThisThread() == before) throw;
    }
  }
}

}  // namespace dravo::database
