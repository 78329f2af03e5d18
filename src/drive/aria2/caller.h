#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

// One JSON-RPC 2.0 connection to an aria2 daemon over a single WebSocket: calls wait for their
// answer, notifications ("aria2.onDownloadStart", ...) go to the event receiver. The secret is sent
// as aria2's first positional parameter "token:<secret>" and never appears in an error or a log.
namespace dravo::drive::aria2 {

// A call that failed: the daemon's refusal (its message), no answer within the time-out, or a
// connection that could not be made or ended.
class RpcError : public std::runtime_error {
 public:
  explicit RpcError(const std::string& what, bool refused = false) : std::runtime_error(what), refused_(refused) {}
  // The daemon itself answered with this error (it was reached).
  bool refused() const { return refused_; }
  // The daemon's answer that it does not know the download (any more).
  bool NotFound() const { return refused_ && std::string(what()).find("is not found") != std::string::npos; }

 private:
  bool refused_ = false;
};

// Receives aria2's notifications: the method name and the GID it names. Called on the
// connection's reader task, so it must not wait on anything a call could hold.
using EventReceiver = std::function<void(const std::string& method, const std::string& gid)>;

class Caller {
 public:
  // Connects to `url` ("http://", "https://", "ws://" or "wss://"; the path is used as given).
  // Throws RpcError when the address is not served or the WebSocket cannot be opened.
  static std::unique_ptr<Caller> Dial(const std::string& url, std::string secret, std::chrono::seconds timeout,
                                      EventReceiver events);
  ~Caller();
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  // Sends `method` with the secret and `params` (a JSON array) and waits for the result.
  nlohmann::json Call(const std::string& method, const nlohmann::json& params);
  // False once the connection has ended or was closed.
  bool Open() const;
  // Ends the connection; calls waiting fail. Waits for the reader task. Idempotent.
  void Close();

  struct State;

 private:
  explicit Caller(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace dravo::drive::aria2
