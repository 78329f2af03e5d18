/*
 * Implements Connection on the SQLite C library. Exec and Query compile a Statement, bind its
 * parameters and step it to the end, while Script passes a whole batch to sqlite3_exec. OpenSqlite
 * prepares a connection in a fixed order: open, busy timeout, WAL, foreign keys. Failures are
 * thrown as DatabaseError.
 */
#include "controller/database/connection.h"

#include <sqlite3.h>

namespace dravo::controller::database {
namespace {

// Owns one compiled statement and finalizes it on destruction, which also ends its read or write
// on the database. Bind must come before the first Step, as SQLite refuses to bind a statement
// that is running.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) : db_(db) {
    // The length is passed because a string_view need not end in a zero byte. Only the first
    // statement of the text is compiled; batches belong in Script.
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
      throw DatabaseError(sqlite3_errmsg(db));
    // SQLite reports success with a null statement when the text holds only blanks or comments.
    if (!stmt_) throw DatabaseError("empty statement");
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void Bind(const std::vector<Value>& params) {
    const int expected = sqlite3_bind_parameter_count(stmt_);
    if (expected != static_cast<int>(params.size()))
      throw DatabaseError("sql: expected " + std::to_string(expected) + " arguments, got " +
                          std::to_string(params.size()));
    for (int i = 0; i < expected; ++i) {
      const Value& v = params[i];
      int rc = SQLITE_OK;
      if (std::holds_alternative<std::monostate>(v)) {
        // SQLite numbers parameters from 1, so params[0] binds to index 1.
        rc = sqlite3_bind_null(stmt_, i + 1);
      } else if (auto* n = std::get_if<int64_t>(&v)) {
        rc = sqlite3_bind_int64(stmt_, i + 1, *n);
      } else if (auto* d = std::get_if<double>(&v)) {
        rc = sqlite3_bind_double(stmt_, i + 1, *d);
      } else {
        const auto& s = std::get<std::string>(v);
        // SQLITE_TRANSIENT makes SQLite take its own copy, so the string need not outlive this
        // call.
        rc = sqlite3_bind_text64(stmt_, i + 1, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      }
      if (rc != SQLITE_OK) throw DatabaseError(sqlite3_errmsg(db_));
    }
  }

  // True while a row is ready.
  bool Step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw DatabaseError(sqlite3_errmsg(db_));
  }

  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteConnection : public Connection {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  ~SqliteConnection() override { sqlite3_close_v2(db_); }

  ExecResult Exec(std::string_view sql, const std::vector<Value>& params) override {
    Statement st(db_, sql);
    st.Bind(params);
    // Rows are discarded, but stepping on to the end is what completes the statement.
    while (st.Step()) {
    }
    return {sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
  }

  std::vector<Row> Query(std::string_view sql, const std::vector<Value>& params) override {
    Statement st(db_, sql);
    st.Bind(params);
    const int n = sqlite3_column_count(st.get());
    auto columns = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(st.get(), i);
      // SQLite returns a null name when it runs out of memory, and a std::string must not be built
      // from null.
      columns->emplace_back(name ? name : "");
    }
    std::vector<Row> rows;
    while (st.Step()) {
      std::vector<Value> values;
      values.reserve(n);
      for (int i = 0; i < n; ++i) {
        // The type is asked for each value and not once per column, since SQLite lets rows of one
        // column hold different types.
        switch (sqlite3_column_type(st.get(), i)) {
          case SQLITE_INTEGER: values.emplace_back(int64_t{sqlite3_column_int64(st.get(), i)}); break;
          case SQLITE_FLOAT: values.emplace_back(sqlite3_column_double(st.get(), i)); break;
          case SQLITE_NULL: values.emplace_back(); break;
          default: {
            // Text and blobs both become strings. The pointer is fetched before the length, the
            // order SQLite advises, and it is null for an empty blob, which gives an empty string.
            const auto* p = static_cast<const char*>(sqlite3_column_blob(st.get(), i));
            const int len = sqlite3_column_bytes(st.get(), i);
            values.emplace_back(std::string(p ? p : "", p ? len : 0));
          }
        }
      }
      rows.emplace_back(columns, std::move(values));
    }
    return rows;
  }

  void Script(std::string_view sql) override {
    // sqlite3_exec takes no length, so the view is copied into a zero-terminated string.
    const std::string text(sql);
    char* err = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      // The text is copied before sqlite3_free releases it.
      std::string msg = err ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      throw DatabaseError(msg);
    }
  }

  void Ping() override { Query("select 1", {}); }

 private:
  sqlite3* db_;
};

}  // namespace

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
  // With SQLITE_OPEN_NOMUTEX the connection has no lock of its own, so two threads must not use it
  // at the same time.
  const int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still returns a handle, which carries the message and has to be
    // closed. It is null only when memory ran out; closing null does nothing.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw DatabaseError("连接SQLite失败: " + msg);
  }
  // The connection owns the handle from here on, so the exceptions below close it too.
  auto conn = std::make_unique<SqliteConnection>(db);
  // Concurrent requests wait for the write lock instead of failing with "database is locked";
  // WAL lets readers go on while one writer works.
  sqlite3_busy_timeout(db, 10000);
  try {
    conn->Query("PRAGMA journal_mode = WAL", {});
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

}  // namespace dravo::controller::database
