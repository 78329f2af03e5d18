/*
 * Runs the two ends of a transaction, logging what the database reported and throwing an HttpError
 * that carries only the caller's text.
 */
#include "controller/database/unit.h"

#include "drive/logger/logger.h"
#include "router/http/error.h"

namespace dravo::controller::database {

void BeginOrFail(DB& db, std::optional<Transaction>& tx, const TxMessages& m) {
  try {
    tx.emplace(db);
  } catch (const DatabaseError& e) {
    DLOG_ERROR(e.what());
    throw router::HttpError(m.begin);
  }
}

void CommitOrRollback(Transaction& tx, const TxMessages& m) {
  try {
    tx.Commit();
    return;
  } catch (const DatabaseError& e) {
    DLOG_ERROR(e.what());
  }
  try {
    tx.Rollback();
  } catch (const DatabaseError& e) {
    DLOG_ERROR(e.what());
    throw router::HttpError(m.rollback);
  }
  // Reached only after the rollback succeeded, so the caller still learns that the work was not
  // kept.
  throw router::HttpError(m.commit);
}

}  // namespace dravo::controller::database
