#include "database/lease.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <signal.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/connection.h"
#include "log/logger.h"
#include "tasks/tasks.h"
#include "utils/paths.h"

namespace dravo::database {
namespace {

constexpr const char* kField = "server_lease";
// The named lock of the connection's database (names are at most 64 characters).
constexpr const char* kLockName = "CONCAT('dravo-lease:', SHA1(DATABASE()))";

// The lock each server of a cluster holds for its life, by its id, within the connection's database.
constexpr const char* kMemberLock = "CONCAT('dravo-server:', SHA1(CONCAT(DATABASE(), ':', ?)))";

LeaseHolder Me() {
  LeaseHolder me;
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0) me.host = host;
  std::error_code ec;
  const auto folder = std::filesystem::weakly_canonical(utils::ExeDir(), ec);
  me.folder = ec ? utils::ExeDir().string() : folder.string();
  me.pid = static_cast<long long>(::getpid());
  me.since = static_cast<long long>(std::time(nullptr));
  return me;
}

std::string ToText(const LeaseHolder& h, bool cluster = false) {
  nlohmann::json j{{"host", h.host}, {"folder", h.folder}, {"pid", h.pid}, {"since", h.since}};
  if (cluster) j["cluster"] = true;
  return j.dump();
}

// The holder's row names a server in cluster mode.
bool HolderInCluster(const std::string& text) {
  const auto j = nlohmann::json::parse(text, nullptr, false);
  return j.is_object() && j.value("cluster", false);
}

std::optional<LeaseHolder> FromText(const std::string& text) {
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  LeaseHolder h;
  h.host = j.value("host", "");
  h.folder = j.value("folder", "");
  h.pid = j.value("pid", 0LL);
  h.since = j.value("since", 0LL);
  return h;
}

std::string Refusal(const std::optional<LeaseHolder>& h) {
  if (!h) return "数据库正被另一个服务器使用";
  std::time_t t = static_cast<std::time_t>(h->since);
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  return "数据库正被另一个服务器使用: 主机 " + h->host + ", 程序目录 " + h->folder + ", 自 " + when + " 起";
}

constexpr const char* kLost = "数据库租约已失去: 另一个服务器持有该数据库, 本服务器停止服务";
// What the statements of a server that lost its lease meet, while it stops.
constexpr const char* kStopping = "数据库租约已失去";

// The MySQL lease: a connection of its own that holds the named lock. Kept for the life of the
// process (never freed: the lock lives as long as its connection, which the process holds to its end).
struct MysqlLease {
  explicit MysqlLease(Settings s) : settings(std::move(s)) {}

  Settings settings;
  std::unique_ptr<Connection> conn;
  std::mutex mu;       // one check at a time
  std::atomic<bool> lost{false};  // another server holds the lease: nothing more is served

  // Opens the connection and takes the lock; false when another connection holds it.
  bool Take() {
    conn = OpenMysql(settings);
    // The lock lives as long as the connection: it must never be closed for being idle.
    conn->Exec("SET SESSION wait_timeout = 31536000", {});
    // A few seconds' grace: the database server may not yet have seen the connection of a
    // server that has just been killed go.
    const auto rows = conn->Query(std::string("SELECT GET_LOCK(") + kLockName + ", 5) AS got", {});
    return !rows.empty() && AsInt(rows.front().at(0)) == 1;
  }

  bool Held() {
    const auto rows = conn->Query(std::string("SELECT IS_USED_LOCK(") + kLockName + ") = CONNECTION_ID() AS mine", {});
    return !rows.empty() && AsInt(rows.front().at(0)) == 1;
  }

  // The lock is this server's still, or again: a lost link (the database restarted) is opened
  // again and the lock taken again. When another server took it in between, this one stops: one
  // message on the console and in the error log, the stop signal, and every later check refuses.
  // Throws DatabaseError when the lease is not this server's (or cannot be told).
  void Check() {
    std::lock_guard<std::mutex> lk(mu);
    if (lost) throw DatabaseError(kStopping);
    try {
      if (conn && !conn->broken() && Held()) return;
    } catch (const std::exception&) {
    }
    bool got = false;
    try {
      got = Take();
    } catch (const std::exception& e) {
      throw DatabaseError(std::string("数据库租约连接失败: ") + e.what());
    }
    if (got) return;
    lost = true;
    DLOG_ERROR(kLost);  // the console and the error log
    log::Flush();
    ::kill(::getpid(), SIGTERM);  // the process stops as on the service manager's stop
    throw DatabaseError(kStopping);
  }

  // Every connection the pool opens checks the lease first (after a lost link the pool opens new
  // ones before anything is served again), and so does a check every minute between. The minute
  // check is a service of the background pool and ends with the server's stop; the connection,
  // and so the lock, stays until the process ends.
  void Watch() {
    SetConnectionOpenedHook([this] { Check(); });
    const bool spawned = tasks::Background().Spawn("database lease", [this](const tasks::StopToken& stop) {
      while (!stop.WaitFor(std::chrono::seconds(60))) {
        try {
          Check();
        } catch (const DatabaseError& e) {
          if (!lost) DLOG_ERROR(e.what());
        }
      }
    });
    if (!spawned) DLOG_ERROR("数据库租约检查未能启动");
  }
};

// The holder's row as the holder wrote it, or "" when there is none.
std::string HolderRow(Executor& db) {
  if (auto row = db.QueryOne("select value from dravo_fields where field=? order by id desc limit 1", kField))
    return row->Text("value");
  return "";
}

void WriteHolderRow(Executor& db, bool cluster) {
  db.Exec("delete from dravo_fields where field=?", kField);
  db.Exec("insert into dravo_fields (field,value,addtime) values (?,?,?)", kField, ToText(Me(), cluster),
          static_cast<int64_t>(std::time(nullptr)));
}

std::optional<std::string> HoldMysql(const Settings& settings, Executor& db) {
  auto* lease = new MysqlLease(settings);
  bool got = false;
  try {
    got = lease->Take();
  } catch (const std::exception& e) {
    delete lease;
    return std::string("数据库租约获取失败: ") + e.what();
  }
  if (!got) {
    delete lease;
    std::optional<LeaseHolder> holder;
    try {
      holder = FromText(HolderRow(db));
    } catch (const DatabaseError& e) {
      DLOG_ERROR(std::string("数据库租约持有者读取失败: ") + e.what());
    }
    return Refusal(holder);
  }
  try {
    WriteHolderRow(db, false);
  } catch (const DatabaseError& e) {
    DLOG_WARNING(std::string("记录数据库租约失败: ") + e.what());
  }
  lease->Watch();
  return std::nullopt;
}

std::optional<std::string> HoldSqlite(const Settings& settings) {
  const std::string path = settings.sqlite_path.string() + ".lease";
  // Kept open (and locked) for the life of the process; not inherited by child processes.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return "数据库租约获取失败: " + path + ": " + std::strerror(errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return Refusal(FromText(text));
  }
  const std::string me = ToText(Me());
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, me.data(), me.size(), 0) != static_cast<ssize_t>(me.size()))
    DLOG_WARNING("记录数据库租约失败: " + path);
  return std::nullopt;
}


int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr const char* kRegistry =
    "CREATE TABLE IF NOT EXISTS dravo_servers (id varchar(64) NOT NULL, address varchar(255) NOT NULL DEFAULT '', "
    "started bigint NOT NULL DEFAULT 0, heartbeat bigint NOT NULL DEFAULT 0, runner tinyint NOT NULL DEFAULT 0, "
    "PRIMARY KEY (id)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

constexpr const char* kLostLink = "集群服务器与数据库的连接已断开, 本服务器停止服务 (其未完成的磁盘操作由持有站点租约的服务器完成)";
constexpr const char* kDropped = "本服务器已被站点移除 (心跳中断), 本服务器停止服务";

// This server's place in the site: its own lock and, while it is the runner, the site lease, both
// on one connection of its own kept for the life of the process.
struct Site {
  Settings settings;
  Executor* db = nullptr;
  std::string id;
  int64_t started = 0;
  std::mutex address_mu;
  std::string address;
  SiteHooks hooks;
  std::unique_ptr<Connection> conn;  // used by the lease's thread only, after JoinSite
  std::atomic<bool> runner{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> watching{false};
  int foreign_holder = 0;  // ticks in a row that found the lease held by a server outside the site

  bool Lock(const std::string& expr, int wait, const std::vector<Value>& params) {
    const auto rows = conn->Query("SELECT GET_LOCK(" + expr + ", " + std::to_string(wait) + ") AS got", params);
    return !rows.empty() && AsInt(rows.front().at(0)) == 1;
  }
  bool Mine(const std::string& expr, const std::vector<Value>& params) {
    const auto rows = conn->Query("SELECT IS_USED_LOCK(" + expr + ") = CONNECTION_ID() AS mine", params);
    return !rows.empty() && AsInt(rows.front().at(0)) == 1;
  }
  void Unlock(const std::string& expr, const std::vector<Value>& params) {
    conn->Query("SELECT RELEASE_LOCK(" + expr + ") AS done", params);
  }

  [[noreturn]] void Stop(const std::string& why) {
    stopping = true;
    runner = false;
    DLOG_ERROR(why);
    log::Flush();
    ::kill(::getpid(), SIGTERM);
    throw DatabaseError(why);
  }

  // Tries for the site lease; true when this server holds it now.
  bool TryLease() {
    if (Lock(kLockName, 0, {})) {
      foreign_holder = 0;
      WriteHolderRow(*db, true);
      db->Exec("update dravo_servers set runner=(id=?) where id=? or runner=1", id, id);
      return true;
    }
    // The holder is a server of the site, or (rarely, between a runner's death and the next
    // tick) one started without cluster mode: that one would serve alone, so this one stops.
    const std::string row = HolderRow(*db);
    foreign_holder = HolderInCluster(row) ? 0 : foreign_holder + 1;
    if (foreign_holder >= 3) Stop(Refusal(FromText(row)));
    return false;
  }

  void Beat() {
    std::string where;
    {
      std::lock_guard<std::mutex> lk(address_mu);
      where = address;
    }
    if (db->Exec("update dravo_servers set heartbeat=?, address=? where id=?", NowMs(), where, id).affected == 0)
      Stop(kDropped);
  }

  // One second of the site's life: the heartbeat, the lease, and on the runner the servers gone.
  void Tick() {
    if (!conn || conn->broken() || !Mine(kMemberLock, {Value{id}})) Stop(kLostLink);
    Beat();
    if (runner) {
      if (!Mine(kLockName, {})) runner = false;
    } else if (TryLease()) {
      runner = true;
      DLOG_INFO("本服务器持有站点租约, 运行站点的定时任务");
      if (hooks.became_runner) hooks.became_runner();
    }
    const auto servers = SiteServers(*db);
    std::vector<std::string> live;
    const int64_t now = NowMs();
    for (const auto& s : servers) {
      if (s.id == id || now - s.heartbeat <= kHeartbeatLapseMs) live.push_back(s.id);
      // Its lock has lapsed: the server is gone, and nothing it started can still run. The
      // runner holds that lock while it takes over, so that the server cannot come back meanwhile.
      if (!runner || s.id == id || !Lock(kMemberLock, 0, {Value{s.id}})) continue;
      DLOG_WARNING("集群服务器 " + s.id + " (" + s.address + ") 已停止, 由本服务器接手其未完成的操作");
      try {
        if (hooks.server_gone) hooks.server_gone(s.id);
        db->Exec("delete from dravo_servers where id=?", s.id);
      } catch (const std::exception& e) {
        DLOG_ERROR("接手集群服务器 " + s.id + " 的操作失败: " + e.what());
      }
      Unlock(kMemberLock, {Value{s.id}});
    }
    if (hooks.live_servers) hooks.live_servers(live);
  }

  void Watch() {
    const bool spawned = tasks::Background().Spawn("site lease", [this](const tasks::StopToken& stop) {
      do {
        if (stopping) return;
        try {
          Tick();
        } catch (const std::exception& e) {
          if (!stopping) DLOG_ERROR(std::string("站点租约: ") + e.what());
        }
      } while (!stop.WaitFor(std::chrono::seconds(1)));
    });
    if (!spawned) DLOG_ERROR("站点租约检查未能启动");
  }
};

std::atomic<Site*> g_site{nullptr};
}  // namespace

std::optional<std::string> HoldLease(const Settings& settings, Executor& db) {
  // Taken once per process (an installation takes it, the start after it finds it taken).
  static std::mutex mu;
  static bool held = false;
  std::lock_guard<std::mutex> lk(mu);
  if (held) return std::nullopt;
  auto refused = settings.sqltype == "mysql" ? HoldMysql(settings, db) : HoldSqlite(settings);
  held = !refused;
  return refused;
}

std::optional<std::string> JoinSite(const Settings& settings, Executor& db, const std::string& id,
                                    const std::string& address) {
  if (g_site.load()) return std::nullopt;
  auto site = std::make_unique<Site>();
  site->settings = settings;
  site->db = &db;
  site->id = id;
  site->address = address;
  site->started = static_cast<int64_t>(std::time(nullptr));
  try {
    site->conn = OpenMysql(settings);
    site->conn->Exec("SET SESSION wait_timeout = 31536000", {});
    // A few seconds' grace, as for the lease: a killed server's connection may not have gone yet.
    if (!site->Lock(kMemberLock, 5, {Value{id}}))
      return "集群中已有一个服务器使用标识 " + id +
             " 运行: 每个服务器需要自己的 data/serverid (复制程序目录时不要复制该文件)";
    db.ExecScript(kRegistry);
    db.Exec("delete from dravo_servers where id=?", id);
    db.Exec("insert into dravo_servers (id,address,started,heartbeat,runner) values (?,?,?,?,0)", id, address,
            site->started, NowMs());
    if (site->Lock(kLockName, 0, {})) {
      WriteHolderRow(db, true);
      db.Exec("update dravo_servers set runner=(id=?) where id=? or runner=1", id, id);
      site->runner = true;
    } else {
      // A server outside cluster mode that holds the database is refused as the lease refuses a
      // second server; the check waits out a runner that has taken the lease but not yet said so.
      for (int i = 0; i < 3 && !HolderInCluster(HolderRow(db)); ++i) std::this_thread::sleep_for(std::chrono::seconds(1));
      if (const std::string row = HolderRow(db); !HolderInCluster(row)) {
        db.Exec("delete from dravo_servers where id=?", id);
        return Refusal(FromText(row));
      }
    }
  } catch (const std::exception& e) {
    return std::string("加入集群失败: ") + e.what();
  }
  g_site = site.release();  // kept for the life of the process, as its locks are
  return std::nullopt;
}

void WatchSite(SiteHooks hooks) {
  Site* s = g_site.load();
  if (!s || s->watching.exchange(true)) return;
  s->hooks = std::move(hooks);
  s->Watch();
}

bool RunsScheduledWork() {
  const Site* s = g_site.load();
  return !s || s->runner.load();
}

bool InCluster() { return g_site.load() != nullptr; }

void SetSiteAddress(const std::string& address) {
  if (Site* s = g_site.load()) {
    std::lock_guard<std::mutex> lk(s->address_mu);
    s->address = address;
  }
}

std::vector<SiteServer> SiteServers(Executor& db) {
  std::vector<SiteServer> out;
  for (const auto& r : db.Query("select id,address,started,heartbeat,runner from dravo_servers order by id")) {
    SiteServer s;
    s.id = r.Text("id");
    s.address = r.Text("address");
    s.started = r.Int("started");
    s.heartbeat = r.Int("heartbeat");
    s.runner = r.Int("runner") != 0;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace dravo::database
