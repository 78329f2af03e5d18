#include "database/connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "database/statement_cache.h"

namespace dravo::database {
namespace {

// The error of a statement typed by what it means to the caller: the file locked by another
// writer past the busy wait, or unreadable, is the database's unavailability; a full disk is a
// want of space.
[[noreturn]] void Throw(sqlite3* db, int rc, std::string msg) {
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
      throw Unavailable(msg);
    case SQLITE_FULL: {
      // Named with the file, so that the log says which disk is full.
      const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
      throw DiskFull(file && *file ? msg + ": " + file : msg);
    }
    default:
      throw DatabaseError(msg);
  }
}


// Binds one statement's values; the count must match its placeholders.
void Bind(sqlite3* db, sqlite3_stmt* stmt, const std::vector<Value>& params) {
  const int expected = sqlite3_bind_parameter_count(stmt);
  if (expected != static_cast<int>(params.size()))
    throw DatabaseError("sql: expected " + std::to_string(expected) + " arguments, got " +
                        std::to_string(params.size()));
  for (int i = 0; i < expected; ++i) {
    const Value& v = params[i];
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(stmt, i + 1);
    } else if (auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, i + 1, *n);
    } else if (auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, i + 1, *d);
    } else {
      const auto& s = std::get<std::string>(v);
      rc = sqlite3_bind_text64(stmt, i + 1, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) throw DatabaseError(sqlite3_errmsg(db));
  }
}

// A prepared statement kept by its connection for the next run of the same SQL text, with the
// column names of its last result (shared by the rows it returned).
struct Cached {
  sqlite3_stmt* stmt = nullptr;
  std::shared_ptr<const std::vector<std::string>> columns;
};

class SqliteConnection : public Connection {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db), cache_(kStatementCacheSize) {}
  ~SqliteConnection() override {
    cache_.Clear([](Cached& c) { sqlite3_finalize(c.stmt); });
    sqlite3_close_v2(db_);
  }

  ExecResult Exec(std::string_view sql, const std::vector<Value>& params) override {
    Run run(*this, sql, params);
    while (run.Step()) {
    }
    return {sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
  }

  std::vector<Row> Query(std::string_view sql, const std::vector<Value>& params) override {
    Run run(*this, sql, params);
    sqlite3_stmt* st = run.stmt();
    std::vector<Row> rows;
    if (!run.Step()) return rows;
    // Read after the first step: a statement re-prepared after a schema change may have other columns.
    const int n = sqlite3_column_count(st);
    auto columns = run.Columns();
    do {
      std::vector<Value> values;
      values.reserve(n);
      for (int i = 0; i < n; ++i) {
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_INTEGER: values.emplace_back(int64_t{sqlite3_column_int64(st, i)}); break;
          case SQLITE_FLOAT: values.emplace_back(sqlite3_column_double(st, i)); break;
          case SQLITE_NULL: values.emplace_back(); break;
          default: {
            const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
            const int len = sqlite3_column_bytes(st, i);
            values.emplace_back(std::string(p ? p : "", p ? len : 0));
          }
        }
      }
      rows.emplace_back(columns, std::move(values));
    } while (run.Step());
    return rows;
  }

  void Script(std::string_view sql) override {
    const std::string text(sql);
    char* err = nullptr;
    if (const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err); rc != SQLITE_OK) {
      std::string msg = err ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      Throw(db_, rc, std::move(msg));
    }
  }

  void Ping() override { Query("select 1", {}); }

 private:
  // One run of a statement taken from the cache (or prepared and put there), bound, and reset
  // with its bindings cleared when the run ends, so that it holds no read snapshot open. A run
  // that failed drops its statement from the cache.
  class Run {
   public:
    Run(SqliteConnection& conn, std::string_view sql, const std::vector<Value>& params) : conn_(conn) {
      entry_ = conn_.cache_.Find(sql);
      if (!entry_) {
        sqlite3_stmt* stmt = nullptr;
        if (const int rc = sqlite3_prepare_v3(conn_.db_, sql.data(), static_cast<int>(sql.size()),
                                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
            rc != SQLITE_OK)
          Throw(conn_.db_, rc, sqlite3_errmsg(conn_.db_));
        if (!stmt) throw DatabaseError("empty statement");
        entry_ = conn_.cache_.Insert(std::string(sql), Cached{stmt, nullptr},
                                     [](Cached& c) { sqlite3_finalize(c.stmt); });
      }
      sql_ = sql;
      try {
        Bind(conn_.db_, entry_->stmt, params);
      } catch (...) {
        Release();
        throw;
      }
    }
    ~Run() { Release(); }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    sqlite3_stmt* stmt() const { return entry_->stmt; }

    // True while a row is ready.
    bool Step() {
      const int rc = sqlite3_step(entry_->stmt);
      if (rc == SQLITE_ROW) return true;
      if (rc == SQLITE_DONE) return false;
      failed_ = true;
      Throw(conn_.db_, rc, sqlite3_errmsg(conn_.db_));
    }

    // The column names of the current result, reused while they stay the same.
    std::shared_ptr<const std::vector<std::string>> Columns() {
      sqlite3_stmt* st = entry_->stmt;
      const int n = sqlite3_column_count(st);
      auto& cached = entry_->columns;
      bool same = cached && static_cast<int>(cached->size()) == n;
      for (int i = 0; same && i < n; ++i) {
        const char* name = sqlite3_column_name(st, i);
        same = (*cached)[i] == (name ? name : "");
      }
      if (!same) {
        auto fresh = std::make_shared<std::vector<std::string>>();
        fresh->reserve(n);
        for (int i = 0; i < n; ++i) {
          const char* name = sqlite3_column_name(st, i);
          fresh->emplace_back(name ? name : "");
        }
        cached = std::move(fresh);
      }
      return cached;
    }

   private:
    void Release() {
      if (!entry_) return;
      sqlite3_reset(entry_->stmt);
      sqlite3_clear_bindings(entry_->stmt);
      if (failed_) conn_.cache_.Erase(sql_, [](Cached& c) { sqlite3_finalize(c.stmt); });
      entry_ = nullptr;
    }

    SqliteConnection& conn_;
    Cached* entry_ = nullptr;
    std::string_view sql_;
    bool failed_ = false;
  };

  sqlite3* db_;
  StatementCache<Cached> cache_;
};

}  // namespace

// The bytes of the database file each connection reads through the shared mapping.
constexpr std::int64_t kMmapBytes = std::int64_t{1} << 30;

std::unique_ptr<Connection> OpenSqlite(const std::string& path) {
  // SQLite's memory statistics take one process-wide mutex on every allocation, which serialises
  // all request threads; nothing reads those statistics, so they are switched off once, before
  // the library initialises.
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw DatabaseError("连接SQLite失败: " + msg);
  }
  auto conn = std::make_unique<SqliteConnection>(db);
  // Concurrent requests wait for the write lock instead of failing with "database is locked";
  // WAL lets readers go on while one writer works.
  sqlite3_busy_timeout(db, 10000);
  try {
    conn->Query("PRAGMA journal_mode = WAL", {});
    // Every commit waits for the WAL to reach the disk (a Replayable transaction alone does not).
    conn->Query("PRAGMA synchronous = FULL", {});
  } catch (const DatabaseError& e) {
    throw DatabaseError(std::string("连接SQLite失败: ") + e.what());
  }
  // Pages are read from one shared mapping of the file instead of being copied into each pooled
  // connection's own cache (which holds 2 MiB): a page of a large folder walks more index pages
  // than that, and the next request often lands on another connection. Writes still go through
  // the WAL; a build without memory mapping keeps reading as before.
  try {
    conn->Query("PRAGMA mmap_size = " + std::to_string(kMmapBytes), {});
  } catch (const DatabaseError& e) {
    throw DatabaseError(std::string("连接SQLite失败: ") + e.what());
  }
  // The pragma is per connection: every pooled connection gets it, so cascades always apply.
  try {
    conn->Exec("PRAGMA foreign_keys = ON", {});
  } catch (const DatabaseError& e) {
    throw DatabaseError(std::string("启用外键约束失败: ") + e.what());
  }
  return conn;
}

void CheckSqliteFile(const std::string& path, const std::vector<std::string>& tables,
                     const std::vector<std::string>& code) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, &sqlite3_close_v2);
  if (rc != SQLITE_OK) throw DatabaseError(std::string("open: ") + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  auto one_text = [&](const char* sql, const std::string* bind) -> std::optional<std::string> {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) throw DatabaseError(sqlite3_errmsg(db));
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(st, &sqlite3_finalize);
    if (bind) sqlite3_bind_text64(st, 1, bind->data(), bind->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    const int step = sqlite3_step(st);
    if (step == SQLITE_DONE) return std::nullopt;
    if (step != SQLITE_ROW) throw DatabaseError(sqlite3_errmsg(db));
    const unsigned char* t = sqlite3_column_text(st, 0);
    return std::string(t ? reinterpret_cast<const char*>(t) : "");
  };
  auto check = one_text("PRAGMA quick_check", nullptr);
  if (!check || *check != "ok") throw DatabaseError("quick_check: " + check.value_or("no answer"));
  for (const auto& t : tables)
    if (!one_text("select name from sqlite_master where type='table' and name=?", &t))
      throw DatabaseError("missing table " + t);
  // Triggers run with the writes of every later request, and views can hide them: only the ones
  // the caller knows are taken.
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "select type, name from sqlite_master where type in ('trigger','view')", -1, &st,
                         nullptr) != SQLITE_OK)
    throw DatabaseError(sqlite3_errmsg(db));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(st, &sqlite3_finalize);
  int step;
  while ((step = sqlite3_step(st)) == SQLITE_ROW) {
    const auto text = [&](int col) {
      const unsigned char* t = sqlite3_column_text(st, col);
      return std::string(t ? reinterpret_cast<const char*>(t) : "");
    };
    const std::string name = text(1);
    if (std::find(code.begin(), code.end(), name) == code.end())
      throw DatabaseError("a " + text(0) + " the installation does not make: " + name);
  }
  if (step != SQLITE_DONE) throw DatabaseError(sqlite3_errmsg(db));
}

}  // namespace dravo::database
