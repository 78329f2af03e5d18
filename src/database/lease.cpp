#include "database/lease.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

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

LeaseHolder Me() {
  LeaseHolder me;
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0) me.host = host;
  std::error_code ec;
  const auto folder = std::filesystem::weakly_canonical(controller::util::ExeDir(), ec);
  me.folder = ec ? controller::util::ExeDir().string() : folder.string();
  me.pid = static_cast<long long>(::getpid());
  me.since = static_cast<long long>(std::time(nullptr));
  return me;
}

std::string ToText(const LeaseHolder& h) {
  return nlohmann::json{{"host", h.host}, {"folder", h.folder}, {"pid", h.pid}, {"since", h.since}}.dump();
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

// The MySQL lease: a connection of its own that holds the named lock. Kept for the life of the
// process (never freed: the lock lives as long as its connection, which the process holds to its end).
struct MysqlLease {
  Settings settings;
  std::unique_ptr<Connection> conn;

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

  // Every minute: the lock is still this connection's; a lost link is opened again and the lock
  // taken again (logged when another server got it in between). The check is a service of the
  // background pool and ends with the server's stop; the connection, and so the lock, stays until
  // the process ends.
  void Watch() {
    const bool spawned = tasks::Background().Spawn("database lease", [this](const tasks::StopToken& stop) {
      while (!stop.WaitFor(std::chrono::seconds(60))) {
        try {
          if (!conn->broken() && Held()) continue;
        } catch (const std::exception&) {
        }
        try {
          if (!Take()) DLOG_ERROR("数据库租约已失去: 另一个服务器持有该数据库");
        } catch (const std::exception& e) {
          DLOG_ERROR(std::string("数据库租约连接失败: ") + e.what());
        }
      }
    });
    if (!spawned) DLOG_ERROR("数据库租约检查未能启动");
  }
};

std::optional<std::string> HoldMysql(const Settings& settings, Executor& db) {
  auto* lease = new MysqlLease{settings, nullptr};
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
      if (auto row = db.QueryOne("select value from dravo_fields where field=? order by id desc limit 1", kField))
        holder = FromText(row->Text("value"));
    } catch (const DatabaseError& e) {
      DLOG_ERROR(std::string("数据库租约持有者读取失败: ") + e.what());
    }
    return Refusal(holder);
  }
  try {
    db.Exec("delete from dravo_fields where field=?", kField);
    db.Exec("insert into dravo_fields (field,value,addtime) values (?,?,?)", kField, ToText(Me()),
            static_cast<int64_t>(std::time(nullptr)));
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

}  // namespace dravo::database
