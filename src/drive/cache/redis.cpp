/*
 * Implements the store on a Redis server over blocking hiredis connections. Each operation borrows
 * a connection with Take, runs one command on it and hands it back with Give, so a connection
 * serves one thread at a time and no lock is held during network traffic. Take reuses a tested
 * idle connection or opens and authenticates a new one; Give keeps only those still usable.
 * Failures come back as return values and error text, not as exceptions.
 */
#include <hiredis/hiredis.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "drive/cache/cache.h"
#include "drive/cache/handles.h"

namespace dravo::drive::cache {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxIdle = 5;
constexpr auto kIdleTimeout = std::chrono::seconds(240);
// Used both for connecting and for each read or write, so a stalled server cannot block a caller
// without end.
constexpr timeval kIoTimeout{5, 0};

// Runs one command given as an argument vector (binary-safe; nothing is parsed from the values).
Reply Command(redisContext* c, std::initializer_list<std::string_view> args) {
  // The vectors only point into the caller's strings, which must live until the call returns;
  // temporaries in the argument list do.
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (auto a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  return Reply(static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data())));
}

class RedisStore final : public Store {
 public:
  RedisStore(std::string host, std::string password) : password_(std::move(password)) {
    auto colon = host.rfind(':');
    if (colon == std::string::npos) {
      host_ = host;
    } else {
      host_ = host.substr(0, colon);
      port_ = std::atoi(host.c_str() + colon + 1);
    }
    if (host_.empty()) host_ = "127.0.0.1";
  }

  bool Set(const std::string& key, const std::string& value, std::chrono::seconds ttl,
           std::string* error) override {
    std::string err;
    Context c = Take(&err);
    if (!c) {
      if (error) *error = err;
      return false;
    }
    Reply r = ttl.count() > 0
                  ? Command(c.get(), {"SET", key, value, "EX", std::to_string(ttl.count())})
                  : Command(c.get(), {"SET", key, value});
    if (!r || r->type == REDIS_REPLY_ERROR) {
      // The text is copied before Give takes the connection, since errstr lives inside it.
      if (error) *error = r ? std::string(r->str, r->len) : std::string(c->errstr);
      Give(std::move(c), r != nullptr);
      return false;
    }
    Give(std::move(c), true);
    return true;
  }

  std::optional<std::string> Get(const std::string& key, std::string* error = nullptr) override {
    Context c = Take(error);
    if (!c) return std::nullopt;
    Reply r = Command(c.get(), {"GET", key});
    if ((!r || r->type == REDIS_REPLY_ERROR) && error)
      *error = Where() + (r ? std::string(r->str, r->len) : std::string(c->errstr));
    // A null reply means the link itself failed, so the connection is dropped. An error reply was
    // read whole and leaves the link in step, so it can be reused.
    Give(std::move(c), r != nullptr);
    if (!r || r->type == REDIS_REPLY_ERROR) return std::nullopt;
    // A missing or expired key is answered with a nil reply, which ends here without an error
    // text.
    if (r->type != REDIS_REPLY_STRING) return std::nullopt;
    return std::string(r->str, r->len);
  }

  bool Delete(const std::string& key) override {
    Context c = Take(nullptr);
    if (!c) return false;
    Reply r = Command(c.get(), {"DEL", key});
    Give(std::move(c), r != nullptr);
    // DEL answers with the number of keys removed, so 0 means the entry was not there.
    return r && r->type == REDIS_REPLY_INTEGER && r->integer > 0;
  }

  // One script, run by the server as one step: no other client's command comes between the
  // read and the write.
  Swapped Swap(const std::string& key, const std::optional<std::string>& expected, const std::string& value,
               std::chrono::seconds ttl, std::string* error) override {
    // ARGV[1] tells whether a value is expected, ARGV[2] is that value, ARGV[3] the new one and
    // ARGV[4] its lifetime. GET on a missing key gives false in Lua. Example: with "1" and "a"
    // expected, an entry holding "a" is replaced and the script returns 1; one holding "b" is left
    // alone and it returns 0.
    static constexpr std::string_view kScript =
        "local v = redis.call('GET', KEYS[1]) "
        "if (ARGV[1] == '0' and v == false) or (ARGV[1] == '1' and v == ARGV[2]) then "
        "redis.call('SET', KEYS[1], ARGV[3], 'EX', ARGV[4]) return 1 end return 0";
    std::string err;
    Context c = Take(&err);
    if (!c) {
      if (error) *error = err;
      return Swapped::kFailed;
    }
    // EX refuses a lifetime of 0, so the shortest one sent is a second.
    const std::string seconds = std::to_string(std::max<int64_t>(ttl.count(), 1));
    // The separate flag keeps "no entry expected" apart from "an empty value expected", which
    // would both send an empty ARGV[2].
    Reply r = Command(c.get(), {"EVAL", kScript, "1", key, expected ? "1" : "0", expected ? *expected : std::string(),
                                value, seconds});
    if (!r || r->type != REDIS_REPLY_INTEGER) {
      if (error) *error = Where() + (r && r->type == REDIS_REPLY_ERROR ? std::string(r->str, r->len) : std::string(c->errstr));
      Give(std::move(c), r != nullptr);
      return Swapped::kFailed;
    }
    Give(std::move(c), true);
    return r->integer == 1 ? Swapped::kDone : Swapped::kChanged;
  }

 private:
  struct Idle {
    Context conn;
    Clock::time_point since;
  };

  static bool Ok(const Reply& r) { return r && r->type != REDIS_REPLY_ERROR; }

  // A tested connection from the pool, or a new one that passed AUTH (or PING).
  Context Take(std::string* error) {
    for (;;) {
      Idle idle;
      {
        std::lock_guard lock(mutex_);
        if (pool_.empty()) break;
        // The most recently returned connection is taken first, as the one least likely to have
        // gone stale.
        idle = std::move(pool_.back());
        pool_.pop_back();
      }
      // Age is checked when a connection is taken. Moving on destroys `idle`, which closes the
      // link, and the loop tries the next one until the pool is empty.
      if (Clock::now() - idle.since > kIdleTimeout) continue;
      // The PING runs outside the lock and finds links the server has closed since their last use.
      if (Ok(Command(idle.conn.get(), {"PING"}))) return std::move(idle.conn);
    }
    Context c(redisConnectWithTimeout(host_.c_str(), port_, kIoTimeout));
    if (!c || c->err) {
      if (error) *error = Where() + (c ? c->errstr : "cannot allocate redis context");
      return nullptr;
    }
    redisSetTimeout(c.get(), kIoTimeout);
    // AUTH doubles as the test of the new link; without a password PING does that job.
    Reply r = password_.empty() ? Command(c.get(), {"PING"}) : Command(c.get(), {"AUTH", password_});
    if (!Ok(r)) {
      if (error) *error = Where() + (r ? std::string(r->str, r->len) : std::string(c->errstr));
      return nullptr;
    }
    return c;
  }

  // The head of every failure to reach the server, so that a log line names the cache store.
  std::string Where() const { return "缓存服务器无法连接 " + host_ + ":" + std::to_string(port_) + ": "; }

 public:
  // Goes through Take like an ordinary operation, so a success may come from a pooled connection,
  // and a newly opened one is kept for the next caller.
  std::optional<std::string> Unreachable() override {
    std::string err;
    Context c = Take(&err);
    if (!c) return err;
    Give(std::move(c), true);
    return std::nullopt;
  }

 private:

  // Returns a connection to the pool unless it broke or the pool is full.
  void Give(Context c, bool healthy) {
    // Returning here destroys `c` and so closes the link; the same happens below when the pool is
    // full.
    if (!healthy || c->err) return;
    std::lock_guard lock(mutex_);
    if (pool_.size() < kMaxIdle) pool_.push_back(Idle{std::move(c), Clock::now()});
  }

  std::string host_;
  int port_ = 6379;
  std::string password_;
  // Guards only the pool; host, port and password do not change after construction.
  std::mutex mutex_;
  std::deque<Idle> pool_;
};

}  // namespace

std::unique_ptr<Store> MakeRedisStore(const std::string& host, const std::string& password) {
  return std::make_unique<RedisStore>(host, password);
}

}  // namespace dravo::drive::cache
