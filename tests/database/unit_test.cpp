// Units of work: commit at the end, roll back on a thrown failure or a quiet refusal, and answer a
// failed commit with the caller's own message after rolling back.
#include <gtest/gtest.h>

#include <optional>

#include "database/database.h"
#include "database/held.h"
#include "database/unit.h"
#include "engines.h"
#include "utils/error.h"
#include "support/support.h"

namespace db = dravo::database;
using dravo::utils::HttpError;
using dravo::test::TempDir;

namespace {

class UnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db::Settings s;
    s.sqltype = "sqlite";
    s.sqlite_path = dir_.path() / "unit.db";
    handle_ = db::DB::Open(s);
    handle_->ExecScript(
        "create table parent (id integer primary key);"
        "create table child (id integer primary key, pid integer references parent(id) "
        "deferrable initially deferred);"
        "insert into parent (id) values (1)");
  }
  std::string Count() { return std::to_string(handle_->QueryOne("select count(*) as n from child")->Int("n")); }
  TempDir dir_;
  std::unique_ptr<db::DB> handle_;
};

TEST_F(UnitTest, CommitsOrRollsBack) {
  EXPECT_TRUE(db::InTransaction(*handle_, {}, [](db::Transaction& tx) { tx.Exec("insert into child (pid) values (1)"); }));
  EXPECT_EQ(Count(), "1");

  // A quiet refusal rolls back without a failure.
  EXPECT_FALSE(db::InTransaction(*handle_, {}, [](db::Transaction& tx) {
    tx.Exec("insert into child (pid) values (1)");
    return false;
  }));
  EXPECT_EQ(Count(), "1");

  // A thrown failure rolls back and reaches the caller unchanged.
  try {
    db::InTransaction(*handle_, {}, [](db::Transaction& tx) {
      tx.Exec("insert into child (pid) values (1)");
      throw HttpError("添加用户失败");
    });
    FAIL() << "no failure";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.msg, "添加用户失败");
  }
  EXPECT_EQ(Count(), "1");
}

// The deferred key check fails the COMMIT itself: the unit rolls back and answers the caller's
// commit message (the default one when the caller names none).
TEST_F(UnitTest, FailedCommitAnswersTheCallersMessage) {
  struct Case {
    db::TxMessages messages;
    const char* expected;
  } cases[] = {{{"建立事务错误", "保存失败"}, "保存失败"}, {{}, db::kCommitFailed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    try {
      db::InTransaction(*handle_, c.messages, [](db::Transaction& tx) { tx.Exec("insert into child (pid) values (9)"); });
      FAIL() << "commit passed";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.http, 200);
      EXPECT_EQ(e.status, -1);
      EXPECT_EQ(e.msg, c.expected);
    }
    EXPECT_EQ(Count(), "0");
    // The connection is usable afterwards: no transaction is left open on it.
    EXPECT_TRUE(db::InTransaction(*handle_, {}, [](db::Transaction& tx) { tx.Exec("insert into parent (id) values (null)"); }));
  }
}

// A transaction that cannot begin because the database is busy past its wait is the server's
// failure (503 "服务器内部错误，请稍后再试"), not the unit's own message; nothing is written.
TEST_F(UnitTest, BusyDatabaseIsTheServersFailure) {
  db::Settings s;
  s.sqltype = "sqlite";
  s.sqlite_path = dir_.path() / "unit.db";
  auto other = db::DB::Open(s);
  std::optional<db::Transaction> holder;
  holder.emplace(*other, db::TxMode::Write);  // holds the write lock until released below
  try {
    db::InTransaction(*handle_, {"建立事务错误", "保存失败"},
                      [](db::Transaction& tx) { tx.Exec("insert into child (pid) values (1)"); });
    FAIL() << "began beside another writer";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.http, 503);
    EXPECT_EQ(e.msg, dravo::utils::kServerUnavailable);
  }
  holder.reset();
  EXPECT_EQ(Count(), "0");
}

// A replayable unit alone commits without waiting for the disk: its connection waits again
// afterwards however the unit ended (committed, refused, failed, failed at the commit), so the
// next unit on that connection is durable.
TEST_F(UnitTest, ReplayableUnitLeavesItsConnectionDurable) {
  auto session = handle_->Acquire();
  auto synchronous = [&](db::Executor& on) { return on.QueryOne("pragma synchronous")->Int("synchronous"); };
  const db::TxMessages replayable{.mode = db::TxMode::Replayable};
  const int64_t full = synchronous(session);
  EXPECT_EQ(full, 2);
  struct Case {
    const char* name;
    int pid;      // 9 has no parent: the deferred check fails the commit
    bool refuse;  // the unit answers false
    bool fail;    // the unit throws
  } cases[] = {{"committed", 1, false, false}, {"refused", 1, true, false}, {"failed", 1, false, true},
               {"failed at the commit", 9, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      db::InTransaction(session, replayable, [&](db::Transaction& tx) {
        EXPECT_EQ(synchronous(tx), 1);
        tx.Exec("insert into child (pid) values (?)", c.pid);
        if (c.fail) throw HttpError("保存失败");
        return !c.refuse;
      });
    } catch (const HttpError&) {
    }
    EXPECT_EQ(synchronous(session), full);
  }
  EXPECT_EQ(Count(), "1");
}

class SnapshotUnit : public ::testing::TestWithParam<std::string> {
 protected:
  TempDir dir_{"dravo-snapshot"};
};

// A snapshot unit sees the tables as of its start, even before its first read: a row another
// connection commits meanwhile stays out of it (and is seen afterwards), and the writer is not
// held off by it.
TEST_P(SnapshotUnit, SeesTheStartAndLetsWritersPass) {
  std::string skip_reason_;
  auto h = dravo::test::OpenFreshDatabase(GetParam(), dir_, &skip_reason_);
  if (!h) GTEST_SKIP() << skip_reason_;
  h->Exec("create table snap (id integer primary key)");
  h->Exec("insert into snap (id) values (1)");
  auto count = [](db::Executor& ex) { return ex.QueryOne("select count(*) as n from snap")->Int("n"); };
  int64_t inside = -1;
  EXPECT_TRUE(db::InTransaction(*h, {.mode = db::TxMode::Snapshot}, [&](db::Transaction& tx) {
    EXPECT_NO_THROW(h->Exec("insert into snap (id) values (2)"));
    inside = count(tx);
  }));
  EXPECT_EQ(inside, 1);
  EXPECT_EQ(count(*h), 2);
}

INSTANTIATE_TEST_SUITE_P(Engines, SnapshotUnit, ::testing::ValuesIn(dravo::test::kEngines));

}  // namespace
