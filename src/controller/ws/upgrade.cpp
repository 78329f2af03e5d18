#include "controller/ws/upgrade.h"

#include <atomic>
#include <mutex>

#include <Poco/Base64Encoder.h>
#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/Net/WebSocketImpl.h>
#include <Poco/SHA1Engine.h>
#include <Poco/String.h>

#include <sstream>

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
Poco::Net::WebSocket Accept(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) {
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
  auto& impl = static_cast<Poco::Net::HTTPServerRequestImpl&>(req);
  auto* transport = new MaskedFramesOnly(static_cast<Poco::Net::StreamSocketImpl*>(impl.detachSocket().impl()),
                                         impl.session(), false);
  return Poco::Net::WebSocket(Poco::Net::StreamSocket(transport));
}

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
    Poco::Net::WebSocket ws = Accept(req, resp);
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
