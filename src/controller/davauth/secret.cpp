/*
 * Seals and checks WebDAV passwords and remembers credentials that have already passed. A check
 * chooses its comparison from the start of the stored value, and the fast and as-typed forms
 * answer kRightRehash so that the caller can store a slow form instead. Remembered credentials sit
 * in one process-wide table behind a mutex; a lookup succeeds only with the same account id,
 * stored value and password that were added.
 */
#include "controller/davauth/secret.h"

#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "drive/jwt/jwt.h"
#include "log/logger.h"
#include "models/helpers.h"
#include "settings/config.h"
#include "utils/utils.h"

namespace dravo::controller::davauth {

namespace {

constexpr std::string_view kSealed = "sha1:";
// Beyond this many remembered credentials, all are forgotten (each is verified once more).
constexpr std::size_t kRememberedMax = 20000;

bool IsSealed(std::string_view stored) { return stored.substr(0, kSealed.size()) == kSealed; }

std::string FastSeal(std::string_view password, const std::string& passwordkey) {
  return std::string(kSealed) + models::PasswordHash(password, passwordkey);
}

// Maps a keyed digest to its account id, so the table holds no password; the id is kept as the
// value because Forget has no digest to look up and must scan by account.
class Remembered {
 public:
  Remembered() {
    unsigned char key[32];
    if (!utils::SecureRandomBytes(key, sizeof key)) throw std::runtime_error("随机数生成失败");
    key_.assign(reinterpret_cast<const char*>(key), sizeof key);
  }
  bool Has(int64_t id, std::string_view stored, std::string_view password) {
    // Hashing happens before the lock is taken, which is possible because key_ does not change
    // after construction.
    const std::string d = Digest(id, stored, password);
    std::lock_guard lk(mu_);
    auto it = entries_.find(d);
    return it != entries_.end() && it->second == id;
  }
  void Add(int64_t id, std::string_view stored, std::string_view password) {
    std::string d = Digest(id, stored, password);
    std::lock_guard lk(mu_);
    if (entries_.size() >= kRememberedMax) entries_.clear();
    entries_.insert_or_assign(std::move(d), id);
  }
  void Forget(int64_t id) {
    std::lock_guard lk(mu_);
    std::erase_if(entries_, [&](const auto& e) { return e.second == id; });
  }

 private:
  std::string Digest(int64_t id, std::string_view stored, std::string_view password) const {
    std::string text = std::to_string(id);
    // The zero byte keeps neighbouring fields apart: without it, id 1 with stored "2x" and id 12
    // with stored "x" would digest the same text.
    text += '\0';
    text.append(stored);
    text += '\0';
    text.append(password);
    return drive::jwt::HmacSha256(key_, text);
  }
  std::string key_;
  std::mutex mu_;
  std::unordered_map<std::string, int64_t> entries_;
};

Remembered& Credentials() {
  // Built on first use, and C++ makes that initialization thread-safe; if the constructor throws,
  // the next call tries again.
  static Remembered r;
  return r;
}

}  // namespace

std::string SealWebdavPassword(std::string_view password) { return utils::HashPassword(utils::Md5s(password)); }

utils::PasswordMatch WebdavPasswordMatches(std::string_view stored, std::string_view password) {
  // An empty value on either side is refused before any comparison, so a row without a password
  // opens for nobody.
  if (stored.empty() || password.empty()) return utils::PasswordMatch::kWrong;
  const std::string key = settings::FreshConfig()->passwordkey;
  if (IsSealed(stored)) {
    return drive::jwt::ConstantTimeEqual(stored, FastSeal(password, key)) ? utils::PasswordMatch::kRightRehash
                                                                           : utils::PasswordMatch::kWrong;
  }
  // The MD5 step must stay the same as in SealWebdavPassword, or values sealed there would stop
  // matching.
  if (stored.front() == '$') return utils::CheckPassword(utils::Md5s(password), stored, key);
  // As typed: a row from before any form, not sealed yet.
  return drive::jwt::ConstantTimeEqual(stored, password) ? utils::PasswordMatch::kRightRehash
                                                         : utils::PasswordMatch::kWrong;
}

void SealStoredWebdavPasswords(database::Executor& db) {
  try {
    const std::string key = settings::FreshConfig()->passwordkey;
    for (auto& row : db.Query("select id,password from dravo_webdav where password<>'' and password not like 'sha1:%' "
                              "and password not like '$argon2id$%'")) {
      // Matching on the old password as well leaves a row alone if it changed after the query read
      // it. Sealed rows start with "sha1:", so a later run skips them.
      db.Exec("update dravo_webdav set password=? where id=? and password=?", FastSeal(row.Text("password"), key),
              row.Int("id"), row.Text("password"));
    }
  } catch (const database::DatabaseError& e) {
    DLOG_ERROR(std::string("webdav: 密码加密保存失败: ") + e.what());
  }
}

bool RememberedCredential(int64_t account_id, std::string_view stored, std::string_view password) {
  return Credentials().Has(account_id, stored, password);
}

void RememberCredential(int64_t account_id, std::string_view stored, std::string_view password) {
  Credentials().Add(account_id, stored, password);
}

void ForgetCredentials(int64_t account_id) { Credentials().Forget(account_id); }

}  // namespace dravo::controller::davauth
