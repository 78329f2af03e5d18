#pragma once

#include <optional>
#include <source_location>
#include <type_traits>
#include <utility>

#include "database/database.h"
#include "utils/error.h"

// A unit of work in one transaction whose failures answer the caller's own messages. The
// messages travel as utils::HttpError (status -1), so a handler simply lets them pass:
//   database::InTransaction(db, {"建立事务错误"}, [&](database::Transaction& tx) {
//     tx.Exec(...);
//   });
namespace dravo::database {

// Runs `work` (statements on the caller's executor) and returns what it returns. A failed
// statement is answered with the caller's `msg`; the engine's text travels as the failure's
// detail and is logged once, where the failure ends:
//   auto rows = database::OrFail("获取文件失败", [&] { return db.Query("select ...", id); });
template <class Work>
decltype(auto) OrFail(const char* msg, Work&& work,
                      std::source_location where = std::source_location::current()) {
  try {
    return work();
  } catch (const DatabaseError& e) {
    // An unavailable database or a full disk is told as such, not as the unit's own failure.
    if (auto failure = utils::ServerFailure(e, where)) throw *failure;
    throw utils::HttpError(msg, e.what(), where);
  }
}

// The same for a failure answered with another HTTP status or envelope code:
//   auto row = database::OrFail(400, -1, "添加文件信息失败", [&] { return db.QueryOne(...); });
template <class Work>
decltype(auto) OrFail(int http, int status, const char* msg, Work&& work,
                      std::source_location where = std::source_location::current()) {
  try {
    return work();
  } catch (const DatabaseError& e) {
    if (auto failure = utils::ServerFailure(e, where)) throw *failure;
    throw utils::HttpError(http, status, msg, e.what(), where);
  }
}

// What a unit answers when its transaction cannot begin, commit or roll back, and how it starts.
struct TxMessages {
  const char* begin = kBeginFailed;
  const char* commit = kCommitFailed;
  const char* rollback = kRollbackFailed;
  // TxMode::Snapshot for a unit that only reads and must see every table as of one moment.
  TxMode mode = TxMode::Write;
};

// Begins a transaction (in m.mode) on `db` into `tx`; a failure throws HttpError(m.begin) with the
// cause.
void BeginOrFail(DB& db, std::optional<Transaction>& tx, const TxMessages& m = {});

// Commits `tx`. A failed commit is rolled back, then answered with HttpError(m.commit), or
// HttpError(m.rollback) when the rollback fails too; the causes travel as the detail.
void CommitOrRollback(Transaction& tx, const TxMessages& m = {});

// Begins, runs `work(tx)` and commits. Whatever `work` throws rolls the transaction back and
// propagates. A `work` returning bool may answer false to roll back without a failure;
// InTransaction then returns false. `db` is the pool, or a session held for the request
// (database/held.h), each with its BeginOrFail.
template <class Handle, class Work>
bool InTransaction(Handle& db, const TxMessages& m, Work&& work) {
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

}  // namespace dravo::database
