#include "controller/ws/upgrade.h"

#include <atomic>
#include <mutex>

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>

#include "controller/ws/hub.h"
#include "drive/logger/logger.h"

namespace dravo::controller::ws {

namespace {

using WS = Poco::Net::WebSocket;
constexpr int kText = int(WS::FRAME_FLAG_FIN) | int(WS::FRAME_OP_TEXT);
constexpr int kPong = int(WS::FRAME_FLAG_FIN) | int(WS::FRAME_OP_PONG);
constexpr int kClose = int(WS::FRAME_FLAG_FIN) | int(WS::FRAME_OP_CLOSE);

// A write that cannot go out within this time means the peer stopped reading; the connection is
// then ended rather than holding its writer forever.
constexpr long kSendTimeoutSeconds = 10;

class PocoSocket final : public Socket {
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

}  // namespace

std::unique_ptr<Socket> MakeWebSocket(Poco::Net::WebSocket ws, size_t max_inbound) {
  return std::make_unique<PocoSocket>(std::move(ws), max_inbound);
}

bool ServeUpgrade(ClientManager& hub, Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp,
                  const std::string& userid, const std::string& deviceid) {
  const std::string protocol = req.get("Sec-WebSocket-Protocol", "");
  if (!protocol.empty()) resp.set("Sec-WebSocket-Protocol", protocol);
  try {
    Poco::Net::WebSocket ws(req, resp);
    hub.Attach(userid, deviceid, MakeWebSocket(std::move(ws), hub.options().max_inbound));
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
