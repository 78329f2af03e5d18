// The hubs' bus on a real Redis server: what one server publishes, every server listening on the
// channel hears, in the order it was published, and a bus on another channel hears none of it.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "drive/cache/bus.h"
#include "settings/cluster.h"
#include "support/redis_peer.h"

namespace dravo::test {
namespace {

using namespace std::chrono_literals;

struct Heard {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> messages;
  bool joined = false;

  void Add(const std::string& m) {
    std::lock_guard<std::mutex> lk(mu);
    messages.push_back(m);
    cv.notify_all();
  }
  void Join() {
    std::lock_guard<std::mutex> lk(mu);
    joined = true;
    cv.notify_all();
  }
  template <class F>
  bool Wait(F done) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, 60s, [&] { return done(); });
  }
};

TEST(RedisBus, MessagesReachEveryListenerInOrder) {
  auto& redis = RedisPeer::Shared();
  if (!redis.ok()) GTEST_SKIP() << redis.reason();
  Heard a, b, other;
  auto bus_a = drive::cache::MakeRedisBus(redis.address(), "", "dravo-site:test");
  auto bus_b = drive::cache::MakeRedisBus(redis.address(), "", "dravo-site:test");
  auto bus_other = drive::cache::MakeRedisBus(redis.address(), "", "dravo-site:another");
  bus_a->Start([&](const std::string& m) { a.Add(m); }, [&] { a.Join(); });
  bus_b->Start([&](const std::string& m) { b.Add(m); }, [&] { b.Join(); });
  bus_other->Start([&](const std::string& m) { other.Add(m); }, [&] { other.Join(); });
  for (Heard* h : {&a, &b, &other}) ASSERT_TRUE(h->Wait([&] { return h->joined; }));

  std::vector<std::string> sent;
  for (int i = 0; i < 200; ++i) sent.push_back("message " + std::to_string(i) + std::string(i, 'x'));
  for (const auto& m : sent) bus_a->Publish(m);
  for (Heard* h : {&a, &b}) {
    ASSERT_TRUE(h->Wait([&] { return h->messages.size() >= sent.size(); }));
    std::lock_guard<std::mutex> lk(h->mu);
    EXPECT_EQ(h->messages, sent);
  }
  bus_other->Publish("elsewhere");
  ASSERT_TRUE(other.Wait([&] { return other.messages.size() == 1; }));
  {
    std::lock_guard<std::mutex> lk(a.mu);
    EXPECT_EQ(a.messages.size(), sent.size());
  }
  // What a server says just before it stops still goes out.
  bus_a->Publish("last words");
  bus_a->Stop();
  ASSERT_TRUE(b.Wait([&] { return b.messages.size() == sent.size() + 1; }));
  {
    std::lock_guard<std::mutex> lk(b.mu);
    EXPECT_EQ(b.messages.back(), "last words");
  }
  for (auto* bus : {bus_b.get(), bus_other.get()}) bus->Stop();
}

// The settings file crosses the bus sealed: its text does not show, a fresh nonce makes each seal
// differ, and a seal opens only with the site's secret and unchanged.
TEST(SiteSettings, SealedForTheSiteOnly) {
  namespace settings = dravo::settings;
  const std::string text = "passwordkey: 0123456789abcdef\nsmtp:\n  pass: mail-secret\n";
  const std::string sealed = settings::SealSiteSettings(text, "site key");
  ASSERT_FALSE(sealed.empty());
  EXPECT_EQ(sealed.find("mail-secret"), std::string::npos);
  EXPECT_NE(settings::SealSiteSettings(text, "site key"), sealed);
  EXPECT_EQ(settings::OpenSiteSettings(sealed, "site key"), text);
  std::string changed = sealed;
  changed.back() = changed.back() == '0' ? '1' : '0';
  for (const auto& [what, secret] : {std::pair{changed, "site key"}, std::pair{sealed, "other key"},
                                     std::pair{sealed.substr(0, 40), "site key"}, std::pair{std::string("zz"), "site key"}})
    EXPECT_EQ(settings::OpenSiteSettings(what, secret), std::nullopt) << what;
}

}  // namespace
}  // namespace dravo::test
