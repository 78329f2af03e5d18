/*
 * Sets up the listening socket and the HTTP settings, then leaves the serving to Loop. The
 * constructor already binds and listens, so an address that cannot be used fails there, before
 * Start. Loop works on the Shared state held in Impl, whose book also answers OpenConnections.
 * Start and Stop each act once; their flags are plain bools, so calls to them must not overlap.
 */
#include "server/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include "server/book.h"
#include "server/connection.h"
#include "server/loop.h"

namespace dravo::server {

namespace {

Poco::Timespan Span(std::chrono::milliseconds ms) {
  return Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(ms).count());
}

}  // namespace

int ParsePort(const std::string& port) {
  int value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The end pointer test refuses text after the digits, so "80a" is no port.
  if (ec != std::errc() || ptr != port.data() + port.size() || value < 0 || value > 65535)
    throw std::runtime_error("listen tcp: address " + port + ": invalid port");
  return value;
}

struct HttpServer::Impl {
  Impl(const router::Engine& engine, const Limits& limits)
      : shared{engine, limits, new Poco::Net::HTTPServerParams, Book(limits)} {}
  // Declared before the loop, which is built on a reference to it: members are destroyed in
  // reverse order, so the loop goes first.
  Shared shared;
  std::unique_ptr<Loop> loop;
  bool started = false;
  bool stopped = false;
};

HttpServer::HttpServer(const router::Engine& engine, const std::string& host, int port, Limits limits) {
  // Every connection and websocket is a descriptor: thousands of them need more than the usual
  // soft limit of 1024.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // Bound before impl_ is made, so that a failure leaves nothing to undo. The loop later gets a
  // copy, which in Poco shares the same descriptor and keeps it open when this local ends.
  Poco::Net::ServerSocket socket;
  try {
    socket.bind(Poco::Net::SocketAddress(host, static_cast<Poco::UInt16>(port)), true, false);
    socket.listen(4096);
  } catch (const Poco::Exception& e) {
    throw std::runtime_error("listen tcp " + host + ":" + std::to_string(port) + ": " + e.displayText());
  }
  impl_ = std::make_unique<Impl>(engine, limits);
  auto& params = *impl_->shared.params;
  params.setKeepAlive(true);
  // In Poco 0 means no limit on the requests of one connection.
  params.setMaxKeepAliveRequests(0);
  params.setKeepAliveTimeout(Span(limits.keep_alive));
  // The head's own deadline is kept by the book; this bounds a read of the head.
  params.setTimeout(Span(limits.head_timeout));
  params.setServerName("");
  params.setSoftwareVersion("");
  // Every admitted connection may have a thread while it has work: the admission is the limit.
  impl_->loop = std::make_unique<Loop>(impl_->shared, socket, std::max(limits.max_connections, 16));
}

HttpServer::~HttpServer() {
  // An exception that left a destructor would end the process.
  try {
    Stop();
  } catch (...) {
  }
}

void HttpServer::Start() {
  if (impl_->started) return;
  impl_->started = true;
  impl_->loop->Start();
}

void HttpServer::Stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  impl_->shared.book.Stop();
  impl_->loop->Stop();
}

int HttpServer::Port() const { return impl_->loop->Port(); }

int HttpServer::OpenConnections() const { return impl_->shared.book.Open(); }

int HttpServer::BusyThreads() const { return impl_->loop->BusyThreads(); }

}  // namespace dravo::server
