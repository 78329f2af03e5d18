#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drive/service/proto.grpc.pb.h"

// A download node of our own for the tests: serves Aria2Service on 127.0.0.1 (port 0, announced by
// port()), checks the metadata token, and in serving mode drives an aria2c of its own, stores the
// finished files where the Driveinfo of the download says (a local folder, or an S3 bucket by
// path-style HTTP) and reports them on every open Ping stream until acknowledged.
namespace dravo::test {

class NodeStandin {
 public:
  enum class Mode {
    Serving,   // does the work and answers ok
    Refusing,  // answers ok false with msg()
    Failing,   // answers with a gRPC error
    Silent,    // never answers (calls end at the caller's deadline)
    Scripted,  // the Ping stream sends the reports handed to Script(); commands answer ok
  };
  struct Options {
    std::string token = "node-token";
    Mode mode = Mode::Serving;
    std::string aria2_url;     // "http://127.0.0.1:P/jsonrpc" of the node's own aria2c (serving)
    std::string aria2_secret;
    std::filesystem::path work;  // the node's download folders
    std::chrono::milliseconds report_every{150};
    std::string version = "1.36.0";
  };

  explicit NodeStandin(Options o);
  ~NodeStandin();
  NodeStandin(const NodeStandin&) = delete;
  NodeStandin& operator=(const NodeStandin&) = delete;

  int port() const { return port_; }
  // Offline: the server stops; the port refuses from now on.
  void Shutdown();

  void SetMode(Mode m) { mode_ = m; }
  void SetMsg(const std::string& msg);
  // What the Ping reports say of the node itself.
  void SetHealth(bool online, bool connect) {
    online_ = online;
    connect_ = connect;
  }
  // The answer of Cancel, Pause, Unpause and Rezhuancun in place of the node's own (the ids it
  // affected).
  void SetAnswer(std::vector<std::string> dids, bool truedelete);
  // Scripted mode: reports sent in order on the stream; each goes `repeats` times, or fewer once
  // every download in it was acknowledged since it was first sent; then empty healthy reports.
  void Script(std::vector<service::PingResponse> reports, int repeats = 3);
  // Every scripted report has been sent as often as it goes.
  bool ScriptDone();
  // Ends every open Ping stream with status OK.
  void EndStreams();

  struct Call {
    std::string method;  // "Add", "Cancel", ...
    std::string token;   // metadata "token"
    std::string wire;    // the request as sent
    std::string text;    // its text form
  };
  std::vector<Call> Calls();
  // Ping messages received (heartbeats and acknowledgements), as sent.
  std::vector<service::PingRequest> Pings();
  std::vector<std::string> PingWire();
  int Acks(const std::string& gid);
  // Reports of `gid` sent with zcstatus 1.
  int StoredReports(const std::string& gid);
  int StreamsOpened() const { return streams_opened_; }
  int LiveStreams() const { return live_streams_; }
  // Token refusals.
  int Refused() const { return refused_; }

  class Service;

 private:
  friend class Service;
  struct Tracked {
    std::string did, uid, driveid, pfileid, dst, gid, src;
    service::Driveinfo info;
    bool stored = false;
    bool done = false;  // acknowledged after its end: no longer reported
    std::string filelist;
    std::string parent;
  };
  bool Authorized(const grpc::ServerContext* ctx);
  void Record(const char* method, const grpc::ServerContext* ctx, const google::protobuf::Message& req);
  grpc::Status PingLoop(grpc::ServerContext* ctx,
                        grpc::ServerReaderWriter<service::PingResponse, service::PingRequest>* stream);
  service::PingResponse Report();
  void Store(Tracked& t, const std::string& status_json);
  std::string Aria2(const std::string& method, const std::string& params_json);

  Options o_;
  std::atomic<Mode> mode_;
  std::atomic<bool> online_{true}, connect_{true};
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::atomic<bool> down_{false};
  std::atomic<int> streams_opened_{0}, live_streams_{0}, refused_{0};
  std::atomic<long> end_streams_{0};

  std::mutex mu_;
  std::string msg_ = "node says no";
  std::optional<std::pair<std::vector<std::string>, bool>> answer_;
  std::vector<service::PingResponse> script_;
  size_t script_at_ = 0;
  int script_sent_ = 0;
  int script_repeats_ = 3;
  std::map<std::string, int> script_acks_at_start_;
  std::vector<Call> calls_;
  std::vector<service::PingRequest> pings_;
  std::vector<std::string> ping_wire_;
  std::map<std::string, int> acks_;
  std::map<std::string, int> stored_reports_;
  std::map<std::string, Tracked> tracked_;  // by did
};

}  // namespace dravo::test
