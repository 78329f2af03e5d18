/*
 * Keeps the server's connection to its local aria2 daemon and starts downloads on it. One shared
 * client sits in a slot behind a shared mutex: WithClient lends it out under the read lock, and
 * Init replaces it under the write lock, so a reconnect waits for running calls. Init first hands
 * over finished downloads, then connects, and last starts monitors for unfinished ones. Events
 * take a separate path, from the connection's callback through the notifier to the monitor
 * subscribed to the GID.
 */
#include "controller/apis/aria2/engine/aria2.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <shared_mutex>

#include <Poco/Net/IPAddress.h>
#include <Poco/URI.h>

#include "controller/apis/aria2/engine/console.h"
#include "database/database.h"
#include "drive/aria2/caller.h"
#include "log/logger.h"
#include "settings/config.h"
#include "utils/paths.h"

namespace dravo::controller::apis::aria2::engine {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The shared client and its lock.
std::shared_mutex& ClientLock() {
  static std::shared_mutex mu;
  return mu;
}
// Read or replace the pointer only while holding ClientLock().
std::shared_ptr<RPCService>& Slot() {
  static std::shared_ptr<RPCService> slot;
  return slot;
}

// Atomic because it can be set while monitor tasks are reading it.
std::atomic<long long> retry_pause_ms{10000};

// "localhost", 127.0.0.0/8, ::1 and the unspecified addresses all reach this machine.
bool Loopback(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  Poco::Net::IPAddress ip;
  if (!Poco::Net::IPAddress::tryParse(host, ip)) return false;
  return ip.isLoopback() || ip.isWildcard() ||
         (ip.family() == Poco::Net::IPAddress::IPv6 && ip.toString().rfind("::ffff:127.", 0) == 0);
}

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
  // bytes.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

void Print(const std::string& line) { std::cout << line << std::endl; }

void StdLog(const std::string& line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::cerr << stamp << " " << line << std::endl;
}

void SetStatusRetryPause(std::chrono::milliseconds pause) { retry_pause_ms = pause.count(); }

// With the program in /srv/app, an empty `tmp_dir` gives /srv/app/downloadtmp and "data" gives
// /srv/app/data/downloadtmp. The path is normalised because TempFolderName compares it with a
// download's parent folder.
std::string DownloadRoot() {
  fs::path dir = settings::GetConfig().aria2.tmp_dir;
  if (dir.empty() || dir.is_relative()) dir = utils::ExeDir() / dir;
  return (dir.lexically_normal() / "downloadtmp").string();
}

// ---- RPCService

RPCService::RPCService() = default;
RPCService::~RPCService() { Close(); }

bool RPCService::Connected() const { return caller_ && caller_->Open(); }

void RPCService::Close() {
  if (caller_) caller_->Close();
}

std::optional<std::string> RPCService::NewRPCService(const std::string& url, const std::string& secret,
                                                     int timeout_seconds, OptionMap options) {
  if (caller_) {
    caller_->Close();
    caller_.reset();
  }
  options.erase("dir");
  options_ = std::move(options);
  try {
    Poco::URI u(url);
    // Host and port are kept so that CreateURI can recognise links to the daemon itself.
    rpc_host_ = Lower(u.getHost());
    rpc_port_ = u.getPort();
    caller_ = Caller::Dial(url, secret, std::chrono::seconds(timeout_seconds),
                           [](const std::string& method, const std::string& gid) { TheNotifier().OnEvent(method, gid); });
  } catch (const std::exception& e) {
    // A malformed address and a failed connection both end here. `caller_` is then still null, so
    // Connected() is false and Call throws.
    return std::string(e.what());
  }
  return std::nullopt;
}

json RPCService::Call(const std::string& method, const json& params) {
  if (!caller_) throw RpcError("aria2 未连接");
  return caller_->Call(method, params);
}

json RPCService::Status(const std::string& gid) {
  try {
    return Call("aria2.tellStatus", json::array({gid}));
  } catch (const RpcError& e) {
    // The first failure is only printed; a second one passes to the caller, so a monitor counts
    // both reads as a single failed try.
    Print(std::string("无法获取离线下载状态，") + e.what() + "，10秒钟后重试");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(retry_pause_ms.load()));
  return Call("aria2.tellStatus", json::array({gid}));
}

void RPCService::Pause(const std::string& gid) {
  try {
    Call("aria2.pause", json::array({gid}));
  } catch (const RpcError& e) {
    // Printed for the console and thrown on, so the request handler can still put aria2's reason
    // into its reply.
    Print("离线任务暂停失败：[" + gid + "], " + e.what());
    throw;
  }
}

void RPCService::UnPause(const std::string& gid) {
  try {
    Call("aria2.unpause", json::array({gid}));
  } catch (const RpcError& e) {
    Print("离线任务继续失败：[" + gid + "], " + e.what());
    throw;
  }
}

void RPCService::Cancel(const std::string& gid) {
  try {
    Call("aria2.remove", json::array({gid}));
  } catch (const RpcError& e) {
    Print("无法取消离线下载任务[" + gid + "], " + e.what());
    throw;
  }
}

void RPCService::Select(const std::string& gid, const std::vector<int>& indexes) {
  std::string list;
  for (int i : indexes) list += (list.empty() ? "" : ",") + std::to_string(i);
  Call("aria2.changeOption", json::array({gid, json{{"select-file", list}}}));
}

std::string RPCService::CreateURI(const std::vector<std::string>& uris, const OptionMap& options) {
  // aria2 answers JSON-RPC over GET as well: a link to its own address could change its options.
  for (const auto& raw : uris) {
    try {
      Poco::URI u(raw);
      const std::string host = Lower(u.getHost());
      if (!host.empty() && u.getPort() == rpc_port_ && (host == rpc_host_ || Loopback(host)))
        throw RpcError("不支持的下载地址");
    } catch (const Poco::Exception&) {
      // Not a URL (a magnet link's parts are checked by aria2 itself).
    }
  }
  const fs::path root = DownloadRoot();
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) throw RpcError("无法创建离线下载临时目录: " + ec.message());
  // A folder of its own: the time in nanoseconds, the next free one when two starts meet.
  long long stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  fs::path dir;
  for (;; ++stamp) {
    dir = root / std::to_string(stamp);
    // mkdir tests and claims the name in one step: if the folder exists it fails with EEXIST and
    // the stamp goes up by one. Names are therefore digits only, which TempFolderName relies on.
    if (::mkdir(dir.c_str(), 0755) == 0) break;
    if (errno != EEXIST) throw RpcError("无法创建离线下载临时目录: " + std::string(std::strerror(errno)));
  }
  json opts = json::object();
  // Order decides: per-call options overwrite global ones of the same name, and "dir" is set last
  // so that neither can replace the download's own folder.
  for (const auto& [k, v] : options_) opts[k] = v;
  for (const auto& [k, v] : options)
    if (k != "dir") opts[k] = v;
  opts["dir"] = dir.string();
  json result;
  try {
    result = Call("aria2.addUri", json::array({uris, opts}));
  } catch (...) {
    // Nothing will use the folder now. The error code overload keeps a failed cleanup from
    // replacing the exception being passed on.
    fs::remove_all(dir, ec);
    throw;
  }
  if (!result.is_string() || result.get<std::string>().empty()) {
    fs::remove_all(dir, ec);
    return "";
  }
  return result.get<std::string>();
}

// ---- the shared client

bool WithClient(const std::function<void(RPCService&)>& fn) {
  // Callers share the lock and may run side by side; Init waits until they have left.
  std::shared_lock<std::shared_mutex> lk(ClientLock());
  auto& slot = Slot();
  // A client whose connection has dropped counts as none, and `fn` is then not run at all.
  if (!slot || !slot->Connected()) return false;
  fn(*slot);
  return true;
}

void Init(bool test) {
  if (!test) {
    try {
      // Transfers need no connection, so they start even when no RPC address is configured or the
      // daemon is down.
      for (const auto& d : database::GetDB().Select<models::Download>(
               "select * from dravo_download where status=4 and zcstatus=0 and aid=0"))
        NewZhuancun(d);
    } catch (const database::DatabaseError& e) {
      DLOG_ERROR(std::string("pending transfers: ") + e.what());
    }
  }
  // Held to the end of Init, so a monitor started below waits at its first status read until Init
  // has returned.
  std::unique_lock<std::shared_mutex> lk(ClientLock());
  auto& slot = Slot();
  if (slot && slot->Connected()) {
    Print("关闭上个 aria2 连接");
    slot->Close();
  }
  const auto cfg = settings::GetConfig().aria2;
  int timeout = 5;
  if (!cfg.timeout.empty()) {
    try {
      size_t used = 0;
      timeout = std::stoi(cfg.timeout, &used);
      // The whole text must be a number: for "10s" stoi uses 2 of 3 characters, and the timeout
      // becomes 0 instead of 10.
      if (used != cfg.timeout.size()) timeout = 0;
    } catch (const std::exception&) {
      timeout = 0;
    }
  }
  if (cfg.rpcurl.empty()) return;
  std::string url;
  try {
    Poco::URI u(cfg.rpcurl);
    if (u.getScheme().empty() || u.getHost().empty()) throw Poco::SyntaxException("no scheme or host");
    u.setPath("/jsonrpc");
    u.setRawQuery("");
    u.setFragment("");
    url = u.toString();
  } catch (const Poco::Exception&) {
    DLOG_ERROR("无法解析 aria2 RPC 服务地址");
    return;
  }
  OptionMap options;
  {
    json parsed = json::parse(cfg.options.empty() ? "{}" : cfg.options, nullptr, false);
    if (!parsed.is_object()) {
      DLOG_ERROR(std::string("无法解析 aria2 全局配置") + (parsed.is_discarded() ? "invalid JSON" : "not an object"));
      return;
    }
    // aria2 takes option values as strings, so 5 becomes "5" and true becomes "true".
    for (const auto& [k, v] : parsed.items()) options[k] = v.is_string() ? v.get<std::string>() : v.dump();
  }
  auto service = std::make_shared<RPCService>();
  if (auto err = service->NewRPCService(url, cfg.token, timeout, std::move(options))) {
    DLOG_ERROR("初始化 aria2 RPC 服务失败 " + *err);
    return;
  }
  try {
    // An open connection does not yet prove that aria2 answers requests; the service enters the
    // slot only after this call has succeeded.
    service->Call("aria2.getVersion");
  } catch (const RpcError& e) {
    DLOG_ERROR("无法请求 Aria2 RPC 服务");
    return;
  }
  DLOG_INFO("初始化 Aria2 RPC 服务:" + cfg.rpcurl);
  slot = service;
  if (test) return;
  try {
    for (const auto& d : database::GetDB().Select<models::Download>(
             "select * from dravo_download where status in (0,1,2) and aid=0"))
      NewMonitor(d);
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("unfinished downloads: ") + e.what());
  }
}

// ---- the notifier

void Wake::Signal() {
  std::lock_guard<std::mutex> lk(mu_);
  pending_ = true;
  cv_.notify_one();
}

bool Wake::WaitFor(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lk(mu_);
  // The predicate sees a signal sent before the wait began and ignores spurious wake-ups.
  if (!cv_.wait_for(lk, d, [this] { return pending_; })) return false;
  pending_ = false;
  return true;
}

Notifier& TheNotifier() {
  static Notifier n;
  return n;
}

void Notifier::Subscribe(std::shared_ptr<Wake> wake, const std::string& gid) {
  std::lock_guard<std::mutex> lk(mu_);
  // A second subscription for the same GID replaces the first.
  subscribes_[gid] = std::move(wake);
}

void Notifier::Unsubscribe(const std::string& gid) {
  std::lock_guard<std::mutex> lk(mu_);
  subscribes_.erase(gid);
}

void Notifier::Notify(const std::vector<StatusEvent>& events) {
  for (const auto& e : events) {
    std::shared_ptr<Wake> w;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = subscribes_.find(e.GID);
      if (it == subscribes_.end()) continue;
      // The pointer is copied under the lock and signalled outside it, so the Wake stays alive
      // even if its monitor unsubscribes in between.
      w = it->second;
    }
    w->Signal();
  }
}

void Notifier::OnEvent(const std::string& method, const std::string& gid) {
  static const std::map<std::string, int> codes = {
      {"aria2.onDownloadStart", 1}, {"aria2.onDownloadPause", 2},    {"aria2.onDownloadStop", 5},
      {"aria2.onDownloadComplete", 4}, {"aria2.onDownloadError", 3}, {"aria2.onBtDownloadComplete", 4}};
  auto it = codes.find(method);
  if (it == codes.end()) return;
  // Notify uses just the GID. The event only wakes the monitor, which then reads the real status
  // itself.
  Notify({{gid, it->second}});
}

}  // namespace dravo::controller::apis::aria2::engine
