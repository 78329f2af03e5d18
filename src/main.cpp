// Program entry: the service definition, the command words and the start-up of the server.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "controller/apis/aria2/engine/aria2.h"
#include "controller/apis/files.h"
#include "controller/chat/chat.h"
#include "controller/davauth/secret.h"
#include "controller/indexing/indexing.h"
#include "controller/install/install.h"
#include "controller/install/installid.h"
#include "controller/webdav/lock.h"
#include "controller/ws/upgrade.h"
#include "database/database.h"
#include "database/indexes.h"
#include "database/lease.h"
#include "database/updatesql.h"
#include "database/used.h"
#include "files/tree/journal.h"
#include "controller/apis/aria2/nodes/aria2list.h"
#include "drive/cache/bus.h"
#include "drive/jwt/recent.h"
#include "hub/hub.h"
#include "log/audit.h"
#include "log/logger.h"
#include "models/helpers.h"
#include "router/assets.h"
#include "routes/router.h"
#include "server/server.h"
#include "server/service.h"
#include "settings/cluster.h"
#include "settings/config.h"
#include "settings/listen.h"
#include "settings/unknown_keys.h"
#include "tasks/tasks.h"
#include "utils/paths.h"
#include "utils/util.h"
#include "utils/utils.h"
#include "version.h"

namespace {

namespace settings = dravo::settings;
namespace utils = dravo::utils;
namespace database = dravo::database;
namespace tasks = dravo::tasks;

// How long a stop waits for the listener, the websockets and the background tasks to end; the
// process ends then whatever still runs.
constexpr std::chrono::milliseconds kStopDeadline{2000};

// The listener and the routes it serves, once started; the stop ends the listener.
struct Running {
  std::mutex mu;
  bool stopping = false;
  std::unique_ptr<dravo::routes::Router> router;
  std::unique_ptr<dravo::server::HttpServer> server;
};

constexpr const char* kCommandList = "可用命令: resetpass, install, start, stop, restart, uninstall";

// What "help" prints: every word with what it does.
constexpr const char* kHelp =
    "用法: dravo [命令]\n"
    "不带命令时在前台运行服务器（Ctrl-C 或 SIGTERM 停止）。\n"
    "  install     安装为系统服务并启动\n"
    "  start       启动系统服务\n"
    "  stop        停止系统服务\n"
    "  restart     重启系统服务\n"
    "  uninstall   停止并卸载系统服务\n"
    "  resetpass   为管理员账号（id 1）设置新的随机密码并打印\n"
    "  version     打印版本号（也可写作 --version）\n"
    "  help        打印本说明";

Running& TheServer() {
  static Running* running = new Running;  // a stop past its deadline leaves it to the process's end
  return *running;
}

// Ends the process with a message on standard error and status 1. The message also goes to
// logs/error.log, so that a service that never came up says why where its logs are read.
[[noreturn]] void Die(const std::string& message) {
  DLOG_ERROR(message);
  dravo::log::Flush();
  std::cerr << message << std::endl;
  std::_Exit(1);
}

void Banner() {
  std::cout << "\n"
               " ____                                       _   \n"
               "|  _ \\ _ __ __ ___   _____  _ __   ___| |_ \n"
               "| | | | '__/ _` \\ \\ / / _ \\| '_ \\ / _ \\ __|\n"
               "| |_| | | | (_| |\\ V / (_) | | | |  __/ |_ \n"
               "|____/|_|  \\__,_| \\_/ \\___/|_| |_|\\___|\\__|\n"
               "                                            \n"
            << std::string(58, '=') << "\n"
            << "Version:" << dravo::kVersion << "\n";
}

settings::Config ReadConfig() {
  try {
    return settings::GetConfig();
  } catch (const settings::ConfigError& e) {
    Die(e.Full());
  }
}

// 40 lower-case hexadecimal characters from the system's secure random source.
std::string FreshSecret() {
  unsigned char raw[20];
  if (!dravo::utils::SecureRandomBytes(raw, sizeof raw)) Die("初始化配置文件失败");
  return dravo::utils::HexLower(raw, sizeof raw);
}

std::string MissingSettings(const std::filesystem::path& settings, const std::filesystem::path& found) {
  return "配置文件 " + settings.string() + " 不存在，但本站已安装（有 " + found.string() +
         "）：请把原来的 config.yaml 放回该位置（备份压缩包里也有一份）后再启动；要重新安装，先移走 conf/install.lock 和 data/dravo.db";
}

// At every start the settings file holds every key: the first start writes it with a fresh
// secret and the defaults; a later start completes a file that lacks keys (one that a person
// wrote with only `port:`, or one of an earlier version), making the secret when it is missing.
void FirstStart() {
  auto path = utils::ExePath("conf/config.yaml");
  if (dravo::utils::FileExist(path.string())) return;
  // An installed site without its settings file must not get a new one: a new secret would
  // void every password, token and link, and an empty version would migrate the database again.
  for (const char* sign : {"conf/install.lock", "data/dravo.db"}) {
    const auto found = utils::ExePath(sign);
    std::error_code ec;
    if (std::filesystem::exists(found, ec)) Die(MissingSettings(path, found));
  }
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (!ec) std::filesystem::permissions(path.parent_path(), std::filesystem::perms(0755), ec);
  std::ofstream create(path, std::ios::binary | std::ios::app);
  create.close();
  if (ec || !create) {
    DLOG_ERROR("create " + path.string() + ": " + (ec ? ec.message() : std::string("cannot write")));
    Die("创建配置文件失败");
  }
  ::chmod(path.c_str(), 0644);
}

// A key the server does not read (a misspelt `trusted_proxy:`) is named with its line; the
// start goes on without it.
void WarnUnknownKeys() {
  try {
    for (const auto& k : settings::UnknownConfigKeys())
      DLOG_WARNING("配置文件 " + settings::ConfigPath() + " 第 " + std::to_string(k.line) + " 行: 未知的键 " + k.key +
                   "，已忽略（拼写错误？保存设置时它会被移除）");
  } catch (const settings::ConfigError& e) {
    Die(e.Full());
  }
}

void CompleteConfig() {
  FirstStart();
  WarnUnknownKeys();
  auto lock = settings::LockConfigWrites();
  settings::Config cfg = ReadConfig();
  bool changed = false;
  if (cfg.port.empty()) {
    cfg.port = "3030";
    changed = true;
  }
  if (cfg.passwordkey.empty()) {
    const auto installed = utils::ExePath("conf/install.lock");
    if (dravo::utils::FileExist(installed.string()))
      Die("配置文件 " + utils::ExePath("conf/config.yaml").string() + " 缺少 passwordkey，但本站已安装（有 " +
          installed.string() + "）：请把原来的 passwordkey 写回配置文件（备份压缩包里的 config.yaml 也有）后再启动");
    cfg.passwordkey = FreshSecret();
    changed = true;
  }
  try {
    if (!settings::ConfigFileComplete()) changed = true;
  } catch (const settings::ConfigError& e) {
    Die(e.Full());
  }
  if (!changed) return;
  try {
    settings::SetConfig(cfg);
  } catch (const std::exception& e) {
    DLOG_ERROR(e.what());
    Die("初始化配置文件失败");
  }
}

void OpenDatabase() {
  if (auto err = database::Init()) Die(std::string("初始化数据库失败") + *err);
}

// A server that cannot write its database (a read-only data folder, a read-only account) or read
// its crash journal would serve and fail every sign-in: it stops here, naming the folder or the
// cause. SQLite also needs its folder writable for the files it keeps beside the database.
// The folder is looked at first, before anything else there is opened for writing (the lease).
void RequireWritableFolder() {
  const database::Settings settings = database::SettingsFromConfig();
  if (settings.sqltype != "sqlite") return;
  const std::filesystem::path dir = settings.sqlite_path.parent_path();
  for (const std::filesystem::path& p : {dir, settings.sqlite_path}) {
    if (::access(p.c_str(), W_OK) != 0 && !(p == settings.sqlite_path && errno == ENOENT))
      Die("数据库目录不可写: " + p.string() + ": " + std::strerror(errno));
  }
}
void RequireWritableDatabase() {
  const database::Settings settings = database::SettingsFromConfig();
  try {
    database::GetDB().Query("select id from dravo_journal where id<0");
  } catch (const std::exception& e) {
    Die(std::string("读取磁盘操作记录失败: ") + e.what());
  }
  try {
    // Writes nothing, but takes the write lock as any change does.
    database::GetDB().Exec("update dravo_journal set server=server where id<0");
  } catch (const std::exception& e) {
    const std::string where = settings.sqltype == "sqlite" ? settings.sqlite_path.parent_path().string() + ": " : "";
    Die("数据库不可写: " + where + e.what());
  }
}

// Local policies' and libraries' folders inside the program folder that an earlier version stored
// as absolute paths are stored relative to it, so that a copy of the program folder is a working
// site. A failure is logged; the absolute paths keep working where they are.
void StoreProgramFoldersRelative() {
  auto& db = database::GetDB();
  try {
    for (const char* table : {"dravo_ploy", "dravo_library"}) {
      const std::string kind = std::string(table) == "dravo_ploy" ? "name" : "type";
      for (const auto& row : db.Query("select id,path from " + std::string(table) + " where " + kind + "='local'")) {
        const std::string path = row.Text("path");
        const std::string stored = utils::ProgramRelative(path);
        if (stored == path) continue;
        db.Exec("update " + std::string(table) + " set path=? where id=? and path=?", stored, row.Int("id"), path);
      }
    }
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("更新存储路径失败: ") + e.what());
  }
}

// Cluster mode is for a site whose records and cache every server reaches; the choice is the
// settings file's, and a server that cannot run in it says why and stops.
bool ClusterMode() {
  bool cluster = false;
  try {
    cluster = settings::GetClusterSettings().cluster;
  } catch (const settings::ConfigError& e) {
    Die(e.Full());
  }
  if (!cluster) return false;
  const settings::Config cfg = ReadConfig();
  if (auto why = settings::ClusterRefusal(cfg.sqltype, cfg.cachetype); !why.empty()) Die(why);
  return true;
}

std::string HostName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

// In cluster mode every server must see the same local drives: each leaves a marker named by its
// id in every local policy's folder, and a server that does not find the marker of a live server
// of the site there is not on the shared folder: it stops, naming the folder.
void RequireSharedFolders() {
  auto& db = database::GetDB();
  std::vector<database::SiteServer> servers;
  std::vector<std::string> folders;
  try {
    servers = database::SiteServers(db);
    for (const auto& row : db.Query("select path from dravo_ploy where name='local'"))
      folders.push_back(utils::ProgramPath(row.Text("path")).string());
  } catch (const std::exception& e) {
    Die(std::string("读取集群服务器失败: ") + e.what());
  }
  const std::string me = dravo::files::tree::ServerId();
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  for (const auto& folder : folders) {
    const std::filesystem::path marks = std::filesystem::path(folder) / ".dravo-servers";
    std::error_code ec;
    std::filesystem::create_directories(marks, ec);
    std::ofstream(marks / me, std::ios::binary | std::ios::trunc) << me << "\n";
    for (const auto& s : servers) {
      if (s.id == me || now - s.heartbeat > database::kHeartbeatLapseMs) continue;
      if (!std::filesystem::exists(marks / s.id, ec))
        Die("集群模式下本地存储目录必须是所有服务器共享的同一目录 (挂载在相同路径): 目录 " + folder +
            " 中没有服务器 " + s.id + " (" + s.address + ") 的标记文件, 本服务器看到的不是共享目录");
    }
  }
}

// What a server of a cluster does for the site once it is ready, and when it takes the lease.
void WatchSite() {
  // A scan schedule saved through another server is followed here at once.
  settings::SetSiteSettingsHook([](const settings::Config& before, const settings::Config& after) {
    if (before.timecycle != after.timecycle) dravo::controller::indexing::CronLocalSaomiao();
  });
  database::SiteHooks hooks;
  // The download nodes are watched by the runner. Interrupted transfers are taken up only by a
  // runner at its start: one that takes the lease later cannot tell them from the transfers that
  // live servers are running.
  hooks.became_runner = [] { dravo::controller::apis::aria2::nodes::Init(); };
  hooks.server_gone = [](const std::string& id) {
    dravo::files::tree::FinishPending(database::GetDB(), id);
    // Its unzip jobs run again here, on a task of their own: an archive may take long, and the
    // site's heartbeat must go on meanwhile.
    tasks::Background().Spawn("unzip jobs of " + id, [id](const tasks::StopToken&) {
      dravo::controller::apis::FinishInterruptedUnzips(id);
    });
  };
  hooks.live_servers = [](const std::vector<std::string>& live) {
    dravo::hub::Manager().SetLiveServers(live);
  };
  database::WatchSite(std::move(hooks));
}

// The steps of start-up before the router; the installed road sets up every database service.
bool Init() {
  Banner();
  CompleteConfig();
  // The id that names this server's journal rows is kept from the first start on.
  dravo::files::tree::ServerId();
  dravo::controller::install::FixInstallationId(ReadConfig().passwordkey);
  if (!dravo::utils::FileExist(utils::ExePath("conf/install.lock").string())) return true;
  // The folder first: a read-only or foreign-owned data folder is named with its cause, not as
  // an SQLite file that "unable to open".
  RequireWritableFolder();
  const bool cluster = ClusterMode();
  OpenDatabase();
  if (cluster) {
    // Several servers per database: this one joins the site (and runs its scheduled work when it
    // is the first); a server without cluster mode on the same database is refused.
    if (auto refused = database::JoinSite(database::SettingsFromConfig(), database::GetDB(),
                                          dravo::files::tree::ServerId(), HostName()))
      Die(*refused);
  } else if (auto refused = database::HoldLease(database::SettingsFromConfig(), database::GetDB())) {
    // One server per database: a second one started on it ends here, naming the first.
    Die(*refused);
  }
  database::Updatesql();
  RequireWritableDatabase();
  StoreProgramFoldersRelative();
  try {
    database::EnsureIndexes(database::GetDB());
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("创建索引失败: ") + e.what());
  }
  // The used-space totals are kept by triggers: without them every new file and folder would
  // fail, so a database account that may not make them stops the start, naming the right.
  try {
    database::EnsureUsedTotals(database::GetDB());
  } catch (const std::exception& e) {
    const std::string why = e.what();
    if (why.find("TRIGGER") != std::string::npos || why.find("SUPER") != std::string::npos ||
        why.find("log_bin_trust_function_creators") != std::string::npos)
      Die("统计已用容量失败: 数据库账号不能创建触发器（需要 TRIGGER 权限；开启了 binlog 时还需 "
          "log_bin_trust_function_creators=1）: " + why);
    Die("统计已用容量失败: " + why);
  }
  database::RefreshStatistics(database::GetDB());
  dravo::controller::davauth::SealStoredWebdavPasswords(database::GetDB());
  // Disk steps that a killed process left behind are finished before anything is served; then
  // the unzip jobs it never finished go on from the rows and disk those steps made agree (an
  // unzip writes its rows in batches), and the steps of theirs that did not run follow.
  dravo::files::tree::FinishPending(database::GetDB());
  if (dravo::controller::apis::FinishInterruptedUnzips(dravo::files::tree::ServerId()) > 0)
    dravo::files::tree::FinishPending(database::GetDB());
  try {
    dravo::controller::install::StartInstalledServices();
  } catch (const std::exception& e) {
    Die(e.what());
  }
  if (cluster) {
    RequireSharedFolders();
    // A WebDAV lock taken through one server holds on every server.
    dravo::controller::webdav::UseSharedLocks(dravo::controller::webdav::DatabaseLocks());
  }
  // Interrupted transfers are taken up by the server that runs the site's scheduled work.
  dravo::controller::apis::aria2::engine::Init(!database::RunsScheduledWork());
  return true;
}

// Starts the server; ends the process when listening fails.
void StartServer() {
  if (!Init()) return;
  dravo::controller::chat::InstallRelay();
  dravo::hub::Manager().Start();
  if (database::InCluster()) {
    // The hubs of the site's servers hear each other on a channel of their own, named (and its
    // messages signed) with the site's secret, which every server's settings file holds.
    const settings::Config cfg = ReadConfig();
    const std::string channel =
        "dravo-site:" + dravo::utils::HexLower(utils::HmacSha1(cfg.passwordkey, "dravo site channel")).substr(0, 16);
    auto& hub = dravo::hub::Manager();
    // What one server drops from its short memory of rights and tokens, every server drops.
    hub.SetInvalidationHandler([](const std::string& kind, const std::string& key) {
      if (kind != "answers") return;
      try {
        dravo::drive::jwt::ForgetRelayed(std::stoll(key));
      } catch (const std::exception&) {
        DLOG_WARNING("集群消息: 无法识别的用户 " + key);
      }
    });
    dravo::drive::jwt::SetForgetRelay([&hub](std::int64_t uid) { hub.PublishInvalidation("answers", std::to_string(uid)); });
    hub.JoinSite(dravo::drive::cache::MakeRedisBus(cfg.redis.host, cfg.redis.password, channel),
                 dravo::files::tree::ServerId(), cfg.passwordkey);
  }
  std::unique_ptr<dravo::routes::Router> router;
  try {
    router = dravo::routes::InitRouter();
    dravo::router::LoadTemplates();
    dravo::router::LoadStaticFiles();
  } catch (const settings::ConfigError& e) {
    Die(e.Full());
  } catch (const std::exception& e) {
    Die(e.what());
  }
  const std::string port = ReadConfig().port;
  try {
    // All interfaces unless DRAVO_LISTEN_HOST names one (tests keep to loopback).
    const char* host = std::getenv("DRAVO_LISTEN_HOST");
    const settings::ListenSettings listen = settings::GetListenSettings();
    dravo::server::Limits limits;
    limits.max_connections = static_cast<int>(std::min<int64_t>(listen.max_connections, 1 << 20));
    limits.per_address = static_cast<int>(std::min<int64_t>(listen.per_address, 1 << 20));
    limits.trusted_proxies = listen.trusted_proxies;
    auto server = std::make_unique<dravo::server::HttpServer>(router->engine, host && *host ? host : "0.0.0.0",
                                                              dravo::server::ParsePort(port), limits);
    Running& running = TheServer();
    std::lock_guard<std::mutex> lk(running.mu);
    if (running.stopping) return;
    server->Start();
    // Announced once the socket listens, with the port it got ("0" asks for any free port).
    DLOG_INFO("系统启动成功,监听端口:" + std::to_string(server->Port()));
    if (database::InCluster()) {
      database::SetSiteAddress(HostName() + ":" + std::to_string(server->Port()));
      WatchSite();
    }
    running.router = std::move(router);
    running.server = std::move(server);
  } catch (const settings::ConfigError& e) {
    Die(e.Full());
  } catch (const std::exception& e) {
    Die(e.what());
  }
}

// The orderly stop: no new connections, the open ones and the websockets ended, then the
// background tasks drained (they see the stop flag) within what is left of the deadline.
void StopServer(std::chrono::steady_clock::time_point deadline) {
  Running& running = TheServer();
  {
    std::lock_guard<std::mutex> lk(running.mu);
    running.stopping = true;
    if (running.server) running.server->Stop();
  }
  dravo::hub::Manager().Shutdown();
  dravo::controller::ws::StopPings();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  tasks::Background().Stop(std::max(left, std::chrono::milliseconds(0)));
}

// The console road: serve until Ctrl-C or the service manager's SIGTERM, then stop within
// kStopDeadline; SIGHUP reopens the log files.
int RunForeground() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The start-up runs beside the signal wait, so that a stop during it is honoured too.
  if (!tasks::Background().Submit("server start", [](const tasks::StopToken&) { StartServer(); }))
    Die("启动失败");
  int sig = 0;
  // SIGHUP (a log rotation's) opens the log files again under their names and serves on.
  while (sigwait(&set, &sig) == 0 && sig == SIGHUP) {
    dravo::log::ReopenFiles();
    DLOG_INFO("日志文件已重新打开");
  }
  // An ordered stop is routine (every update makes one): it goes to the info log, not the error log.
  DLOG_INFO("pstop");
  const auto deadline = std::chrono::steady_clock::now() + kStopDeadline;
  // This thread keeps the deadline: the stop runs on one of its own, which is left behind when
  // something in it hangs.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread stopper([&] {
    StopServer(deadline);
    std::lock_guard<std::mutex> lk(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu);
  if (cv.wait_until(lk, deadline + std::chrono::milliseconds(500), [&] { return done; })) {
    lk.unlock();
    stopper.join();
    DLOG_INFO("服务已停止");
  } else {
    DLOG_ERROR("服务停止超时");
  }
  dravo::log::Flush();
#if defined(__SANITIZE_ADDRESS__)
  // The exit below skips the leak sanitizer's own check at exit: run it here, while what the
  // process still holds is reachable from its globals, so only memory nothing points to is named.
  __lsan_do_leak_check();
#endif
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  dravo::server::Definition def{"Dravonet", "Dravonet Service", "Dravonet网盘工具",
                                 std::filesystem::current_path().string()};
  if (argc < 2) return RunForeground();
  std::string word = argv[1];
  if (word == "resetpass") {
    (void)ReadConfig();
    OpenDatabase();
    dravo::models::ResetAdminPassword();
    dravo::log::Flush();
    return 0;
  }
  // The version and the list of commands are asked for without starting anything.
  if (word == "--version" || word == "version") {
    std::cout << "Dravonet " << dravo::kVersion << std::endl;
    return 0;
  }
  if (word == "help") {
    std::cout << kHelp << std::endl;
    return 0;
  }
  if (word != "install" && word != "start" && word != "stop" && word != "restart" && word != "uninstall") {
    // A typo or a word of another program ("-v", "Install") is a failed command.
    std::cerr << "未知命令: " << word << "\n" << kCommandList << std::endl;
    return 2;
  }
  dravo::server::Manager manager(def);
  if (auto err = manager.Available()) {
    DLOG_ERROR(*err);
    dravo::log::Flush();
    return 0;
  }
  auto check = [](const dravo::utils::Error& err) {
    if (err) {
      std::cerr << *err << std::endl;
      dravo::log::Flush();
      std::_Exit(1);
    }
  };
  if (word == "install") {
    DLOG_INFO("install");
    check(manager.Install());
    DLOG_INFO("服务安装成功!");
    check(manager.Start());
  } else if (word == "start") {
    check(manager.Start());
    DLOG_INFO("服务启动成功!");
  } else if (word == "stop") {
    check(manager.Stop());
    DLOG_INFO("服务停止成功!");
  } else if (word == "restart") {
    check(manager.Restart());
    DLOG_INFO("服务重启成功!");
  } else {
    check(manager.Uninstall());
    DLOG_INFO("服务卸载成功!");
  }
  dravo::log::Flush();
  return 0;
}
