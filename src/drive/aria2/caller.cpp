/*
 * Carries JSON-RPC calls from many threads over one WebSocket, with a single background task doing
 * the reading. Call() registers a pending entry under a fresh id, sends its frame and sleeps; the
 * reader matches the answer to the id, fills the entry and wakes the sleepers. When the reader
 * ends for whatever reason, it fails the calls still waiting. Close() only raises a flag and waits
 * for the reader, and touches the socket after that.
 */
#include "drive/aria2/caller.h"

#include <Poco/Buffer.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/URI.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "tasks/tasks.h"

namespace dravo::drive::aria2 {

namespace {
using nlohmann::json;
// The largest frame taken from the daemon (a status with many files stays far below).
constexpr int kMaxFrame = 64 << 20;
}  // namespace

// Shared by the Caller and the reader task. The members above the mutexes are set in Dial() before
// the reader starts and not reassigned later, so they are read without a lock.
struct Caller::State {
  std::unique_ptr<Poco::Net::HTTPClientSession> session;
  std::unique_ptr<Poco::Net::WebSocket> ws;
  std::string secret;
  std::chrono::seconds timeout{5};
  EventReceiver events;

  std::mutex write_mu;  // one frame at a time on the socket
  std::mutex mu;        // everything below
  std::condition_variable cv;
  // One waiting call. It is held by shared_ptr because the entry leaves the map before the waiting
  // thread reads the outcome.
  struct Pending {
    bool done = false;
    json result;
    std::string error;
    bool refused = false;  // the error is the daemon's own answer
  };
  std::map<long long, std::shared_ptr<Pending>> pending;
  long long next_id = 0;
  bool closed = false;       // no more calls; the reader stops
  bool reader_done = false;  // the reader task has ended

  // Needs `mu` held. Clearing the map does not free entries that are still waited on, as each
  // Call() holds its own pointer.
  void FailAll(const std::string& why) {
    for (auto& [id, p] : pending) {
      p->done = true;
      p->error = why;
    }
    pending.clear();
    cv.notify_all();
  }

  // Runs on the reader task. An answer {"id":3,"result":"OK"} finds pending entry 3 and completes
  // it; text that is not a JSON object is dropped without ending the connection.
  void Handle(const std::string& text) {
    json msg = json::parse(text, nullptr, false);
    if (!msg.is_object()) return;
    if (msg.contains("method") && msg["method"].is_string()) {
      // A notification: params [{"gid": "..."}].
      const std::string method = msg["method"];
      // The receiver runs without `mu` held. A standard exception it throws would reach the catch
      // in Read() and end the connection.
      if (events && msg.contains("params") && msg["params"].is_array())
        for (const auto& p : msg["params"])
          if (p.is_object() && p.contains("gid") && p["gid"].is_string()) events(method, p["gid"]);
      return;
    }
    if (!msg.contains("id") || !msg["id"].is_number_integer()) return;
    std::lock_guard<std::mutex> lk(mu);
    auto it = pending.find(msg["id"].get<long long>());
    if (it == pending.end()) return;  // an answer that came after its caller gave up
    auto p = it->second;
    pending.erase(it);
    p->done = true;
    if (msg.contains("error") && msg["error"].is_object()) {
      const auto& e = msg["error"];
      p->error = e.contains("message") && e["message"].is_string() ? e["message"].get<std::string>() : "aria2 error";
      p->refused = true;
    } else {
      p->result = msg.contains("result") ? msg["result"] : json();
    }
    cv.notify_all();
  }

  // The reader task: frames until the connection ends or Close() asks it to stop.
  void Read(const tasks::StopToken& stop) {
    std::string why = "aria2 连接已断开";
    try {
      Poco::Buffer<char> buf(0);
      for (;;) {
        {
          std::lock_guard<std::mutex> lk(mu);
          if (closed) break;
        }
        if (stop.stopping()) break;
        // Waits at most 200000 microseconds (0.2 s), so that the two stop checks above run even
        // when the daemon is silent.
        if (!ws->poll(Poco::Timespan(0, 200000), Poco::Net::Socket::SELECT_READ)) continue;
        // receiveFrame appends to the buffer, so the previous frame has to be cleared first.
        buf.resize(0);
        int flags = 0;
        int n = ws->receiveFrame(buf, flags);
        const int op = flags & Poco::Net::WebSocket::FRAME_OP_BITMASK;
        // No payload normally means that the peer has gone, but pings and pongs may rightly be
        // empty.
        if (n <= 0 && op != Poco::Net::WebSocket::FRAME_OP_PING && op != Poco::Net::WebSocket::FRAME_OP_PONG) break;
        if (op == Poco::Net::WebSocket::FRAME_OP_CLOSE) break;
        if (op == Poco::Net::WebSocket::FRAME_OP_PING) {
          // A Call() may be sending at this moment; the pong, which echoes the ping's payload,
          // must not mix with its frame.
          std::lock_guard<std::mutex> lk(write_mu);
          ws->sendFrame(buf.begin(), n,
                        static_cast<int>(Poco::Net::WebSocket::FRAME_FLAG_FIN) |
                            static_cast<int>(Poco::Net::WebSocket::FRAME_OP_PONG));
          continue;
        }
        if (op != Poco::Net::WebSocket::FRAME_OP_TEXT && op != Poco::Net::WebSocket::FRAME_OP_CONT) continue;
        Handle(std::string(buf.begin(), static_cast<size_t>(n)));
      }
    } catch (const std::exception&) {
      // A broken connection ends the reader like a close does.
    }
    // `closed` is set and the waiting calls are failed under one lock. A concurrent Call()
    // therefore either sees `closed` or has its entry failed here; none is left registered without
    // a reader.
    std::lock_guard<std::mutex> lk(mu);
    closed = true;
    reader_done = true;
    FailAll(why);
  }
};

// Opens the socket first and starts the reader last, so that the reader finds a complete State.
std::unique_ptr<Caller> Caller::Dial(const std::string& url, std::string secret, std::chrono::seconds timeout,
                                     EventReceiver events) {
  auto st = std::make_shared<State>();
  st->secret = std::move(secret);
  // A zero or negative time-out becomes 5 seconds. The value serves the session, the socket's
  // receives and the wait for each answer.
  st->timeout = timeout.count() > 0 ? timeout : std::chrono::seconds(5);
  st->events = std::move(events);
  try {
    Poco::URI uri(url);
    const std::string scheme = uri.getScheme();
    if (scheme == "https" || scheme == "wss") {
      Poco::Net::Context::Ptr ctx = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", "",
                                                           Poco::Net::Context::VERIFY_RELAXED, 9, true);
      st->session = std::make_unique<Poco::Net::HTTPSClientSession>(uri.getHost(), uri.getPort(), ctx);
    } else if (scheme == "http" || scheme == "ws") {
      st->session = std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
    } else {
      throw RpcError("不支持的 aria2 RPC 地址协议: " + scheme);
    }
    st->session->setTimeout(Poco::Timespan(static_cast<long>(st->timeout.count()), 0));
    Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_GET, uri.getPathEtc().empty() ? "/" : uri.getPathEtc(),
                               Poco::Net::HTTPMessage::HTTP_1_1);
    Poco::Net::HTTPResponse resp;
    st->ws = std::make_unique<Poco::Net::WebSocket>(*st->session, req, resp);
    st->ws->setMaxPayloadSize(kMaxFrame);
    st->ws->setReceiveTimeout(Poco::Timespan(static_cast<long>(st->timeout.count()), 0));
  } catch (const RpcError&) {
    throw;
  } catch (const Poco::Exception& e) {
    throw RpcError(e.displayText());
  }
  // The lambda's copy of `st` keeps the State alive until Read() returns.
  if (!tasks::Background().Spawn("aria2 rpc reader", [st](const tasks::StopToken& stop) { st->Read(stop); }))
    throw RpcError("无法启动 aria2 事件接收任务");
  return std::unique_ptr<Caller>(new Caller(st));
}

Caller::~Caller() { Close(); }

// Blocks the calling thread until the answer, the time-out or the end of the connection. Several
// threads may call at once, and answers may arrive in any order.
json Caller::Call(const std::string& method, const json& params) {
  auto& st = *state_;
  auto p = std::make_shared<State::Pending>();
  long long id;
  {
    std::lock_guard<std::mutex> lk(st.mu);
    if (st.closed) throw RpcError("aria2 连接已关闭");
    id = ++st.next_id;
    // Registered before sending: a fast answer would otherwise find no entry and be dropped,
    // leaving this call to time out.
    st.pending[id] = p;
  }
  // The secret goes first, then the caller's values: ["abc"] is sent as the token string followed
  // by "abc". Params that are not an array are left out.
  json all = json::array({"token:" + st.secret});
  if (params.is_array())
    for (const auto& v : params) all.push_back(v);
  const std::string frame = json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", all}}.dump();
  try {
    std::lock_guard<std::mutex> lk(st.write_mu);
    st.ws->sendFrame(frame.data(), static_cast<int>(frame.size()), Poco::Net::WebSocket::FRAME_TEXT);
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> lk(st.mu);
    st.pending.erase(id);
    throw RpcError(method + ": " + e.what());
  }
  std::unique_lock<std::mutex> lk(st.mu);
  // notify_all wakes every waiting call, so each checks its own `done`. After a time-out the entry
  // is removed, and a late answer is ignored by Handle().
  if (!st.cv.wait_for(lk, st.timeout, [&] { return p->done; })) {
    st.pending.erase(id);
    throw RpcError(method + ": 等待 aria2 应答超时");
  }
  if (!p->error.empty()) throw RpcError(p->error, p->refused);
  return p->result;
}

bool Caller::Open() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return !state_->closed;
}

// Must not be called from the event receiver: that runs on the reader task, which this waits for.
void Caller::Close() {
  auto& st = *state_;
  std::unique_lock<std::mutex> lk(st.mu);
  st.closed = true;
  // The reader sees the flag within one poll; waiting for it keeps the socket alive until then.
  st.cv.wait(lk, [&] { return st.reader_done; });
  lk.unlock();
  // The peer may already be gone, so failures to shut down or close are ignored.
  try {
    st.ws->shutdown();
  } catch (const std::exception&) {
  }
  try {
    st.ws->close();
  } catch (const std::exception&) {
  }
}

}  // namespace dravo::drive::aria2
