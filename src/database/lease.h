#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// Cluster mode: several servers on one MySQL/MariaDB database. Each server holds a lock of its
// own ("dravo-server:<id>") on a connection kept for its life, and keeps a row of the registry
// (dravo_servers) fresh with its heartbeat; one of them, the runner, also holds the site's lease
// (the lock HoldLease takes, so that a server started without cluster mode is still refused) and
// runs the site's scheduled work. When the runner dies its connection goes and its locks with it:
// another server takes the lease within a second or two.

// One server of the site, as the registry holds it.
struct SiteServer {
  std::string id;       // its data/serverid
  std::string address;  // host name and port it listens on
  int64_t started = 0;  // Unix seconds
  int64_t heartbeat = 0;  // Unix milliseconds of its last heartbeat
  bool runner = false;  // it holds the site lease
};

struct SiteHooks {
  // On the lease's thread, each time this server takes the site lease.
  std::function<void()> became_runner;
  // On the runner, for each server whose own lock has lapsed (it is gone, whatever its last
  // heartbeat said), before its row leaves the registry: its interrupted steps are this server's
  // to finish.
  std::function<void(const std::string& id)> server_gone;
  // After each heartbeat, the ids of the servers whose heartbeat is fresh (this one included).
  std::function<void(const std::vector<std::string>& live)> live_servers;
};

// A heartbeat older than this drops a server from the site's presence.
inline constexpr int64_t kHeartbeatLapseMs = 5000;

// Joins the site as server `id` (listening at `address`) and takes the site lease when it is
// free, or returns why it cannot: another process holds the same id ("data/serverid" copied with
// the program folder), or a server without cluster mode holds the database.
std::optional<std::string> JoinSite(const Settings& settings, Executor& db, const std::string& id,
                                    const std::string& address);
// Once the server is ready to serve: beats every second until the process ends, taking the site
// lease when it comes free. A server whose link to the database (and so its own lock) is lost
// stops, as one whose lease was taken does, so that its unfinished steps are never run by two.
void WatchSite(SiteHooks hooks);

// True when this server runs the site's scheduled work: always outside cluster mode, else while
// it holds the site lease.
bool RunsScheduledWork();
// True once JoinSite succeeded.
bool InCluster();
// The address the registry shows for this server from its next heartbeat on (once it listens).
void SetSiteAddress(const std::string& address);

// The registry, by id. Throws DatabaseError.
std::vector<SiteServer> SiteServers(Executor& db);

}  // namespace dravo::database
