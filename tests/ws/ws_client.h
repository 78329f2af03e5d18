#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <Poco/Buffer.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>
#include <nlohmann/json.hpp>

namespace dravo::test {

// A websocket client of the hub, as a browser tab or desktop client would be.
class WsClient {
 public:
  // Connects to ws://127.0.0.1:port<target>; `protocol` (when not empty) is offered as the only
  // subprotocol. Throws Poco::Net::WebSocketException when the server refuses; `status` then
  // holds the HTTP answer.
  WsClient(int port, const std::string& target, const std::string& protocol = "", int rcvbuf = 0)
      : session_("127.0.0.1", static_cast<Poco::UInt16>(port)) {
    Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);
    if (!protocol.empty()) req.set("Sec-WebSocket-Protocol", protocol);
    ws_ = std::make_unique<Poco::Net::WebSocket>(session_, req, response_);
    // A small receive buffer makes a client that never reads fill up quickly.
    if (rcvbuf > 0) ws_->setReceiveBufferSize(rcvbuf);
    ws_->setReceiveTimeout(Poco::Timespan(5, 0));
  }

  const Poco::Net::HTTPResponse& response() const { return response_; }
  Poco::Net::WebSocket& socket() { return *ws_; }

  void Send(const std::string& text) { ws_->sendFrame(text.data(), static_cast<int>(text.size())); }
  void Send(const nlohmann::json& j) { Send(j.dump()); }

  // The next text frame parsed as JSON; nullopt on close or timeout.
  std::optional<nlohmann::json> Next(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    auto text = NextText(timeout);
    if (!text) return std::nullopt;
    return nlohmann::json::parse(*text, nullptr, false);
  }

  std::optional<std::string> NextText(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    closed_ = false;
    ws_->setReceiveTimeout(Poco::Timespan(static_cast<long>(timeout.count()) * 1000));
    for (;;) {
      Poco::Buffer<char> buf(0);
      int flags = 0;
      int n;
      try {
        n = ws_->receiveFrame(buf, flags);
      } catch (const Poco::TimeoutException&) {
        return std::nullopt;
      } catch (const Poco::Exception&) {
        closed_ = true;
        return std::nullopt;
      }
      const int op = flags & Poco::Net::WebSocket::FRAME_OP_BITMASK;
      if ((n == 0 && flags == 0) || op == Poco::Net::WebSocket::FRAME_OP_CLOSE) {
        closed_ = true;
        return std::nullopt;
      }
      if (op == Poco::Net::WebSocket::FRAME_OP_TEXT) return std::string(buf.begin(), buf.size());
    }
  }

  // Reads until the server ends the connection; false when it stays open past the time.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      NextText(std::chrono::milliseconds(200));
      if (closed_) return true;
    }
    return false;
  }

  // Reads frames until one of the type arrives; nullopt when none does in time.
  std::optional<nlohmann::json> NextOfType(const std::string& type,
                                           std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      auto f = Next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!f) return std::nullopt;
      if (f->is_object() && f->value("type", "") == type) return f;
    }
    return std::nullopt;
  }

 private:
  Poco::Net::HTTPClientSession session_;
  Poco::Net::HTTPResponse response_;
  std::unique_ptr<Poco::Net::WebSocket> ws_;
  bool closed_ = false;
};

}  // namespace dravo::test
