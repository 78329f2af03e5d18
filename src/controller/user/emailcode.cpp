#include "controller/user/emailcode.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdint>

#include "drive/cache/cache.h"
#include "drive/mail/mail.h"
#include "log/logger.h"
#include "router/context.h"

namespace dravo::controller::user::emailcode {
namespace {

const std::string kPrefix = "Yanzhengma";
const std::string kWrongPrefix = "Yanzhengmawrong";
const std::string kSendPrefix = "Yanzhengmasend";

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
  drive::cache::Delete(kWrongPrefix + email);
}

bool Check(const std::string& email, const std::string& code) {
  auto pending = drive::cache::Find(kPrefix + email);
  if (!pending) return false;
  if (pending->size() == code.size() && !code.empty() &&
      CRYPTO_memcmp(pending->data(), code.data(), code.size()) == 0) {
    return true;
  }
  const std::string key = kWrongPrefix + email;
  int wrong = ReadCount(key) + 1;
  if (wrong >= kMaxWrongTries) {
    drive::cache::Delete(kPrefix + email);
    drive::cache::Delete(key);
  } else {
    drive::cache::Put(key, std::to_string(wrong), std::chrono::seconds(kLifetimeSeconds));
  }
  return false;
}

void Send(const std::string& email, const std::string& kind, const std::string& subject) {
  using router::HttpError;
  if (!AllowSend(email)) throw HttpError("验证码发送过于频繁，请稍后再试");
  std::string code = NewCode();
  if (code.empty()) throw HttpError("验证码发送失败");
  if (auto err = util::SendMail(email, subject, util::MailTemplate(kind, code))) {
    throw HttpError("验证码发送失败", *err);
  }
  Store(email, code);
}

void Remove(const std::string& email) {
  drive::cache::Delete(kPrefix + email);
  drive::cache::Delete(kWrongPrefix + email);
}

}  // namespace dravo::controller::user::emailcode
