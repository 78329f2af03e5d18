#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "utils/error.h"

namespace dravo::settings {
struct Config;
}
#include <vector>

// The process-wide SQL handle: one pool of connections to SQLite (data/dravo.db beside the
// executable) or MySQL, opened once by Init() and shared by every request and background task.
//
// Statements are hand-written SQL with "?" placeholders on both engines; every value goes in as
// a bound parameter, never into the SQL text:
//
//   auto& db = database::GetDB();
//   db.Exec("update dravo_users set status=? where id=?", 0, uid);
//   for (const auto& row : db.Query("select id,title from dravo_auth_group where pid=?", 0)) ...
//   std::optional<models::Users> u = db.Get<models::Users>("select * from dravo_users where id=?", 1);
//
// A unit of work that changes several rows takes one Transaction, hands it to its helpers by
// reference (it is an Executor too), and commits at the end; leaving scope without Commit()
// rolls back:
//
//   database::Transaction tx(db);          // throws TransactionError "建立事务失败"
//   tx.Exec("insert into ...", ...);
//   tx.Commit();                           // throws TransactionError "提交事务失败"
//
// Failures of statements throw DatabaseError with the engine's error text.
namespace dravo::database {

enum class Engine { Sqlite, Mysql };

// One SQL value: NULL, an integer, a real number or text (blobs come back as text).
using Value = std::variant<std::monostate, int64_t, double, std::string>;

// A failed statement, connection or script; what() is the engine's error text.
class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The database cannot answer now: unreachable, refusing connections, gone or stalled past the
// client's wait in the middle of a statement, or busy past the busy wait. Answered as the
// server's failure (see utils::PeerFailure).
class Unavailable : public DatabaseError, public utils::PeerFailure {
 public:
  using DatabaseError::DatabaseError;
};

// A write the database refused for want of disk space (see utils::NoSpace).
class DiskFull : public DatabaseError, public utils::NoSpace {
 public:
  using DatabaseError::DatabaseError;
};

// A connection that could not be made; code() is the MySQL client's error number (0 for SQLite).
class ConnectError : public Unavailable {
 public:
  ConnectError(const std::string& message, unsigned code) : Unavailable(message), code_(code) {}
  unsigned code() const { return code_; }

 private:
  unsigned code_;
};

// A failed begin, commit or rollback. message() is the fixed text the handlers answer with
// ("建立事务失败", "提交事务失败", "撤销失败"); what() adds the engine's text after ": ".
class TransactionError : public DatabaseError {
 public:
  TransactionError(std::string message, const std::string& detail)
      : DatabaseError(message + ": " + detail), message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// A begin, commit or rollback that failed because the database is unavailable or out of space:
// still a TransactionError, and answered as the server's failure like the statement's own.
class TransactionUnavailable : public TransactionError, public utils::PeerFailure {
 public:
  using TransactionError::TransactionError;
};
class TransactionDiskFull : public TransactionError, public utils::NoSpace {
 public:
  using TransactionError::TransactionError;
};

// Use of the handle before a successful Init(). Thrown (not caught by the database layer) so
// that it aborts the request in progress; outside a request it ends the process.
class NotInitialized : public std::logic_error {
 public:
  NotInitialized() : std::logic_error(kMessage) {}
  static constexpr const char* kMessage = "数据库未初始化，请先调用 database.Init()";
};

inline constexpr const char* kBeginFailed = "建立事务失败";
inline constexpr const char* kCommitFailed = "提交事务失败";
inline constexpr const char* kRollbackFailed = "撤销失败";

// Value conversions used by rows and records. Text holding a number converts to it; NULL and
// unparsable text give 0 / "".
int64_t AsInt(const Value& v);
double AsDouble(const Value& v);
std::string AsText(const Value& v);
inline bool IsNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// One result row; columns are found by their name (as the statement labels them).
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  const std::vector<std::string>& columns() const { return *columns_; }
  const std::vector<Value>& values() const { return values_; }
  std::size_t size() const { return values_.size(); }
  const Value& at(std::size_t i) const { return values_.at(i); }
  // nullptr when the row has no such column.
  const Value* find(std::string_view column) const;
  // Throws DatabaseError when the row has no such column.
  const Value& operator[](std::string_view column) const;

  int64_t Int(std::string_view column) const { return AsInt((*this)[column]); }
  double Double(std::string_view column) const { return AsDouble((*this)[column]); }
  std::string Text(std::string_view column) const { return AsText((*this)[column]); }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

struct ExecResult {
  int64_t affected = 0;        // rows changed by the statement
  int64_t last_insert_id = 0;  // id given to the last inserted row on this connection
};

// Binding of C++ values to SQL values.
inline Value ToValue(const Value& v) { return v; }
inline Value ToValue(std::nullptr_t) { return Value{}; }
inline Value ToValue(const std::string& s) { return Value{s}; }
inline Value ToValue(std::string_view s) { return Value{std::string(s)}; }
inline Value ToValue(const char* s) { return Value{std::string(s)}; }
inline Value ToValue(bool b) { return Value{int64_t{b ? 1 : 0}}; }
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
inline Value ToValue(T i) { return Value{static_cast<int64_t>(i)}; }
template <class T>
  requires std::is_floating_point_v<T>
inline Value ToValue(T d) { return Value{static_cast<double>(d)}; }
template <class T>
inline Value ToValue(const std::optional<T>& o) { return o ? ToValue(*o) : Value{}; }

// "?,?,?" for an "in (...)" list of n values (n >= 1).
std::string Placeholders(std::size_t n);

// What a pooled handle, one borrowed connection and a transaction have in common. Helpers that
// run statements take an Executor& so that the caller decides whether they run inside its
// transaction.
//
// Records are mapped by a free function found by argument-dependent lookup:
//   void FromRow(const database::Row&, T&);   (package models defines one per record)
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Engine engine() const = 0;

  // One statement with bound values.
  virtual ExecResult ExecValues(std::string_view sql, const std::vector<Value>& params) = 0;
  virtual std::vector<Row> QueryValues(std::string_view sql, const std::vector<Value>& params) = 0;
  // Several statements separated by ";" in one call, without values, run in order outside any
  // transaction of their own; stops at the first failing statement (earlier ones stay applied).
  virtual void ExecScript(std::string_view sql) = 0;

  template <class... A>
  ExecResult Exec(std::string_view sql, const A&... a) { return ExecValues(sql, {ToValue(a)...}); }
  template <class... A>
  std::vector<Row> Query(std::string_view sql, const A&... a) { return QueryValues(sql, {ToValue(a)...}); }
  // The first row, or nullopt when there is none.
  template <class... A>
  std::optional<Row> QueryOne(std::string_view sql, const A&... a) {
    auto rows = QueryValues(sql, {ToValue(a)...});
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
  }
  // The first row mapped to a record, or nullopt when there is none.
  template <class T, class... A>
  std::optional<T> Get(std::string_view sql, const A&... a) {
    auto row = QueryOne(sql, a...);
    if (!row) return std::nullopt;
    T rec{};
    FromRow(*row, rec);
    return rec;
  }
  // Every row mapped to a record.
  template <class T, class... A>
  std::vector<T> Select(std::string_view sql, const A&... a) {
    std::vector<T> out;
    for (const auto& row : QueryValues(sql, {ToValue(a)...})) {
      T rec{};
      FromRow(row, rec);
      out.push_back(std::move(rec));
    }
    return out;
  }
};

class Connection;
class Pool;

// One connection borrowed from the pool, given back when the session ends. Statements on one
// session run on the same connection (so last_insert_id and transactions hold). A connection
// that failed at the transport level is closed instead of being given back. Each connection keeps
// the statements it ran prepared for the next run of the same SQL text.
class Session : public Executor {
 public:
  ~Session() override;
  Session(Session&&) noexcept;
  Session& operator=(Session&&) = delete;
  Session(const Session&) = delete;

  Engine engine() const override;
  ExecResult ExecValues(std::string_view sql, const std::vector<Value>& params) override;
  std::vector<Row> QueryValues(std::string_view sql, const std::vector<Value>& params) override;
  void ExecScript(std::string_view sql) override;

 private:
  friend class DB;
  friend class Transaction;
  Session(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn, Engine engine);
  // Closes the connection instead of giving it back (its state is unknown).
  void Discard();
  Connection& conn();
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
  Engine engine_;
};

// Settings of one handle. Pool limits apply only when above 0.
struct Settings {
  std::string sqltype;                 // "sqlite" or "mysql", exactly
  std::filesystem::path sqlite_path;   // the SQLite file
  std::string host, port, user, password, name;  // MySQL
  std::string unix_socket;             // MySQL over a local socket instead of host and port
  int max_open = 60;
  // As many idle as open: a connection given back under load is kept, since opening a new one
  // reads the whole schema again and its prepared statements start afresh.
  int max_idle = 60;
  std::chrono::seconds lifetime{300};
  std::chrono::seconds idle_time{60};
};

// The pooled handle. Each Exec/Query on it borrows a connection for that one statement.
class DB : public Executor {
 public:
  // Builds and tests a handle. SQLite: creates the data folder (rwxr-xr-x) and the file; every
  // connection gets foreign keys on, WAL journal and a 10 s busy timeout. MySQL: utf8mb4,
  // several statements per call, the local time zone. Throws DatabaseError with the set-up
  // messages ("不支持的数据库类型: x", "创建数据库目录失败: ...", "连接SQLite失败: ...",
  // "启用外键约束失败: ...", "连接MySQL失败: ...", "数据库连接测试失败: ...").
  static std::unique_ptr<DB> Open(const Settings& settings);
  ~DB() override;

  Engine engine() const override { return engine_; }
  const std::string& sqltype() const { return sqltype_; }
  ExecResult ExecValues(std::string_view sql, const std::vector<Value>& params) override;
  std::vector<Row> QueryValues(std::string_view sql, const std::vector<Value>& params) override;
  void ExecScript(std::string_view sql) override;

  // Borrows one connection; waits while max_open connections are in use.
  Session Acquire();
  // A round trip on a pooled connection; throws DatabaseError.
  void Ping();
  // SQLite: puts the file `candidate` in place of the handle's file, which is kept as `kept`.
  // The candidate must open, pass a quick integrity check, hold every table of `tables` and no
  // trigger or view but those named in `code` before anything changes. Meanwhile requests that
  // need a connection wait; connections in use get up to `wait` to come back. Throws
  // DatabaseError; the handle's file then stays in place and the handle open on it.
  void ReplaceSqliteFile(const std::filesystem::path& candidate, const std::filesystem::path& kept,
                         const std::vector<std::string>& tables, std::chrono::milliseconds wait,
                         const std::vector<std::string>& code = {});
  int open_connections() const;
  int idle_connections() const;

 private:
  DB(Engine engine, std::string sqltype, std::shared_ptr<Pool> pool);
  Engine engine_;
  std::string sqltype_;
  std::shared_ptr<Pool> pool_;
};

// How a transaction starts. Write: SQLite takes the write lock at once (BEGIN IMMEDIATE), so that
// a writer waits for another instead of failing. Snapshot: a unit that only reads and must see
// every table as of one moment (a dump); MySQL starts it WITH CONSISTENT SNAPSHOT, SQLite as a
// deferred transaction whose read snapshot is taken at the start. Neither holds off writers.
// Replayable: a Write whose loss to a power cut costs nothing that a replay cannot redo (the end of
// a journal record whose steps can run again). On SQLite its commit does not wait for the disk
// (synchronous NORMAL for this transaction alone): it is in the WAL, safe from a killed process,
// and the next commit that does wait makes it durable in order. On MySQL it is a Write.
enum class TxMode { Write, Snapshot, Replayable };

// A transaction on one borrowed connection (or on a session the caller holds). The destructor
// rolls back unless Commit() succeeded, and never throws.
class Transaction : public Executor {
 public:
  // Throws TransactionError kBeginFailed.
  explicit Transaction(DB& db, TxMode mode = TxMode::Write);
  // The caller keeps the session.
  explicit Transaction(Session& session, TxMode mode = TxMode::Write);
  ~Transaction() override;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void Commit();    // throws TransactionError kCommitFailed
  void Rollback();  // throws TransactionError kRollbackFailed
  bool active() const { return active_; }

  Engine engine() const override { return session_->engine(); }
  ExecResult ExecValues(std::string_view sql, const std::vector<Value>& params) override;
  std::vector<Row> QueryValues(std::string_view sql, const std::vector<Value>& params) override;
  void ExecScript(std::string_view sql) override;

 private:
  void Begin(TxMode mode);
  // A Replayable transaction's connection waits for the disk again at its end (a connection
  // that cannot is not given back to the pool).
  void Resync() noexcept;
  std::optional<Session> owned_;
  Session* session_;
  bool active_ = false;
  bool relaxed_ = false;
};

// The settings that Init() uses: sqltype and mysql.* of the configuration, the SQLite file
// ExePath("data/dravo.db"), and the pool limits 60 open / 60 idle / 5 min / 1 min.
Settings SettingsFromConfig();
Settings SettingsFromConfig(const settings::Config& cfg);

// Creates the MySQL database `settings.name` when it does not exist yet (utf8mb4), connecting
// without a database. Throws ConnectError or DatabaseError.
void CreateMysqlDatabase(const Settings& settings);

// Opens the process-wide handle and returns the opening's error (nullopt on success). Once an
// opening succeeded, later calls open nothing, whatever the settings; after a failure the next
// call tries again. Callers arriving while an opening runs wait for it.
std::optional<std::string> Init();
std::optional<std::string> Init(const Settings& settings);

// The process-wide handle; throws NotInitialized before a successful Init().
DB& GetDB();
bool IsInitialized();

}  // namespace dravo::database
