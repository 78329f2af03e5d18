// The remembered token check: a token that passed is not asked of the database again for a few
// seconds, and whatever takes a user's tokens away makes the very next check ask again. Also the
// per-thread HMAC the token signatures go through.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "database/database.h"
#include "database/schema.h"
#include "drive/jwt/jwt.h"
#include "drive/jwt/recent.h"
#include "router/context.h"
#include "support/support.h"
#include "utils/paths.h"

namespace dravo::test {
namespace {

namespace db = database;
namespace jwt = drive::jwt;

class TokenCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new TempDir("dravo-tokencheck");
    dravo::utils::SetExeDir(home_->path());
    std::filesystem::create_directories(home_->path() / "conf");
    WriteFile(home_->path() / "conf/config.yaml", "passwordkey: k3y\nsqltype: sqlite\n");
    ASSERT_EQ(db::Init(), std::nullopt);
    db::RunSchemaScript(db::GetDB(), "sqlite");
  }
  static void TearDownTestSuite() { delete home_; }

  // A fresh active user with one device row; its id.
  static int64_t NewUser(const std::string& device) {
    auto& h = db::GetDB();
    const int64_t uid = h.Exec("insert into dravo_users (username,status) values (?,1)", "u-" + device).last_insert_id;
    h.Exec("insert into dravo_device (uid,deviceid) values (?,?)", uid, device);
    return uid;
  }

  static TempDir* home_;
};
TempDir* TokenCheckTest::home_ = nullptr;

// A device row deleted, a user disabled or deleted, every device signed out (as a password change
// does): once the change is stored and the user's answers forgotten, the next check refuses,
// although the same token passed a moment before.
TEST_F(TokenCheckTest, RevocationIsSeenByTheNextCheck) {
  struct Case {
    const char* name;
    const char* sql;  // the change, with the user id as its one value
  } cases[] = {
      {"device row deleted", "delete from dravo_device where uid=?"},
      {"user disabled", "update dravo_users set status=0 where id=?"},
      {"user deleted", "delete from dravo_users where id=?"},
  };
  for (const auto& c : cases) {
    const std::string device = std::string("dev-") + c.name;
    const int64_t uid = NewUser(device);
    const std::string id = std::to_string(uid);
    ASSERT_TRUE(jwt::TokenStillValid(id, device)) << c.name;
    ASSERT_TRUE(jwt::TokenStillValid(id, device)) << c.name;
    db::GetDB().Exec(c.sql, uid);
    jwt::ForgetCheckedTokens(uid);
    EXPECT_FALSE(jwt::TokenStillValid(id, device)) << c.name;
  }
}

// Forgetting one user leaves the others remembered, and a refused token is never remembered: a
// device row made again (a new sign-in on the same device) lets the token in at once.
TEST_F(TokenCheckTest, ForgetsOnlyThatUserAndNeverRemembersARefusal) {
  const int64_t a = NewUser("keep-a"), b = NewUser("keep-b");
  ASSERT_TRUE(jwt::TokenStillValid(std::to_string(a), "keep-a"));
  ASSERT_TRUE(jwt::TokenStillValid(std::to_string(b), "keep-b"));
  db::GetDB().Exec("delete from dravo_device where uid in (?,?)", a, b);
  jwt::ForgetCheckedTokens(a);
  EXPECT_FALSE(jwt::TokenStillValid(std::to_string(a), "keep-a"));
  // b's change was stored behind the cache's back: its answer stands until it runs out.
  EXPECT_TRUE(jwt::TokenStillValid(std::to_string(b), "keep-b"));

  EXPECT_FALSE(jwt::TokenStillValid(std::to_string(a), "keep-a"));
  db::GetDB().Exec("insert into dravo_device (uid,deviceid) values (?,?)", a, "keep-a");
  EXPECT_TRUE(jwt::TokenStillValid(std::to_string(a), "keep-a"));
}

// A change stored without telling the cache still reaches the check within a few seconds.
TEST_F(TokenCheckTest, RememberedAnswersRunOut) {
  const int64_t uid = NewUser("expiring");
  const std::string id = std::to_string(uid);
  ASSERT_TRUE(jwt::TokenStillValid(id, "expiring"));
  db::GetDB().Exec("update dravo_users set status=0 where id=?", uid);
  EXPECT_TRUE(jwt::TokenStillValid(id, "expiring"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (jwt::TokenStillValid(id, "expiring") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(jwt::TokenStillValid(id, "expiring"));
}

// A request that carries only a header, for the token reader.
class HeaderOnly final : public dravo::router::Exchange {
 public:
  std::istream& RequestBody() override { return in_; }
  std::int64_t RequestLength() const override { return 0; }
  std::ostream& SendHead(int, const dravo::router::HeaderMap&, std::int64_t) override { return out_; }
  void TakeOver(const dravo::router::ConnectionHandler&) override {}
  std::string ClientAddress() const override { return "127.0.0.1"; }

 private:
  std::istringstream in_;
  std::ostringstream out_;
};

// A token verified a moment ago is taken from memory, but only under the key it verified with
// and only until it expires: the clock and the key are checked again on every read.
TEST_F(TokenCheckTest, RememberedVerificationKeepsExpiryAndKey) {
  jwt::Clock::time_point now = jwt::Clock::now();
  auto middleware = [&](const std::string& key) {
    jwt::GinJWTMiddleware m;
    m.Realm = "test";
    m.Key = key;
    m.Timeout = std::chrono::seconds(60);
    m.TimeFunc = [&now] { return now; };
    EXPECT_EQ(m.MiddlewareInit(), std::nullopt);
    return m;
  };
  jwt::GinJWTMiddleware issuer = middleware("key-one");
  const std::string token = issuer.TokenGenerator("7", "", "d").token;
  auto read = [&](jwt::GinJWTMiddleware& m) {
    HeaderOnly exchange;
    dravo::router::Context ctx(exchange, "POST", "/x", {{"Authorization", "Bearer " + token}});
    std::string error;
    return m.ParseToken(ctx, error) ? std::string("ok") : error;
  };
  jwt::GinJWTMiddleware other = middleware("key-two");
  struct Step {
    jwt::GinJWTMiddleware* reader;
    std::chrono::seconds later;  // since the token was issued
    const char* want;
  } steps[] = {
      {&issuer, std::chrono::seconds(0), "ok"},
      {&issuer, std::chrono::seconds(1), "ok"},
      {&other, std::chrono::seconds(1), "signature is invalid"},
      {&issuer, std::chrono::seconds(1), "ok"},
      {&issuer, std::chrono::seconds(120), "Token is expired"},
      {&issuer, std::chrono::seconds(2), "ok"},
  };
  const auto issued = now;
  for (const auto& s : steps) {
    now = issued + s.later;
    EXPECT_EQ(read(*s.reader), s.want) << s.later.count() << " s later";
  }
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// HMAC-SHA256 against the published test vectors (RFC 4231 cases 1, 2 and 6, the last with a key
// longer than the block), alternating keys on one thread and on several threads at once, so that
// a context kept per thread never signs with the previous key.
TEST(HmacSha256, MatchesTheStandardVectorsWhateverTheKeyBefore) {
  struct Case {
    std::string key, data, mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (int round = 0; round < 3; ++round)
    for (const auto& c : cases) EXPECT_EQ(Hex(jwt::HmacSha256(c.key, c.data)), c.mac) << c.data;

  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const auto& c = cases[(i + t) % 3];
        if (Hex(jwt::HmacSha256(c.key, c.data)) != c.mac) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Cluster mode: each forget of a table of recent answers is told to the relay (a user's id, or
// every user), and a forget another server told is applied to every table here and told to nobody
// again.
TEST(RecentAnswersRelay, ForgetsAreToldAndRelayedOnesApplied) {
  std::vector<std::int64_t> told;
  jwt::SetForgetRelay([&](std::int64_t uid) { told.push_back(uid); });
  jwt::RecentAnswers<int> rights(std::chrono::seconds(60)), lists(std::chrono::seconds(60));
  for (auto* t : {&rights, &lists}) {
    t->Remember("a", 3, 1, t->generation());
    t->Remember("b", 4, 2, t->generation());
  }
  rights.Forget(3);
  lists.ForgetAll();
  EXPECT_EQ(told, (std::vector<std::int64_t>{3, jwt::kEveryUser}));
  EXPECT_FALSE(rights.Find("a"));
  EXPECT_EQ(rights.Find("b"), 2);

  lists.Remember("b", 4, 2, lists.generation());
  jwt::ForgetRelayed(4);
  EXPECT_FALSE(rights.Find("b"));
  EXPECT_FALSE(lists.Find("b"));
  EXPECT_EQ(told.size(), 2u);
  jwt::SetForgetRelay(nullptr);
}

}  // namespace
}  // namespace dravo::test
