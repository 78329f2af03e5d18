#include "utils/password.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/mman.h>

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

// Each hash holds 19 MiB while it runs: at most one per core at a time, a short queue behind
// them, and whatever comes while the queue is full is refused (HashBusy), so that a burst of
// sign-ins neither takes the machine's memory nor keeps every other request waiting.
class HashSlots {
 public:
  HashSlots() : free_(std::max(2u, std::thread::hardware_concurrency())), queue_max_(2 * free_) {}
  bool Take() {
    std::unique_lock<std::mutex> lk(mu_);
    if (free_ == 0 && waiting_ >= queue_max_) return false;
    ++waiting_;
    cv_.wait(lk, [&] { return free_ > 0; });
    --waiting_;
    --free_;
    return true;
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
  const unsigned queue_max_;
  unsigned waiting_ = 0;
};

HashSlots& Slots() {
  static HashSlots slots;
  return slots;
}

struct SlotHeld {
  SlotHeld() {
    if (!Slots().Take()) throw HashBusy("密码哈希排队已满");
  }
  ~SlotHeld() { Slots().Give(); }
  SlotHeld(const SlotHeld&) = delete;
  SlotHeld& operator=(const SlotHeld&) = delete;
};

// The hash's memory is mapped for it alone and unmapped after: the allocator would keep blocks
// this large in its heaps once freed, and a burst would leave them resident.
int MapMemory(uint8_t** memory, size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = static_cast<uint8_t*>(p);
  return ARGON2_OK;
}
void UnmapMemory(uint8_t* memory, size_t bytes) { munmap(memory, bytes); }

// The raw Argon2id hash of `sent` with these parameters into `out`, in a slot.
int Argon2id(std::string_view sent, std::string_view salt, uint32_t m, uint32_t t, uint32_t p, std::string& out) {
  argon2_context ctx{};
  ctx.out = reinterpret_cast<uint8_t*>(out.data());
  ctx.outlen = static_cast<uint32_t>(out.size());
  ctx.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(sent.data()));
  ctx.pwdlen = static_cast<uint32_t>(sent.size());
  ctx.salt = reinterpret_cast<uint8_t*>(const_cast<char*>(salt.data()));
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.t_cost = t;
  ctx.m_cost = m;
  ctx.lanes = p;
  ctx.threads = 1;
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = MapMemory;
  ctx.free_cbk = UnmapMemory;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  SlotHeld slot;
  return argon2_ctx(&ctx, Argon2_id);
}

// Base64 without padding, as the PHC string form writes salts and hashes.
std::string Base64Bare(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}
std::optional<std::string> FromBase64Bare(std::string_view text) {
  if (text.size() % 4 == 1 || text.find('=') != std::string_view::npos) return std::nullopt;
  std::string padded(text);
  padded.append((4 - text.size() % 4) % 4, '=');
  return Base64Decode(padded);
}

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

// An Argon2id form read: its parameters within the bounds above, its salt and its hash.
struct Argon2idForm {
  uint32_t m = 0, t = 0, p = 0;
  std::string salt, hash;
};
std::optional<Argon2idForm> ReadArgon2id(std::string_view s) {
  constexpr std::string_view head = "$argon2id$v=19$";
  if (s.substr(0, head.size()) != head) return std::nullopt;
  size_t at = head.size();
  Argon2idForm f;
  if (!ReadParam(s, at, 'm', f.m) || at >= s.size() || s[at++] != ',') return std::nullopt;
  if (!ReadParam(s, at, 't', f.t) || at >= s.size() || s[at++] != ',') return std::nullopt;
  if (!ReadParam(s, at, 'p', f.p) || at >= s.size() || s[at++] != '$') return std::nullopt;
  if (f.m > kMaxMemoryKiB || f.t < 1 || f.t > kMaxPasses || f.p < 1 || f.p > kMaxLanes || f.m < 8 * f.p)
    return std::nullopt;
  const size_t dollar = s.find('$', at);
  if (dollar == std::string_view::npos) return std::nullopt;
  auto salt = FromBase64Bare(s.substr(at, dollar - at));
  auto hash = FromBase64Bare(s.substr(dollar + 1));
  if (!salt || !hash || salt->size() < ARGON2_MIN_SALT_LENGTH || hash->size() < ARGON2_MIN_OUTLEN ||
      hash->size() > 1024)
    return std::nullopt;
  f.salt = std::move(*salt);
  f.hash = std::move(*hash);
  return f;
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
  const std::string_view salt_bytes(reinterpret_cast<const char*>(salt), sizeof salt);
  std::string hash(kHashBytes, '\0');
  const int rc = Argon2id(sent, salt_bytes, kMemoryKiB, kPasses, kLanes, hash);
  if (rc != ARGON2_OK) throw std::runtime_error(std::string("密码哈希失败: ") + argon2_error_message(rc));
  return std::string(kCurrentPrefix) + Base64Bare(salt_bytes) + '$' + Base64Bare(hash);
}

PasswordMatch CheckPassword(std::string_view sent, std::string_view stored, std::string_view passwordkey) {
  if (sent.empty() || stored.empty()) return PasswordMatch::kWrong;
  if (stored.front() == '$') {
    const auto form = ReadArgon2id(stored);
    if (!form) return PasswordMatch::kWrong;
    std::string hash(form->hash.size(), '\0');
    if (Argon2id(sent, form->salt, form->m, form->t, form->p, hash) != ARGON2_OK || !SameBytes(hash, form->hash))
      return PasswordMatch::kWrong;
    return stored.substr(0, kCurrentPrefix.size()) == kCurrentPrefix ? PasswordMatch::kRight
                                                                       : PasswordMatch::kRightRehash;
  }
  return SameBytes(KeyedPasswordDigest(sent, passwordkey), stored) ? PasswordMatch::kRightRehash
                                                                   : PasswordMatch::kWrong;
}

}  // namespace dravo::utils
