// Program entry: the service definition, the command words and the start-up of the server.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "controller/apis/files.h"
#include "controller/apis/filetree/journal.h"
#include "controller/chat/chat.h"
#include "controller/database/database.h"
#include "controller/database/indexes.h"
#include "controller/database/lease.h"
#include "controller/database/used.h"
#include "controller/database/updatesql.h"
#include "controller/davauth/secret.h"
#include "controller/indexing/indexing.h"
#include "controller/install/install.h"
#include "controller/install/installid.h"
#include "controller/util/config.h"
#include "controller/util/listen.h"
#include "controller/util/paths.h"
#include "controller/ws/hub.h"
#include "controller/apis/aria2/engine/aria2.h"
#include "drive/logger/logger.h"
#include "drive/tasks/tasks.h"
#include "models/helpers.h"
#include "router/http/assets.h"
#include "router/router.h"
#include "server/server.h"
#include "server/service.h"
#include "utils/utils.h"
#include "version.h"

namespace {

namespace util = dravo::controller::util;
namespace database = dravo::controller::database;
namespace tasks = dravo::drive::tasks;

// How long a stop waits for the listener, the websockets and the background tasks to end; the
// process ends then whatever still runs.
constexpr std::chrono::milliseconds kStopDeadline{2000};

// The listener and the routes it serves, once started; the stop ends the listener.
struct Running {
  std::mutex mu;
  bool stopping = false;
  std::unique_ptr<dravo::router::Router> router;
  std::unique_ptr<dravo::server::HttpServer> server;
};

Running& TheServer() {
  static Running* running = new Running;  // a stop past its deadline leaves it to the process's end
  return *running;
}

// Ends the process with a message on standard error and status 1 (the logger is not drained).
[[noreturn]] void Die(const std::string& message) {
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

util::Config ReadConfig() {
  try {
    return util::GetConfig("main");
  } catch (const util::ConfigError& e) {
    Die(e.what());
  }
}

// The first start writes a configuration with a fresh secret and the tool defaults.
void FirstStart() {
  auto path = util::ExePath("conf/config.yaml");
  if (dravo::utils::FileExist(path.string())) return;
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
  util::Config cfg = ReadConfig();
  cfg.port = "3030";
  unsigned char raw[20];
  if (!dravo::utils::SecureRandomBytes(raw, sizeof raw)) Die("初始化配置文件失败");
  static const char* hex = "0123456789abcdef";
  cfg.passwordkey.clear();
  for (unsigned char c : raw) {
    cfg.passwordkey.push_back(hex[c >> 4]);
    cfg.passwordkey.push_back(hex[c & 15]);
  }
  cfg.thumb.libvips.path = "vips";
  cfg.thumb.libvips.exts = "svg,gif,png,jpg,jpeg,webp,tif,tiff,pdf,heic,heif,avif,raw";
  cfg.thumb.ffmpeg.path = "ffmpeg";
  cfg.thumb.ffmpeg.exts =
      "avi,mp4,m4v,mov,mpg,mpeg,mkv,wmv,flv,rm,rmvb,asf,divx,xvid,m2v,3gp,3g2,mxf,roq,nsv,dat,mts,m2t,m2ts,ts,m2p,"
      "mp2p,m2ts,m2t,m2p,m4s,m4p,m4v,m4a,m4b";
  cfg.thumb.ffmpeg.seek = "1";
  cfg.thumb.office.exts = "doc,docx,xls,xlsx,ppt,pptx,pdf,csv";
  try {
    util::SetConfig(cfg);
  } catch (const std::exception& e) {
    DLOG_ERROR(e.what());
    Die("初始化配置文件失败");
  }
}

void OpenDatabase() {
  if (auto err = database::Init()) Die(std::string("初始化数据库失败") + *err);
}

// The steps of start-up before the router; the installed road sets up every database service.
bool Init() {
  Banner();
  FirstStart();
  // The id that names this server's journal rows is kept from the first start on.
  dravo::controller::apis::filetree::ServerId();
  dravo::controller::install::FixInstallationId(ReadConfig().passwordkey);
  if (!dravo::utils::FileExist(util::ExePath("conf/install.lock").string())) return true;
  OpenDatabase();
  // One server per database: a second one started on it ends here, naming the first.
  if (auto refused = database::HoldLease(database::SettingsFromConfig(), database::GetDB())) Die(*refused);
  database::Updatesql();
  try {
    database::EnsureIndexes(database::GetDB());
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("创建索引失败: ") + e.what());
  }
  try {
    database::EnsureUsedTotals(database::GetDB());
  } catch (const std::exception& e) {
    DLOG_ERROR(std::string("统计已用容量失败: ") + e.what());
  }
  database::RefreshStatistics(database::GetDB());
  dravo::controller::davauth::SealStoredWebdavPasswords(database::GetDB());
  // Disk steps that a killed process left behind are finished before anything is served; the
  // unzip jobs it never finished go first, their clean-up joining those steps.
  dravo::controller::apis::FinishInterruptedUnzips();
  dravo::controller::apis::filetree::FinishPending(database::GetDB());
  try {
    dravo::controller::install::StartInstalledServices();
  } catch (const std::exception& e) {
    Die(e.what());
  }
  dravo::controller::apis::aria2::engine::Init(false);
  return true;
}

// Starts the server; ends the process when listening fails.
void StartServer() {
  if (!Init()) return;
  dravo::controller::chat::InstallRelay();
  dravo::controller::ws::Manager().Start();
  std::unique_ptr<dravo::router::Router> router;
  try {
    router = dravo::router::InitRouter();
    dravo::router::LoadTemplates();
    dravo::router::LoadStaticFiles();
  } catch (const util::ConfigError& e) {
    Die(e.what());
  } catch (const std::exception& e) {
    Die(e.what());
  }
  const std::string port = ReadConfig().port;
  try {
    // All interfaces unless DRAVO_LISTEN_HOST names one (tests keep to loopback).
    const char* host = std::getenv("DRAVO_LISTEN_HOST");
    const util::ListenSettings listen = util::GetListenSettings();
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
    running.router = std::move(router);
    running.server = std::move(server);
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
  dravo::controller::ws::Manager().Shutdown();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  tasks::Background().Stop(std::max(left, std::chrono::milliseconds(0)));
}

// The console road: serve until Ctrl-C or the service manager's SIGTERM, then stop within
// kStopDeadline.
int RunForeground() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The start-up runs beside the signal wait, so that a stop during it is honoured too.
  if (!tasks::Background().Submit("server start", [](const tasks::StopToken&) { StartServer(); }))
    Die("启动失败");
  int sig = 0;
  sigwait(&set, &sig);
  DLOG_ERROR("pstop");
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
  dravo::drive::logger::Flush();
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
    dravo::drive::logger::Flush();
    return 0;
  }
  if (word != "install" && word != "start" && word != "stop" && word != "restart" && word != "uninstall") {
    std::cout << "未知命令: " << word << "\n可用命令: resetpass, install, start, stop, restart, uninstall" << std::endl;
    return 0;
  }
  dravo::server::Manager manager(def);
  if (auto err = manager.Available()) {
    DLOG_ERROR(*err);
    dravo::drive::logger::Flush();
    return 0;
  }
  auto check = [](const dravo::utils::Error& err) {
    if (err) {
      std::cerr << *err << std::endl;
      dravo::drive::logger::Flush();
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
  dravo::drive::logger::Flush();
  return 0;
}
