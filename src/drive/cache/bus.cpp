#include "drive/cache/bus.h"

#include <hiredis/hiredis.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "drive/cache/handles.h"
#include "log/logger.h"

namespace dravo::drive::cache {
namespace {

// Messages waiting while the link is down; beyond it the oldest are dropped (the hub's notices
// are worth little once that old, and the hub asks for the others' state when the link is back).
constexpr size_t kMaxQueued = 100000;
// How long a stopped bus goes on sending what was queued before the stop.
constexpr std::chrono::seconds kDrain{1};
// How long the listener waits for a reply before it looks at its stop flag.
constexpr int kPollMs = 1000;
constexpr timeval kConnectTimeout{5, 0};

Reply Command(redisContext* c, std::initializer_list<std::string_view> args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (auto a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  return Reply(static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data())));
}

class RedisBus final : public hub::Bus {
 public:
  RedisBus(const std::string& host, std::string password, std::string channel)
      : password_(std::move(password)), channel_(std::move(channel)) {
    const auto colon = host.rfind(':');
    host_ = colon == std::string::npos ? host : host.substr(0, colon);
    if (colon != std::string::npos) port_ = std::atoi(host.c_str() + colon + 1);
    if (host_.empty()) host_ = "127.0.0.1";
  }
  ~RedisBus() override { Stop(); }

  void Publish(std::string payload) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (stop_) return;
    if (queue_.size() >= kMaxQueued) queue_.pop_front();
    queue_.push_back(std::move(payload));
    cv_.notify_one();
  }

  void Start(std::function<void(const std::string&)> heard, std::function<void()> joined) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (started_ || stop_) return;
    started_ = true;
    listener_ = std::thread([this, heard = std::move(heard), joined = std::move(joined)] { Listen(heard, joined); });
    publisher_ = std::thread([this] { Send(); });
  }

  void Stop() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stop_) return;
      stop_ = true;
      cv_.notify_all();
    }
    if (listener_.joinable()) listener_.join();
    if (publisher_.joinable()) publisher_.join();
  }

 private:
  bool Stopping() {
    std::lock_guard<std::mutex> lk(mu_);
    return stop_;
  }

  // Waits a second, or less when stopping.
  void Pause() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(1), [this] { return stop_; });
  }

  Context Connect(bool& logged) {
    Context c(redisConnectWithTimeout(host_.c_str(), port_, kConnectTimeout));
    std::string why;
    if (!c || c->err) {
      why = c ? c->errstr : "cannot allocate redis context";
    } else {
      redisSetTimeout(c.get(), kConnectTimeout);
      Reply r = password_.empty() ? Command(c.get(), {"PING"}) : Command(c.get(), {"AUTH", password_});
      if (!r || r->type == REDIS_REPLY_ERROR) why = r ? std::string(r->str, r->len) : std::string(c->errstr);
    }
    if (why.empty()) {
      logged = false;
      return c;
    }
    // Once per outage, not once a second.
    if (!logged) DLOG_ERROR("集群消息通道无法连接 " + host_ + ":" + std::to_string(port_) + ": " + why);
    logged = true;
    return nullptr;
  }

  // Sends in order; once stopped, what is still queued goes out within a second (a server's last
  // words, such as its empty presence), or not at all when the link is down.
  void Send() {
    Context c;
    bool logged = false;
    std::optional<std::chrono::steady_clock::time_point> until;
    for (;;) {
      std::string payload;
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
        if (stop_) {
          const auto now = std::chrono::steady_clock::now();
          if (!until) until = now + kDrain;
          if (queue_.empty() || now > *until) return;
        }
        payload = queue_.front();
      }
      if (!c) c = Connect(logged);
      if (!c) {
        if (Stopping()) return;
        Pause();
        continue;
      }
      Reply r = Command(c.get(), {"PUBLISH", channel_, payload});
      if (!r || r->type == REDIS_REPLY_ERROR) {
        c.reset();  // sent again on a new link
        continue;
      }
      std::lock_guard<std::mutex> lk(mu_);
      if (!queue_.empty()) queue_.pop_front();
    }
  }

  void Listen(const std::function<void(const std::string&)>& heard, const std::function<void()>& joined) {
    bool logged = false;
    while (!Stopping()) {
      Context c = Connect(logged);
      if (!c) {
        Pause();
        continue;
      }
      Reply r = Command(c.get(), {"SUBSCRIBE", channel_});
      if (!r || r->type == REDIS_REPLY_ERROR) {
        Pause();
        continue;
      }
      if (joined) joined();
      // Replies are read as they come; between them the listener looks at its stop flag each
      // second (a read timeout would leave the link unusable and lose what comes meanwhile).
      while (!Stopping()) {
        void* raw = nullptr;
        if (redisGetReplyFromReader(c.get(), &raw) != REDIS_OK) break;
        if (!raw) {
          pollfd p{c->fd, POLLIN, 0};
          const int n = ::poll(&p, 1, kPollMs);
          if (n < 0 && errno != EINTR) break;
          if (n > 0 && redisBufferRead(c.get()) != REDIS_OK) break;
          continue;
        }
        Reply msg(static_cast<redisReply*>(raw));
        if (msg->type != REDIS_REPLY_ARRAY || msg->elements != 3) continue;
        const redisReply* kind = msg->element[0];
        const redisReply* body = msg->element[2];
        if (kind->type != REDIS_REPLY_STRING || std::string_view(kind->str, kind->len) != "message") continue;
        if (body->type != REDIS_REPLY_STRING) continue;
        try {
          heard(std::string(body->str, body->len));
        } catch (const std::exception& e) {
          DLOG_ERROR(std::string("集群消息处理失败: ") + e.what());
        }
      }
    }
  }

  std::string host_;
  int port_ = 6379;
  std::string password_;
  std::string channel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool started_ = false, stop_ = false;
  std::thread listener_, publisher_;
};

}  // namespace

std::unique_ptr<hub::Bus> MakeRedisBus(const std::string& host, const std::string& password,
                                                  std::string channel) {
  return std::make_unique<RedisBus>(host, password, std::move(channel));
}

}  // namespace dravo::drive::cache
