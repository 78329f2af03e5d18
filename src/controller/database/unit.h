#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "controller/database/database.h"

// A unit of work in one transaction whose failures answer the caller's own messages. The
// messages travel as router::HttpError (status -1), so a handler simply lets them pass:
//   database::InTransaction(db, {"建立事务错误"}, [&](database::Transaction& tx) {
//     tx.Exec(...);
//   });
namespace dravo::controller::database {

struct TxMessages {
  const char* begin = kBeginFailed;
  const char* commit = kCommitFailed;
  const char* rollback = kRollbackFailed;
};

// Begins a transaction on `db` into `tx`; a failure is logged and throws HttpError(m.begin).
void BeginOrFail(DB& db, std::optional<Transaction>& tx, const TxMessages& m = {});

// Commits `tx`. A failed commit is logged and rolled back, then answered with
// HttpError(m.commit), or HttpError(m.rollback) when the rollback fails too (also logged).
void CommitOrRollback(Transaction& tx, const TxMessages& m = {});

// Begins, runs `work(tx)` and commits. Whatever `work` throws rolls the transaction back and
// propagates. A `work` returning bool may answer false to roll back without a failure;
// InTransaction then returns false.
template <class Work>
bool InTransaction(DB& db, const TxMessages& m, Work&& work) {
  std::optional<Transaction> tx;
  BeginOrFail(db, tx, m);
  if constexpr (std::is_same_v<std::invoke_result_t<Work&, Transaction&>, bool>) {
    if (!work(*tx)) return false;  // the destructor rolls back
  } else {
    work(*tx);
  }
  CommitOrRollback(*tx, m);
  return true;
}

}  // namespace dravo::controller::database
