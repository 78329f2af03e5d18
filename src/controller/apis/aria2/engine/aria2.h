#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drive/aria2/caller.h"
#include "models/models.h"

// The local download engine: the client of the server's aria2 daemon, one monitor task per
// unfinished local download, and the transfer of finished downloads into the owner's drive.
// Only rows of the local engine (`aid` 0) are watched and transferred here; a remote node's rows
// belong to its supervisor.
namespace dravo::controller::apis::aria2::engine {

// The JSON-RPC client the engine talks through (drive/aria2).
using drive::aria2::Caller;
using drive::aria2::RpcError;

// The aria2 options given to every new download, by name.
using OptionMap = std::map<std::string, std::string>;

// The local aria2 client: one open JSON-RPC connection and the global options of new downloads.
// Calls throw RpcError (caller.h).
class RPCService {
 public:
  RPCService();
  ~RPCService();
  RPCService(const RPCService&) = delete;
  RPCService& operator=(const RPCService&) = delete;

  // Closes the service's own earlier connection, keeps `options` (a "dir" among them is dropped:
  // every download gets a folder of its own) and connects to `url` with the notifier as event
  // receiver. The error's text when the connection cannot be made.
  std::optional<std::string> NewRPCService(const std::string& url, const std::string& secret, int timeout_seconds,
                                           OptionMap options);
  bool Connected() const;
  void Close();

  nlohmann::json Call(const std::string& method, const nlohmann::json& params = nlohmann::json::array());
  // "aria2.tellStatus" with every key; a failure is printed, waited on for the retry pause and
  // asked once more, the second answer counts.
  nlohmann::json Status(const std::string& gid);
  void Pause(const std::string& gid);
  void UnPause(const std::string& gid);
  void Cancel(const std::string& gid);
  // "aria2.changeOption" with "select-file" = the indexes joined by ",".
  void Select(const std::string& gid, const std::vector<int>& indexes);
  // Starts a download of `uris` in a new folder of its own beneath the download folder
  // (`tmp_dir`/"downloadtmp"); the global, then the per-call options apply, but never a "dir".
  // A URI naming the daemon's own RPC address is refused. Returns aria2's GID ("" when aria2 gave
  // none); throws RpcError.
  std::string CreateURI(const std::vector<std::string>& uris, const OptionMap& options = {});

 private:
  OptionMap options_;
  std::unique_ptr<Caller> caller_;
  std::string rpc_host_;
  int rpc_port_ = 0;
};

// Connects the shared client from the `aria2` settings (see the steps in aria2.cpp). Without
// `test` it first hands every finished, untransferred local download to a transfer and, once
// connected, starts a monitor for every unfinished local download.
void Init(bool test);

// Runs `fn` with the shared client under the client's read lock; false when there is none.
bool WithClient(const std::function<void(RPCService&)>& fn);

// The folder under which downloads get their folders: `tmp_dir` (beneath the program folder when
// empty or relative) joined with "downloadtmp".
std::string DownloadRoot();

// Starts the monitor task of a local download (its row read back, with its GID) and subscribes it
// to aria2's events. Rows of a remote node are left alone.
void NewMonitor(const models::Download& down);
// Starts the transfer of a finished local download into its drive. Does nothing for rows of a
// remote node, rows not finished (status 4, `zcstatus` 0) and rows whose transfer runs already.
void NewZhuancun(const models::Download& down);
// The same for the monitor's own record.
void NewZhuancun(std::shared_ptr<models::Download> down);

// A wake-up of a monitor: at most one is kept pending, so delivering an event never waits.
class Wake {
 public:
  void Signal();
  // Waits up to `d` for a signal; true when one came (and takes it).
  bool WaitFor(std::chrono::milliseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

struct StatusEvent {
  std::string GID;
  int Status = 0;
};

// Routes aria2's events to the monitors by GID; events for GIDs without a monitor are ignored.
class Notifier {
 public:
  void Subscribe(std::shared_ptr<Wake> wake, const std::string& gid);
  void Unsubscribe(const std::string& gid);
  void Notify(const std::vector<StatusEvent>& events);
  // aria2's notification method ("aria2.onDownloadStart", ...) as an event; unknown ones are
  // ignored.
  void OnEvent(const std::string& method, const std::string& gid);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Wake>> subscribes_;
};

Notifier& TheNotifier();

// The pause before a failed status read is asked again (10 seconds; tests shorten it).
void SetStatusRetryPause(std::chrono::milliseconds pause);

}  // namespace dravo::controller::apis::aria2::engine
