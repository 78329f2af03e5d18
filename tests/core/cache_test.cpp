#include <atomic>
#include <chrono>
#include <optional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "drive/cache/cache.h"
#include "drive/cache/memory.h"
#include "support/redis_peer.h"
#include "support/support.h"
#include "utils/subprocess.h"

namespace cache = dravo::drive::cache;
namespace settings = dravo::settings;
using namespace std::chrono_literals;

namespace {

using RedisServer = dravo::test::RedisPeer;

enum class Kind { Memory, Redis };

class CacheStoreTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::Memory) {
      store_ = cache::MakeMemoryStore(1s, [this] { return std::chrono::steady_clock::now() + ahead_.load(); });
      return;
    }
    auto& redis = RedisServer::Shared();
    if (!redis.ok()) GTEST_SKIP() << redis.reason();
    store_ = cache::MakeRedisStore(redis.address(), "");
    prefix_ = "t" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ":";
  }
  std::string Key(const std::string& k) const { return prefix_ + k; }

  // The lifetime left on the server (redis-cli PTTL): -1 without one; nullopt without redis-cli.
  std::optional<long long> RedisLifetimeMs(const std::string& key) {
    if (!dravo::test::HaveProgram("redis-cli")) return std::nullopt;
    auto r = dravo::utils::RunProgram(
        {"redis-cli", "-p", std::to_string(RedisServer::Shared().port()), "PTTL", key}, 10s);
    if (r.exit_code != 0) return std::nullopt;
    return std::stoll(r.out);
  }

  // How far the memory store's clock runs ahead of the steady clock (made before the store, which
  // reads it until it is gone).
  std::atomic<std::chrono::steady_clock::duration> ahead_{std::chrono::steady_clock::duration::zero()};
  std::unique_ptr<cache::Store> store_;
  std::string prefix_;
};

// Set, replace, get, delete and miss behave the same on both stores; values are binary-safe.
TEST_P(CacheStoreTest, SetGetReplaceDelete) {
  const std::string binary("a\0b\r\n \"quoted\" 中文", 22);
  struct Case {
    std::string key, value;
  } cases[] = {{"plain", "v1"}, {"empty", ""}, {"binary", binary}, {"key with spaces", "x"}};
  for (const auto& tc : cases) {
    std::string err;
    ASSERT_TRUE(store_->Set(Key(tc.key), tc.value, 60s, &err)) << err;
    EXPECT_EQ(store_->Get(Key(tc.key)), tc.value) << tc.key;
  }
  ASSERT_TRUE(store_->Set(Key("plain"), "v2", 60s));
  EXPECT_EQ(store_->Get(Key("plain")), "v2");
  EXPECT_TRUE(store_->Delete(Key("plain")));
  EXPECT_EQ(store_->Get(Key("plain")), std::nullopt);
  EXPECT_FALSE(store_->Delete(Key("plain")));
  EXPECT_EQ(store_->Get(Key("never-set")), std::nullopt);
}

// An entry is gone once its lifetime ends; a lifetime of 0 does not expire.
TEST_P(CacheStoreTest, ExpiryIsHonoured) {
  ASSERT_TRUE(store_->Set(Key("short"), "v", 1s));
  ASSERT_TRUE(store_->Set(Key("long"), "v", 60s));
  ASSERT_TRUE(store_->Set(Key("forever"), "v", 0s));
  EXPECT_EQ(store_->Get(Key("short")), "v");
  if (GetParam() == Kind::Redis) {
    // Redis ends the lifetimes it holds by its own clock: each key holds the one it was given.
    if (auto short_ms = RedisLifetimeMs(Key("short"))) {
      EXPECT_GT(*short_ms, 0);
      EXPECT_LE(*short_ms, 1000);
      EXPECT_GT(*RedisLifetimeMs(Key("long")), 1000);
      EXPECT_EQ(*RedisLifetimeMs(Key("forever")), -1);
      // The key the server let go is missed like any other.
      ASSERT_TRUE(store_->Set(Key("short"), "v", 1s));
      dravo::utils::RunProgram({"redis-cli", "-p", std::to_string(RedisServer::Shared().port()), "DEL", Key("short")},
                               10s);
    } else {
      std::this_thread::sleep_for(2100ms);
    }
  } else {
    ahead_ = std::chrono::seconds(2);
  }
  EXPECT_EQ(store_->Get(Key("short")), std::nullopt);
  EXPECT_FALSE(store_->Delete(Key("short")));
  EXPECT_EQ(store_->Get(Key("long")), "v");
  EXPECT_EQ(store_->Get(Key("forever")), "v");
}

// Many tasks at once: each sees its own writes.
TEST_P(CacheStoreTest, ConcurrentUse) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::string k = Key("c" + std::to_string(t) + "-" + std::to_string(i));
        if (!store_->Set(k, std::to_string(i), 60s) || store_->Get(k) != std::to_string(i)) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, 0);
}

// A swap writes only over the value it was given (none for a missing entry), and Update's steps
// made together each land: eight tasks counting up one entry lose none of their counts.
TEST_P(CacheStoreTest, UpdatesMadeTogetherAllLand) {
  using Swapped = cache::Store::Swapped;
  EXPECT_EQ(store_->Swap(Key("s"), "x", "1", 60s), Swapped::kChanged);
  EXPECT_EQ(store_->Swap(Key("s"), std::nullopt, "1", 60s), Swapped::kDone);
  EXPECT_EQ(store_->Swap(Key("s"), std::nullopt, "2", 60s), Swapped::kChanged);
  EXPECT_EQ(store_->Swap(Key("s"), "2", "3", 60s), Swapped::kChanged);
  EXPECT_EQ(store_->Swap(Key("s"), "1", "2", 60s), Swapped::kDone);
  EXPECT_EQ(store_->Get(Key("s")), "2");

  const std::string key = Key("counted");
  cache::Install(std::move(store_));
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        const auto done = cache::Update(key, [](const std::optional<std::string>& now) {
          return cache::Change{std::to_string(now ? std::stoi(*now) + 1 : 1), 60s};
        });
        if (!done) ++failed;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(cache::Get(key), "400");
  // A change that leaves the entry as it is writes nothing and answers what it holds.
  EXPECT_EQ(cache::Update(key, [](const std::optional<std::string>&) { return std::optional<cache::Change>(); }), "400");
  cache::Install(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Stores, CacheStoreTest, ::testing::Values(Kind::Memory, Kind::Redis),
                         [](const auto& info) { return info.param == Kind::Memory ? "Memory" : "Redis"; });

// A wrong password or an unreachable server: Set fails with a reason, Get and Delete miss.
TEST(CacheRedis, RefusedConnectionsFailOperations) {
  auto& redis = RedisServer::Shared();
  if (!redis.ok()) GTEST_SKIP() << redis.reason();
  const std::pair<std::string, std::string> targets[] = {
      {redis.address(), "wrong-password"}, {"127.0.0.1:" + std::to_string(dravo::test::FreePort()), ""}};
  for (const auto& [host, password] : targets) {
    auto store = cache::MakeRedisStore(host, password);
    std::string err;
    EXPECT_FALSE(store->Set("k", "v", 60s, &err));
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(store->Get("k"), std::nullopt);
    EXPECT_FALSE(store->Delete("k"));
  }
}

// Init picks the store by the exact word; anything else is "缓存设置错误".
TEST(CacheInit, ChoosesStoreByCachetype) {
  settings::Config cfg;
  for (const char* bad : {"memory", "Redis", ""}) {
    cfg.cachetype = bad;
    try {
      cache::Init(cfg);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const cache::CacheError& e) {
      EXPECT_STREQ(e.what(), "缓存设置错误");
    }
  }
  cache::Install(nullptr);
  EXPECT_FALSE(cache::Set("k", "v", 60s));
  EXPECT_EQ(cache::Get("k"), std::nullopt);

  cfg.cachetype = "memery";
  cache::Init(cfg);
  ASSERT_NE(cache::Instance(), nullptr);
  EXPECT_TRUE(cache::Set("k", "v", 60s));
  EXPECT_EQ(cache::Get("k"), "v");
  EXPECT_TRUE(cache::Delete("k"));

  cfg.cachetype = "redis";
  cfg.redis.host = "127.0.0.1:1";
  cache::Init(cfg);  // no connection at set-up
  EXPECT_EQ(cache::Get("k"), std::nullopt);
  cache::Install(nullptr);
}

// Find and Spend tell a missing entry from a store that cannot answer: nullopt (or false, an
// entry already spent) for the one, Unavailable (the server's failure, naming the store) for the
// other.
TEST(CacheFind, MissingIsNotUnreachable) {
  settings::Config cfg;
  cfg.cachetype = "memery";
  cache::Init(cfg);
  EXPECT_EQ(cache::Find("absent"), std::nullopt);
  ASSERT_TRUE(cache::Set("k", "v", 60s));
  EXPECT_EQ(cache::Find("k"), "v");
  ASSERT_TRUE(cache::Set("once", "1", 60s));
  EXPECT_TRUE(cache::Spend("once"));
  EXPECT_FALSE(cache::Spend("once"));

  auto& redis = RedisServer::Shared();
  if (redis.ok()) {
    cfg.cachetype = "redis";
    cfg.redis.host = redis.address();
    cache::Init(cfg);
    EXPECT_EQ(cache::Find("find-never-set"), std::nullopt);
    ASSERT_TRUE(cache::Set("spend-once", "1", 60s));
    EXPECT_TRUE(cache::Spend("spend-once"));
    EXPECT_FALSE(cache::Spend("spend-once"));
  }
  cfg.cachetype = "redis";
  cfg.redis.host = "127.0.0.1:" + std::to_string(dravo::test::FreePort());
  cache::Init(cfg);
  try {
    (void)cache::Find("k");
    ADD_FAILURE() << "an unreachable store answered";
  } catch (const cache::Unavailable& e) {
    EXPECT_NE(std::string(e.what()).find("缓存服务器无法连接 127.0.0.1:"), std::string::npos) << e.what();
  }
  EXPECT_EQ(cache::Get("k"), std::nullopt);  // the lenient read still misses
  EXPECT_THROW((void)cache::Spend("k"), cache::Unavailable);
  EXPECT_FALSE(cache::Delete("k"));
  cache::Install(nullptr);
  EXPECT_THROW((void)cache::Find("k"), cache::Unavailable);
  EXPECT_THROW((void)cache::Spend("k"), cache::Unavailable);
}

}  // namespace
