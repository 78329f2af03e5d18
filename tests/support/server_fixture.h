#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/support.h"

// The real server as a child process, for tests that speak HTTP to it.
//
//   dravo::test::DravoServer server({.install = true});     // fresh program folder, free port
//   auto r = server.Post("/api/checktoken", {{"a", 1}});     // JSON body
//   EXPECT_EQ(r.status, 200); EXPECT_EQ(r.Json()["status"], 1);
//   std::string token = server.AdminToken();                 // a signed-in administrator
namespace dravo::test {

struct HttpReply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  // The first value of a header (any case), "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  // The body parsed as JSON (null when it is not JSON).
  nlohmann::json Json() const;
};

// One HTTP/1.1 request to 127.0.0.1:port (no redirects followed). `headers` are sent as given.
HttpReply HttpRequest(int port, const std::string& method, const std::string& target, const std::string& body = "",
                      const std::map<std::string, std::string>& headers = {});

class DravoServer {
 public:
  struct Options {
    // Runs the installation request (SQLite, memory cache, admin "admin" / "admin123").
    bool install = false;
    // Extra "NAME=value" entries of the child's environment.
    std::vector<std::string> env{};
    // Extra YAML lines appended to conf/config.yaml before the first start.
    std::string config_yaml{};
    // Another server of the same site: its program folder, whose settings file and installation
    // mark (not its data/serverid) this one starts with; a top-level key of `config_yaml` replaces
    // the file's own.
    std::filesystem::path site_of{};
    // The executable (the build's own by default).
#ifdef DRAVO_BINARY_DIR
    std::string binary = DRAVO_BINARY_DIR "/dravo";
#else
    std::string binary = "dravo";
#endif
  };

  DravoServer() : DravoServer(Options{}) {}
  explicit DravoServer(Options options);
  ~DravoServer();
  DravoServer(const DravoServer&) = delete;
  DravoServer& operator=(const DravoServer&) = delete;

  // The program folder (DRAVO_HOME of the child): conf/, data/, logs/ ...
  const std::filesystem::path& home() const { return home_.path(); }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The `passwordkey` written into the configuration.
  const std::string& passwordkey() const { return passwordkey_; }
  // The child's process id (its memory figures are read from /proc).
  int pid() const;
  // What the child wrote to standard output and standard error so far.
  std::string Output() const;

  HttpReply Get(const std::string& target, const std::map<std::string, std::string>& headers = {}) const;
  HttpReply Post(const std::string& target, const nlohmann::json& body,
                 const std::map<std::string, std::string>& headers = {}) const;
  HttpReply Request(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::map<std::string, std::string>& headers = {}) const;

  // Sends the installation request; its reply.
  HttpReply Install(const std::string& admin = "admin", const std::string& password = "admin123") const;
  // A token for user 1 on a device row made for it (installed servers only).
  std::string AdminToken() const;
  // Deletes the token's own device row `deviceid` through the device routes, as its user would.
  void DeleteDevice(const std::string& token, const std::string& deviceid) const;
  // Issues a token for any user and device with the server's key (no device row is made).
  std::string MakeToken(const std::string& id, const std::string& device, long long lifetime_seconds = 3600,
                        const std::string& fzid = "") const;

  // Stops the child (SIGTERM) and starts it again on the same folder; it binds a new port, which
  // port() and the request helpers follow.
  void Restart();
  // Stops the child: SIGTERM, and SIGKILL when it is still there well after its own stop deadline.
  // Its exit status (128 + signal when killed), -1 when none was running.
  int Stop();
  // The extra environment of the next starts, in place of Options::env.
  void SetEnv(std::vector<std::string> env) { options_.env = std::move(env); }
  // A command the next starts run the executable through (its path comes as the last argument),
  // empty for none: {"unshare", "--uts", "sh", "-c", "hostname other && exec \"$0\""}.
  void SetLauncher(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }
  // Waits up to `timeout` for the child to end by itself; its exit status (128 + signal when it
  // was killed), nullopt while it runs.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);

 private:
  void Launch();
  Options options_;
  std::vector<std::string> launcher_;
  TempDir home_;
  int port_;
  std::string passwordkey_;
  struct Child;
  std::unique_ptr<Child> child_;
};

// Moves the cache store of `server` to the Redis at `address` ("host:port") in its settings file
// and restarts it there.
void UseRedisAt(DravoServer& server, const std::string& address);

}  // namespace dravo::test
