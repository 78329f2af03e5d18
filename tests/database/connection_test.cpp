// The pooled handle on SQLite: set-up messages, values, transactions, concurrent writers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "database/database.h"
#include "database/pool_clock.h"
#include "support/support.h"

namespace db = dravo::database;
using dravo::test::TempDir;

namespace {

db::Settings SqliteAt(const std::filesystem::path& file) {
  db::Settings s;
  s.sqltype = "sqlite";
  s.sqlite_path = file;
  return s;
}

std::string OpenError(const db::Settings& s) {
  try {
    db::DB::Open(s);
  } catch (const db::DatabaseError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// Engine words are compared exactly; anything else is refused with the value.
TEST(DatabaseOpen, RefusesUnknownEngines) {
  for (const char* word : {"", "MySQL", "postgres", "SQLite"}) {
    db::Settings s;
    s.sqltype = word;
    EXPECT_EQ(OpenError(s), std::string("不支持的数据库类型: ") + word);
  }
}

// A missing data folder is created rwxr-xr-x together with the file.
TEST(DatabaseOpen, CreatesDataFolderAndFile) {
  TempDir dir;
  auto file = dir.path() / "data" / "dravo.db";
  auto handle = db::DB::Open(SqliteAt(file));
  EXPECT_TRUE(std::filesystem::exists(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(DatabaseOpen, UnreachableFileFails) {
  TempDir dir;
  dravo::test::WriteFile(dir.path() / "data", "not a folder");
  EXPECT_EQ(OpenError(SqliteAt(dir.path() / "data" / "dravo.db")).rfind("连接SQLite失败: ", 0), 0u);
}

class SqliteHandle : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = db::DB::Open(SqliteAt(dir_.path() / "data" / "dravo.db"));
    handle_->ExecScript(
        "create table p (id integer primary key autoincrement, name text not null default '');"
        "create table c (id integer primary key autoincrement, pid int not null default 0, "
        "  v real not null default 0, foreign key (pid) references p(id) on delete cascade);");
  }
  TempDir dir_;
  std::unique_ptr<db::DB> handle_;
};

// Values travel as bound parameters and come back typed; text holding SQL stays text.
TEST_F(SqliteHandle, BoundValuesRoundTrip) {
  const std::string evil = "x'); drop table p; --";
  auto r = handle_->Exec("insert into p (name) values (?)", evil);
  EXPECT_EQ(r.affected, 1);
  EXPECT_EQ(r.last_insert_id, 1);
  handle_->Exec("insert into c (pid, v) values (?, ?)", 1, 2.5);
  auto row = handle_->QueryOne("select p.id, p.name, c.v, null as n from p join c on c.pid=p.id where p.name=?", evil);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Int("id"), 1);
  EXPECT_EQ(row->Text("name"), evil);
  EXPECT_DOUBLE_EQ(row->Double("v"), 2.5);
  EXPECT_TRUE(db::IsNull((*row)["n"]));
  EXPECT_FALSE(handle_->QueryOne("select id from p where id=?", 99));
  EXPECT_THROW(handle_->Exec("insert into p (name) values (?)"), db::DatabaseError);
  EXPECT_THROW(handle_->Query("select nope from p"), db::DatabaseError);
}

// Every pooled connection enforces foreign keys, not only the first one.
TEST_F(SqliteHandle, ForeignKeysOnEveryConnection) {
  std::vector<db::Session> held;
  for (int i = 0; i < 3; ++i) held.push_back(handle_->Acquire());
  EXPECT_EQ(handle_->open_connections(), 3);
  for (auto& s : held) EXPECT_EQ(s.QueryOne("PRAGMA foreign_keys")->at(0), db::Value{int64_t{1}});
  held.back().Exec("insert into p (name) values ('a')");
  held.back().Exec("insert into c (pid) values (1)");
  held.front().Exec("delete from p where id=1");
  EXPECT_EQ(held[1].QueryOne("select count(*) as n from c")->Int("n"), 0);
}

// Every pooled connection reads the file through the shared mapping, not only the first one.
TEST_F(SqliteHandle, EveryConnectionReadsThroughTheMapping) {
  std::vector<db::Session> held;
  for (int i = 0; i < 3; ++i) held.push_back(handle_->Acquire());
  for (auto& s : held) EXPECT_GT(s.QueryOne("PRAGMA mmap_size")->Int("mmap_size"), 0);
}

// Leaving scope without Commit rolls back; Commit keeps the rows.
TEST_F(SqliteHandle, TransactionRollsBackUnlessCommitted) {
  {
    db::Transaction tx(*handle_);
    tx.Exec("insert into p (name) values ('gone')");
  }
  {
    db::Transaction tx(*handle_);
    tx.Exec("insert into p (name) values ('kept')");
    tx.Commit();
    EXPECT_THROW(tx.Commit(), db::TransactionError);
  }
  auto rows = handle_->Query("select name from p");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Text("name"), "kept");
  db::Transaction tx(*handle_);
  tx.Rollback();
  try {
    tx.Rollback();
    FAIL();
  } catch (const db::TransactionError& e) {
    EXPECT_EQ(e.message(), "撤销失败");
  }
}

// Several threads writing (in and out of transactions) and reading at once: no "database is
// locked", no lost row.
TEST_F(SqliteHandle, ConcurrentWritersLoseNothing) {
  constexpr int kThreads = 8, kRows = 60;
  std::atomic<int> failures{0};
  std::string first_error;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i) {
        try {
          if (i % 2) {
            handle_->Exec("insert into p (name) values (?)", "t" + std::to_string(t));
          } else {
            db::Transaction tx(*handle_);
            auto n = tx.QueryOne("select count(*) as n from p")->Int("n");
            tx.Exec("insert into p (name) values (?)", "t" + std::to_string(t));
            tx.Exec("insert into c (pid, v) values (?, ?)", tx.QueryOne("select max(id) as m from p")->Int("m"), n);
            tx.Commit();
          }
          handle_->Query("select count(*) from c");
        } catch (const std::exception& e) {
          std::lock_guard lock(mu);
          if (failures++ == 0) first_error = e.what();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << first_error;
  EXPECT_EQ(handle_->QueryOne("select count(*) as n from p")->Int("n"), kThreads * kRows);
  EXPECT_EQ(handle_->QueryOne("select count(*) as n from c")->Int("n"), kThreads * kRows / 2);
  EXPECT_LE(handle_->idle_connections(), 10);
}

// The pool never opens more than max_open connections (the next user waits for one to come
// back), keeps at most max_idle, and closes connections idle longer than the idle time.
TEST(DatabasePool, LimitsOpenIdleAndIdleTime) {
  TempDir dir;
  auto s = SqliteAt(dir.path() / "dravo.db");
  s.max_open = 2;
  s.max_idle = 1;
  s.idle_time = std::chrono::seconds(1);
  // The pools' clock, moved by the test (the steady clock again at the end).
  auto ahead = std::make_shared<std::atomic<std::chrono::steady_clock::duration>>(std::chrono::steady_clock::duration{});
  db::SetPoolClock([ahead] { return std::chrono::steady_clock::now() + ahead->load(); });
  struct Restore {
    ~Restore() { db::SetPoolClock({}); }
  } restore;
  auto handle = db::DB::Open(s);
  std::atomic<bool> got_third{false};
  {
    auto a = handle->Acquire();
    auto b = handle->Acquire();
    EXPECT_EQ(handle->open_connections(), 2);
    std::thread third([&] {
      auto c = handle->Acquire();
      got_third = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(got_third.load());
    { auto gone = std::move(a); }
    third.join();
    EXPECT_TRUE(got_third.load());
  }
  EXPECT_EQ(handle->idle_connections(), 1);
  EXPECT_EQ(handle->open_connections(), 1);
  // A temporary table lives on its connection only: it shows which connection is handed out.
  handle->Acquire().Exec("create temp table mark (x int)");
  EXPECT_NO_THROW(handle->Acquire().Query("select * from mark"));
  *ahead = std::chrono::seconds(2);  // past the idle time
  EXPECT_THROW(handle->Acquire().Query("select * from mark"), db::DatabaseError);
  EXPECT_EQ(handle->open_connections(), 1);
}
