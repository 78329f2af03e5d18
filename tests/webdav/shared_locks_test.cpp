// The lock tables of two servers of one site (cluster mode) over one record of the site's client
// locks: what one grants, refreshes or lifts holds in the other's table at its next operation.
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "controller/webdav/lock.h"
#include "database/database.h"
#include "support/mariadb_peer.h"

namespace dravo::controller::webdav {
namespace {

using std::chrono::seconds;

// The site's record in memory, one account's operation at a time as the database's row lock makes it.
class MemoryRecord final : public SharedLocks {
 public:
  void With(int variant, int64_t account,
            const std::function<std::vector<StoredLock>(const std::vector<StoredLock>&)>& op) override {
    std::lock_guard<std::mutex> lk(mu_);
    auto& locks = record_[{variant, account}];
    locks = op(locks);
  }
  size_t Count(int variant, int64_t account) {
    std::lock_guard<std::mutex> lk(mu_);
    return record_[{variant, account}].size();
  }

 private:
  std::mutex mu_;
  std::map<std::pair<int, int64_t>, std::vector<StoredLock>> record_;
};

LockDetails Exclusive(const std::string& root, LockDuration d = kInfinite) {
  LockDetails out;
  out.root = root;
  out.duration = d;
  out.owner_xml = "<D:owner>me</D:owner>";
  return out;
}

class SharedLocksTest : public ::testing::Test {
 protected:
  SharedLocksTest() { UseSharedLocks(record_); }
  ~SharedLocksTest() override { UseSharedLocks(nullptr); }
  std::shared_ptr<MemoryRecord> record_ = std::make_shared<MemoryRecord>();
  // The same account's table on server A and on server B.
  LockSystem a_{0, 7}, b_{0, 7};
};

// A lock granted through A refuses B's write without its token and admits one with it; B sees
// its owner; lifted through B, it is gone for A; a table of another account never meets it.
TEST_F(SharedLocksTest, ALockOfOneServerHoldsOnTheOther) {
  const auto now = LockClock::now();
  std::string token;
  ASSERT_EQ(a_.Create(now, Exclusive("/doc.txt"), token), LockError::kNone);
  EXPECT_EQ(record_->Count(0, 7), 1u);
  {
    LockHold hold;
    EXPECT_EQ(b_.Temporary(now, "/doc.txt", hold), LockError::kLocked);
  }
  {
    LockHold hold;
    const std::vector<IfState> lists{{"/doc.txt", {{false, token, ""}}, std::string("\"e\"")}};
    EXPECT_EQ(b_.Admit(now, lists, "/doc.txt", "", hold), LockError::kNone);
  }
  std::string other;
  EXPECT_EQ(b_.Create(now, Exclusive("/doc.txt"), other), LockError::kLocked);
  LockSystem elsewhere(0, 8);
  {
    LockHold hold;
    EXPECT_EQ(elsewhere.Temporary(now, "/doc.txt", hold), LockError::kNone);
  }
  LockDetails refreshed;
  ASSERT_EQ(b_.Refresh(now, token, seconds(60), refreshed), LockError::kNone);
  EXPECT_EQ(refreshed.owner_xml, "<D:owner>me</D:owner>");
  EXPECT_EQ(b_.Unlock(now, token), LockError::kNone);
  EXPECT_EQ(record_->Count(0, 7), 0u);
  EXPECT_EQ(a_.Unlock(now, token), LockError::kNoSuchLock);
  {
    LockHold hold;
    EXPECT_EQ(a_.Temporary(now, "/doc.txt", hold), LockError::kNone);
  }
  EXPECT_EQ(a_.Locks(), 0u);
}

// The record in the site's database: a lock taken through one table holds in the other, and
// goes from the record when lifted.
TEST(SharedLocksInDatabase, ALockOfOneServerHoldsOnTheOther) {
  auto& peer = test::MariadbPeer::Shared();
  if (!peer.ok()) GTEST_SKIP() << peer.reason();
  database::Settings s;
  s.sqltype = "mysql";
  s.host = peer.host();
  s.port = std::to_string(peer.port());
  s.user = peer.user();
  s.password = peer.password();
  s.name = peer.CreateDatabase();
  ASSERT_EQ(database::Init(s), std::nullopt);
  UseSharedLocks(DatabaseLocks());
  LockSystem a(1, 9), b(1, 9);
  const auto now = LockClock::now();
  std::string token;
  ASSERT_EQ(a.Create(now, Exclusive("/x/doc.txt", seconds(600)), token), LockError::kNone);
  {
    LockHold hold;
    EXPECT_EQ(b.Temporary(now, "/x/doc.txt", hold), LockError::kLocked);
  }
  EXPECT_EQ(database::GetDB().QueryOne("select root from dravo_davlocks where token=?", token)->Text("root"),
            "/x/doc.txt");
  EXPECT_EQ(b.Unlock(now, token), LockError::kNone);
  EXPECT_FALSE(database::GetDB().QueryOne("select root from dravo_davlocks where token=?", token));
  {
    LockHold hold;
    EXPECT_EQ(a.Temporary(now, "/x/doc.txt", hold), LockError::kNone);
  }
  UseSharedLocks(nullptr);
}

}  // namespace
}  // namespace dravo::controller::webdav
