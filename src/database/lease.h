#pragma once

#include <optional>
#include <string>

#include "database/database.h"

// One server per database: the running server holds a lease on its database, and a second one
// started on it (copied settings, a second process on one folder) refuses to start.
namespace dravo::database {

// Who holds a lease, as the holder wrote it when it took the lease.
struct LeaseHolder {
  std::string host;    // host name
  std::string folder;  // program folder
  long long pid = 0;
  long long since = 0;  // Unix seconds
};

// Takes the lease of the database of `settings` for the rest of the process, or returns the
// refusal naming the holder: "数据库正被另一个服务器使用: 主机 <host>, 程序目录 <folder>, 自 <time> 起".
//
// MySQL: a named lock (GET_LOCK) on a connection of its own, kept open and checked every minute;
// SQLite: an exclusive lock on the file "<database>.lease". Both go with the process however it
// ends, so a killed server's lease lapses by itself. The holder's details are the row
// "server_lease" of dravo_fields (MySQL) or the content of the lock file (SQLite). `db` is the
// opened handle of those settings.
std::optional<std::string> HoldLease(const Settings& settings, Executor& db);

}  // namespace dravo::database
