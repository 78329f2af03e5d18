/*
 * Starts and ends transactions so that a DatabaseError leaves as an HttpError, either the one
 * ServerFailure recognises or one with the unit's own message; both BeginOrFail overloads share
 * one template.
 */
#include "database/unit.h"

#include "database/held.h"

#include <optional>
#include <string>

#include "utils/error.h"

namespace dravo::database {

namespace {

template <class Source>
void Begin(Source& db, std::optional<Transaction>& tx, const TxMessages& m) {
  try {
    tx.emplace(db, m.mode);
  } catch (const DatabaseError& e) {
    // An unavailable database or a full disk is told as such, not as the unit's own failure.
    if (auto failure = utils::ServerFailure(e)) throw *failure;
    throw utils::HttpError(m.begin, e.what());
  }
}

}  // namespace

void BeginOrFail(DB& db, std::optional<Transaction>& tx, const TxMessages& m) { Begin(db, tx, m); }
void BeginOrFail(Session& db, std::optional<Transaction>& tx, const TxMessages& m) { Begin(db, tx, m); }

void CommitOrRollback(Transaction& tx, const TxMessages& m) {
  std::string cause;
  std::optional<utils::HttpError> failure;
  try {
    tx.Commit();
    return;
  } catch (const DatabaseError& e) {
    cause = e.what();
    // Worked out before the rollback, so that a server failure seen at commit is the one thrown
    // even when the rollback fails too.
    failure = utils::ServerFailure(e);
  }
  try {
    tx.Rollback();
  } catch (const DatabaseError& e) {
    if (failure) throw *failure;
    throw utils::HttpError(m.rollback, cause + "; " + e.what());
  }
  if (failure) throw *failure;
  throw utils::HttpError(m.commit, cause);
}

}  // namespace dravo::database
