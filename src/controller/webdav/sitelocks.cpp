// The site's record of WebDAV client locks (cluster mode), in the database every server shares.
#include <algorithm>
#include <map>
#include <mutex>

#include "controller/webdav/lock.h"
#include "database/database.h"

namespace dravo::controller::webdav {
namespace {

// The first table holds one row per variant and account, which With locks; the second holds the
// client locks. The binary collation makes tokens compare byte by byte, as the std::map keys in
// With do.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS dravo_davlock_accounts (variant int NOT NULL, account bigint NOT NULL, "
    "PRIMARY KEY (variant, account)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;"
    "CREATE TABLE IF NOT EXISTS dravo_davlocks (variant int NOT NULL, account bigint NOT NULL, "
    "token varchar(32) NOT NULL, root text NOT NULL, owner_xml text NOT NULL, zero_depth tinyint NOT NULL, "
    "duration_ns bigint NOT NULL, expires_ms bigint NOT NULL, PRIMARY KEY (variant, account, token)) "
    "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin";

// Tokens are not compared, since the caller has already matched the two locks by token.
bool Same(const StoredLock& a, const StoredLock& b) {
  return a.root == b.root && a.owner_xml == b.owner_xml && a.zero_depth == b.zero_depth &&
         a.duration_ns == b.duration_ns && a.expires_ms == b.expires_ms;
}

// The system clock, because expires_ms is compared by several servers and a steady clock means
// nothing outside its own host.
int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class DatabaseRecord final : public SharedLocks {
 public:
  // Hands op the live locks and takes back the whole table as it should be, then writes only the
  // difference. Commit is reached only when op and the statements have returned without throwing.
  void With(int variant, int64_t account,
            const std::function<std::vector<StoredLock>(const std::vector<StoredLock>&)>& op) override {
    auto& db = database::GetDB();
    // If the script throws, the flag stays unset and the next call tries again.
    std::call_once(schema_, [&] { db.ExecScript(kSchema); });
    // Runs before the transaction so that the select for update finds a row to lock, even for an
    // account's first lock.
    db.Exec("insert ignore into dravo_davlock_accounts (variant,account) values (?,?)", variant, account);
    database::Transaction tx(db);
    // The account's row is the site's lock over its table: one operation at a time, site-wide.
    tx.Query("select account from dravo_davlock_accounts where variant=? and account=? for update", variant, account);
    std::map<std::string, StoredLock> before;
    std::vector<StoredLock> stored;
    const int64_t now = WallMs();
    for (const auto& r : tx.Query("select token,root,owner_xml,zero_depth,duration_ns,expires_ms from dravo_davlocks "
                                  "where variant=? and account=?",
                                  variant, account)) {
      StoredLock s;
      s.token = r.Text("token");
      s.root = r.Text("root");
      s.owner_xml = r.Text("owner_xml");
      s.zero_depth = r.Int("zero_depth") != 0;
      s.duration_ns = r.Int("duration_ns");
      s.expires_ms = r.Int("expires_ms");
      // Recorded before the expiry test, so a lapsed lock is in `before` but not in `stored`. With
      // expires_ms 1000 and now 2000, op never sees it, and unless op returns its token the loop
      // below deletes the row. An expires_ms of 0 does not lapse.
      before[s.token] = s;
      // A lapsed lock is gone for every server.
      if (s.expires_ms == 0 || s.expires_ms > now) stored.push_back(s);
    }
    const std::vector<StoredLock> after = op(stored);
    // Points into `after`, which is const and outlives the map.
    std::map<std::string, const StoredLock*> kept;
    for (const auto& s : after) kept[s.token] = &s;
    for (const auto& [token, s] : before)
      if (!kept.count(token))
        tx.Exec("delete from dravo_davlocks where variant=? and account=? and token=?", variant, account, token);
    for (const auto& s : after) {
      auto it = before.find(s.token);
      // An unchanged lock costs no write; a changed one is deleted first, so that the insert does
      // not collide with its primary key.
      if (it != before.end() && Same(it->second, s)) continue;
      if (it != before.end())
        tx.Exec("delete from dravo_davlocks where variant=? and account=? and token=?", variant, account, s.token);
      tx.Exec("insert into dravo_davlocks (variant,account,token,root,owner_xml,zero_depth,duration_ns,expires_ms) "
              "values (?,?,?,?,?,?,?,?)",
              variant, account, s.token, s.root, s.owner_xml, s.zero_depth, s.duration_ns, s.expires_ms);
    }
    tx.Commit();
  }

 private:
  std::once_flag schema_;
};

}  // namespace

std::shared_ptr<SharedLocks> DatabaseLocks() { return std::make_shared<DatabaseRecord>(); }

}  // namespace dravo::controller::webdav
