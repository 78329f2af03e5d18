#include "utils/password.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <argon2.h>
#include <openssl/crypto.h>

#include "utils/utils.h"

namespace dravo::utils {

namespace {

constexpr uint32_t kMemoryKiB = 19456;
constexpr uint32_t kPasses = 2;
constexpr uint32_t kLanes = 1;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
constexpr std::string_view kCurrentPrefix = "$argon2id$v=19$m=19456,t=2,p=1$";
// A stored form asking for more than this is refused unread (a hostile restored row must not
// make a sign-in take gigabytes or minutes).
constexpr uint32_t kMaxMemoryKiB = 1u << 20;
constexpr uint32_t kMaxPasses = 16;
constexpr uint32_t kMaxLanes = 16;

// Each hash holds 19 MiB while it runs: at most one per core at a time, so that a burst of
// sign-ins queues instead of taking the machine's memory.
class HashSlots {
 public:
  HashSlots() : free_(std::max(2u, std::thread::hardware_concurrency())) {}
  void Take() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return free_ > 0; });
    --free_;
  }
  void Give() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned free_;
};

HashSlots& Slots() {
  static HashSlots slots;
  return slots;
}

struct SlotHeld {
  SlotHeld() { Slots().Take(); }
  ~SlotHeld() { Slots().Give(); }
  SlotHeld(const SlotHeld&) = delete;
  SlotHeld& operator=(const SlotHeld&) = delete;
};

bool SameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The value of "<name>=<digits>" at `at` in `s`, moving `at` past it; false when it is not there.
bool ReadParam(std::string_view s, size_t& at, char name, uint32_t& out) {
  if (at + 2 > s.size() || s[at] != name || s[at + 1] != '=') return false;
  const char* begin = s.data() + at + 2;
  const auto [end, ec] = std::from_chars(begin, s.data() + s.size(), out);
  if (ec != std::errc() || end == begin) return false;
  at = static_cast<size_t>(end - s.data());
  return true;
}

// Whether an Argon2id form asks for parameters within the bounds above.
bool BoundedArgon2id(std::string_view s) {
  constexpr std::string_view head = "$argon2id$v=19$";
  if (s.substr(0, head.size()) != head) return false;
  size_t at = head.size();
  uint32_t m = 0, t = 0, p = 0;
  if (!ReadParam(s, at, 'm', m) || at >= s.size() || s[at++] != ',') return false;
  if (!ReadParam(s, at, 't', t) || at >= s.size() || s[at++] != ',') return false;
  if (!ReadParam(s, at, 'p', p) || at >= s.size() || s[at] != '$') return false;
  return m <= kMaxMemoryKiB && t >= 1 && t <= kMaxPasses && p >= 1 && p <= kMaxLanes;
}

}  // namespace

std::string KeyedPasswordDigest(std::string_view sent, std::string_view passwordkey) {
  std::string text(sent);
  text.append(passwordkey);
  return Sha1s(text);
}

std::string HashPassword(std::string_view sent) {
  unsigned char salt[kSaltBytes];
  if (!SecureRandomBytes(salt, sizeof salt)) throw std::runtime_error("随机数生成失败");
  const size_t length = argon2_encodedlen(kPasses, kMemoryKiB, kLanes, kSaltBytes, kHashBytes, Argon2_id);
  std::string encoded(length, '\0');
  int rc;
  {
    SlotHeld slot;
    rc = argon2id_hash_encoded(kPasses, kMemoryKiB, kLanes, sent.data(), sent.size(), salt, sizeof salt, kHashBytes,
                               encoded.data(), encoded.size());
  }
  if (rc != ARGON2_OK) throw std::runtime_error(std::string("密码哈希失败: ") + argon2_error_message(rc));
  encoded.resize(encoded.find('\0'));
  return encoded;
}

PasswordMatch CheckPassword(std::string_view sent, std::string_view stored, std::string_view passwordkey) {
  if (sent.empty() || stored.empty()) return PasswordMatch::kWrong;
  if (stored.front() == '$') {
    if (!BoundedArgon2id(stored)) return PasswordMatch::kWrong;
    const std::string encoded(stored);
    int rc;
    {
      SlotHeld slot;
      rc = argon2id_verify(encoded.c_str(), sent.data(), sent.size());
    }
    if (rc != ARGON2_OK) return PasswordMatch::kWrong;
    return stored.substr(0, kCurrentPrefix.size()) == kCurrentPrefix ? PasswordMatch::kRight
                                                                       : PasswordMatch::kRightRehash;
  }
  return SameBytes(KeyedPasswordDigest(sent, passwordkey), stored) ? PasswordMatch::kRightRehash
                                                                   : PasswordMatch::kWrong;
}

}  // namespace dravo::utils
