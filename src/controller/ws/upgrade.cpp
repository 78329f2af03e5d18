#include "controller/ws/upgrade.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <thread>
#include <vector>

#include <Poco/Base64Encoder.h>
#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/Net/WebSocketImpl.h>
#include <Poco/SHA1Engine.h>
#include <Poco/String.h>

#include <cstdint>
#include <sstream>
#include <string_view>

#include "hub/hub.h"
#include "log/logger.h"
#include "router/socket_loop.h"
#include "server/hangup.h"

namespace dravo::controller::ws {

namespace {

using WS = Poco::Net::WebSocket;
constexpr int kText = int(WS::FRAME_FLAG_FIN) | int(WS::FRAME_OP_TEXT);
constexpr int kPong = int(WS::FRAME_FLAG_FIN) | int(WS::FRAME_OP_PONG);
constexpr int kPing = int(WS::FRAME_FLAG_FIN) | int(WS::FRAME_OP_PING);

// The server pings every websocket this often, so that a quiet connection keeps well inside the
// idle timeouts of proxies in front of it (nginx's 60 s default, the 300 s of the README's block)
// and a peer that vanished is found by the failed write.
constexpr std::chrono::seconds kPingInterval{30};
constexpr int kClose = int(WS::FRAME_FLAG_FIN) | int(WS::FRAME_OP_CLOSE);

// A write that cannot go out within this time means the peer stopped reading; the connection is
// then ended rather than holding its writer forever.
constexpr long kSendTimeoutSeconds = 10;

// The server side of the framing: a client frame must be masked (RFC 6455 section 5.1); an
// unmasked one ends the connection like any other malformed frame.
class MaskedFramesOnly final : public Poco::Net::WebSocketImpl {
 public:
  using Poco::Net::WebSocketImpl::WebSocketImpl;

  int receiveBytes(Poco::Buffer<char>& buffer, int, const Poco::Timespan&) override {
    char mask[4];
    bool masked = false;
    const int length = receiveHeader(mask, masked);
    if (length <= 0 && frameFlags() == 0) return length;
    if (!masked) throw Poco::Net::WebSocketException("unmasked client frame", WS::WS_ERR_INCOMPLETE_FRAME);
    if (length <= 0) return length;
    const std::size_t old = buffer.size();
    buffer.resize(old + static_cast<std::size_t>(length));
    return receivePayload(buffer.begin() + old, length, mask, masked);
  }
};

std::string AcceptKey(const std::string& key) {
  Poco::SHA1Engine sha1;
  sha1.update(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  const Poco::DigestEngine::Digest& d = sha1.digest();
  std::ostringstream out;
  Poco::Base64Encoder b64(out);
  b64.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
  b64.close();
  return out.str();
}

// The server handshake, as the websocket layer does it, over a transport that refuses unmasked
// frames.
Poco::Net::WebSocket Accept(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp,
                            router::RawConnection& raw) {
  if (!req.hasToken("Connection", "upgrade") || Poco::icompare(req.get("Upgrade", ""), "websocket") != 0)
    throw Poco::Net::WebSocketException("No WebSocket handshake", WS::WS_ERR_NO_HANDSHAKE);
  const std::string version = req.get("Sec-WebSocket-Version", "");
  if (version.empty())
    throw Poco::Net::WebSocketException("Missing Sec-WebSocket-Version in handshake request",
                                        WS::WS_ERR_HANDSHAKE_NO_VERSION);
  if (version != "13")
    throw Poco::Net::WebSocketException("Unsupported WebSocket version requested", version,
                                        WS::WS_ERR_HANDSHAKE_UNSUPPORTED_VERSION);
  const std::string key = Poco::trim(req.get("Sec-WebSocket-Key", ""));
  if (key.empty())
    throw Poco::Net::WebSocketException("Missing Sec-WebSocket-Key in handshake request", WS::WS_ERR_HANDSHAKE_NO_KEY);
  resp.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_SWITCHING_PROTOCOLS);
  resp.set("Upgrade", "websocket");
  resp.set("Connection", "Upgrade");
  resp.set("Sec-WebSocket-Accept", AcceptKey(key));
  resp.setContentLength(Poco::Net::HTTPMessage::UNKNOWN_CONTENT_LENGTH);
  resp.send().flush();
  Poco::Net::StreamSocket detached = raw.Detach();
  auto* transport = new MaskedFramesOnly(static_cast<Poco::Net::StreamSocketImpl*>(detached.impl()), raw.Session(), false);
  return Poco::Net::WebSocket(Poco::Net::StreamSocket(transport));
}

class PocoSocket final : public hub::Socket {
 public:
  PocoSocket(Poco::Net::WebSocket ws, size_t max_inbound) : ws_(std::move(ws)), max_(max_inbound) {
    ws_.setMaxPayloadSize(static_cast<int>(std::min<size_t>(max_, 0x7fffffff)));
    ws_.setReceiveTimeout(Poco::Timespan(0));
    ws_.setSendTimeout(Poco::Timespan(kSendTimeoutSeconds, 0));
    ws_.setNoDelay(true);
  }

  bool ReadMessage(std::string& out) override {
    out.clear();
    bool in_message = false;
    for (;;) {
      Poco::Buffer<char> buf(0);
      int flags = 0;
      int n;
      try {
        n = ws_.receiveFrame(buf, flags);
      } catch (const Poco::TimeoutException&) {
        continue;
      } catch (const Poco::Exception&) {
        return false;
      }
      if (n == 0 && flags == 0) return false;
      const int op = flags & Poco::Net::WebSocket::FRAME_OP_BITMASK;
      const bool fin = (flags & Poco::Net::WebSocket::FRAME_FLAG_FIN) != 0;
      switch (op) {
        case Poco::Net::WebSocket::FRAME_OP_CLOSE:
          return false;
        case Poco::Net::WebSocket::FRAME_OP_PING:
          if (!Write(buf.begin(), static_cast<int>(buf.size()),
                     kPong))
            return false;
          continue;
        case Poco::Net::WebSocket::FRAME_OP_PONG:
          continue;
        case Poco::Net::WebSocket::FRAME_OP_TEXT:
        case Poco::Net::WebSocket::FRAME_OP_BINARY:
          if (in_message) return false;  // a new message inside a fragmented one
          out.assign(buf.begin(), buf.size());
          in_message = true;
          break;
        case Poco::Net::WebSocket::FRAME_OP_CONT:
          if (!in_message) return false;
          if (out.size() + buf.size() > max_) return false;
          out.append(buf.begin(), buf.size());
          break;
        default:
          return false;
      }
      if (fin) return true;
    }
  }

  bool WriteText(const std::string& frame) override {
    return Write(frame.data(), static_cast<int>(frame.size()),
                 kText);
  }

  void WriteClose() override {
    Write(nullptr, 0, kClose);
  }

  void Abort() override {
    if (aborted_.exchange(true)) return;
    try {
      ws_.impl()->shutdown();
    } catch (const Poco::Exception&) {
      // already gone
    }
  }

 private:
  bool Write(const void* data, int length, int flags) {
    std::lock_guard<std::mutex> lk(send_mu_);
    if (aborted_) return false;
    try {
      return ws_.sendFrame(data, length, flags) == length;
    } catch (const Poco::Exception&) {
      return false;
    }
  }

  Poco::Net::WebSocket ws_;
  const size_t max_;
  std::mutex send_mu_;  // the reader answers protocol pings while the writer writes frames
  std::atomic<bool> aborted_{false};
};

std::string EncodeFrame(int flags, std::string_view payload) {
  std::string out;
  hub::AppendWireMessage(out, flags, payload);
  return out;
}

// A websocket served through the server's loop: it waits there for bytes without a thread, a
// message is read on a pool thread, and the queued frames are written by the loop's thread
// without blocking (a peer that stops reading is ended by the loop's write timeout). A peer that
// hung up is reported to the hub at once, by the loop or by the failed write.
class Pump final : public router::SocketLoop::Watcher, public server::HangupWatcher {
 public:
  Pump(Poco::Net::WebSocket ws, size_t max_inbound, router::SocketLoop* loop)
      : ws_(std::move(ws)), max_(max_inbound), loop_(loop), fd_(ws_.impl()->sockfd()) {
    ws_.setMaxPayloadSize(static_cast<int>(std::min<size_t>(max_, 0x7fffffff)));
    // A message once begun must come whole within this time.
    ws_.setReceiveTimeout(Poco::Timespan(kPartialMessageSeconds, 0));
    ws_.setNoDelay(true);
  }

  void Start(hub::Socket::Hooks hooks, const std::shared_ptr<Pump>& self) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      hooks_ = std::move(hooks);
    }
    if (!loop_->Watch(fd_, self)) {
      Ended();
      return;
    }
    std::lock_guard<std::mutex> lk(mu_);
    watching_ = true;
    // Frames queued before the connection was registered.
    if (!ended_) loop_->Flush(fd_);
  }

  void Flush() {
    std::lock_guard<std::mutex> lk(mu_);
    if (watching_ && !ended_) loop_->Flush(fd_);
  }

  size_t PendingBytes() {
    std::lock_guard<std::mutex> lk(mu_);
    size_t n = pong_.size();
    for (size_t i = head_; i < out_.size(); ++i) n += out_[i].size();
    return n;
  }

  void Shut() {
    if (shut_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
  }

  // The close message of a connection refused before it was served.
  void CloseNow() {
    const std::string close = EncodeFrame(kClose, {});
    [[maybe_unused]] const ssize_t n = ::send(fd_, close.data(), close.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }

  bool Readable() override {
    std::string message;
    for (;;) {
      if (!ReadMessage(message)) return false;
      hooks_.message(message);
      int more = 0;
      try {
        more = ws_.available();
      } catch (const Poco::Exception&) {
        return false;
      }
      if (more <= 0) return true;
    }
  }

  // What waits goes out together, in one send of many chunks (a burst of notices costs a few
  // system calls, not one per frame); what an earlier call could not send goes first.
  Write Writable() override {
    std::lock_guard<std::mutex> lk(mu_);
    for (;;) {
      if (head_ == out_.size()) {
        // An idle websocket keeps a few empty slots at most.
        if (out_.capacity() > kKeptChunks) {
          std::vector<Chunk>().swap(out_);
        } else {
          out_.clear();
        }
        head_ = 0;
        if (close_sent_) return Write::kEnd;
        Gather();
        if (out_.empty()) return Write::kDone;
      }
      const Write r = Send();
      if (r == Write::kEnd && hooks_.hungup) hooks_.hungup();
      if (r != Write::kDone) return r;
    }
  }

  // The loop saw the peer hang up. What it sent before is still read and handled first (the
  // read then finds the end); a peer that left nothing unread is reported to the hub at once.
  void HungUp() override {
    std::lock_guard<std::mutex> lk(mu_);
    if (ended_ || !hooks_.hungup) return;
    int unread = 0;
    try {
      unread = ws_.available();
    } catch (const Poco::Exception&) {
      // the read reports it
    }
    if (unread <= 0) hooks_.hungup();
  }

  void Ended() override {
    hub::Socket::Hooks hooks;
    {
      std::lock_guard<std::mutex> lk(mu_);
      ended_ = true;
      hooks = std::move(hooks_);
      hooks_ = {};
    }
    Shut();
    if (hooks.ended) hooks.ended();
    auto released = std::move(hooks.released);
    hooks = {};  // lets go of the connection before the hub hears of its end
    if (released) released();
  }

  // Queues the server's ping (one at a time) and has it written.
  void Ping() {
    std::lock_guard<std::mutex> lk(mu_);
    if (ended_ || !watching_) return;
    ping_due_ = true;
    loop_->Flush(fd_);
  }

 private:
  // One chunk of what waits to be written, from `from` on: messages of this connection's own
  // (pongs, pings, the close message, frames queued for it alone, gathered into one chunk), or a
  // run of a burst, written in place: every connection a burst goes to sends the same bytes.
  struct Chunk {
    std::string own;
    std::shared_ptr<const hub::Burst> burst;
    std::size_t from = 0, to = 0;  // `to` for a burst's run only
    const char* data() const { return (burst ? burst->wire.data() : own.data()) + from; }
    std::size_t size() const { return (burst ? to : own.size()) - from; }
  };

  // Under mu_, while gathering (nothing waits): the chunk that messages of the connection's own
  // are appended to.
  std::string& Own() {
    if (out_.empty() || out_.back().burst) out_.emplace_back();
    return out_.back().own;
  }

  // Under mu_: the owed pong, the server's ping, then queued frames up to kBatch bytes, then the
  // close message when the queue closed.
  void Gather() {
    if (!pong_.empty()) {
      Own() += pong_;
      pong_.clear();
    }
    if (ping_due_ && !close_sent_) {
      hub::AppendWireMessage(Own(), kPing, {});
      ping_due_ = false;
    }
    thread_local std::vector<hub::Outbound> taken;
    std::size_t bytes = 0;
    while (bytes < kBatch) {
      bool closed = false;
      taken.clear();
      if (hooks_.next && hooks_.next(taken, kBatch - bytes, closed)) {
        for (hub::Outbound& o : taken) {
          bytes += o.Bytes();
          if (!o.burst) {
            hub::AppendWireMessage(Own(), kText, *o.frame);
            continue;
          }
          Chunk p;
          p.from = o.burst->Begin(o.first);
          p.to = o.burst->Begin(o.last);
          p.burst = std::move(o.burst);
          out_.push_back(std::move(p));
        }
        continue;
      }
      if (closed) {
        hub::AppendWireMessage(Own(), kClose, {});
        close_sent_ = true;
      }
      break;
    }
    taken.clear();
  }

  // Under mu_: sends the chunks from `head_` without blocking, many in one call, and lets go of
  // each once it went: kDone once all went, kBlocked when the socket takes no more now, kEnd
  // when the connection failed.
  Write Send() {
    constexpr std::size_t kMaxChunks = 1024;  // the most one call takes on Linux
    thread_local std::vector<iovec> iov(kMaxChunks);
    while (head_ < out_.size()) {
      std::size_t n = 0;
      for (std::size_t i = head_; i < out_.size() && n < kMaxChunks; ++i)
        iov[n++] = iovec{const_cast<char*>(out_[i].data()), out_[i].size()};
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = n;
      const ssize_t sent = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Write::kBlocked;
      if (sent <= 0) return Write::kEnd;
      for (auto left = static_cast<std::size_t>(sent); left > 0;) {
        Chunk& p = out_[head_];
        const std::size_t k = std::min(left, p.size());
        p.from += k;
        left -= k;
        if (p.size() == 0) out_[head_++] = Chunk();
      }
    }
    return Write::kDone;
  }

  static constexpr long kPartialMessageSeconds = 60;
  static constexpr std::size_t kBatch = 256 << 10;
  static constexpr std::size_t kKeptChunks = 16;

  // One whole message (PocoSocket::ReadMessage, with pings answered through the queue).
  bool ReadMessage(std::string& out) {
    out.clear();
    bool in_message = false;
    for (;;) {
      Poco::Buffer<char> buf(0);
      int flags = 0;
      int n;
      try {
        n = ws_.receiveFrame(buf, flags);
      } catch (const Poco::Exception&) {
        return false;  // a malformed frame, or a message that stalled
      }
      if (n == 0 && flags == 0) return false;
      const int op = flags & WS::FRAME_OP_BITMASK;
      const bool fin = (flags & WS::FRAME_FLAG_FIN) != 0;
      switch (op) {
        case WS::FRAME_OP_CLOSE:
          return false;
        case WS::FRAME_OP_PING: {
          // Only the newest ping is owed a pong: a peer that pings without reading replaces the
          // pong still waiting instead of piling them up.
          std::lock_guard<std::mutex> lk(mu_);
          pong_ = EncodeFrame(kPong, std::string_view(buf.begin(), buf.size()));
          if (watching_ && !ended_) loop_->Flush(fd_);
          continue;
        }
        case WS::FRAME_OP_PONG:
          continue;
        case WS::FRAME_OP_TEXT:
        case WS::FRAME_OP_BINARY:
          if (in_message) return false;
          out.assign(buf.begin(), buf.size());
          in_message = true;
          break;
        case WS::FRAME_OP_CONT:
          if (!in_message) return false;
          if (out.size() + buf.size() > max_) return false;
          out.append(buf.begin(), buf.size());
          break;
        default:
          return false;
      }
      if (fin) return true;
    }
  }

  Poco::Net::WebSocket ws_;
  const size_t max_;
  router::SocketLoop* const loop_;
  const int fd_;
  std::atomic<bool> shut_{false};
  std::mutex mu_;
  hub::Socket::Hooks hooks_;  // set before the watch starts, let go when it ends
  bool watching_ = false;
  bool ended_ = false;
  std::string pong_;                 // the pong owed to the newest ping, written before the next frame
  bool ping_due_ = false;            // the server's ping waits to be written
  std::vector<Chunk> out_;           // what the socket did not take yet, from `head_`
  std::size_t head_ = 0;
  bool close_sent_ = false;
};

// Pings every served websocket each kPingInterval, on a thread of its own: started by the first
// websocket, stopped and joined by StopPings() (the server's stop), started again by the next.
class Pinger {
 public:
  static Pinger& Get() {
    static Pinger p;
    return p;
  }
  ~Pinger() { Stop(); }
  void Add(const std::shared_ptr<Pump>& pump) {
    std::lock_guard<std::mutex> lk(mu_);
    pumps_.push_back(pump);
    if (!thread_.joinable()) thread_ = std::thread([this, run = run_] { Run(run); });
  }
  void Stop() {
    std::thread t;
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++run_;
      pumps_.clear();
      t = std::move(thread_);
    }
    wake_.notify_all();
    if (t.joinable()) t.join();
  }

 private:
  // Runs while `run` is the pinger's run (a stop starts the next one).
  void Run(uint64_t run) {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (wake_.wait_for(lk, kPingInterval, [&] { return run_ != run; })) return;
      std::erase_if(pumps_, [](const std::weak_ptr<Pump>& w) { return w.expired(); });
      std::vector<std::shared_ptr<Pump>> live;
      for (const auto& w : pumps_)
        if (auto p = w.lock()) live.push_back(std::move(p));
      lk.unlock();
      for (const auto& p : live) p->Ping();
      live.clear();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::weak_ptr<Pump>> pumps_;
  std::thread thread_;
  uint64_t run_ = 0;
};

class LoopSocket final : public hub::Socket {
 public:
  LoopSocket(Poco::Net::WebSocket ws, size_t max_inbound, router::SocketLoop* loop)
      : pump_(std::make_shared<Pump>(std::move(ws), max_inbound, loop)) {
    Pinger::Get().Add(pump_);
  }

  // Served through the loop: the hub never reads or writes it itself.
  bool ReadMessage(std::string&) override { return false; }
  bool WriteText(const std::string&) override { return false; }
  void WriteClose() override { pump_->CloseNow(); }
  void Abort() override { pump_->Shut(); }
  bool Evented() const override { return true; }
  void Serve(Hooks hooks) override { pump_->Start(std::move(hooks), pump_); }
  void Flush() override { pump_->Flush(); }
  size_t PendingBytes() const override { return pump_->PendingBytes(); }

 private:
  std::shared_ptr<Pump> pump_;
};

}  // namespace

std::unique_ptr<hub::Socket> MakeWebSocket(Poco::Net::WebSocket ws, size_t max_inbound) {
  return std::make_unique<PocoSocket>(std::move(ws), max_inbound);
}

void StopPings() { Pinger::Get().Stop(); }

bool ServeUpgrade(hub::ClientManager& clients, Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp,
                  router::RawConnection* raw, const std::string& userid, const std::string& deviceid) {
  const std::string protocol = req.get("Sec-WebSocket-Protocol", "");
  if (!protocol.empty()) resp.set("Sec-WebSocket-Protocol", protocol);
  try {
    if (!raw) throw Poco::Net::WebSocketException("the connection cannot leave HTTP", WS::WS_ERR_NO_HANDSHAKE);
    Poco::Net::WebSocket ws = Accept(req, resp, *raw);
    router::SocketLoop* const loop = raw->Loop();
    const size_t max = clients.options().max_inbound;
    clients.Attach(userid, deviceid,
               loop ? std::make_unique<LoopSocket>(std::move(ws), max, loop) : MakeWebSocket(std::move(ws), max));
    return true;
  } catch (const Poco::Exception& e) {
    DLOG_ERROR("websocket upgrade failed: " + e.displayText());
    if (!resp.sent()) {
      resp.erase("Sec-WebSocket-Protocol");
      resp.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
      resp.setContentType("text/plain; charset=utf-8");
      resp.setContentLength(11);
      resp.send() << "Bad Request";
    }
    return false;
  }
}

}  // namespace dravo::controller::ws
