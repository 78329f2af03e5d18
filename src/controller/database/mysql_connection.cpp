/*
 * Implements Connection on the MySQL C client. Statements without parameters go through the text
 * protocol, those with parameters through a prepared statement; both fetch columns as text and let
 * FromText type them, so a query yields the same kinds of Value either way. Each call must consume
 * all results of its statement before returning, because the handle accepts no new command while
 * results are pending. Errors leave as DatabaseError, and link errors also mark the connection
 * broken.
 */
#include "controller/database/connection.h"

#include <mysql.h>
#include <errmsg.h>

#include <cstdlib>
#include <cstring>

namespace dravo::controller::database {
namespace {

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
  // The copy supplies the terminating zero that the strto functions need, and it keeps zero bytes
  // inside text or binary values.
  std::string s(p, len);
  if (IsIntegerType(f.type)) {
    if (f.flags & UNSIGNED_FLAG) return Value{static_cast<int64_t>(std::strtoull(s.c_str(), nullptr, 10))};
    return Value{static_cast<int64_t>(std::strtoll(s.c_str(), nullptr, 10))};
  }
  // Sums of integer columns come back as DECIMAL without decimals: keep them exact.
  if ((f.type == MYSQL_TYPE_NEWDECIMAL || f.type == MYSQL_TYPE_DECIMAL) && f.decimals == 0)
    return Value{static_cast<int64_t>(std::strtoll(s.c_str(), nullptr, 10))};
  // A DECIMAL arrives here only when it has decimals: "12.50" from a DECIMAL(10,2) column becomes
  // the double 12.5, while "12" from a DECIMAL(10,0) has already returned as an integer.
  if (IsRealType(f.type)) return Value{std::strtod(s.c_str(), nullptr)};
  return Value{std::move(s)};
}

// Tells errors of the connection from errors of a statement. Out-of-sync counts as a link error
// because the handle then no longer agrees with the server on which result comes next.
bool IsLinkError(unsigned int err) {
  return err == CR_SERVER_GONE_ERROR || err == CR_SERVER_LOST || err == CR_CONN_HOST_ERROR ||
         err == CR_CONNECTION_ERROR || err == CR_COMMANDS_OUT_OF_SYNC;
}

// Owns one statement handle, so it is closed on each way out, including the exceptions thrown by
// Fail. Copying is disabled because two owners would close the same handle twice.
class PreparedStatement {
 public:
  explicit PreparedStatement(MYSQL* db) : stmt_(mysql_stmt_init(db)) {
    if (!stmt_) throw DatabaseError(mysql_error(db));
  }
  ~PreparedStatement() { mysql_stmt_close(stmt_); }
  PreparedStatement(const PreparedStatement&) = delete;
  PreparedStatement& operator=(const PreparedStatement&) = delete;
  MYSQL_STMT* get() const { return stmt_; }

 private:
  MYSQL_STMT* stmt_;
};

// Owns the MYSQL handle and closes it on destruction. The bind vectors are reused from call to
// call, so one connection can serve only one call at a time.
class MysqlConnection : public Connection {
 public:
  explicit MysqlConnection(MYSQL* db) : db_(db) {}
  ~MysqlConnection() override { mysql_close(db_); }

  // Once set, the flag stays set for the life of the object; an SQL error such as a syntax error
  // does not set it.
  bool broken() const override { return broken_; }

  ExecResult Exec(std::string_view sql, const std::vector<Value>& params) override {
    if (params.empty()) {
      RunText(sql);
      // Both numbers must be read before DrainResults, since moving to the next result overwrites
      // them. For a batch they therefore describe its first statement.
      ExecResult r{static_cast<int64_t>(mysql_affected_rows(db_)), static_cast<int64_t>(mysql_insert_id(db_))};
      DrainResults();
      return r;
    }
    PreparedStatement st(db_);
    Prepare(st, sql, params);
    if (mysql_stmt_execute(st.get()) != 0) Fail(st.get());
    // Buffers any rows the statement returned, so that none stay pending on the connection.
    mysql_stmt_store_result(st.get());
    return {static_cast<int64_t>(mysql_stmt_affected_rows(st.get())),
            static_cast<int64_t>(mysql_stmt_insert_id(st.get()))};
  }

  std::vector<Row> Query(std::string_view sql, const std::vector<Value>& params) override {
    if (params.empty()) return QueryText(sql);
    PreparedStatement st(db_);
    Prepare(st, sql, params);
    bool update_max = true;
    // Has to be set before the result is stored: only then does the client compute max_length,
    // from which the buffers below are sized.
    mysql_stmt_attr_set(st.get(), STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
    if (mysql_stmt_execute(st.get()) != 0) Fail(st.get());
    if (mysql_stmt_store_result(st.get()) != 0) Fail(st.get());
    MYSQL_RES* meta = mysql_stmt_result_metadata(st.get());
    std::vector<Row> rows;
    // No metadata means the statement returns no columns, which is an empty result and not an
    // error.
    if (!meta) return rows;
    const unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    auto columns = std::make_shared<std::vector<std::string>>();
    // The binds keep raw pointers into buffers, lengths and nulls, so none of these vectors may be
    // resized until the last row is fetched.
    std::vector<MYSQL_BIND> binds(n);
    std::vector<std::vector<char>> buffers(n);
    std::vector<unsigned long> lengths(n);
    std::vector<my_bool> nulls(n);
    for (unsigned i = 0; i < n; ++i) {
      columns->emplace_back(fields[i].name);
      // A longest value of 300 bytes gives a 301-byte buffer; one of 10 bytes gives 65, because 64
      // is the minimum.
      buffers[i].resize(std::max<unsigned long>(fields[i].max_length, 64) + 1);
      std::memset(&binds[i], 0, sizeof(MYSQL_BIND));
      // Asking for text in every column makes the client convert numbers and dates, so FromText
      // can serve both protocols.
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].buffer = buffers[i].data();
      binds[i].buffer_length = buffers[i].size();
      binds[i].length = &lengths[i];
      binds[i].is_null = &nulls[i];
    }
    if (mysql_stmt_bind_result(st.get(), binds.data()) != 0) {
      mysql_free_result(meta);
      Fail(st.get());
    }
    while (true) {
      const int rc = mysql_stmt_fetch(st.get());
      if (rc == MYSQL_NO_DATA) break;
      // A return of 1 is a real error. MYSQL_DATA_TRUNCATED passes through, because the loop below
      // fetches oversized columns again.
      if (rc == 1) {
        mysql_free_result(meta);
        Fail(st.get());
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
          mysql_stmt_fetch_column(st.get(), &b, i, 0);
          values.push_back(FromText(fields[i], big.data(), len));
        } else {
          values.push_back(FromText(fields[i], buffers[i].data(), lengths[i]));
        }
      }
      rows.emplace_back(columns, std::move(values));
    }
    // Freed only after the last row, since fields points into this metadata.
    mysql_free_result(meta);
    return rows;
  }

  void Script(std::string_view sql) override {
    RunText(sql);
    // Walk every result of the batch; the first failing statement ends it with its error.
    while (true) {
      // Each result has to be taken and freed before the next can be requested. The next call
      // returns 0 when another result follows, -1 at the end and a positive number when a
      // statement failed.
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
  // Both overloads set broken_ before throwing, so whoever catches the exception can already ask
  // broken() whether the connection is still usable. The statement variant reads the error from
  // the statement handle, where prepared calls report it.
  [[noreturn]] void Fail() {
    if (IsLinkError(mysql_errno(db_))) broken_ = true;
    throw DatabaseError(mysql_error(db_));
  }
  [[noreturn]] void Fail(MYSQL_STMT* st) {
    if (IsLinkError(mysql_stmt_errno(st))) broken_ = true;
    throw DatabaseError(mysql_stmt_error(st));
  }

  void RunText(std::string_view sql) {
    if (mysql_real_query(db_, sql.data(), sql.size()) != 0) Fail();
  }

  // Results left over by a statement run through the text protocol.
  void DrainResults() {
    // The body runs before the first advance because the current result has not been taken yet.
    do {
      if (MYSQL_RES* res = mysql_store_result(db_)) mysql_free_result(res);
    } while (mysql_next_result(db_) == 0);
  }

  std::vector<Row> QueryText(std::string_view sql) {
    RunText(sql);
    MYSQL_RES* res = mysql_store_result(db_);
    std::vector<Row> rows;
    if (!res) {
      // A null result is normal for a statement without columns. If the field count says there
      // should be columns, reading the rows failed.
      if (mysql_field_count(db_) != 0) Fail();
      DrainResults();
      return rows;
    }
    const unsigned n = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    auto columns = std::make_shared<std::vector<std::string>>();
    for (unsigned i = 0; i < n; ++i) columns->emplace_back(fields[i].name);
    while (MYSQL_ROW r = mysql_fetch_row(res)) {
      // Lengths hold for the current row only and must be fetched anew after each row; they are
      // needed because a value may contain zero bytes.
      unsigned long* lengths = mysql_fetch_lengths(res);
      std::vector<Value> values;
      values.reserve(n);
      for (unsigned i = 0; i < n; ++i) {
        if (!r[i]) values.emplace_back();
        else values.push_back(FromText(fields[i], r[i], lengths[i]));
      }
      rows.emplace_back(columns, std::move(values));
    }
    // The column descriptions live inside the result, so it is freed after the last FromText call.
    mysql_free_result(res);
    DrainResults();
    return rows;
  }

  // Compiles the statement and binds the parameters. The client stores only pointers and reads
  // them at execution, after this method has returned, which is why numbers and lengths are kept
  // in members and not in locals.
  void Prepare(PreparedStatement& st, std::string_view sql, const std::vector<Value>& params) {
    if (mysql_stmt_prepare(st.get(), sql.data(), sql.size()) != 0) Fail(st.get());
    const unsigned long expected = mysql_stmt_param_count(st.get());
    // Checked here because binding fewer values than placeholders would let the client read past
    // the end of binds_.
    if (expected != params.size())
      throw DatabaseError("sql: expected " + std::to_string(expected) + " arguments, got " +
                          std::to_string(params.size()));
    // All four vectors get their final size before any address is taken; growing one inside the
    // loop would leave earlier binds pointing at freed memory.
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
        // Text is not copied, so params must stay alive and unchanged until the statement has run.
        // The cast only satisfies the C interface, which does not write to parameter buffers.
        b.buffer = const_cast<char*>(s.data());
        b.buffer_length = s.size();
        lens_[i] = s.size();
        b.length = &lens_[i];
      }
    }
    if (!binds_.empty() && mysql_stmt_bind_param(st.get(), binds_.data()) != 0) Fail(st.get());
  }

  MYSQL* db_;
  bool broken_ = false;
  std::vector<MYSQL_BIND> binds_;
  std::vector<long long> ints_;
  std::vector<double> reals_;
  std::vector<unsigned long> lens_;
};

}  // namespace

std::unique_ptr<Connection> OpenMysql(const Settings& s) {
  MYSQL* db = mysql_init(nullptr);
  if (!db) throw DatabaseError("out of memory");
  mysql_options(db, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Times are handed over as numbers; the session uses the server's local time zone.
  mysql_options(db, MYSQL_INIT_COMMAND, "SET time_zone = SYSTEM");
  unsigned int port = 0;
  // An empty port stays 0, which lets the client library pick its default.
  if (!s.port.empty()) port = static_cast<unsigned int>(std::strtoul(s.port.c_str(), nullptr, 10));
  const char* socket = s.unix_socket.empty() ? nullptr : s.unix_socket.c_str();
  // The multi-statement flag is what allows Script to send a whole batch in one call.
  if (!mysql_real_connect(db, s.host.c_str(), s.user.c_str(), s.password.c_str(), s.name.c_str(), port,
                          socket, CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS)) {
    // The message is stored in the handle, so it is copied before the handle is closed.
    std::string msg = mysql_error(db);
    mysql_close(db);
    throw DatabaseError(msg);
  }
  return std::make_unique<MysqlConnection>(db);
}

}  // namespace dravo::controller::database
