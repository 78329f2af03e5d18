#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace dravo::drive::request {

// What travels with one unit of work (a request or a background task) into the drivers, the
// outgoing requests and the thumbnail makers: a cancellation flag shared by every copy, an
// optional deadline, and the site's base address as browsers reach it ("http://host:port"; the
// caller builds it from "X-Forwarded-Proto" or "http", "://" and the request's host).
// A default-constructed Context is the background context: never cancelled, no deadline.
class Context {
 public:
  Context() : cancelled_(std::make_shared<std::atomic<bool>>(false)) {}

  // A copy that shares this context's cancellation and has a deadline `d` from now (the earlier
  // of the two deadlines when this one already has one).
  Context WithTimeout(std::chrono::milliseconds d) const {
    Context c = *this;
    auto at = std::chrono::steady_clock::now() + d;
    if (!c.deadline_ || at < *c.deadline_) c.deadline_ = at;
    return c;
  }
  Context WithBaseURL(std::string base) const {
    Context c = *this;
    c.base_url_ = std::move(base);
    return c;
  }

  // Cancels this context and every copy of it.
  void Cancel() const { cancelled_->store(true); }
  bool Cancelled() const { return cancelled_->load(); }
  bool DeadlinePassed() const { return deadline_ && std::chrono::steady_clock::now() >= *deadline_; }
  // True once the work should stop: cancelled or past the deadline.
  bool Done() const { return Cancelled() || DeadlinePassed(); }
  // "context canceled", "context deadline exceeded" or empty while not done.
  std::string Err() const {
    if (Cancelled()) return "context canceled";
    if (DeadlinePassed()) return "context deadline exceeded";
    return {};
  }
  const std::optional<std::chrono::steady_clock::time_point>& deadline() const { return deadline_; }

  // The site's base address; empty when the caller set none.
  const std::string& BaseURL() const { return base_url_; }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::string base_url_;
};

}  // namespace dravo::drive::request
