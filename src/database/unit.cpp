#include "database/unit.h"

#include <string>

#include "router/error.h"

namespace dravo::database {

void BeginOrFail(DB& db, std::optional<Transaction>& tx, const TxMessages& m) {
  try {
    tx.emplace(db, m.mode);
  } catch (const DatabaseError& e) {
    throw router::HttpError(m.begin, e.what());
  }
}

void CommitOrRollback(Transaction& tx, const TxMessages& m) {
  std::string cause;
  try {
    tx.Commit();
    return;
  } catch (const DatabaseError& e) {
    cause = e.what();
  }
  try {
    tx.Rollback();
  } catch (const DatabaseError& e) {
    throw router::HttpError(m.rollback, cause + "; " + e.what());
  }
  throw router::HttpError(m.commit, cause);
}

}  // namespace dravo::database
