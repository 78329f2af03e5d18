#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "drive/request/request.h"

namespace dravo::drive::request {

namespace {

using Clock = std::chrono::steady_clock;

class SteadyClock final : public LimiterClock {
 public:
  Clock::time_point Now() override { return Clock::now(); }
  void Sleep(Clock::duration d) override { std::this_thread::sleep_for(d); }
};

// A token bucket: `rate` tokens per second, at most `burst` stored, starting full. A waiter takes
// its token at once (the count may go below zero) and sleeps until the bucket has earned it back;
// a waiter whose context ends first returns its token.
class TokenBucket {
 public:
  TokenBucket(LimiterClock& clock, double rate, int burst)
      : clock_(clock), rate_(rate), burst_(burst), tokens_(std::max(1, burst)), last_(clock.Now()) {}

  double rate() const { return rate_; }
  int burst() const { return burst_; }

  void Wait(const Context& ctx) {
    Clock::time_point ready;
    {
      std::lock_guard<std::mutex> lock(mu_);
      Refill();
      tokens_ -= 1;
      ready = last_;
      if (tokens_ < 0)
        ready += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-tokens_ / rate_));
    }
    while (clock_.Now() < ready) {
      if (ctx.Done()) {
        std::lock_guard<std::mutex> lock(mu_);
        tokens_ = std::min<double>(tokens_ + 1, Capacity());
        return;
      }
      auto left = ready - clock_.Now();
      clock_.Sleep(std::min<Clock::duration>(left, std::chrono::milliseconds(20)));
    }
  }

 private:
  // A burst below one would never let a request through; it holds one token.
  double Capacity() const { return std::max(1, burst_); }

  void Refill() {
    auto now = clock_.Now();
    double earned = std::chrono::duration<double>(now - last_).count() * rate_;
    tokens_ = std::min(Capacity(), tokens_ + earned);
    last_ = now;
  }

  LimiterClock& clock_;
  const double rate_;
  const int burst_;
  std::mutex mu_;
  double tokens_;
  Clock::time_point last_;
};

class MultipleBucketLimiter final : public TPSLimiter {
 public:
  explicit MultipleBucketLimiter(std::shared_ptr<LimiterClock> clock)
      : clock_(clock ? std::move(clock) : std::make_shared<SteadyClock>()) {}

  void Limit(const Context& ctx, const std::string& token, double rate, int burst) override {
    std::shared_ptr<TokenBucket> bucket;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto& slot = buckets_[token];
      if (!slot || slot->rate() != rate || slot->burst() != burst)
        slot = std::make_shared<TokenBucket>(*clock_, rate, burst);
      bucket = slot;
    }
    bucket->Wait(ctx);
  }

 private:
  const std::shared_ptr<LimiterClock> clock_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<TokenBucket>> buckets_;
};

}  // namespace

TPSLimiter& ProcessLimiter() {
  static MultipleBucketLimiter limiter(nullptr);
  return limiter;
}

std::unique_ptr<TPSLimiter> NewMultipleBucketLimiter(std::shared_ptr<LimiterClock> clock) {
  return std::make_unique<MultipleBucketLimiter>(std::move(clock));
}

}  // namespace dravo::drive::request
