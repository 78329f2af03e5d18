#include "database/connection.h"

#include <fcntl.h>
#include <mysql.h>
#include <errmsg.h>
#include <mysqld_error.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "database/held.h"
#include "database/statement_cache.h"

namespace dravo::database {
namespace {

// Seconds the client waits to connect, and for each read or write of a statement. The longest
// statements (a migration's change of a large table) must fit in the read wait.
const unsigned int kConnectTimeout = 10;
const unsigned int kReadWriteTimeout = 120;

bool IsIntegerType(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

bool IsRealType(enum_field_types t) {
  return t == MYSQL_TYPE_DECIMAL || t == MYSQL_TYPE_NEWDECIMAL || t == MYSQL_TYPE_FLOAT ||
         t == MYSQL_TYPE_DOUBLE;
}

// A column value that came as text, typed by its column.
Value FromText(const MYSQL_FIELD& f, const char* p, std::size_t len) {
  std::string s(p, len);
  if (IsIntegerType(f.type)) {
    if (f.flags & UNSIGNED_FLAG) return Value{static_cast<int64_t>(std::strtoull(s.c_str(), nullptr, 10))};
    return Value{static_cast<int64_t>(std::strtoll(s.c_str(), nullptr, 10))};
  }
  // Sums of integer columns come back as DECIMAL without decimals: keep them exact.
  if ((f.type == MYSQL_TYPE_NEWDECIMAL || f.type == MYSQL_TYPE_DECIMAL) && f.decimals == 0)
    return Value{static_cast<int64_t>(std::strtoll(s.c_str(), nullptr, 10))};
  if (IsRealType(f.type)) return Value{std::strtod(s.c_str(), nullptr)};
  return Value{std::move(s)};
}

// The server's own word that it ended the connection (a restart, a kill): the link is gone too.
constexpr unsigned int kConnectionKilled = 1927;

bool IsLinkError(unsigned int err) {
  return err == CR_SERVER_GONE_ERROR || err == CR_SERVER_LOST || err == CR_CONN_HOST_ERROR ||
         err == CR_CONNECTION_ERROR || err == CR_COMMANDS_OUT_OF_SYNC || err == kConnectionKilled;
}

// The error of a statement, typed by what it means to the caller: the server gone or stalled
// past the client's wait, or busy past a lock wait, is the database's unavailability; a table
// or disk that is full is a want of space.
[[noreturn]] void Throw(unsigned err, std::string msg) {
  if (err == ER_LOCK_DEADLOCK || err == ER_LOCK_WAIT_TIMEOUT) {
    NoteContention();
    throw Contention(msg);
  }
  if (IsLinkError(err) || err == ER_CON_COUNT_ERROR) throw Unavailable(msg);
  if (err == ER_RECORD_FILE_FULL || err == ER_DISK_FULL || msg.find("errno: 28") != std::string::npos)
    throw DiskFull(msg);
  throw DatabaseError(msg);
}

// A server-side prepared statement kept by its connection for the next run of the same SQL text.
struct Cached {
  MYSQL_STMT* stmt = nullptr;
  std::shared_ptr<const std::vector<std::string>> columns;
};

void CloseCached(Cached& c) { mysql_stmt_close(c.stmt); }

// Raised by the schema statements this process runs (install, migrations): every connection drops
// its kept statements before its next run, since the client library keeps a statement's result
// columns from its preparation.
std::atomic<std::uint64_t> g_schema_generation{0};

// A statement that changes tables: create, alter, drop, rename or truncate as its first word.
bool ChangesSchema(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  std::size_t j = i;
  while (j < sql.size() && std::isalpha(static_cast<unsigned char>(sql[j]))) ++j;
  std::string word(sql.substr(i, j - i));
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return word == "create" || word == "alter" || word == "drop" || word == "rename" || word == "truncate";
}

// The result of a kept statement no longer matches what the client knows of it (its table changed
// behind this process's back).
class StaleResult : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

class MysqlConnection : public Connection {
 public:
  explicit MysqlConnection(MYSQL* db) : db_(db), cache_(kStatementCacheSize) {}
  ~MysqlConnection() override {
    cache_.Clear(CloseCached);
    mysql_close(db_);
  }

  bool broken() const override { return broken_; }

  ExecResult Exec(std::string_view sql, const std::vector<Value>& params) override {
    if (params.empty()) {
      RunText(sql);
      ExecResult r{static_cast<int64_t>(mysql_affected_rows(db_)), static_cast<int64_t>(mysql_insert_id(db_))};
      DrainResults();
      return r;
    }
    Run run(*this, sql, params);
    MYSQL_STMT* st = run.stmt();
    if (mysql_stmt_store_result(st) != 0) run.Fail();
    return {static_cast<int64_t>(mysql_stmt_affected_rows(st)), static_cast<int64_t>(mysql_stmt_insert_id(st))};
  }

  std::vector<Row> Query(std::string_view sql, const std::vector<Value>& params) override {
    if (params.empty()) return QueryText(sql);
    // A kept statement whose result columns changed is prepared again and run once more
    // (running a select twice is harmless).
    try {
      return QueryPrepared(sql, params);
    } catch (const StaleResult&) {
      return QueryPrepared(sql, params);
    }
  }

  std::vector<Row> QueryPrepared(std::string_view sql, const std::vector<Value>& params) {
    Run run(*this, sql, params);
    MYSQL_STMT* st = run.stmt();
    if (mysql_stmt_store_result(st) != 0) run.Fail();
    MYSQL_RES* meta = mysql_stmt_result_metadata(st);
    std::vector<Row> rows;
    if (!meta) return rows;
    const unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    if (RenamedSincePrepared(fields, n)) {
      mysql_free_result(meta);
      run.Stale();
    }
    auto columns = run.Columns(fields, n);
    std::vector<MYSQL_BIND> binds(n);
    std::vector<std::vector<char>> buffers(n);
    std::vector<unsigned long> lengths(n);
    std::vector<my_bool> nulls(n);
    for (unsigned i = 0; i < n; ++i) {
      buffers[i].resize(std::max<unsigned long>(fields[i].max_length, 64) + 1);
      std::memset(&binds[i], 0, sizeof(MYSQL_BIND));
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].buffer = buffers[i].data();
      binds[i].buffer_length = buffers[i].size();
      binds[i].length = &lengths[i];
      binds[i].is_null = &nulls[i];
    }
    if (mysql_stmt_bind_result(st, binds.data()) != 0) {
      mysql_free_result(meta);
      run.Fail();
    }
    while (true) {
      const int rc = mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) {
        mysql_free_result(meta);
        run.Fail();
      }
      std::vector<Value> values;
      values.reserve(n);
      for (unsigned i = 0; i < n; ++i) {
        if (nulls[i]) {
          values.emplace_back();
          continue;
        }
        if (lengths[i] > binds[i].buffer_length) {
          // Longer than the buffer: fetch this column again in full.
          std::vector<char> big(lengths[i] + 1);
          MYSQL_BIND b{};
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = big.data();
          b.buffer_length = big.size();
          unsigned long len = 0;
          b.length = &len;
          mysql_stmt_fetch_column(st, &b, i, 0);
          values.push_back(FromText(fields[i], big.data(), len));
        } else {
          values.push_back(FromText(fields[i], buffers[i].data(), lengths[i]));
        }
      }
      rows.emplace_back(columns, std::move(values));
    }
    mysql_free_result(meta);
    return rows;
  }

  void Script(std::string_view sql) override {
    g_schema_generation.fetch_add(1);
    RunText(sql);
    // Walk every result of the batch; the first failing statement ends it with its error.
    while (true) {
      if (MYSQL_RES* res = mysql_store_result(db_)) mysql_free_result(res);
      const int rc = mysql_next_result(db_);
      if (rc == -1) break;
      if (rc > 0) Fail();
    }
  }

  void Ping() override {
    if (mysql_ping(db_) != 0) Fail();
  }

 private:
  [[noreturn]] void Fail() {
    if (IsLinkError(mysql_errno(db_))) broken_ = true;
    Throw(mysql_errno(db_), mysql_error(db_));
  }
  [[noreturn]] void Fail(MYSQL_STMT* st) {
    if (IsLinkError(mysql_stmt_errno(st))) broken_ = true;
    Throw(mysql_stmt_errno(st), mysql_stmt_error(st));
  }

  void RunText(std::string_view sql) {
    if (ChangesSchema(sql)) g_schema_generation.fetch_add(1);
    if (mysql_real_query(db_, sql.data(), sql.size()) != 0) Fail();
  }

  // Results left over by a statement run through the text protocol.
  void DrainResults() {
    do {
      if (MYSQL_RES* res = mysql_store_result(db_)) mysql_free_result(res);
    } while (mysql_next_result(db_) == 0);
  }

  std::vector<Row> QueryText(std::string_view sql) {
    RunText(sql);
    MYSQL_RES* res = mysql_store_result(db_);
    std::vector<Row> rows;
    if (!res) {
      if (mysql_field_count(db_) != 0) Fail();
      DrainResults();
      return rows;
    }
    const unsigned n = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    auto columns = std::make_shared<std::vector<std::string>>();
    for (unsigned i = 0; i < n; ++i) columns->emplace_back(fields[i].name);
    while (MYSQL_ROW r = mysql_fetch_row(res)) {
      unsigned long* lengths = mysql_fetch_lengths(res);
      std::vector<Value> values;
      values.reserve(n);
      for (unsigned i = 0; i < n; ++i) {
        if (!r[i]) values.emplace_back();
        else values.push_back(FromText(fields[i], r[i], lengths[i]));
      }
      rows.emplace_back(columns, std::move(values));
    }
    mysql_free_result(res);
    DrainResults();
    return rows;
  }

  // One run of a statement taken from the cache (or prepared and put there) with its values
  // bound and executed. Its result set is freed when the run ends, which is all the client needs
  // before the next execution; a run that failed drops its statement from the cache.
  class Run {
   public:
    Run(MysqlConnection& conn, std::string_view sql, const std::vector<Value>& params) : conn_(conn), sql_(sql) {
      const std::uint64_t generation = g_schema_generation.load();
      if (conn_.schema_generation_ != generation) {
        conn_.cache_.Clear(CloseCached);
        conn_.schema_generation_ = generation;
      }
      entry_ = conn_.cache_.Find(sql);
      if (!entry_) {
        MYSQL_STMT* stmt = mysql_stmt_init(conn_.db_);
        if (!stmt) conn_.Fail();
        if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
          const unsigned err = mysql_stmt_errno(stmt);
          std::string msg = mysql_stmt_error(stmt);
          mysql_stmt_close(stmt);
          if (IsLinkError(err)) conn_.broken_ = true;
          Throw(err, std::move(msg));
        }
        bool update_max = true;
        mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
        entry_ = conn_.cache_.Insert(std::string(sql), Cached{stmt, nullptr}, CloseCached);
      }
      conn_.BindParams(*this, params);
      if (mysql_stmt_execute(entry_->stmt) != 0) Fail();
    }
    ~Run() {
      if (entry_) mysql_stmt_free_result(entry_->stmt);
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    MYSQL_STMT* stmt() const { return entry_->stmt; }

    // Drops the statement from the cache and throws its error; StaleResult when the statement's
    // result columns changed since it was prepared.
    [[noreturn]] void Fail() {
      MYSQL_STMT* st = entry_->stmt;
      const unsigned err = mysql_stmt_errno(st);
      std::string msg = mysql_stmt_error(st);
      if (IsLinkError(err)) conn_.broken_ = true;
      entry_ = nullptr;
      conn_.cache_.Erase(sql_, CloseCached);
      if (err == CR_NEW_STMT_METADATA || err == ER_NEED_REPREPARE) throw StaleResult(msg);
      Throw(err, std::move(msg));
    }
    // The statement's columns changed (same count, other names): prepared again by the caller.
    [[noreturn]] void Stale() {
      entry_ = nullptr;
      conn_.cache_.Erase(sql_, CloseCached);
      throw StaleResult("result columns changed");
    }
    [[noreturn]] void Refuse(std::string msg) {
      mysql_stmt_free_result(entry_->stmt);
      entry_ = nullptr;
      throw DatabaseError(std::move(msg));
    }

    // The column names of this result, reused while they stay the same.
    std::shared_ptr<const std::vector<std::string>> Columns(const MYSQL_FIELD* fields, unsigned n) {
      auto& cached = entry_->columns;
      bool same = cached && cached->size() == n;
      for (unsigned i = 0; same && i < n; ++i) same = (*cached)[i] == fields[i].name;
      if (!same) {
        auto fresh = std::make_shared<std::vector<std::string>>();
        fresh->reserve(n);
        for (unsigned i = 0; i < n; ++i) fresh->emplace_back(fields[i].name);
        cached = std::move(fresh);
      }
      return cached;
    }

   private:
    MysqlConnection& conn_;
    std::string_view sql_;
    Cached* entry_ = nullptr;
  };

  // The client library refreshes a kept statement's columns only when their number changes; when
  // the server has just sent other column names for the same number (a column renamed or moved
  // behind this process), they show in the connection's field list, which then differs from the
  // statement's own.
  bool RenamedSincePrepared(const MYSQL_FIELD* fields, unsigned n) const {
    if (!db_->fields || db_->fields == fields || db_->field_count != n) return false;
    for (unsigned i = 0; i < n; ++i) {
      const char* a = fields[i].name;
      const char* b = db_->fields[i].name;
      if (!a || !b || std::strcmp(a, b) != 0) return true;
    }
    return false;
  }

  void BindParams(Run& run, const std::vector<Value>& params) {
    MYSQL_STMT* st = run.stmt();
    const unsigned long expected = mysql_stmt_param_count(st);
    if (expected != params.size())
      run.Refuse("sql: expected " + std::to_string(expected) + " arguments, got " + std::to_string(params.size()));
    binds_.assign(params.size(), MYSQL_BIND{});
    ints_.assign(params.size(), 0);
    reals_.assign(params.size(), 0);
    lens_.assign(params.size(), 0);
    for (std::size_t i = 0; i < params.size(); ++i) {
      MYSQL_BIND& b = binds_[i];
      const Value& v = params[i];
      if (std::holds_alternative<std::monostate>(v)) {
        b.buffer_type = MYSQL_TYPE_NULL;
      } else if (auto* n = std::get_if<int64_t>(&v)) {
        ints_[i] = *n;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints_[i];
      } else if (auto* d = std::get_if<double>(&v)) {
        reals_[i] = *d;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &reals_[i];
      } else {
        const auto& s = std::get<std::string>(v);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(s.data());
        b.buffer_length = s.size();
        lens_[i] = s.size();
        b.length = &lens_[i];
      }
    }
    if (!binds_.empty() && mysql_stmt_bind_param(st, binds_.data()) != 0) run.Fail();
  }

  MYSQL* db_;
  bool broken_ = false;
  std::vector<MYSQL_BIND> binds_;
  std::vector<long long> ints_;
  std::vector<double> reals_;
  std::vector<unsigned long> lens_;
  StatementCache<Cached> cache_;
  std::uint64_t schema_generation_ = g_schema_generation.load();
};

}  // namespace

std::unique_ptr<Connection> OpenMysql(const Settings& s) {
  MYSQL* db = mysql_init(nullptr);
  if (!db) throw DatabaseError("out of memory");
  mysql_options(db, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Every wait on the server is bounded: a server that does not answer (down, stalled, a lost
  // network) fails the statement as unavailable instead of holding the request as long as it.
  mysql_options(db, MYSQL_OPT_CONNECT_TIMEOUT, &kConnectTimeout);
  mysql_options(db, MYSQL_OPT_READ_TIMEOUT, &kReadWriteTimeout);
  mysql_options(db, MYSQL_OPT_WRITE_TIMEOUT, &kReadWriteTimeout);
  // Times are handed over as numbers; the session uses the server's local time zone. The SQL
  // modes are the server's own whatever the database server's defaults: a value that does not
  // fit its column is refused, never cut or replaced (strict on every table), a missing storage
  // engine is an error, and quotes and "||" keep their standard meaning.
  mysql_options(db, MYSQL_INIT_COMMAND,
                "SET time_zone = SYSTEM, sql_mode = 'STRICT_TRANS_TABLES,STRICT_ALL_TABLES,"
                "ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION'");
  unsigned int port = 0;
  if (!s.port.empty()) port = static_cast<unsigned int>(std::strtoul(s.port.c_str(), nullptr, 10));
  const char* socket = s.unix_socket.empty() ? nullptr : s.unix_socket.c_str();
  if (!mysql_real_connect(db, s.host.c_str(), s.user.c_str(), s.password.c_str(), s.name.c_str(), port,
                          socket, CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS)) {
    std::string msg = mysql_error(db);
    const unsigned code = mysql_errno(db);
    mysql_close(db);
    throw ConnectError(msg, code);
  }
  // Programs the server starts never inherit a connection (the lease's lock would outlive the
  // server in them).
  if (const int fd = static_cast<int>(mysql_get_socket(db)); fd >= 0) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return std::make_unique<MysqlConnection>(db);
}

void CreateMysqlDatabase(const Settings& settings) {
  if (settings.name.empty() || settings.name.size() > 64 || settings.name.find('\0') != std::string::npos) {
    throw DatabaseError("invalid database name");
  }
  Settings bare = settings;
  bare.name.clear();
  auto conn = OpenMysql(bare);
  // An identifier in backquotes, each backquote doubled: the name cannot end the quoting.
  std::string quoted = "`";
  for (char c : settings.name) {
    quoted.push_back(c);
    if (c == '`') quoted.push_back('`');
  }
  quoted.push_back('`');
  conn->Script("CREATE DATABASE IF NOT EXISTS " + quoted + " CHARACTER SET utf8mb4");
}

}  // namespace dravo::database
