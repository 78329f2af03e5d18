#include "controller/user/emailcode.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdint>

#include "drive/cache/cache.h"
#include "drive/mail/mail.h"
#include "controller/user/throttle.h"
#include "log/logger.h"
#include "router/context.h"

namespace dravo::controller::user::emailcode {
namespace {

const std::string kPrefix = "Yanzhengma";
const std::string kSendPrefix = "Yanzhengmasend";

// The wrong codes of an address's pending code, counted in the cache store like the sign-in's.
// The kMaxWrongTries-th locks the address for a code's lifetime: the pending code lapses before
// it can be tried again, and only a new code (Store) starts the count afresh.
Throttle& WrongCodes() {
  static Throttle t({kMaxWrongTries, std::chrono::seconds(kLifetimeSeconds), std::chrono::seconds(kLifetimeSeconds),
                     std::chrono::seconds(kLifetimeSeconds)},
                    "emailcode");
  return t;
}

int ReadCount(const std::string& key) {
  auto v = drive::cache::Find(key);
  if (!v) return 0;
  try {
    return std::stoi(*v);
  } catch (...) {
    return 0;
  }
}

}  // namespace

std::string NewCode() {
  // Uniform over [100000, 999999) by rejection sampling of 32-bit draws.
  const uint32_t span = 899999;
  const uint32_t limit = UINT32_MAX - (UINT32_MAX % span);
  for (;;) {
    uint32_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) return {};
    if (r >= limit) continue;
    return std::to_string(100000 + r % span);
  }
}

bool AllowSend(const std::string& email) {
  const std::string key = kSendPrefix + email;
  int sent = ReadCount(key);
  if (sent >= kMaxSendsPerWindow) return false;
  drive::cache::Put(key, std::to_string(sent + 1), std::chrono::seconds(kLifetimeSeconds));
  return true;
}

void Store(const std::string& email, const std::string& code) {
  drive::cache::Put(kPrefix + email, code, std::chrono::seconds(kLifetimeSeconds));
  WrongCodes().Succeeded(email);
}

bool Check(const std::string& email, const std::string& code) {
  auto pending = drive::cache::Find(kPrefix + email);
  if (!pending) return false;
  // Reserved before the comparison: codes sent together are judged no more often than the
  // wrong ones the pending code tolerates.
  Attempt attempt;
  if (!attempt.Take(WrongCodes(), email)) return false;
  if (pending->size() == code.size() && !code.empty() &&
      CRYPTO_memcmp(pending->data(), code.data(), code.size()) == 0) {
    return true;
  }
  attempt.Wrong();
  return false;
}

void Send(const std::string& email, const std::string& kind, const std::string& subject) {
  using utils::HttpError;
  if (!AllowSend(email)) throw HttpError("验证码发送过于频繁，请稍后再试");
  std::string code = NewCode();
  if (code.empty()) throw HttpError("验证码发送失败");
  if (auto err = drive::mail::SendMail(email, subject, drive::mail::MailTemplate(kind, code))) {
    throw HttpError("验证码发送失败", *err);
  }
  Store(email, code);
}

void Remove(const std::string& email) {
  drive::cache::Delete(kPrefix + email);
  WrongCodes().Succeeded(email);
}

}  // namespace dravo::controller::user::emailcode
