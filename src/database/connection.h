#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"

// The engine-specific connections behind the pool (internal to the database layer).
namespace dravo::database {

class Connection {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Connection() = default;

  virtual ExecResult Exec(std::string_view sql, const std::vector<Value>& params) = 0;
  virtual std::vector<Row> Query(std::string_view sql, const std::vector<Value>& params) = 0;
  virtual void Script(std::string_view sql) = 0;
  virtual void Ping() = 0;
  // True once the link to the server is lost; the pool then closes the connection.
  virtual bool broken() const { return false; }

  Clock::time_point created = Clock::now();
  Clock::time_point last_used = Clock::now();
};

// Opens one SQLite connection to an existing folder's file, with foreign keys on, WAL journal
// and a busy timeout. Throws DatabaseError "连接SQLite失败: ..." or "启用外键约束失败: ...".
std::unique_ptr<Connection> OpenSqlite(const std::string& path);

// Checks that the SQLite file at `path` opens read-only, passes a quick integrity check, holds
// every table of `tables` and no trigger or view but those named in `code`. Throws DatabaseError
// naming what is wrong.
void CheckSqliteFile(const std::string& path, const std::vector<std::string>& tables,
                     const std::vector<std::string>& code = {});

// Opens one MySQL connection (utf8mb4, several statements per call). Throws DatabaseError with
// the client's text.
std::unique_ptr<Connection> OpenMysql(const Settings& s);

}  // namespace dravo::database
